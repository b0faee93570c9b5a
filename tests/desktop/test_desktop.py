"""`talvi web` on a virtual display: the window talvi-desktop maps and paints,
a message typed into it, the tray menu on the session bus and in a system
tray, menu choices, hiding and showing, the second start, the ways the
program ends, the command-line flags and fallbacks, links and a crashed web
process. Run by run.sh, which provides the display, the bus and the
stand-in xdg-open.
"""

import json
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from desktop_support import (
    DESKTOP, TALVI, FakeModel, Talvi, base_config, children, click_menu, colours, free_display,
    grab, has_application_id, is_mapped, mapped_windows, menu_errors, menu_layout, ocr_text, ocr_words,
    page_paint_problem, profile, reap_orphans, run, save_screenshot, send_delete_window, sse_text, sse_tool, wait_for,
    web_area, window_area, window_info, windows_of, xprop, become_subreaper)

trayer = None


def setUpModule():
    global trayer
    become_subreaper()
    beside = os.path.join(os.path.dirname(TALVI), "talvi-desktop")
    if not (os.path.exists(beside) and os.path.samefile(beside, DESKTOP)):
        raise AssertionError("talvi looks for talvi-desktop beside itself: %s is not %s" % (beside, DESKTOP))
    # A system tray without a StatusNotifier host: the indicator falls back
    # to an XEmbed icon, which trayer shows in the bottom right corner.
    trayer = subprocess.Popen(
        ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32",
         "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false", "--tint", "0x303030"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    if trayer:
        trayer.terminate()
        trayer.wait(10)
    reap_orphans()


def wait_painted(window, what):
    """Waits until the window's page area shows the page; a window that maps
    but never paints fails here."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "page.png")
        problem = ["never looked"]

        def painted():
            grab(web_area(window), path)
            problem[0] = page_paint_problem(path)
            return problem[0] is None
        try:
            wait_for(painted, what, interval=0.5)
        except AssertionError as error:
            raise AssertionError("%s: %s" % (error, problem[0]))


def open_settings_from_menu_bar(window):
    """岚舟 → 设置… in the window's menu bar, with the mouse and keyboard."""
    x, y, _, _ = window_area(window)
    run("xdotool", "mousemove", str(x + 20), str(y + 12), "click", "1")
    time.sleep(0.5)
    # Down selects 关于岚舟, the next Down skips the separator to 设置….
    run("xdotool", "key", "Down", "Down", "Return")


def bluish_pixels(path):
    count = 0
    for colour, pixels in colours(path).items():
        red, green, blue = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
        if blue > 150 and blue > red + 40:
            count += pixels
    return count


def model_row_text(window):
    """The text of the lower part of the page, where the composer's option
    row names the default model."""
    with tempfile.TemporaryDirectory() as scratch:
        x, y, width, height = web_area(window)
        path = grab((x, y + height - 200, width, 200), os.path.join(scratch, "row.png"))
        return ocr_text(path)


MODELS = ("测试模型  ·  fake-model", "Orchid_Lab  ·  orchid-large", "Empty_Slot  ·  未设置")
NODE = {"id": "n0a1b2c3d4e", "name": "东京 01", "kind": "socks5", "server": "127.0.0.1", "port": 1080}


class WindowAndTray(unittest.TestCase):
    """One talvi with its window and tray for the cases that can share it; the
    methods run in name order and leave the window shown."""

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModel()

        def config(work):
            profiles = [profile(cls.fake, "fake", "测试模型", "fake-model"),
                        profile(cls.fake, "orchid", "Orchid_Lab", "orchid-large"),
                        profile(cls.fake, "blank", "Empty_Slot", "")]
            return base_config(cls.fake, work, profiles=profiles, nodes=[NODE])
        try:
            cls.talvi = Talvi(config=config)
        except BaseException:
            cls.fake.stop()
            raise
        try:
            cls.desktop = cls.talvi.wait_desktop()
            cls.window = cls.talvi.wait_window()
            wait_for(lambda: is_mapped(cls.window), "the window to map")
            wait_painted(cls.window, "the page in the window")
            # The option row is drawn once the page's script has loaded the
            # configuration; the composer has the keyboard focus from then on.
            wait_for(lambda: "fake-model" in model_row_text(cls.window), "the page's script to start", interval=1)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.talvi.stop()
        cls.fake.stop()

    def setUp(self):
        # Every case starts from the shown window.
        if not is_mapped(self.window):
            self.talvi.http("/api/show", token=False)
            wait_for(lambda: is_mapped(self.window), "the window to show again")

    def test_1_window_size_class_and_paint(self):
        self.assertEqual(os.path.realpath("/proc/%d/exe" % self.desktop), os.path.realpath(DESKTOP))
        info = window_info(self.window)
        self.assertEqual((info["width"], info["height"], info["map_state"]), (1120, 760, "IsViewable"))
        self.assertRegex(xprop(self.window, "WM_NORMAL_HINTS"), r"minimum size: 420 by 480")
        self.assertEqual(xprop(self.window, "WM_CLASS").strip(),
                         'WM_CLASS(STRING) = "local.talvi.agent", "local.talvi.agent"')
        self.assertEqual(xprop(self.window, "_GTK_APPLICATION_ID").strip(),
                         '_GTK_APPLICATION_ID(UTF8_STRING) = "local.talvi.agent"')
        with tempfile.TemporaryDirectory() as scratch:
            page = grab(web_area(self.window), os.path.join(scratch, "page.png"))
            self.assertIsNone(page_paint_problem(page))
        save_screenshot(window_area(self.window), "window")

    def test_2_tray_icon_and_its_menu(self):
        icons = wait_for(lambda: [w for w in mapped_windows(self.desktop) if '"talvi", "talvi"' in xprop(w, "WM_CLASS")],
                         "the XEmbed icon in trayer")
        self.assertEqual(len(icons), 1)
        x, y, width, height = window_area(icons[0])
        self.assertTrue(x > 1100 and y > 740, "the icon sits in trayer's panel in the bottom right")
        tray_area = (x - 8, y - 2, width + 16, height + 4)
        with tempfile.TemporaryDirectory() as scratch:
            shot = grab(tray_area, os.path.join(scratch, "icon.png"))
            self.assertGreater(bluish_pixels(shot), width * height // 4, "the icon's blue square is drawn")
        save_screenshot(tray_area, "tray")

        run("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        try:
            popups = wait_for(lambda: [w for w, info in mapped_windows(self.desktop).items()
                                       if w not in (self.window, icons[0]) and info["width"] > 60],
                              "the tray menu to open")
            mx, my, mwidth, mheight = window_area(popups[0])
            with tempfile.TemporaryDirectory() as scratch:
                text = ocr_text(grab((mx, my, mwidth, mheight), os.path.join(scratch, "menu.png")),
                                lang="chi_sim", scale=300, layout=6)
            # Tesseract misreads 岚, so the labels are matched without it.
            for label in ("打开", "在浏览器中打开", "模型", "代理", "退出"):
                self.assertIn(label, text)
            left, top = min(mx, x) - 8, min(my, y) - 8
            save_screenshot((left, top, max(mx + mwidth, x + width) - left + 8, max(my + mheight, y + height) - top + 4),
                            "tray_menu")
        finally:
            run("xdotool", "key", "Escape")

    def test_3_typed_message_streams_and_its_link_opens_outside(self):
        self.fake.script(sse_text("answer-from-fake, see [example-link](http://example.invalid/x)"))
        run("xdotool", "windowfocus", "--sync", str(self.window))
        run("xdotool", "type", "--delay", "40", "hello desktop")
        run("xdotool", "key", "Return")

        def answered():
            folder = os.path.join(self.talvi.home, "sessions")
            for name in os.listdir(folder):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    session = json.load(f)
                if [m.get("content") for m in session.get("messages", [])] == [
                        "hello desktop", "answer-from-fake, see [example-link](http://example.invalid/x)"]:
                    return session
            return None
        wait_for(answered, "the typed message and the streamed answer in a session file")

        with tempfile.TemporaryDirectory() as scratch:
            area = web_area(self.window)
            path = os.path.join(scratch, "chat.png")

            def link_word():
                grab(area, path)
                return [w for w in ocr_words(path) if "example-link" in w[0]]
            word = wait_for(link_word, "the answer's link on the page", interval=1)[0]
            run("xdotool", "mousemove", str(area[0] + int(word[1])), str(area[1] + int(word[2])), "click", "1")
            wait_for(lambda: "http://example.invalid/x" in self.talvi.opened(), "xdg-open to get the link")
            time.sleep(1)
            self.assertEqual(self.talvi.opened(), ["http://example.invalid/x"])
            grab(area, path)
            self.assertIn("answer-from-fake", ocr_text(path, lang="eng"), "the page stays in the window")

    def test_4_tray_layout(self):
        expected = [("打开岚舟", None), ("在浏览器中打开", None), "-",
                    ("模型", [(MODELS[0], True), (MODELS[1], False), (MODELS[2], False)]),
                    ("代理", [("不使用代理", True), ("跟随系统代理", False), ("本地代理端口", False), ("东京 01", False)]),
                    "-", ("退出岚舟", None)]
        found = wait_for(lambda: menu_layout(self.desktop), "the tray menu on the session bus")
        # outline() has the labels as a menu host shows them: dbusmenu reads a
        # single "_" as an access-key mark, so Orchid_Lab must come as
        # Orchid__Lab to show its underscore.
        self.assertEqual([item.outline() for item in found[1].children], expected)

    def test_5_menu_choices(self):
        config_path = self.talvi.config_path()

        def choose_model():
            click_menu(self.desktop, "模型", MODELS[1])
            wait_for(lambda: self.talvi.config()["active"] == "orchid", "active to become orchid")
            wait_for(lambda: "Orchid_Lab" in model_row_text(self.window), "the page to name Orchid_Lab", interval=1)
            layout = menu_layout(self.desktop)[1].find("模型")
            self.assertEqual([kid.outline() for kid in layout.children],
                             [(MODELS[0], False), (MODELS[1], True), (MODELS[2], False)])

        def choose_node():
            click_menu(self.desktop, "代理", "东京 01")
            wait_for(lambda: self.talvi.config()["proxy"]["mode"] == "node", "proxy.mode to become node")
            self.assertEqual(self.talvi.config()["proxy"]["node"], NODE["id"])

        def settings_from_menu_bar():
            open_settings_from_menu_bar(self.window)
            with tempfile.TemporaryDirectory() as scratch:
                x, y, width, height = web_area(self.window)
                path = os.path.join(scratch, "settings.png")

                def reset_button():
                    grab((x, y + height // 2, width, height - height // 2), path)
                    return "恢复默认设置" in ocr_text(path)
                wait_for(reset_button, "the settings dialog's 恢复默认设置", interval=1)
            save_screenshot(window_area(self.window), "settings")
            run("xdotool", "key", "Escape")
            wait_painted(self.window, "the page after the settings dialog closed")

        def browser():
            before = len(self.talvi.opened())
            click_menu(self.desktop, "在浏览器中打开")
            wait_for(lambda: len(self.talvi.opened()) > before, "xdg-open to be called")
            self.assertEqual(self.talvi.opened()[before:], [self.talvi.url])

        def open_hidden():
            send_delete_window(self.window)
            wait_for(lambda: not is_mapped(self.window), "the window to hide")
            click_menu(self.desktop, "打开岚舟")
            wait_for(lambda: is_mapped(self.window), "打开岚舟 to show the window", timeout=5)

        def outside_rename():
            config = self.talvi.config()
            for item in config["profiles"]:
                if item["id"] == "blank":
                    item["name"] = "Renamed_Slot"
            with open(config_path, "w", encoding="utf-8") as f:
                json.dump(config, f, ensure_ascii=False, indent=2)
            written = os.stat(config_path).st_mtime_ns
            started = time.monotonic()
            def renamed():
                models = menu_layout(self.desktop)[1].find("模型").children
                return [kid.shown for kid in models][2] == "Renamed_Slot  ·  未设置"
            wait_for(renamed, "the renamed profile in the tray menu", timeout=6, interval=0.25)
            # talvi looks at the file every 2 s.
            self.assertLess(time.monotonic() - started, 4)
            # Rebuilding the menu reads the file and never writes it.
            for _ in range(4):
                time.sleep(1.5)
                self.assertEqual(os.stat(config_path).st_mtime_ns, written)

        cases = [("model:orchid", choose_model), ("node:" + NODE["id"], choose_node), ("设置…", settings_from_menu_bar),
                 ("在浏览器中打开", browser), ("打开岚舟", open_hidden), ("outside rename", outside_rename)]
        for name, case in cases:
            with self.subTest(name):
                case()

    def test_6_close_hides_and_api_show_maps(self):
        # There is no window manager: the test sends WM_DELETE_WINDOW itself.
        send_delete_window(self.window)
        wait_for(lambda: not is_mapped(self.window), "WM_DELETE_WINDOW to hide the window", timeout=5)
        self.assertEqual(self.talvi.http("/api/config")[0], 200)
        self.assertEqual(self.talvi.desktop_pid(), self.desktop)
        self.assertEqual(self.talvi.http("/api/show", token=False), (200, {"ok": True}))
        # /api/show answers once the window said it is shown.
        self.assertTrue(is_mapped(self.window))
        wait_painted(self.window, "the page after /api/show")
        save_screenshot(window_area(self.window), "shown")

    def test_7_second_start(self):
        send_delete_window(self.window)
        wait_for(lambda: not is_mapped(self.window), "the window to hide", timeout=5)
        running = "🌿 岚舟已在运行：%s\n" % self.talvi.url
        for args, maps in ((["--headless"], False), ([], True)):
            with self.subTest(args=args):
                second = run(TALVI, "web", "--port", str(self.talvi.port), *args, env=self.talvi.env, check=False)
                self.assertEqual((second.returncode, second.stdout), (0, running))
                if maps:
                    wait_for(lambda: is_mapped(self.window), "the second start to show the window", timeout=5)
                else:
                    time.sleep(2)
                    self.assertFalse(is_mapped(self.window))
        self.assertEqual([p.pid for p in self.talvi.processes() if p.comm == "talvi-desktop"], [self.desktop])

    def test_8_crashed_web_process_reloads_the_page(self):
        open_settings_from_menu_bar(self.window)
        with tempfile.TemporaryDirectory() as scratch:
            path = os.path.join(scratch, "dialog.png")
            # The dialog's backdrop hides the page's colours: a stale frame
            # does not pass for the page.
            wait_for(lambda: page_paint_problem(grab(web_area(self.window), path)) is not None,
                     "the settings dialog to cover the page")
        old = wait_for(lambda: children(self.desktop, "WebKitWebProces"), "the web process")
        self.assertEqual(len(old), 1)
        os.kill(old[0].pid, signal.SIGKILL)
        wait_for(lambda: [p for p in children(self.desktop, "WebKitWebProces") if p.pid != old[0].pid],
                 "a new web process")
        wait_painted(self.window, "the reloaded page")

    def test_9_no_toolkit_criticals(self):
        # Everything above ran through this talvi-desktop. The XEmbed icon
        # trips GDK's own freeze count in trayer (GtkPlug without a window
        # manager); any other GLib critical is a fault of ours.
        lines = [line for line in self.talvi.errors.splitlines()
                 if "CRITICAL" in line and "gdk_window_thaw_toplevel_updates" not in line]
        self.assertEqual(lines, [])


class Endings(unittest.TestCase):
    """Each way talvi web ends leaves none of its processes behind, nor the
    tray icon's folder; quitting and restarting stop a running chat's shell
    command first."""

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeModel()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def wait_started(self, talvi):
        desktop = talvi.wait_desktop()
        wait_for(lambda: talvi.main_window(desktop) and is_mapped(talvi.main_window(desktop)), "the window to map")
        wait_for(lambda: children(desktop, "WebKitWebProces"), "the web process")
        folders = talvi.icon_folders()
        self.assertEqual(len(folders), 1)
        folder = os.path.join(talvi.runtime, folders[0])
        self.assertEqual((os.stat(folder).st_mode & 0o777, os.listdir(folder)), (0o700, ["talvi.png"]))

    def start_sleep(self, talvi):
        self.fake.reset()
        self.fake.script(sse_tool("run_shell", {"command": "sleep 300"}), sse_text("done"))
        talvi.start_chat("run a long command")
        return wait_for(lambda: [p for p in talvi.processes() if p.comm == "sleep"], "the chat's sleep 300")[0]

    def test_each_ending(self):
        def menu_quit(talvi):
            click_menu(talvi.desktop_pid(), "退出岚舟")

        def api_quit(talvi):
            self.assertEqual(talvi.http("/api/quit", {}), (200, {"ok": True}))

        def restart(talvi):
            self.assertEqual(talvi.http("/api/reset", {"restart": True})[0], 200)

        def parent_gone(talvi):
            talvi.process.kill()  # the /bin/sh that started talvi

        def sigterm(talvi):
            os.kill(talvi.talvi_pid(), signal.SIGTERM)

        # (name, ending, with a running chat, started under a parent, talvi's exit status)
        cases = [("menu quit", menu_quit, True, False, 0),
                 ("/api/quit", api_quit, True, False, 0),
                 ("/api/reset restart", restart, True, False, None),
                 ("parent gone", parent_gone, True, True, None),
                 ("SIGTERM", sigterm, True, False, -signal.SIGTERM)]
        for name, end, with_chat, under_parent, status in cases:
            with self.subTest(name):
                talvi = Talvi(config=lambda work: base_config(self.fake, work), under_parent=under_parent)
                try:
                    self.wait_started(talvi)
                    old = {p.pid for p in talvi.processes() if p.comm != "sh"}
                    old_talvi = talvi.talvi_pid()
                    sleep = self.start_sleep(talvi) if with_chat else None
                    end(talvi)
                    if end is restart:
                        self.check_restart(talvi, old_talvi, old, sleep)
                        continue
                    try:
                        wait_for(lambda: not talvi.processes(), "every process to end", timeout=20)
                    except AssertionError as error:
                        raise AssertionError("%s: %s" % (error, talvi.processes()))
                    self.assertEqual(talvi.icon_folders(), [], "the tray icon's folder is removed at exit")
                    if status is not None:
                        self.assertEqual(talvi.process.wait(5), status, talvi.errors[-2000:])
                finally:
                    talvi.stop()

    def check_restart(self, talvi, old_talvi, old, sleep):
        def new_desktop():
            pid = talvi.talvi_pid()
            if pid is None or pid == old_talvi:
                return None
            desktop = talvi.desktop_pid(pid)
            window = desktop and talvi.main_window(desktop)
            return desktop if window and is_mapped(window) else None
        desktop = wait_for(new_desktop, "the restarted talvi's window")
        try:
            wait_for(lambda: not {p.pid for p in talvi.processes()} & (old | {sleep.pid}),
                     "the old processes and the chat's sleep to end", timeout=20)
        except AssertionError as error:
            raise AssertionError("%s: %s" % (error, talvi.processes()))
        windows = {p.pid: [w for w in windows_of(p.pid) if has_application_id(w)]
                   for p in talvi.processes() if p.comm == "talvi-desktop"}
        self.assertEqual(list(windows), [desktop])
        self.assertEqual(len(windows[desktop]), 1)
        self.assertTrue(is_mapped(windows[desktop][0]))
        os.kill(talvi.talvi_pid(), signal.SIGTERM)
        wait_for(lambda: not talvi.processes(), "the restarted talvi's processes to end", timeout=20)
        self.assertEqual(talvi.icon_folders(), [], "both tray icon folders are removed at exit")


class Flags(unittest.TestCase):
    """What each command-line flag and each fallback shows."""

    def test_flags_and_fallbacks(self):
        fake = FakeModel()
        self.addCleanup(fake.stop)
        warning = r"⚠ 无法打开岚舟窗口：[^\n]+，改用浏览器\n"

        def no_tray(talvi):
            desktop = talvi.wait_desktop()
            window = talvi.wait_window()
            wait_for(lambda: is_mapped(window), "the window to map")
            errors = menu_errors(desktop)
            self.assertTrue(errors, "talvi-desktop is on the session bus")
            for name, error in errors.items():
                self.assertRegex(error, r"UnknownMethod|UnknownObject", name)
            self.assertEqual([w for w in windows_of(desktop) if '"talvi", "talvi"' in xprop(w, "WM_CLASS")], [])

        def browser(talvi):
            desktop = talvi.wait_desktop()
            wait_for(lambda: menu_layout(desktop), "the tray menu on the session bus")
            wait_for(talvi.opened, "xdg-open to be called")
            self.assertEqual(talvi.opened(), [talvi.url])
            self.assertEqual([w for w in windows_of(desktop) if has_application_id(w)], [])

        def headless(talvi):
            self.assertEqual(talvi.http("/api/show", token=False), (200, {"ok": False}))
            self.assertEqual([p for p in talvi.processes() if p.comm == "talvi-desktop"], [])
            self.assertEqual(talvi.opened(), [])

        def no_display(talvi):
            talvi.wait_output("请在浏览器中打开：%s\n" % talvi.url)
            self.assertEqual([p for p in talvi.processes() if p.comm == "talvi-desktop"], [])
            self.assertEqual(talvi.opened(), [])

        def falls_back(talvi):
            wait_for(lambda: re.search(warning, talvi.errors), "the window warning")
            wait_for(talvi.opened, "xdg-open to be called")
            self.assertEqual(talvi.opened(), [talvi.url])
            self.assertNotIn("请在浏览器中打开", talvi.output)

        cases = [("--no-tray", ["--no-tray"], {}, no_tray),
                 ("--browser", ["--browser"], {}, browser),
                 ("--headless", ["--headless"], {}, headless),
                 ("no display", [], {"DISPLAY": None}, no_display),
                 ("TALVI_DESKTOP_PROGRAM missing", [], {"TALVI_DESKTOP_PROGRAM": "/nonexistent/talvi-desktop"},
                  falls_back),
                 ("dead display", [], {"DISPLAY": free_display()}, falls_back)]
        for name, args, env, check in cases:
            with self.subTest(name):
                talvi = Talvi(config=lambda work: base_config(fake, work), args=args, env=env)
                try:
                    check(talvi)
                finally:
                    talvi.stop()


if __name__ == "__main__":
    unittest.main()
