#!/usr/bin/env python3
"""The include check fails on a climbing include, naming file and line, and
passes on a tree that keeps to its floors."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_includes.py"


def run(files):
    with tempfile.TemporaryDirectory() as folder:
        src = pathlib.Path(folder) / "src"
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, CHECK, src], capture_output=True, text=True)
        return done.returncode, done.stdout


class IncludeCheck(unittest.TestCase):
    def test_downward_and_sideways_includes_pass(self):
        code, out = run({
            "base/a.h": "#pragma once\n",
            "store/b.h": '#include "base/a.h"\n',
            "agent/c.cpp": '#include "store/b.h"\n#include "agent/d.h"\n#include <vector>\n',
            "agent/d.h": "",
            "tools/mcp/e.cpp": '#include "agent/d.h"\n',
            "server/f.cpp": '#include "tools/mcp/e.h"\n#include "front/g.h"\n',
            "tools/mcp/e.h": "", "front/g.h": "", "main.cpp": '#include "server/f.h"\n', "server/f.h": "",
        })
        self.assertEqual((code, out), (0, ""))

    def test_climbing_include_names_file_and_line(self):
        code, out = run({
            "store/config.cpp": '// settings\n#include "base/a.h"\n#include "net/client.h"\n',
            "base/a.h": "", "net/client.h": "",
        })
        self.assertEqual(code, 1)
        self.assertIn('src/store/config.cpp:3: includes "net/client.h" on floor 4', out)

    def test_one_tool_family_may_not_include_another(self):
        code, out = run({"tools/computer/x.cpp": '#include "tools/mcp/pool.h"\n', "tools/mcp/pool.h": ""})
        self.assertEqual(code, 1)
        self.assertIn("src/tools/computer/x.cpp:1:", out)
        self.assertIn("tool family mcp", out)

    def test_a_folder_on_no_floor_is_named(self):
        code, out = run({"gadgets/y.cpp": ""})
        self.assertEqual(code, 1)
        self.assertIn("src/gadgets/y.cpp:1: folder is on no floor", out)


if __name__ == "__main__":
    unittest.main()
