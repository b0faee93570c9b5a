#!/usr/bin/env python3
"""Checks that every module under src/ includes only its own floor or lower ones.

    check_includes.py [SRC_DIR]

Prints one line per climbing include, "file:line: ...", and exits 1 when there
is any. The floors, lowest first, are those of the architecture: a tool family
on floor 7 may include the agent and below, but not another family.
"""
import pathlib
import re
import sys

# Folder (relative to src/) -> (floor, family). The longest matching folder wins.
FLOORS = {
    "base": (1, None),
    "store": (2, None),
    "proxy": (3, None),
    "net": (4, None),
    "llm": (5, None),
    "agent": (6, None),
    "tools": (7, "tools"),
    "tools/mcp": (7, "mcp"),
    "tools/computer": (7, "computer"),
    "cli_agent": (7, "cli_agent"),
    "server": (8, None),
    "front": (8, None),
    "update": (8, None),
    "startup": (9, None),
    "": (9, None),  # src/main.cpp
}

# Files allowed to use another family's modules, with that family: the Cua
# Driver backend speaks to the driver through the MCP client.
BORROWS = {
    "tools/computer/cua.cpp": "mcp",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def place(relative: str):
    """The (floor, family, folder) of a file path relative to src/, or None."""
    folder = relative.rsplit("/", 1)[0] if "/" in relative else ""
    best = None
    for name in FLOORS:
        if folder == name or (name and folder.startswith(name + "/")) or (not name and not folder):
            if best is None or len(name) > len(best):
                best = name
    if best is None:
        return None
    floor, family = FLOORS[best]
    return floor, family, best


def check(src: pathlib.Path):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c", ".cc") or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        own = place(relative)
        shown = f"{src.name}/{relative}"
        if own is None:
            problems.append(f"{shown}:1: folder is on no floor; add it to scripts/check_includes.py")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                # A header beside the including file ("x.h") shares its floor.
                continue
            other = place(target)
            if other is None or not (src / target).exists():
                continue  # not one of ours (generated or a system header)
            if other[0] > own[0]:
                problems.append(f'{shown}:{number}: includes "{target}" on floor {other[0]} ({other[2]}/) '
                                f'from floor {own[0]} ({own[2] or "src"}/)')
            elif own[1] and other[1] and own[1] != other[1] and BORROWS.get(relative) != other[1]:
                problems.append(f'{shown}:{number}: includes "{target}" of the tool family {other[1]} '
                                f'from the tool family {own[1]}')
    return problems


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    problems = check(src)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
