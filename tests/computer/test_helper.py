"""talvi-computer against real GTK applications on a virtual display: the
answers about applications and windows, the element list and text reading
through AT-SPI, screenshots of covered and wide windows with text
recognition, bad input, starting and raising applications, and the desktop
without its accessibility bus, its display or its window manager.

The applications are tests/support/testapp.py; their event logs, the X
server's own view (xwininfo, xprop, import) and GTK's widget positions are
the witnesses beside the helper's answers. Run by run.sh.
"""

import base64
import os
import re
import signal
import subprocess
import unittest

from computer_support import (
    AT_SPI_ERROR, DISPLAY_ERROR, HELPER, MAIN, NOTES, NOTES_ID, OTHER_ARGS, OTHER_ID, OTHER_WINDOW, SECOND, SECRET,
    activate, active_window, App, clean, click_at, close_test_desktop, env_with, geometry, grab_root, grab_window,
    helper, image_of, jpeg_size, minimize, move, open_test_desktop, Picture, reap_orphans, require_programs, run,
    wait_for)

NOT_RUNNING = "没有找到正在运行的「{name}」。正在运行的 App：{names}。如果还没打开，先用 computer_open 启动它"

scratch = None
log = None


def setUpModule():
    global scratch, log
    require_programs(TALVI_COMPUTER_BINARY=HELPER)
    scratch, log = open_test_desktop("talvi-computer-tests-")


def tearDownModule():
    close_test_desktop(scratch)


def start_notes(**options):
    return App(log, NOTES_ID, windows=(SECOND, MAIN), **options)


def start_other():
    return App(log, OTHER_ID, OTHER_ARGS, windows=(OTHER_WINDOW,))


def window_object(xid, display=None):
    """The helper's `window` object for an X window, from xwininfo."""
    value = geometry(xid, display)
    value["id"] = xid
    return value


def centre_in_shot(rect, scale=1.0):
    """A widget's centre in screenshot pixels, as the element list prints it."""
    x, y, w, h = rect
    return int((x + w / 2) * scale), int((y + h / 2) * scale)


class AppsTestCase(unittest.TestCase):
    """Starts apps in setUpClass (apps() answers them in start order) and
    ends them in tearDownClass."""

    def setUp(self):
        self.maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.running = []
        try:
            cls.start_apps()
        except BaseException:
            cls.stop_apps()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_apps()

    @classmethod
    def start_apps(cls):
        pass

    @classmethod
    def keep(cls, app):
        cls.running.append(app)
        return app

    @classmethod
    def stop_apps(cls):
        for app in reversed(cls.running):
            app.stop()
        cls.running = []
        reap_orphans()

    def assertAnswer(self, argv, expected, env=None):
        answer = helper(*argv, env=env)
        self.assertEqual(answer.answer, expected, answer)
        return answer

    def assertFails(self, argv, error, env=None):
        answer = helper(*argv, env=env)
        self.assertEqual(answer.answer, {"ok": False, "error": error}, answer)
        self.assertEqual(answer.status, 1)
        return answer


# ---------------------------------------------------------------------------

class Answers(AppsTestCase):
    """Who runs, which windows they have, which is in front."""

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        cls.other = cls.keep(start_other())
        activate(cls.notes.xid(MAIN))

    def setUp(self):
        super().setUp()
        activate(self.notes.xid(MAIN))

    def test_arguments_and_answers(self):
        notes_windows = "「测试便笺」的可见窗口（0 = 最前面）：\n- 窗口 0：便笺主窗口，大小 900×700\n- 窗口 1：便笺第二窗口，大小 480×320"
        notes = {"ok": True, "text": "", "bundle_id": NOTES_ID, "name": "测试便笺", "window_title": MAIN}
        cases = [
            (["status"], {"ok": True, "text": "", "accessibility": True, "screen": True}),
            (["apps"], {"ok": True, "mode": "background", "text":
                        "正在运行的 App：\n"
                        "- 测试便笺（local.talvi.testapp） ← 当前在最前，可见窗口 2 个\n"
                        "- 另一个程序（local.talvi.otherapp），可见窗口 1 个"}),
            (["windows", "测试便笺"], {"ok": True, "mode": "background", "text": notes_windows}),
            # by bundle id, by part of the name, ignoring case
            (["windows", "--app", NOTES_ID], {"ok": True, "mode": "background", "text": notes_windows}),
            (["windows", "--app", "测试"], {"ok": True, "mode": "background", "text": notes_windows}),
            (["windows", "--app", "LOCAL.TALVI.TESTAPP"], {"ok": True, "mode": "background", "text": notes_windows}),
            (["windows", "--app", "另一个程序"], {"ok": True, "mode": "background", "text":
                                                "「另一个程序」的可见窗口（0 = 最前面）：\n- 窗口 0：另一个程序的窗口，大小 600×400"}),
            (["resolve", "测试便笺"], notes),
            (["resolve", "--app", "otherapp"], {"ok": True, "text": "", "bundle_id": OTHER_ID, "name": "另一个程序",
                                                "window_title": OTHER_WINDOW}),
            (["front"], {"ok": True, "text": "", "id": str(self.notes.pid), "name": "测试便笺"}),
            (["open", "测试便笺"], {"ok": True, "mode": "background", "text": "「测试便笺」已在运行。"}),
            # a later option replaces an earlier one; the first positional
            # argument stands in for --app only without one
            (["resolve", "--app", "另一个程序", "--app", "测试便笺"], notes),
            (["resolve", "另一个程序", "--app", "测试便笺"], notes),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                self.assertAnswer(argv, expected)

    def test_front_follows_the_active_window(self):
        activate(self.other.xid(OTHER_WINDOW))
        self.assertAnswer(["front"], {"ok": True, "text": "", "id": str(self.other.pid), "name": "另一个程序"})
        answer = helper("apps")
        self.assertEqual(answer["text"], "正在运行的 App：\n"
                                         "- 测试便笺（local.talvi.testapp），可见窗口 2 个\n"
                                         "- 另一个程序（local.talvi.otherapp） ← 当前在最前，可见窗口 1 个", answer)

    def test_windows_front_to_back_follow_the_stacking_order(self):
        activate(self.notes.xid(SECOND))
        answer = helper("windows", "测试便笺")
        self.assertEqual(answer["text"], "「测试便笺」的可见窗口（0 = 最前面）：\n"
                                         "- 窗口 0：便笺第二窗口，大小 480×320\n- 窗口 1：便笺主窗口，大小 900×700", answer)
        self.assertEqual(helper("resolve", "测试便笺")["window_title"], SECOND)
        # Without --window the frontmost one is the target.
        self.assertEqual(helper("locate", "测试便笺", "--center")["window"], window_object(self.notes.xid(SECOND)))

    def test_window_ids_and_bounds_are_the_client_windows(self):
        for index, title in enumerate((MAIN, SECOND)):
            for selector in (str(index), title, title[-3:]):
                with self.subTest(window=selector):
                    expected = window_object(self.notes.xid(title))
                    answer = helper("locate", "测试便笺", "--window", selector, "--center")
                    self.assertEqual(answer["window"], expected, answer)
                    self.assertEqual(answer["point"], {"x": expected["x"] + expected["w"] / 2,
                                                       "y": expected["y"] + expected["h"] / 2}, answer)
        # The number the helper gives a window picks it again.
        second = str(self.notes.xid(SECOND))
        self.assertEqual(helper("resolve", "测试便笺")["window_title"], MAIN)
        answer = helper("locate", "测试便笺", "--shot-id", second, "--center")
        self.assertEqual(answer["window"]["id"], self.notes.xid(SECOND), answer)

    def test_minimized_windows_are_not_visible(self):
        minimize(self.other.xid(OTHER_WINDOW))
        try:
            self.assertEqual(helper("apps")["text"], "正在运行的 App：\n"
                                                     "- 测试便笺（local.talvi.testapp） ← 当前在最前，可见窗口 2 个\n"
                                                     "- 另一个程序（local.talvi.otherapp）（已隐藏）")
            self.assertAnswer(["windows", "另一个程序"],
                              {"ok": True, "mode": "background", "text": "「另一个程序」没有打开的窗口"})
            for command in ("ui", "screenshot"):
                with self.subTest(command=command):
                    self.assertFails([command, "另一个程序"], "「另一个程序」的窗口不在当前屏幕上（可能被最小化或在其他桌面）。"
                                                               "先用 computer_open 激活它")
        finally:
            activate(self.other.xid(OTHER_WINDOW))

    def test_localized_name_follows_the_desktop_language(self):
        cases = [
            ({"LANGUAGE": "zh_CN", "LANG": "C.UTF-8"}, "测试便笺"),
            # a Chinese desktop whose locale is not even generated here
            ({"LANGUAGE": None, "LANG": "zh_CN.UTF-8"}, "测试便笺"),
            ({"LANGUAGE": None, "LANG": "C.UTF-8"}, "Test Notes"),
            ({"LANGUAGE": "en_US", "LANG": "zh_CN.UTF-8"}, "Test Notes"),
        ]
        for changes, name in cases:
            with self.subTest(env=changes):
                env = env_with(LC_ALL=None, LC_MESSAGES=None, **changes)
                self.assertAnswer(["resolve", NOTES_ID], {"ok": True, "text": "", "bundle_id": NOTES_ID,
                                                          "name": name, "window_title": MAIN}, env=env)


class Fallbacks(AppsTestCase):
    """Applications without a desktop entry or without an application id."""

    @classmethod
    def start_apps(cls):
        # A Gtk.Application without a desktop entry: named as AT-SPI names it.
        cls.nameless = cls.keep(App(log, "local.talvi.nameless", ("--blank", "--title", "无名窗口"), name="无名程序",
                                    windows=("无名窗口",)))
        # A bare GTK program: no _GTK_APPLICATION_ID, WM_CLASS ("Talvi.Plain",
        # "Talvi.Plain").
        cls.plain = cls.keep(App(log, "Talvi.Plain", ("--plain", "--blank", "--title", "朴素窗口"), name="朴素程序",
                                 windows=("朴素窗口",)))
        # Named like the first one's bundle id.
        cls.decoy = cls.keep(App(log, "local.talvi.decoy", ("--blank", "--title", "诱饵窗口"), name="local.talvi.nameless",
                                 windows=("诱饵窗口",)))

    def test_bundle_id_and_name(self):
        cases = [
            # the bundle id wins over another app's name
            ("local.talvi.nameless", {"bundle_id": "local.talvi.nameless", "name": "无名程序", "window_title": "无名窗口"}),
            ("local.talvi.decoy", {"bundle_id": "local.talvi.decoy", "name": "local.talvi.nameless",
                                   "window_title": "诱饵窗口"}),
            ("无名程序", {"bundle_id": "local.talvi.nameless", "name": "无名程序", "window_title": "无名窗口"}),
            ("talvi.plain", {"bundle_id": "talvi.plain", "name": "朴素程序", "window_title": "朴素窗口"}),
            ("朴素程序", {"bundle_id": "talvi.plain", "name": "朴素程序", "window_title": "朴素窗口"}),
        ]
        for app, fields in cases:
            with self.subTest(app=app):
                self.assertAnswer(["resolve", app], {"ok": True, "text": "", **fields})
        self.assertEqual(helper("front")["id"], str(self.decoy.pid))


class Untitled(AppsTestCase):
    """A window without a title, and without any element."""

    @classmethod
    def start_apps(cls):
        cls.app = cls.keep(App(log, "local.talvi.untitled", ("--blank", "--untitled"), name="无题程序", windows=("",)))

    def test_answers_without_a_title(self):
        self.assertEqual(helper("windows", "无题程序")["text"], "「无题程序」的可见窗口（0 = 最前面）：\n- 窗口 0：（无标题），大小 600×400")
        self.assertEqual(helper("resolve", "无题程序")["window_title"], "")
        self.assertEqual(helper("screenshot", "无题程序")["text"], "无题程序 窗口截图，尺寸 600×400。点击坐标请以这张截图的像素为准。")
        answer = helper("ui", "无题程序")
        self.assertEqual((answer["text"], answer["elements"], answer["truncated"]),
                         ("无题程序 窗口 的界面元素（[路径] 类型 \"名称\" 值 @(截图坐标中心)）：\n"
                          "（没有找到可识别的元素，这个 App 可能不支持辅助功能，请用截图）", [], False), answer)
        self.assertFails(["ui", "无题程序", "--window", "不存在"], "「无题程序」没有标题包含「不存在」的窗口。现有窗口：0：（无标题）")
        self.assertFails(["read", "无题程序"], "这个窗口里没有找到可读的文本。可以先用 computer_ui 找到文本元素，再用 element 指定")


# ---------------------------------------------------------------------------

class ElementList(AppsTestCase):
    """`ui` and `read` of the notes window."""

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        activate(cls.notes.xid(MAIN))

    def centre(self, name, title=MAIN):
        return centre_in_shot(self.notes.widget(title, name))

    def test_elements_of_the_main_window(self):
        answer = helper("ui", "测试便笺", "--window", MAIN)
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["mode"], "background")
        self.assertEqual(answer["window"], window_object(self.notes.xid(MAIN)))
        self.assertIs(answer["truncated"], False)
        text = answer["text"]
        self.assertTrue(text.startswith("测试便笺 窗口「便笺主窗口」 的界面元素（[路径] 类型 \"名称\" 值 @(截图坐标中心)）：\n"), text)
        self.assertNotIn(SECRET, text)
        self.assertNotIn("●", text)
        lines = text.split("\n")[1:]
        records = {e["path"]: e for e in answer["elements"]}
        self.assertEqual([e["line"] for e in answer["elements"]], lines)

        notes_value = NOTES[:300]
        expected = {
            "0.0.1.0": {"role": "AXButton", "label": "计数", "value": "", "state": "",
                        "line": "[0.0.1.0] Button \"计数\" @(%d,%d)" % self.centre("计数")},
            "0.0.1.2": {"role": "AXButton", "label": "导出", "value": "", "state": "d",
                        "line": "[0.0.1.2] Button \"导出\" @(%d,%d)（不可用）" % self.centre("导出")},
            "0.0.2": {"role": "AXTextField", "label": "提示：输入标题", "value": "", "state": "",
                      "line": "[0.0.2] TextField \"提示：输入标题\" @(%d,%d)" % self.centre("标题")},
            "0.0.3": {"role": "AXSecureTextField", "label": "", "value": "", "state": "",
                      "line": "[0.0.3] SecureTextField（密码框） @(%d,%d)" % self.centre("密码")},
            "0.0.5.0": {"role": "AXTextArea", "label": "", "value": notes_value, "state": "",
                        "line": "[0.0.5.0] TextArea 值=\"%s\" @(%d,%d)" % ((clean(NOTES, 300),) + self.centre("笔记"))},
        }
        for path, fields in expected.items():
            with self.subTest(path=path):
                self.assertIn(path, records, text)
                self.assertEqual(records[path], {"path": path, **fields})
        # Labels and check boxes: the role, the text and the centre; how a
        # label's text splits into name and value is the helper's choice.
        patterns = {
            "0.0.1.1": r"\[0\.0\.1\.1\] StaticText .*\"已点击 0 次\" @\(%d,%d\)" % self.centre("已点击"),
            "0.0.4": r"\[0\.0\.4\] CheckBox \"自动保存\"( 值=\"0\")? @\(%d,%d\)" % self.centre("自动保存"),
        }
        for path, pattern in patterns.items():
            with self.subTest(path=path):
                self.assertIn(path, records, text)
                self.assertRegex(records[path]["line"], "^" + pattern + "$")
        self.assertEqual(records["0.0.1.1"]["role"], "AXStaticText")
        self.assertEqual(records["0.0.4"]["role"], "AXCheckBox")
        # The menu item that is not on screen has no frame and is not listed.
        self.assertNotIn("\"保存\"", text)

    def test_elements_of_the_second_window(self):
        answer = helper("ui", "测试便笺", "--window", "1")
        self.assertEqual(answer["window"], window_object(self.notes.xid(SECOND)))
        self.assertEqual([(e["path"], e["role"], e["label"], e["line"]) for e in answer["elements"]
                          if e["role"] == "AXButton"], [
            ("0.0.1", "AXButton", "打招呼", "[0.0.1] Button \"打招呼\" @(%d,%d)" % self.centre("打招呼", SECOND)),
            ("0.0.2", "AXButton", "同名", "[0.0.2] Button \"同名\" @(%d,%d)" % self.centre("同名1", SECOND)),
            ("0.0.3", "AXButton", "同名", "[0.0.3] Button \"同名\" @(%d,%d)" % self.centre("同名2", SECOND)),
            # without any name, a button is still listed
            ("0.0.4", "AXButton", "", "[0.0.4] Button @(%d,%d)" % self.centre("无名按钮", SECOND)),
        ], answer)
        # A label without text is not.
        self.assertEqual([e["path"] for e in answer["elements"] if e["role"] == "AXStaticText"], ["0.0.0"], answer)

    def test_the_printed_centre_lands_on_the_widget(self):
        before = len(self.notes.events("clicked"))
        answer = helper("ui", "测试便笺", "--window", MAIN, "--query", "计数")
        x, y = map(int, re.search(r"^\[0\.0\.1\.0\] Button \"计数\" @\((\d+),(\d+)\)$", answer["text"], re.M).groups())
        window = geometry(self.notes.xid(MAIN))
        click_at(window["x"] + x, window["y"] + y)
        clicks = self.notes.log.wait("clicked", "the counter clicked", app=NOTES_ID, count=before + 1)
        self.assertEqual(clicks[-1]["field"], "计数")
        answer = helper("ui", "测试便笺", "--window", MAIN, "--query", "已点击")
        self.assertIn("已点击 %d 次" % clicks[-1]["count"], answer["text"])

    def test_query(self):
        empty = "\n（没有找到可识别的元素，这个 App 可能不支持辅助功能，请用截图）"
        cases = [
            ("计数", ["0.0.1.0"]),
            # case-insensitive; the whole value is searched, not just what is shown
            ("LINE 200", ["0.0.5.0"]),
            ("提示：输入", ["0.0.2"]),
            # the role's full name is part of what is searched
            ("axsecuretextfield", ["0.0.3"]),
            ("自动保存", ["0.0.4"]),
            # a password field's content is never searched
            (SECRET, []),
            ("没有这个元素", []),
        ]
        for query, paths in cases:
            with self.subTest(query=query):
                answer = helper("ui", "测试便笺", "--window", MAIN, "--query", query)
                self.assertEqual([e["path"] for e in answer["elements"]], paths, answer)
                if not paths:
                    self.assertTrue(answer["text"].endswith(empty), answer)

    def test_read_the_text_view(self):
        first, last = self.notes.windows[MAIN]["visible_lines"]
        self.assertEqual(first, 1)
        for argv in (["read", "测试便笺", "--window", MAIN, "--element", "0.0.5.0"],
                     # without an element: the focus is on a button, so the
                     # largest text area is read
                     ["read", "测试便笺"]):
            with self.subTest(argv=argv):
                answer = helper(*argv)
                self.assertTrue(answer["ok"], answer)
                self.assertEqual(answer["window"], window_object(self.notes.xid(MAIN)))
                head, _, body = answer["text"].partition("\n\n")
                self.assertEqual(body, NOTES)
                match = re.fullmatch(
                    "测试便笺 窗口「便笺主窗口」 的 TextArea：共 200 行、%d 字；最后一个非空行「第 200 行 line 200」；"
                    "可见第 1–(\\d+) 行（共 200 行），首行「第 1 行 line 1」，末行「第 (\\d+) 行 line (\\d+)」" % len(NOTES),
                    head)
                self.assertIsNotNone(match, head)
                shown = int(match.group(1))
                self.assertEqual(match.group(2), str(shown), head)
                self.assertEqual(match.group(3), str(shown), head)
                # GTK's own view of the last line that can be seen, give or
                # take a line that is only partly visible
                self.assertIn(shown, (last - 1, last), head)

    def test_read_refusals(self):
        cases = [
            ("0.0.3", "这是密码框，岚舟不读取密码"),
            ("0.0.1.0", "这个元素没有可读的文字（Button）"),
        ]
        for path, error in cases:
            with self.subTest(path=path):
                answer = self.assertFails(["read", "测试便笺", "--window", MAIN, "--element", path], error)
                self.assertNotIn(SECRET, answer.stderr)


class FocusedField(AppsTestCase):
    """The focus in a text field: its state, locate --focus and read."""

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        activate(cls.notes.xid(MAIN))

    def focus(self, name):
        window = geometry(self.notes.xid(MAIN))
        x, y, w, h = self.notes.widget(MAIN, name)
        click_at(window["x"] + x + w // 2, window["y"] + y + h // 2)
        return window

    def test_a_focused_entry(self):
        window = self.focus("标题")
        run("xdotool", "type", "--delay", "20", "Hello title")
        self.notes.log.wait("changed", "the title typed", app=NOTES_ID, where=lambda e: e.get("text") == "Hello title")
        x, y, w, h = self.notes.widget(MAIN, "标题")

        answer = helper("ui", "测试便笺", "--window", MAIN, "--query", "提示")
        self.assertEqual(answer["elements"], [{
            "path": "0.0.2", "role": "AXTextField", "label": "提示：输入标题", "value": "Hello title", "state": "f",
            "line": "[0.0.2] TextField \"提示：输入标题\" 值=\"Hello title\" @(%d,%d)（焦点）" % centre_in_shot((x, y, w, h))}],
            answer)

        # The left edge plus half the width, but at most 40 points.
        answer = helper("locate", "测试便笺", "--focus")
        self.assertEqual(answer["point"], {"x": window["x"] + x + 40, "y": window["y"] + y + h / 2}, answer)

        # read without an element reads the focused field.
        answer = helper("read", "测试便笺")
        head, _, body = answer["text"].partition("\n\n")
        self.assertEqual(body, "Hello title", answer)
        self.assertRegex(head, "^测试便笺 窗口「便笺主窗口」 的 TextField「提示：输入标题」：共 1 行、11 字；最后一个非空行「Hello title」"
                               "(；可见第 1–1 行（共 1 行），首行「Hello title」，末行「Hello title」)?$")

    def test_a_focused_password_field_is_not_read(self):
        self.focus("密码")
        wait_for(lambda: "（焦点）" in helper("ui", "测试便笺", "--window", MAIN, "--query", "securetextfield")["text"],
                 "the password field focused")
        # Not the password: the largest text area instead.
        answer = helper("read", "测试便笺")
        self.assertTrue(answer["text"].startswith("测试便笺 窗口「便笺主窗口」 的 TextArea："), answer)
        self.assertNotIn(SECRET, answer["text"])


class ManyElements(AppsTestCase):

    @classmethod
    def start_apps(cls):
        cls.many = cls.keep(App(log, "local.talvi.many", ("--many",), name="很多元素的程序", windows=("很多元素",)))

    def test_at_most_400_elements_are_listed(self):
        answer = helper("ui", "local.talvi.many")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(len(answer["elements"]), 400)
        self.assertEqual(len({e["path"] for e in answer["elements"]}), 400)
        self.assertIs(answer["truncated"], True)
        self.assertTrue(answer["text"].endswith("\n…（元素过多，已截断；可用 query 参数筛选）"), answer["text"][-200:])
        self.assertEqual(answer["text"].count("\n["), 400)

    def test_query_finds_elements_in_and_below_the_visible_area(self):
        # GTK lists a grid's children from the last one attached: 按钮 0
        # comes after the 400th element, and 按钮 999 is scrolled out of view.
        x, y = centre_in_shot(self.many.widget("很多元素", "按钮 0"))
        for query, line in (("按钮 0", r"Button \"按钮 0\" @\(%d,%d\)" % (x, y)),
                            ("按钮 999", r"Button \"按钮 999\"（不在窗口可见区域）")):
            with self.subTest(query=query):
                answer = helper("ui", "local.talvi.many", "--query", query)
                self.assertIs(answer["truncated"], False)
                self.assertEqual(len(answer["elements"]), 1, answer)
                self.assertRegex(answer["elements"][0]["line"], r"^\[0(\.\d+)+\] %s$" % line)


# ---------------------------------------------------------------------------

class Locate(AppsTestCase):
    """Where an action would land, and the observed-bounds check."""

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        activate(cls.notes.xid(MAIN))

    def test_points(self):
        window = window_object(self.notes.xid(MAIN))
        x, y, w, h = window["x"], window["y"], window["w"], window["h"]
        button = self.notes.widget(MAIN, "计数")
        base = ["locate", "测试便笺", "--window", MAIN]
        cases = [
            (["--center"], {"x": x + w / 2, "y": y + h / 2}),
            (["--element", "0.0.1.0"], {"x": x + button[0] + button[2] / 2, "y": y + button[1] + button[3] / 2}),
            (["--x", "100", "--y", "50"], {"x": x + 100, "y": y + 50}),
            (["--x", "100.5", "--y", "-0"], {"x": x + 100.5, "y": y}),
            # the focused button: its left edge plus half its width (at most 40)
            (["--focus"], {"x": x + button[0] + min(button[2] / 2, 40), "y": y + button[1] + button[3] / 2}),
            # --x takes "--y" as its value, which is no number
            (["--x", "--y", "10"], None),
            # infinite, not a whole number, leading space, NaN: absent
            (["--x", "1e400", "--y", "5"], None),
            (["--x", "5px", "--y", "5"], None),
            (["--x", " 5", "--y", "5"], None),
            (["--x", "nan", "--y", "5"], None),
            (["--x", "5"], None),
            ([], None),
        ]
        for extra, point in cases:
            with self.subTest(args=extra):
                answer = helper(*base, *extra)
                expected = {"ok": True, "text": "", "app": "测试便笺", "window": window, "snap": False}
                if point is not None:
                    expected["point"] = point
                self.assertEqual(answer.answer, expected, answer)

    def test_observed_bounds(self):
        window = window_object(self.notes.xid(MAIN))
        moved = "窗口在观测后移动或改变了大小，请先重新截图"
        for field in ("x", "y", "w", "h"):
            for delta, error in ((2, None), (-2, None), (3, moved), (-3, moved)):
                with self.subTest(field=field, delta=delta):
                    observed = dict(window)
                    observed[field] += delta
                    argv = ["locate", "测试便笺", "--window", MAIN, "--x", "1", "--y", "1"]
                    for name in ("x", "y", "w", "h"):
                        argv += ["--shot-" + name, str(observed[name])]
                    answer = helper(*argv)
                    if error:
                        self.assertEqual(answer.answer, {"ok": False, "error": error}, answer)
                    else:
                        self.assertEqual(answer.get("point"), {"x": window["x"] + 1, "y": window["y"] + 1}, answer)


# ---------------------------------------------------------------------------

class Screenshots(AppsTestCase):

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        cls.words = cls.keep(App(log, "local.talvi.words", ("--text", "你好，世界 Hello 2024"), name="文字程序",
                                 windows=("文字窗口",)))
        cls.blank = cls.keep(App(log, "local.talvi.blank", ("--blank",), name="空白程序", windows=("空白窗口",)))
        cls.wide = cls.keep(App(log, "local.talvi.wide", ("--wide",), name="宽程序", windows=("很宽的窗口",)))
        move(cls.wide.xid("很宽的窗口"), 20, 600)

    def test_screenshot_of_a_window_in_front(self):
        activate(self.notes.xid(MAIN))
        answer = helper("screenshot", "测试便笺", "--window", MAIN)
        window = window_object(self.notes.xid(MAIN))
        fields = dict(answer.answer)
        fields.pop("image", None)
        self.assertEqual(fields, {"ok": True, "mode": "background", "width": 900, "height": 700, "window": window,
                                  "text": "测试便笺 窗口「便笺主窗口」截图，尺寸 900×700。点击坐标请以这张截图的像素为准。"})
        shot = image_of(answer)
        self.assertEqual((shot.width, shot.height), (900, 700))
        grabbed = os.path.join(scratch, "main.png")
        grab_window(self.notes.xid(MAIN), grabbed)
        self.assertGreater(shot.same_pixels(Picture.from_file(grabbed)), 0.99)

    def test_a_covered_window_shows_its_own_text(self):
        cover = App(log, "local.talvi.cover", ("--cover",), name="遮挡程序", windows=("遮挡窗口",))
        try:
            move(self.words.xid("文字窗口"), 200, 200)
            move(cover.xid("遮挡窗口"), 150, 150)
            words = geometry(self.words.xid("文字窗口"))
            activate(cover.xid("遮挡窗口"))
            # The X server's view: the words' place on screen is grey.
            screen = os.path.join(scratch, "covered.png")
            grab_root(screen)
            grey = Picture.from_file(screen).share(lambda r, g, b: (r, g, b) == (0x80, 0x80, 0x80),
                                                   (words["x"], words["y"], words["w"], words["h"]))
            self.assertGreater(grey, 0.8)

            answer = helper("screenshot", "local.talvi.words", "--ocr")
            self.assertTrue(answer["ok"], answer)
            shot = image_of(answer)
            self.assertGreater(shot.share(lambda r, g, b: min(r, g, b) > 240), 0.9)
            self.assertLess(shot.share(lambda r, g, b: abs(r - 0x80) < 8 and abs(g - 0x80) < 8 and abs(b - 0x80) < 8),
                            0.01)
            found = "".join(line["text"] for line in answer["ocr"])
            self.assertIn("Hello", found, answer["ocr"])
            self.assertNotIn("Cover", found, answer["ocr"])
        finally:
            cover.stop()

    def test_recognised_text_and_its_boxes(self):
        answer = helper("screenshot", "local.talvi.words", "--ocr")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual((answer["width"], answer["height"]), (900, 300))
        lines = answer["ocr"]
        self.assertTrue(lines, answer)
        found = "".join(line["text"] for line in lines).replace(" ", "")
        for part in ("你好", "世界", "Hello", "2024"):
            self.assertIn(part, found, lines)
        x, y, w, h = self.words.widget("文字窗口", "文字")
        margin = 12
        for line in lines:
            with self.subTest(line=line):
                self.assertEqual(sorted(line), ["conf", "h", "text", "w", "x", "y"])
                for key in ("x", "y", "w", "h"):
                    self.assertIsInstance(line[key], int)
                self.assertTrue(0 <= line["conf"] <= 1, line)
                self.assertTrue(line["text"], line)
                # on the text that GTK drew, not beside it
                self.assertGreaterEqual(line["x"], x - margin)
                self.assertGreaterEqual(line["y"], y - margin)
                self.assertLessEqual(line["x"] + line["w"], x + w + margin)
                self.assertLessEqual(line["y"] + line["h"], y + h + margin)
        # Without --ocr there is no recognition.
        self.assertNotIn("ocr", helper("screenshot", "local.talvi.words").answer)

    def test_no_text_no_lines(self):
        answer = helper("screenshot", "local.talvi.blank", "--ocr")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["ocr"], [])

    def test_a_wide_window_is_scaled_to_1440(self):
        xid = self.wide.xid("很宽的窗口")
        window = window_object(xid)
        self.assertEqual((window["w"], window["h"]), (2880, 400))
        self.assertEqual(helper("windows", "local.talvi.wide")["text"],
                         "「宽程序」的可见窗口（0 = 最前面）：\n- 窗口 0：很宽的窗口，大小 2880×400")
        answer = helper("screenshot", "local.talvi.wide")
        self.assertEqual((answer["width"], answer["height"], answer["window"]), (1440, 200, window), answer)
        shot = image_of(answer)
        self.assertEqual((shot.width, shot.height), (1440, 200))
        answer = helper("locate", "local.talvi.wide", "--x", "100", "--y", "50")
        self.assertEqual(answer["point"], {"x": window["x"] + 200, "y": window["y"] + 100}, answer)
        # Element centres are in screenshot pixels too.
        x, y = centre_in_shot(self.wide.widget("很宽的窗口", "文字"), 0.5)
        answer = helper("ui", "local.talvi.wide")
        self.assertRegex(answer["text"], r"\n\[0\.0\] StaticText .*\"最左边 Left edge\" @\(%d,%d\)(\n|$)" % (x, y))

    def test_thumbnails(self):
        cases = [
            # the largest side is capped at 820 once it would pass 819
            (["测试便笺", "--window", MAIN], (820, 638)),
            (["local.talvi.wide"], (820, 114)),
            (["local.talvi.words"], (820, 273)),
            # smaller windows keep their size
            (["测试便笺", "--window", SECOND], (480, 320)),
            (["local.talvi.blank"], (600, 400)),
        ]
        for target, size in cases:
            with self.subTest(target=target):
                answer = helper("locate", *target, "--center", "--thumbnail")
                data = base64.b64decode(answer["thumbnail"], validate=True)
                self.assertLessEqual(len(data), 240000)
                width, height = jpeg_size(data)
                self.assertEqual(width, size[0])
                self.assertLessEqual(abs(height - size[1]), 1, (width, height))
                picture = Picture(data)
                self.assertEqual((picture.width, picture.height), (width, height))
        self.assertNotIn("thumbnail", helper("locate", "local.talvi.blank", "--center").answer)

    def test_open_with_a_screenshot(self):
        activate(self.notes.xid(MAIN))
        answer = helper("open", "测试便笺", "--screenshot")
        self.assertEqual(answer["text"], "「测试便笺」已在运行。\n"
                                         "测试便笺 窗口「便笺主窗口」截图，尺寸 900×700。点击坐标请以这张截图的像素为准。", answer)
        self.assertEqual((image_of(answer).width, answer["width"], answer["height"]), (900, 900, 700))


# ---------------------------------------------------------------------------

class BadInput(AppsTestCase):
    """Each bad request is one JSON line with a Chinese error and status 1."""

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        cls.other = cls.keep(start_other())
        # Started last, so that no later window reuses its window's number.
        gone = App(log, "local.talvi.gone", ("--blank", "--title", "会关闭的窗口"), name="会关闭的程序",
                   windows=("会关闭的窗口",))
        cls.closed_xid = gone.xid("会关闭的窗口")
        gone.stop()
        activate(cls.notes.xid(MAIN))

    def test_errors(self):
        windows = "0：便笺主窗口；1：便笺第二窗口"
        missing_element = "找不到元素 {0}，界面可能已经变化，请重新读取界面元素"
        cases = [
            ([], "用法：talvi-computer <命令> [参数]"),
            (["frobnicate"], "未知命令：frobnicate"),
            (["windows"], "缺少 app 参数（App 名称或 bundle id）"),
            (["ui", "--app", ""], "缺少 app 参数（App 名称或 bundle id）"),
            (["windows", "--app", "不存在的程序"], NOT_RUNNING.format(name="不存在的程序", names="测试便笺、另一个程序")),
            (["windows", "--app", "local.talvi."],
             "「local.talvi.」匹配到多个正在运行的 App：测试便笺、另一个程序。请写完整名称或 bundle id"),
            (["ui", "测试便笺", "--window", "3"], "「测试便笺」只有 2 个可见窗口"),
            (["ui", "测试便笺", "--window", "-1"], "「测试便笺」只有 2 个可见窗口"),
            (["ui", "测试便笺", "--window", "不存在"], "「测试便笺」没有标题包含「不存在」的窗口。现有窗口：" + windows),
            (["ui", "测试便笺", "--window", "便笺"], "标题包含「便笺」的窗口有 2 个，请写得更具体。现有窗口：" + windows),
            (["screenshot", "测试便笺", "--shot-id", str(self.closed_xid)],
             "之前读取的目标窗口已关闭或移出当前桌面，请重新读取窗口"),
            # another application's window is no window of this one
            (["screenshot", "测试便笺", "--shot-id", str(self.other.xid(OTHER_WINDOW))],
             "之前读取的目标窗口已关闭或移出当前桌面，请重新读取窗口"),
            (["read", "测试便笺", "--window", MAIN, "--element", "0.0.5a.0"], missing_element.format("0.0.5a.0")),
            (["read", "测试便笺", "--window", MAIN, "--element", "0.0.9"], missing_element.format("0.0.9")),
            (["read", "测试便笺", "--window", MAIN, "--element", "1.0.5.0"], missing_element.format("1.0.5.0")),
            # --x takes "--y"; an infinite number is no number
            (["click", "测试便笺", "--window", MAIN, "--x", "--y", "10"], "需要坐标 x、y（截图像素），或 element（界面元素路径）"),
            (["click", "测试便笺", "--window", MAIN, "--x", "1e400", "--y", "5"],
             "需要坐标 x、y（截图像素），或 element（界面元素路径）"),
            # the flag takes the name as its value
            (["open", "--foreground", "测试便笺"], "缺少 app 参数"),
            (["restore"], "要恢复的 App 已经退出"),
            (["restore", "--id", "999999999"], "要恢复的 App 已经退出"),
            # the path now points at another button, and the label is on two
            (["click", "测试便笺", "--window", SECOND, "--element", "0.0.1", "--expect-role", "AXButton",
              "--expect-label", "同名"],
             "元素 0.0.1 已经不是上次看到的 Button「同名」（这个路径现在是 Button「打招呼」；同名元素有多个，无法确定是哪个）。"
             "界面已变化，请重新 computer_ui 读取后再操作"),
            (["click", "测试便笺", "--window", SECOND, "--element", "0.0.9", "--expect-role", "AXButton",
              "--expect-label", "同名"],
             "元素 0.0.9 已经不是上次看到的 Button「同名」（这个路径已不存在；同名元素有多个，无法确定是哪个）。"
             "界面已变化，请重新 computer_ui 读取后再操作"),
            (["click", "测试便笺", "--window", SECOND, "--element", "0.0.9", "--expect-role", "AXButton",
              "--expect-label", "没有这个按钮"],
             "元素 0.0.9 已经不是上次看到的 Button「没有这个按钮」（这个路径已不存在）。界面已变化，请重新 computer_ui 读取后再操作"),
        ]
        clicked_before = self.notes.events("clicked")
        for argv, error in cases:
            with self.subTest(argv=argv):
                self.assertFails(argv, error)
        # None of them pressed anything (other tests of the class may have).
        self.assertEqual(self.notes.events("clicked"), clicked_before)

    def test_a_stale_path_is_found_again_by_its_label(self):
        # 0.0.1.2 is 导出; the counter is found by role and label.
        answer = helper("click", "测试便笺", "--window", MAIN, "--element", "0.0.1.2", "--expect-role", "AXButton",
                        "--expect-label", "计数")
        self.assertTrue(answer["ok"], answer)
        self.assertTrue(answer["text"].startswith("已按下 Button 「计数」（路径已从 0.0.1.2 变为 0.0.1.0，按名称找回）（后台操作"),
                        answer)
        clicks = self.notes.log.wait("clicked", "the counter pressed", app=NOTES_ID)
        self.assertEqual([(c["field"], c["count"]) for c in clicks], [("计数", 1)])


# ---------------------------------------------------------------------------

class OpenAndRestore(AppsTestCase):

    def tearDown(self):
        self.stop_apps()

    def test_open_starts_an_app_from_its_desktop_entry(self):
        notes = self.keep(start_notes())
        activate(notes.xid(MAIN))
        answer = helper("open", "另一个程序")
        shown = log.wait("shown", "the other app's window", app=OTHER_ID)
        other = self.keep(App(log, OTHER_ID, pid=shown[-1]["pid"], windows=(OTHER_WINDOW,)))
        with open("/proc/%d/cmdline" % other.pid, "rb") as f:
            argv = f.read().decode().split("\0")
        self.assertIn(OTHER_ID, argv)
        expected = {"ok": True, "mode": "background", "text": "已启动「另一个程序」。"}
        # The window manager gives a new window the focus: the answer names
        # the app that lost the front, so that it can be put back.
        if active_window() == other.xid(OTHER_WINDOW):
            expected.update({"raised_id": str(other.pid), "raised_from": {"id": str(notes.pid), "name": "测试便笺"}})
        self.assertEqual(answer.answer, expected)
        self.assertEqual(helper("resolve", "另一个程序")["window_title"], OTHER_WINDOW)

    def test_open_an_unknown_app(self):
        answer = helper("open", "--app", "不存在的程序")
        self.assertFalse(answer["ok"])
        self.assertTrue(answer["error"].startswith("找不到名为「不存在的程序」的 App。"), answer)

    def test_foreground_and_restore(self):
        notes = self.keep(start_notes())
        other = self.keep(start_other())
        other_window = other.xid(OTHER_WINDOW)
        activate(other_window)

        answer = helper("open", "--foreground", "--app", "测试便笺")
        self.assertEqual(answer.answer, {"ok": True, "mode": "foreground", "text": "已切换到「测试便笺」。",
                                         "raised_id": str(notes.pid),
                                         "raised_from": {"id": str(other.pid), "name": "另一个程序"}})
        wait_for(lambda: active_window() in (notes.xid(MAIN), notes.xid(SECOND)), "the notes in front")

        # Already in front: nothing raised.
        answer = helper("open", "--foreground", "--app", "测试便笺")
        self.assertEqual(answer.answer, {"ok": True, "mode": "foreground", "text": "已切换到「测试便笺」。"})

        # Somebody else took the front since: nothing is done.
        answer = helper("restore", "--id", str(other.pid), "--expected-front", "1")
        self.assertEqual(answer.answer, {"ok": True, "mode": "background", "text": "", "restored": False})
        self.assertNotEqual(active_window(), other_window)

        answer = helper("restore", "--id", str(other.pid), "--expected-front", str(notes.pid))
        self.assertEqual(answer.answer, {"ok": True, "mode": "foreground", "text": "已把「另一个程序」放回最前面",
                                         "restored": True})
        wait_for(lambda: active_window() == other_window, "the other app back in front")
        self.assertEqual(helper("front")["id"], str(other.pid))

        # Back and forth: each switch is seen through, also while the window
        # manager has no active window for a moment in between.
        for app, name in [(notes, "测试便笺"), (other, "另一个程序")] * 3:
            with self.subTest(restore=name):
                answer = helper("restore", "--id", str(app.pid))
                self.assertEqual(answer.answer, {"ok": True, "mode": "foreground", "text": "已把「%s」放回最前面" % name,
                                                 "restored": True})
                self.assertEqual(helper("front")["id"], str(app.pid))


class FrozenApp(AppsTestCase):
    """An application that does not answer (stopped): what needs it fails
    after the messaging timeout, the rest still answers."""

    @classmethod
    def start_apps(cls):
        cls.notes = cls.keep(start_notes())
        cls.other = cls.keep(start_other())
        activate(cls.other.xid(OTHER_WINDOW))

    def test_a_stopped_app(self):
        os.kill(self.notes.pid, signal.SIGSTOP)
        try:
            self.assertEqual(helper("apps")["text"], "正在运行的 App：\n"
                                                     "- 测试便笺（local.talvi.testapp），可见窗口 2 个\n"
                                                     "- 另一个程序（local.talvi.otherapp） ← 当前在最前，可见窗口 1 个")
            self.assertEqual(helper("resolve", "另一个程序")["window_title"], OTHER_WINDOW)
            self.assertFails(["ui", "测试便笺", "--window", MAIN], "读取不到「测试便笺」的窗口（它可能不支持辅助功能，改用截图）")
            # The window's pixels do not need the app.
            answer = helper("screenshot", "测试便笺", "--window", MAIN)
            self.assertEqual((answer["width"], answer["height"]), (900, 700), answer)
        finally:
            os.kill(self.notes.pid, signal.SIGCONT)


# ---------------------------------------------------------------------------

class BareDisplay:
    """A second X server without a window manager and without the AT-SPI
    bus address on its root window."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24",
                                         "-nolisten", "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.stop()
            raise AssertionError("the second Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class WithoutServices(AppsTestCase):
    """No accessibility bus, no display."""

    @classmethod
    def start_apps(cls):
        cls.bare = BareDisplay()
        cls.notes = cls.keep(start_notes())

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.bare.stop()

    def test_without_the_accessibility_bus(self):
        # No session bus to ask for the address, none on the root window.
        env = env_with(DISPLAY=self.bare.display, DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(scratch, "no-bus"),
                       AT_SPI_BUS_ADDRESS=None)
        self.assertAnswer(["status"], {"ok": True, "text": "", "accessibility": False, "screen": True}, env=env)
        for argv in (["ui", "测试便笺"], ["read", "测试便笺"], ["apps"]):
            with self.subTest(argv=argv):
                self.assertFails(argv, AT_SPI_ERROR, env=env)

    def test_without_a_display(self):
        for display in (None, ":4321"):
            env = env_with(DISPLAY=display)
            with self.subTest(display=display):
                self.assertAnswer(["status"], {"ok": True, "text": "", "accessibility": True, "screen": False}, env=env)
                for argv in (["screenshot", "测试便笺"], ["windows", "测试便笺"], ["apps"]):
                    with self.subTest(argv=argv):
                        self.assertFails(argv, DISPLAY_ERROR, env=env)


class WithoutWindowManager(AppsTestCase):
    """A bare X server: no _NET_CLIENT_LIST_STACKING, no frames. The notes
    run there; a second copy on the main display must not be listed."""

    @classmethod
    def start_apps(cls):
        cls.bare = BareDisplay()
        cls.keep(start_notes())
        cls.notes = cls.keep(start_notes(display=cls.bare.display))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.bare.stop()

    def test_windows_without_a_window_manager(self):
        env = env_with(DISPLAY=self.bare.display)
        answer = helper("apps", env=env)
        self.assertRegex(answer["text"], r"^正在运行的 App：\n- 测试便笺（local\.talvi\.testapp）( ← 当前在最前)?，可见窗口 2 个$")
        answer = helper("windows", "测试便笺", env=env)
        lines = [re.sub(r"窗口 \d：", "窗口 N：", line) for line in answer["text"].split("\n")[1:]]
        self.assertEqual(sorted(lines), ["- 窗口 N：便笺主窗口，大小 900×700", "- 窗口 N：便笺第二窗口，大小 480×320"], answer)

        window = window_object(self.notes.xid(MAIN), self.bare.display)
        answer = helper("screenshot", "测试便笺", "--window", MAIN, env=env)
        self.assertEqual((answer["width"], answer["height"], answer["window"]), (900, 700, window), answer)
        answer = helper("ui", "测试便笺", "--window", MAIN, "--query", "计数", env=env)
        self.assertEqual([e["line"] for e in answer["elements"]],
                         ["[0.0.1.0] Button \"计数\" @(%d,%d)" % centre_in_shot(self.notes.widget(MAIN, "计数"))], answer)


if __name__ == "__main__":
    unittest.main()
