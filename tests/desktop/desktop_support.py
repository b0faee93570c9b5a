"""Shared pieces of the desktop tests: the fake model service, a `talvi web`
with its own data home, and the X11, D-Bus and screenshot tools the tests
look through.

run.sh provides the display (DISPLAY), a private session bus and a stand-in
xdg-open on PATH that appends each call's arguments to $TALVI_TEST_OPENED.
Binaries come from the build: TALVI_BINARY, FAKE_MODEL_BINARY and
TALVI_DESKTOP_BINARY.

Every process a test starts carries TALVI_DESKTOP_TEST={random mark} in its
environment, and so does everything those processes start (talvi-desktop,
WebKit's processes, a chat's shell commands, a restarted talvi): the tests
find what is left of a run by that mark. This process is a child subreaper,
so orphans of the tests are reparented here and reaped by reap_orphans().
"""

import codecs
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

TALVI = os.environ.get("TALVI_BINARY", "")
FAKE_MODEL = os.environ.get("FAKE_MODEL_BINARY", "")
DESKTOP = os.environ.get("TALVI_DESKTOP_BINARY", "")
SCREENSHOTS = os.environ.get("TALVI_SCREENSHOTS", os.path.join(os.path.dirname(os.path.abspath(__file__)), "screenshots"))
TOKEN = "desktop0123456789abcdef012345678"  # 32 characters, fixed
# Everything runs under AddressSanitizer on a small shared machine.
WAIT = float(os.environ.get("TALVI_DESKTOP_WAIT", "45"))

APPLICATION_ID = "local.talvi.agent"
MENU_PATH = "/org/ayatana/NotificationItem/talvi/Menu"
# The page's light colours (web/style.css): --bg, --side, --accent.
PAGE_BACKGROUND = "#FAF9F5"
SIDEBAR = "#F3F1EA"
ACCENT = "#C96442"

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def wait_for(predicate, what, timeout=WAIT, interval=0.2):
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


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def free_display():
    """A display number with no X server behind it."""
    for number in range(99, 200):
        if not os.path.exists("/tmp/.X11-unix/X%d" % number) and not os.path.exists("/tmp/.X%d-lock" % number):
            return ":%d" % number
    raise AssertionError("no unused display number")


# ---------------------------------------------------------------------------
# Processes.

class Proc:
    def __init__(self, pid):
        self.pid = pid
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read().decode("utf-8", "replace")
        # comm may hold spaces and parentheses: the state follows the last ')'.
        self.comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        self.state, self.ppid = fields[0], int(fields[1])
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        try:
            self.exe = os.path.realpath("/proc/%d/exe" % pid)
        except OSError:
            self.exe = ""

    def is_talvi(self):
        # Not by name: a restarted talvi is started through /proc/self/exe
        # and is called "exe".
        return self.exe == os.path.realpath(TALVI)

    def __repr__(self):
        return "%d %s %s" % (self.pid, self.comm, " ".join(self.argv)[:120])


def marked_processes(mark):
    """Live processes whose environment carries the test's mark."""
    wanted = ("TALVI_DESKTOP_TEST=" + mark).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            proc = Proc(pid)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if proc.state != "Z":
            found.append(proc)
    return found


def reap_orphans(keep=()):
    """Reaps ended children of this process other than those in keep (the
    Popen objects' pids, which subprocess reaps itself)."""
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in keep:
            continue
        try:
            proc = Proc(int(entry))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            continue
        if proc.ppid == me and proc.state == "Z":
            try:
                os.waitpid(proc.pid, os.WNOHANG)
            except ChildProcessError:
                pass


def children(pid, comm=None):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            proc = Proc(int(entry))
        except (FileNotFoundError, ProcessLookupError):
            continue
        if proc.ppid == pid and proc.state != "Z" and (comm is None or proc.comm == comm):
            found.append(proc)
    return found


# ---------------------------------------------------------------------------
# The fake chat-completions service (tests/support/fake_model.h).

def _chunk(delta, finish=None):
    return {"data": {"id": "c", "object": "chat.completion.chunk",
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}}


def sse_text(text):
    return {"sse": [_chunk({"content": text}), _chunk({}, "stop"), {"done": True}]}


def sse_tool(name, arguments, call_id="call_desktop"):
    call = {"index": 0, "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments)}}
    return {"sse": [_chunk({"tool_calls": [call]}), _chunk({}, "tool_calls"), {"done": True}]}


class FakeModel:
    def __init__(self):
        self.process = subprocess.Popen([FAKE_MODEL, "--port", "0"], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.match(r"listening (\d+)", line)
        if not match:
            self.process.kill()
            raise AssertionError("fake-model did not start: %r" % line)
        self.base = "http://127.0.0.1:" + match.group(1)
        self.base_url = self.base + "/v1"

    def control(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.load(response)

    def script(self, *answers):
        """Appends answers, taken in order by chat requests."""
        return self.control("/__script", list(answers))

    def reset(self):
        """Drops answers a previous case left unused."""
        return self.control("/__reset", {})

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()


# ---------------------------------------------------------------------------
# talvi web.

def profile(fake, pid, name, model):
    return {"id": pid, "name": name, "base_url": fake.base_url, "api_key": "sk-desktop-test-0001",
            "model": model, "tool_mode": "native", "vision": False}


def base_config(fake, work, profiles=None, nodes=(), active="fake"):
    return {
        "active": active,
        "profiles": profiles or [profile(fake, "fake", "测试模型", "fake-model")],
        "proxy": {"mode": "none", "url": "http://127.0.0.1:7890", "no_proxy": "localhost,127.0.0.1,::1",
                  "nodes": list(nodes), "node": "", "apply_to_shell": False},
        # Shell commands run without asking: the tests script them.
        "agent": {"workdir": work, "confirm_mode": "never", "tools_enabled": True, "disabled_tools": [],
                  "max_steps": 30},
        "mcp": [],
    }


class Talvi:
    """A `talvi web` with its own data home, home folder and mark.

    config: a function of the work folder answering the whole config.json, or
    None for talvi's defaults. args: more command-line arguments. env: changes
    to the environment (a None value removes the variable). under_parent:
    started by a /bin/sh that the test can kill, with TALVI_EXIT_WITH_PARENT=1.
    """

    def __init__(self, config=None, args=(), env=None, under_parent=False):
        self.mark = uuid.uuid4().hex
        self.home = tempfile.mkdtemp(prefix="talvi-desktop-home-")
        self.work = tempfile.mkdtemp(prefix="talvi-desktop-work-")
        self.user_home = tempfile.mkdtemp(prefix="talvi-desktop-user-")
        self.opened_file = os.path.join(self.user_home, "opened.txt")
        self.runtime = os.path.join(self.user_home, "runtime")
        os.mkdir(self.runtime, 0o700)
        if config is not None:
            with open(self.config_path(), "w", encoding="utf-8") as f:
                json.dump(config(self.work), f, ensure_ascii=False, indent=2)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d/" % self.port
        self.env = dict(os.environ)
        self.env.update({
            "TALVI_HOME": self.home, "TALVI_TOKEN": TOKEN, "HOME": self.user_home,
            "XDG_CONFIG_HOME": os.path.join(self.user_home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.user_home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.user_home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "TALVI_DESKTOP_TEST": self.mark, "TALVI_TEST_OPENED": self.opened_file,
            # GTK's accessibility bridge would add a session-bus connection
            # that never answers calls and start a bus launcher that outlives
            # the test.
            "NO_AT_BRIDGE": "1",
        })
        for name in ("TALVI_EXIT_WITH_PARENT", "TALVI_DESKTOP_PROGRAM", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        argv = [TALVI, "web", "--port", str(self.port), *args]
        if under_parent:
            self.env["TALVI_EXIT_WITH_PARENT"] = "1"
            argv = ["/bin/sh", "-c", '"$@" & wait', "sh", *argv]
        self.output = ""
        self.errors = ""
        self.lock = threading.Lock()
        self.process = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        threading.Thread(target=self._collect, args=(self.process.stdout, "output"), daemon=True).start()
        threading.Thread(target=self._collect, args=(self.process.stderr, "errors"), daemon=True).start()
        try:
            self.wait_output("已启动：" + self.url)
        except AssertionError:
            self.stop()
            raise

    def _collect(self, stream, field):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        for raw in iter(lambda: stream.read1(4096), b""):
            with self.lock:
                setattr(self, field, getattr(self, field) + decoder.decode(raw))

    def wait_output(self, text, timeout=WAIT, stream="output"):
        def seen():
            with self.lock:
                return text in getattr(self, stream)
        try:
            wait_for(seen, repr(text) + " from talvi", timeout)
        except AssertionError as error:
            raise AssertionError("%s\nstdout: %s\nstderr: %s" % (error, self.output, self.errors[-4000:]))

    def config_path(self):
        return os.path.join(self.home, "config.json")

    def config(self):
        with open(self.config_path(), encoding="utf-8") as f:
            return json.load(f)

    def icon_folders(self):
        """talvi-desktop's private folders for the tray icon."""
        return sorted(name for name in os.listdir(self.runtime) if name.startswith("talvi-desktop-"))

    def opened(self):
        try:
            with open(self.opened_file, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # -- processes ----------------------------------------------------------
    def processes(self):
        reap_orphans(keep=(self.process.pid,))
        return marked_processes(self.mark)

    def talvi_pid(self):
        """The running talvi (not the /bin/sh parent, not a second start)."""
        found = [p.pid for p in self.processes() if p.is_talvi()]
        return found[0] if len(found) == 1 else None

    def desktop_pid(self, talvi_pid=None):
        found = children(talvi_pid or self.talvi_pid() or -1, "talvi-desktop")
        return found[0].pid if len(found) == 1 else None

    def wait_desktop(self):
        return wait_for(self.desktop_pid, "talvi-desktop to start")

    def main_window(self, desktop_pid=None):
        pid = desktop_pid or self.desktop_pid()
        windows = [w for w in windows_of(pid)] if pid else []
        windows = [w for w in windows if has_application_id(w)]
        return windows[0] if len(windows) == 1 else None

    def wait_window(self):
        return wait_for(self.main_window, "the talvi window to be created")

    # -- HTTP -------------------------------------------------------------------
    def http(self, path, body=None, token=True, timeout=15):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Talvi-Token"] = TOKEN
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url.rstrip("/") + path, data=data, headers=headers,
                                         method="GET" if body is None else "POST")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8", "replace")

    def start_chat(self, text):
        """Posts a chat and keeps reading its stream on a thread, as the page
        does; the run goes on until it ends or talvi does."""
        def follow():
            request = urllib.request.Request(
                self.url + "api/chat", data=json.dumps({"text": text}).encode(), method="POST",
                headers={"Content-Type": "application/json", "X-Talvi-Token": TOKEN})
            try:
                with urllib.request.urlopen(request, timeout=600) as response:
                    while response.read(4096):
                        pass
            except (OSError, urllib.error.URLError):
                pass
        threading.Thread(target=follow, daemon=True).start()

    # -- ending ---------------------------------------------------------------
    def stop(self):
        """Ends everything with the mark and removes the folders."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for proc in self.processes():
                try:
                    os.kill(proc.pid, sig)
                except ProcessLookupError:
                    pass
            try:
                wait_for(lambda: not self.processes(), "the test's processes to end", timeout=10)
                break
            except AssertionError:
                continue
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        reap_orphans()
        self.process.stdout.close()
        self.process.stderr.close()
        for folder in (self.home, self.work, self.user_home):
            shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# X11.

def windows_of(pid):
    result = run("xdotool", "search", "--pid", str(pid), check=False)
    return [int(w) for w in result.stdout.split()]


def xprop(window, *names):
    """xprop's answer, or "" when the window is gone."""
    result = run("xprop", "-id", str(window), *names, check=False)
    return result.stdout if result.returncode == 0 else ""


def has_application_id(window):
    return "=" in xprop(window, "_GTK_APPLICATION_ID")


def window_info(window):
    """xwininfo's fields: x, y (absolute), width, height, map_state."""
    # Without an id xwininfo would wait for someone to click a window.
    if not window:
        raise AssertionError("no window to look at")
    text = run("xwininfo", "-id", str(window)).stdout
    def field(name):
        return re.search(r"^\s*" + re.escape(name) + r":\s*(\S+)", text, re.M).group(1)
    return {"x": int(field("Absolute upper-left X")), "y": int(field("Absolute upper-left Y")),
            "width": int(field("Width")), "height": int(field("Height")), "map_state": field("Map State")}


def is_mapped(window):
    try:
        return window_info(window)["map_state"] == "IsViewable"
    except AssertionError:
        return False  # the window is gone


def mapped_windows(pid):
    """{window: xwininfo's fields} of the process's mapped windows."""
    found = {}
    for window in windows_of(pid):
        try:
            info = window_info(window)
        except AssertionError:
            continue  # gone meanwhile
        if info["map_state"] == "IsViewable":
            found[window] = info
    return found


def send_delete_window(window):
    """Sends WM_DELETE_WINDOW as a window manager does when its close button
    is clicked (there is no window manager on the test display)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the display")
    try:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
            raise AssertionError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


# ---------------------------------------------------------------------------
# Screenshots and what is in them.

def grab(area, path):
    """Saves the screen's pixels in area (x, y, width, height) as a PNG."""
    x, y, width, height = area
    run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage", path)
    return path


def window_area(window):
    info = window_info(window)
    return info["x"], info["y"], info["width"], info["height"]


def save_screenshot(area, name):
    """A copy for people to look at in tests/desktop/screenshots, with a
    palette so that it stays small."""
    os.makedirs(SCREENSHOTS, exist_ok=True)
    path = os.path.join(SCREENSHOTS, name + ".png")
    with tempfile.TemporaryDirectory() as scratch:
        raw = grab(area, os.path.join(scratch, "raw.png"))
        run("convert", raw, "-strip", "-colors", "256", "PNG8:" + path)
    return path


def colours(path):
    """{"#RRGGBB": pixel count} of an image."""
    text = run("convert", path, "-alpha", "off", "-format", "%c", "histogram:info:-").stdout
    found = {}
    for line in text.splitlines():
        match = re.match(r"\s*(\d+):.*?(#[0-9A-Fa-f]{6})", line)
        if match:
            found[match.group(2).upper()] = found.get(match.group(2).upper(), 0) + int(match.group(1))
    return found


def page_paint_problem(path):
    """Why the image is not the painted page (None when it is): the page's
    background and sidebar colours must cover real parts of it, and it must
    hold text and icons, not one flat fill."""
    counts = colours(path)
    total = sum(counts.values()) or 1
    share = {name: counts.get(name, 0) / total for name in (PAGE_BACKGROUND, SIDEBAR, ACCENT)}
    if len(counts) < 50:
        return "only %d colours" % len(counts)
    if share[PAGE_BACKGROUND] < 0.25 or share[SIDEBAR] < 0.05 or counts.get(ACCENT, 0) < 50:
        top = sorted(counts.items(), key=lambda item: -item[1])[:5]
        return "page colours missing: %s; most common %s" % (
            {k: round(v, 3) for k, v in share.items()}, top)
    return None


def web_area(window):
    """The part of the window below the menu bar, where the page is."""
    x, y, width, height = window_area(window)
    bar = 30
    return x, y + bar, width, height - bar


def ocr_text(path, lang="chi_sim+eng", scale=200, layout=11):
    """The text tesseract reads, whitespace removed (it spaces out Chinese).
    layout is tesseract's page segmentation mode: 11 finds scattered text,
    6 reads one block (a menu)."""
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "ocr.png")
        run("convert", path, "-resize", "%d%%" % scale, image)
        text = run("tesseract", image, "-", "-l", lang, "--psm", str(layout), timeout=120).stdout
    return re.sub(r"\s+", "", text)


def ocr_words(path, lang="eng"):
    """[(word, centre x, centre y)] in the image's own pixels."""
    with tempfile.TemporaryDirectory() as scratch:
        image = os.path.join(scratch, "ocr.png")
        run("convert", path, "-resize", "200%", image)
        text = run("tesseract", image, "-", "-l", lang, "--psm", "11", "tsv", timeout=120).stdout
    words = []
    for line in text.splitlines()[1:]:
        cells = line.split("\t")
        if len(cells) == 12 and cells[11].strip():
            left, top, width, height = (int(c) for c in cells[6:10])
            words.append((cells[11].strip(), (left + width / 2) / 2, (top + height / 2) / 2))
    return words


# ---------------------------------------------------------------------------
# The tray menu over D-Bus (com.canonical.dbusmenu).

class _GVariantText:
    """Reads GVariant's text form as gdbus prints it, into Python values:
    tuples, lists, dicts, strings, numbers and booleans (type annotations and
    variant brackets are dropped)."""

    TYPE_WORDS = {"byte", "int16", "uint16", "int32", "uint32", "int64", "uint64", "handle", "double",
                  "objectpath", "signature"}

    def __init__(self, text):
        self.text = text
        self.at = 0

    def parse(self):
        value = self.value()
        self.space()
        if self.at != len(self.text):
            raise ValueError("trailing text at %d: %r" % (self.at, self.text[self.at:self.at + 40]))
        return value

    def space(self):
        while self.at < len(self.text) and self.text[self.at].isspace():
            self.at += 1

    def expect(self, char):
        self.space()
        if self.text[self.at] != char:
            raise ValueError("expected %r at %d: %r" % (char, self.at, self.text[self.at:self.at + 40]))
        self.at += 1

    def items(self, close):
        values = []
        self.space()
        while self.text[self.at] != close:
            values.append(self.value())
            self.space()
            if self.text[self.at] == ",":
                self.at += 1
                self.space()
        self.at += 1
        return values

    def value(self):
        self.space()
        char = self.text[self.at]
        if char == "(":
            self.at += 1
            return tuple(self.items(")"))
        if char == "[":
            self.at += 1
            return self.items("]")
        if char == "{":
            self.at += 1
            entries = {}
            self.space()
            while self.text[self.at] != "}":
                key = self.value()
                self.expect(":")
                entries[key] = self.value()
                self.space()
                if self.text[self.at] == ",":
                    self.at += 1
                    self.space()
            self.at += 1
            return entries
        if char == "<":
            self.at += 1
            inner = self.value()
            self.expect(">")
            return inner
        if char in "'\"":
            return self.string(char)
        if char == "@":
            while not self.text[self.at].isspace():
                self.at += 1
            return self.value()
        match = re.compile(r"-?\d+(\.\d+)?").match(self.text, self.at)
        if match:
            self.at = match.end()
            return float(match.group()) if match.group(1) else int(match.group())
        match = re.compile(r"[a-z0-9]+").match(self.text, self.at)
        if match:
            self.at = match.end()
            word = match.group()
            if word in ("true", "false"):
                return word == "true"
            if word in self.TYPE_WORDS:
                return self.value()
        raise ValueError("cannot read at %d: %r" % (self.at, self.text[self.at:self.at + 40]))

    def string(self, quote):
        self.at += 1
        out = []
        while self.text[self.at] != quote:
            char = self.text[self.at]
            if char == "\\":
                code = self.text[self.at + 1]
                if code in "uU":
                    digits = 4 if code == "u" else 8
                    out.append(chr(int(self.text[self.at + 2:self.at + 2 + digits], 16)))
                    self.at += 2 + digits
                    continue
                out.append({"n": "\n", "t": "\t", "r": "\r", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}.get(code, code))
                self.at += 2
                continue
            out.append(char)
            self.at += 1
        self.at += 1
        return "".join(out)


def parse_gvariant(text):
    return _GVariantText(text.strip()).parse()


def shown_label(label):
    """What a menu host shows for a dbusmenu label: "__" is one underscore,
    any other underscore only marks the access key."""
    return re.sub(r"_(_?)", lambda m: m.group(1), label)


def gdbus(destination, path, method, *arguments, timeout=5):
    return run("gdbus", "call", "--session", "-t", str(timeout), "-d", destination, "-o", path, "-m", method,
               "--", *[str(a) for a in arguments], check=False, timeout=timeout + 30)


def bus_names_of(pid):
    listed = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    names = []
    for name in parse_gvariant(listed.stdout)[0]:
        if not name.startswith(":"):
            continue
        owner = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if owner.returncode == 0 and parse_gvariant(owner.stdout)[0] == pid:
            names.append(name)
    return names


class MenuItem:
    def __init__(self, node):
        self.id, properties, kids = node
        self.label = properties.get("label", "")
        self.shown = shown_label(self.label)
        self.type = properties.get("type", "standard")
        self.toggle = properties.get("toggle-state") if properties.get("toggle-type") else None
        self.children = [MenuItem(kid) for kid in kids]

    def outline(self):
        """(shown label, checked or None) per item, "-" for a separator, a
        submenu as (label, [its items])."""
        if self.type == "separator":
            return "-"
        if self.children:
            return (self.shown, [kid.outline() for kid in self.children])
        return (self.shown, None if self.toggle is None else self.toggle == 1)

    def find(self, *path):
        item = self
        for label in path:
            matches = [kid for kid in item.children if kid.shown == label]
            if len(matches) != 1:
                raise AssertionError("menu item %r not found among %r" % (label, [k.shown for k in item.children]))
            item = matches[0]
        return item


def menu_layout(pid):
    """(bus name, root MenuItem) of the tray menu that process pid exports,
    or None when none of its connections has one."""
    for name in bus_names_of(pid):
        layout = gdbus(name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", 0, -1, "[]")
        if layout.returncode == 0:
            return name, MenuItem(parse_gvariant(layout.stdout)[1])
    return None


def menu_errors(pid):
    """Each connection's answer to GetLayout, for a process that should export
    no menu."""
    return {name: gdbus(name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", 0, -1, "[]").stderr.strip()
            for name in bus_names_of(pid)}


def click_menu(pid, *path):
    """Clicks the tray menu item at the labels' path, as a menu host does.
    The ids change with every rebuild, so the layout is read right before."""
    found = wait_for(lambda: menu_layout(pid), "the tray menu on the session bus")
    name, root = found
    item = root.find(*path)
    result = gdbus(name, MENU_PATH, "com.canonical.dbusmenu.Event", item.id, "clicked", "<0>", 0)
    if result.returncode != 0:
        raise AssertionError("Event on %r: %s" % (path, result.stderr.strip()))
