"""Shared pieces of the talvi-computer tests: running the helper and checking
its answer protocol, the test application (tests/support/testapp.py) with
its event log, and the X11 tools the tests look through.

run.sh provides the display (DISPLAY, with openbox), a private session bus
with the AT-SPI bus on it, and fresh XDG folders. The helper comes from the
build: TALVI_COMPUTER_BINARY.

This process is a child subreaper: an application that the helper starts
from its desktop entry ends up as a child of this process and is reaped
here.
"""

import base64
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

HELPER = os.environ.get("TALVI_COMPUTER_BINARY", "")
PYTHON = "/usr/bin/python3"
TESTAPP = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "testapp.py")
# Everything runs under AddressSanitizer on a small shared machine.
WAIT = float(os.environ.get("TALVI_COMPUTER_WAIT", "30"))

# The test application's fixed content (testapp.py).
SECRET = "s3cret-口令-42"
NOTES = "".join("第 %d 行 line %d\n" % (i, i) for i in range(1, 201))

AT_SPI_ERROR = ("无法连接辅助功能服务（AT-SPI）。请确认桌面会话启动了 at-spi2-core，"
                "并在 设置 → 智能体 → 电脑操作 中点「授权辅助功能」")
DISPLAY_ERROR = "无法连接 X 显示，无法截图。岚舟在 Linux 上需要 X11 或 XWayland 会话"

PR_SET_CHILD_SUBREAPER = 36

# The test application's two instances and their windows.
NOTES_ID = "local.talvi.testapp"
OTHER_ID = "local.talvi.otherapp"
MAIN = "便笺主窗口"
SECOND = "便笺第二窗口"
OTHER_WINDOW = "另一个程序的窗口"
# The other application: one blank window.
OTHER_ARGS = ("--blank", "--title", OTHER_WINDOW)


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_orphans():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_for(predicate, what, timeout=WAIT, interval=0.1):
    """Polls until predicate() answers something true and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def run(*argv, check=True, timeout=60, **options):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **options)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(argv), result.returncode, result.stderr.strip()))
    return result


# ---------------------------------------------------------------------------
# The helper.

class Answer:
    """One run of the helper: its exit status, the answer object, stderr."""

    def __init__(self, argv, status, answer, stderr):
        self.argv = argv
        self.status = status
        self.answer = answer
        self.stderr = stderr

    def __getitem__(self, key):
        return self.answer[key]

    def get(self, key, default=None):
        return self.answer.get(key, default)

    def __repr__(self):
        return "talvi-computer %s → %d %s" % (" ".join(self.argv), self.status,
                                             json.dumps(self.answer, ensure_ascii=False)[:3000])


def helper(*argv, env=None, timeout=60):
    """Runs talvi-computer and checks what every run must do: exactly one
    JSON object and a line feed on standard output, exit status 0 when `ok`
    is true and 1 otherwise."""
    result = subprocess.run([HELPER, *argv], capture_output=True, timeout=timeout,
                            env=env if env is not None else os.environ)
    stdout = result.stdout.decode("utf-8")
    stderr = result.stderr.decode("utf-8", "replace")
    where = "talvi-computer %s (status %d)\nstdout: %s\nstderr: %s" % (
        " ".join(argv), result.returncode, stdout[:2000], stderr[-4000:])
    if not stdout.endswith("\n") or stdout.count("\n") != 1:
        raise AssertionError("not one line on stdout: " + where)
    try:
        answer = json.loads(stdout)
    except ValueError as error:
        raise AssertionError("not JSON (%s): %s" % (error, where))
    if not isinstance(answer, dict) or not isinstance(answer.get("ok"), bool):
        raise AssertionError("not an answer object: " + where)
    if result.returncode != (0 if answer["ok"] else 1):
        raise AssertionError("exit status does not follow ok: " + where)
    return Answer(list(argv), result.returncode, answer, stderr)


def env_with(**changes):
    """The environment with changes; a None value removes the variable."""
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


# ---------------------------------------------------------------------------
# The test application.

def write_desktop_entry(app_id, names, args=()):
    """A desktop entry for the test application under $XDG_DATA_HOME, named
    {app_id}.desktop; names maps "" and locale suffixes to Name values."""
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(folder, exist_ok=True)
    lines = ["[Desktop Entry]", "Type=Application"]
    for locale, name in names.items():
        lines.append("Name%s=%s" % ("[%s]" % locale if locale else "", name))
    exec_args = [PYTHON, TESTAPP, "--id", app_id, *args]
    lines.append("Exec=" + " ".join(desktop_quote(a) for a in exec_args))
    lines.append("Terminal=false")
    path = os.path.join(folder, app_id + ".desktop")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return path


def desktop_quote(argument):
    if re.fullmatch(r"[A-Za-z0-9_./:=+-]+", argument):
        return argument
    return '"' + re.sub(r'(["`$\\])', r"\\\1", argument) + '"'


class EventLog:
    """The JSON lines that test applications append to one file."""

    def __init__(self, path):
        self.path = path
        open(path, "a").close()

    def events(self, event=None, app=None):
        found = []
        with open(self.path, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                record = json.loads(line)
                if (event is None or record["event"] == event) and (app is None or record["app"] == app):
                    found.append(record)
        return found

    def wait(self, event, what, app=None, count=1, where=None, timeout=WAIT):
        def seen():
            found = [e for e in self.events(event, app) if where is None or where(e)]
            return found if len(found) >= count else None
        return wait_for(seen, what, timeout)


class App:
    """One running test application, started by the test or found by its log.

    windows: title → {"xid", "width", "height", "layout": {name: [x, y, w, h]},
    "visible_lines"} once each window has been drawn.
    """

    def __init__(self, log, app_id, args=(), name="", windows=(), process=None, pid=None, display=None):
        self.log = log
        self.app_id = app_id
        self.process = process
        self.pid = pid
        self.display = display
        if process is None and pid is None:
            argv = [PYTHON, TESTAPP, "--id", app_id, *args]
            if name:
                argv += ["--app-name", name]
            env = env_with(TALVI_TESTAPP_LOG=log.path, **({"DISPLAY": display} if display else {}))
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.pid = self.process.pid
        self.windows = {}
        try:
            for title in windows:
                self.wait_window(title)
        except AssertionError:
            self.stop()
            raise

    def wait_window(self, title):
        layouts = self.log.wait("layout", "window 「%s」 of %s drawn" % (title, self.app_id), app=self.app_id,
                                where=lambda e: e["title"] == title and e["pid"] == self.pid)
        layout = layouts[-1]
        shown = [e for e in self.log.events("shown", self.app_id) if e["xid"] == layout["xid"]][-1]
        self.windows[title] = {"xid": layout["xid"], "width": shown["width"], "height": shown["height"],
                               "layout": layout["widgets"], "visible_lines": layout.get("visible_lines")}
        return self.windows[title]

    def xid(self, title):
        return self.windows[title]["xid"]

    def widget(self, title, name):
        return self.windows[title]["layout"][name]

    def events(self, event=None):
        return [e for e in self.log.events(event, self.app_id) if e["pid"] == self.pid]

    def alive(self):
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        with open("/proc/%d/stat" % self.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process.stderr.close()
            return
        # Started by the helper: a child of this subreaper, or of nobody here.
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)

            def ended():
                reap_orphans()
                return not self.alive()
            wait_for(ended, "%d to end" % self.pid, 10)


# ---------------------------------------------------------------------------
# X11, seen through the standard tools.

def geometry(xid, display=None):
    """The client area of window xid in root coordinates: (x, y, w, h)."""
    env = env_with(DISPLAY=display) if display else None
    out = run("xwininfo", "-id", str(xid), env=env).stdout
    value = {}
    for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                       ("w", "Width"), ("h", "Height")):
        value[key] = int(re.search(r"^\s*%s:\s+(-?\d+)" % label, out, re.M).group(1))
    return value


def active_window(display=None):
    env = env_with(DISPLAY=display) if display else None
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW", env=env).stdout
    match = re.search(r"# (0x[0-9a-f]+)", out)
    return int(match.group(1), 16) if match else 0


def stacking(display=None):
    """Client windows, bottom to top (_NET_CLIENT_LIST_STACKING)."""
    env = env_with(DISPLAY=display) if display else None
    out = run("xprop", "-root", "_NET_CLIENT_LIST_STACKING", env=env).stdout
    return [int(x, 16) for x in re.findall(r"0x[0-9a-f]+", out)]


def activate(xid):
    """Brings a window to the front with the keyboard focus, through the
    window manager, and waits until it is the active window."""
    run("xdotool", "windowactivate", "--sync", str(xid))
    wait_for(lambda: active_window() == xid and stacking()[-1] == xid, "window %#x in front" % xid)


def minimize(xid):
    run("xdotool", "windowminimize", "--sync", str(xid))


def move(xid, x, y):
    """Moves a window so that its client area lands at (x, y). The window
    manager places the frame there, so the request is made up for the
    frame's left and top edges."""
    def at(px, py):
        return lambda: (geometry(xid)["x"], geometry(xid)["y"]) == (px, py)
    run("xdotool", "windowmove", "--sync", str(xid), str(x), str(y))
    wait_for(lambda: geometry(xid)["x"] >= x and geometry(xid)["y"] >= y, "window %#x moved" % xid, timeout=5)
    now = geometry(xid)
    left, top = now["x"] - x, now["y"] - y
    if (left, top) != (0, 0):
        run("xdotool", "windowmove", "--sync", str(xid), str(x - left), str(y - top))
    wait_for(at(x, y), "window %#x at %d,%d" % (xid, x, y), timeout=5)


def click_at(x, y):
    run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")


def grab_root(path, display=None):
    env = env_with(DISPLAY=display) if display else None
    run("import", "-window", "root", path, env=env)


def grab_window(xid, path):
    run("import", "-window", str(xid), path)


# ---------------------------------------------------------------------------
# Images.

class Picture:
    """A decoded PNG or JPEG: size and RGB pixels."""

    def __init__(self, data):
        loader = GdkPixbuf.PixbufLoader()
        loader.write(data)
        loader.close()
        pixbuf = loader.get_pixbuf()
        self.width = pixbuf.get_width()
        self.height = pixbuf.get_height()
        self.channels = pixbuf.get_n_channels()
        self.stride = pixbuf.get_rowstride()
        self.pixels = pixbuf.get_pixels()

    @classmethod
    def from_file(cls, path):
        with open(path, "rb") as f:
            return cls(f.read())

    def at(self, x, y):
        offset = y * self.stride + x * self.channels
        return tuple(self.pixels[offset:offset + 3])

    def share(self, predicate, box=None):
        """The share of pixels (in box = (x, y, w, h), default all) for which
        predicate(r, g, b) holds."""
        x0, y0, w, h = box or (0, 0, self.width, self.height)
        hits = 0
        for y in range(y0, y0 + h):
            row = y * self.stride
            for x in range(x0, x0 + w):
                offset = row + x * self.channels
                if predicate(self.pixels[offset], self.pixels[offset + 1], self.pixels[offset + 2]):
                    hits += 1
        return hits / float(w * h)

    def same_pixels(self, other):
        """The share of positions where both images have the same colour."""
        if (self.width, self.height) != (other.width, other.height):
            return 0.0
        same = 0
        for y in range(self.height):
            for x in range(self.width):
                if self.at(x, y) == other.at(x, y):
                    same += 1
        return same / float(self.width * self.height)


def image_of(answer):
    """The screenshot in a screenshot answer, decoded."""
    image = answer["image"]
    if image.get("mime") != "image/png":
        raise AssertionError("not a PNG: %r" % image.get("mime"))
    data = base64.b64decode(image["data"], validate=True)
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise AssertionError("data is not a PNG")
    return Picture(data)


def jpeg_size(data):
    """(width, height) from a JPEG's frame header."""
    if not data.startswith(b"\xff\xd8"):
        raise AssertionError("not a JPEG")
    i = 2
    while i < len(data):
        if data[i] != 0xFF:
            raise AssertionError("broken JPEG marker at %d" % i)
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    raise AssertionError("JPEG without a frame header")


def clean(text, limit):
    """The helper's text cleaning: line feeds to spaces, trimmed, cut."""
    text = text.replace("\n", " ").strip(" \t")
    return text[:limit] + "…" if len(text) > limit else text


def temp_dir(prefix):
    return tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("TALVI_COMPUTER_SCRATCH"))


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def require_programs(**paths):
    """Each named environment variable must name an executable program."""
    for name, path in paths.items():
        if not path or not os.access(path, os.X_OK):
            raise AssertionError("%s is not a program: %r" % (name, path))


def open_test_desktop(prefix, *extra_entries):
    """Module setup shared by the test files: this process adopts orphans,
    a scratch folder holds the applications' event log, and both instances
    of the test application (plus `extra_entries`, (id, names, args)) get
    desktop entries. Returns (scratch, log)."""
    become_subreaper()
    scratch = temp_dir(prefix)
    log = EventLog(os.path.join(scratch, "events.jsonl"))
    os.environ["TALVI_TESTAPP_LOG"] = log.path
    write_desktop_entry(NOTES_ID, {"": "Test Notes", "zh_CN": "测试便笺"})
    write_desktop_entry(OTHER_ID, {"": "Other App", "zh_CN": "另一个程序"}, OTHER_ARGS)
    for app_id, names, args in extra_entries:
        write_desktop_entry(app_id, names, args)
    return scratch, log


def close_test_desktop(scratch):
    reap_orphans()
    if scratch:
        remove_tree(scratch)
