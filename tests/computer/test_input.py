"""talvi-computer's action commands (click, type, key, scroll) against the
GTK test application: what works while the application stays in the
background (element presses, menu shortcuts, scroll bars), what only its
focused window can take (fields, text, keys, coordinates), what is refused,
and bad requests.

The application's own event log is the witness: a press, a save, a text
change, a scroll, each key press that reached a window and each character a
terminal received. The pointer (xdotool) and the keyboard map (xkbcomp) show
that the helper left the user's devices as they were. Run by run.sh.
"""

import os
import re
import unittest

from computer_support import (
    HELPER, MAIN, NOTES_ID, OTHER_ARGS, OTHER_ID, OTHER_WINDOW, SECOND, activate, active_window, App,
    close_test_desktop, geometry, helper, move, open_test_desktop, reap_orphans, require_programs, run, stacking,
    wait_for)

TERMINAL_ID = "local.talvi.terminal"
TERMINAL_WINDOW = "终端窗口"

# Paths in the main window (test_helper.ElementList lists them).
COUNTER, ENTRY, PASSWORD, NOTES_VIEW = "0.0.1.0", "0.0.2", "0.0.3", "0.0.5.0"

KEY_REFUSED = "「测试便笺」不在前台，Linux 上无法在后台发送按键「{}」。可以用 cmd+字母 菜单快捷键，或先把它切到前台"
FOCUS_REFUSED = ("「测试便笺」不在前台：Linux 上只有前台窗口能获得输入焦点。"
                 "需要输入时先用 computer_open（foreground=true）把它切到前台")
WHEEL_REFUSED = "「测试便笺」不在前台，这里没有可在后台设置的滚动条"
POINT_REFUSED = "这个落点无法通过辅助功能在后台点击。请先尝试界面元素；必须用坐标时，由用户确认将目标 App 切到前台"
UNKNOWN_KEY = ("不认识的按键：{}。支持字母数字、return、tab、space、delete、escape、方向键、home/end、pageup/pagedown、"
               "f1–f19、音量键，修饰键 cmd/shift/option/ctrl/fn")

scratch = None
log = None


def setUpModule():
    global scratch, log
    require_programs(TALVI_COMPUTER_BINARY=HELPER)
    scratch, log = open_test_desktop("talvi-computer-input-",
                                     (TERMINAL_ID, {"": "Test Terminal", "zh_CN": "测试终端"}, ("--terminal",)))


def tearDownModule():
    close_test_desktop(scratch)


def pointer():
    out = run("xdotool", "getmouselocation").stdout
    return tuple(int(v) for v in re.match(r"x:(\d+) y:(\d+)", out).groups())


def settle(app):
    """A round trip through the application's main loop, after which the
    input that an earlier run may have sent has been handled."""
    helper("ui", app)


def keyboard_map():
    """The server's keyboard map as xkbcomp writes it out."""
    return run("xkbcomp", "-xkb", os.environ["DISPLAY"], "-").stdout


class InputTestCase(unittest.TestCase):
    """Starts the notes and the other application; the other one in front
    unless a class says otherwise."""

    @classmethod
    def setUpClass(cls):
        cls.notes = App(log, NOTES_ID, windows=(SECOND, MAIN))
        cls.other = App(log, OTHER_ID, OTHER_ARGS, windows=(OTHER_WINDOW,))
        activate(cls.other.xid(OTHER_WINDOW))

    @classmethod
    def tearDownClass(cls):
        cls.other.stop()
        cls.notes.stop()
        reap_orphans()

    def setUp(self):
        self.maxDiff = None

    def act(self, *argv, app="测试便笺"):
        return helper(argv[0], app, *argv[1:])

    def assertDone(self, answer, text, **extras):
        self.assertEqual(answer.status, 0, answer)
        self.assertEqual(answer["text"], text, answer)
        for key, value in extras.items():
            self.assertEqual(answer.get(key), value, answer)

    def assertRefused(self, argv, error, app="测试便笺"):
        """Fails with the error and leaves no trace in the application."""
        before = len(self.notes.events())
        answer = self.act(*argv, app=app)
        self.assertEqual(answer.answer, {"ok": False, "error": error}, answer)
        self.assertEqual(answer.status, 1)
        settle("测试便笺")
        self.assertEqual(self.notes.events()[before:], [], answer)


class Background(InputTestCase):
    """The notes behind another application's window, which is moved away
    so that the notes' own windows are the topmost ones where they are."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        move(cls.other.xid(OTHER_WINDOW), 2200, 100)

    def setUp(self):
        super().setUp()
        activate(self.other.xid(OTHER_WINDOW))
        # In a corner that no window covers.
        run("xdotool", "mousemove", "2990", "1190")
        wait_for(lambda: pointer() == (2990, 1190), "the pointer in the corner")
        self.entered = len(self.notes.events("entered"))

    def tearDown(self):
        # Nothing raised, the pointer where it was and never over the notes.
        self.assertEqual(helper("front")["id"], str(self.other.pid))
        self.assertEqual(active_window(), self.other.xid(OTHER_WINDOW))
        self.assertEqual(pointer(), (2990, 1190))
        settle("测试便笺")
        self.assertEqual(self.notes.events("entered")[self.entered:], [])

    def test_presses_through_the_element_action(self):
        x, y, w, h = self.notes.widget(MAIN, "计数")
        middle = str(y + h // 2)
        pressed = "（后台操作，界面已变化）"
        cases = [
            (["--element", COUNTER, "--expect-role", "AXButton", "--expect-label", "计数"],
             "已按下 Button 「计数」" + pressed, {"changed": True}, 1),
            # on the button, and 5 pixels right of it
            (["--x", str(x + w // 2), "--y", middle], "已吸附到 Button「计数」 并按下" + pressed,
             {"snapped": True, "distance": 0, "changed": True}, 2),
            (["--x", str(x + w + 5), "--y", middle], "已吸附到 Button「计数」（距点击点 5 像素） 并按下" + pressed,
             {"snapped": True, "distance": 5, "changed": True}, 3),
        ]
        for argv, text, extras, count in cases:
            with self.subTest(argv=argv):
                before = len(self.notes.events())
                self.assertDone(self.act("click", "--window", MAIN, *argv), text, mode="background", **extras)
                self.notes.log.wait("clicked", "the counter pressed", app=NOTES_ID, count=count)
                settle("测试便笺")
                self.assertEqual([(e["event"], e.get("count")) for e in self.notes.events()[before:]],
                                 [("clicked", count)])
        self.assertIn("已点击 3 次", helper("ui", "测试便笺", "--window", MAIN, "--query", "已点击")["text"])

    def test_a_check_box_press_changes_the_window(self):
        # The window signature carries the checked state.
        answer = self.act("click", "--window", MAIN, "--element", "0.0.4")
        toggled = self.notes.log.wait("toggled", "the check box toggled", app=NOTES_ID)
        self.assertEqual([e["active"] for e in toggled], [True])
        self.assertDone(answer, "已按下 CheckBox 「自动保存」（后台操作，界面已变化）", changed=True)

    def test_a_disabled_button_is_not_pressed(self):
        # AT-SPI answers an action before the application performs it; a
        # disabled button is not pressed but falls back to a coordinate
        # click, which is refused from behind.
        self.assertRefused(["click", "--window", MAIN, "--element", "0.0.1.2"], POINT_REFUSED)

    def test_a_stale_path_is_found_again_by_its_label(self):
        before = len(self.notes.events("clicked"))
        answer = self.act("click", "--window", SECOND, "--element", "0.0.9", "--expect-role", "AXButton",
                          "--expect-label", "打招呼")
        self.assertTrue(answer["text"].startswith("已按下 Button 「打招呼」（路径已从 0.0.9 变为 0.0.1，按名称找回）（后台操作"),
                        answer)
        clicks = self.notes.log.wait("clicked", "the greeting pressed", app=NOTES_ID, count=before + 1)
        self.assertEqual(clicks[-1]["field"], "打招呼")

    def test_cmd_letter_goes_through_the_menu_item(self):
        before = len(self.notes.events())
        answer = self.act("key", "--keys", "cmd+s")
        self.assertDone(answer, "已在后台处理 cmd+s", verified=True)
        # A sequence stops at the first key it cannot send; what went
        # before stays done.
        answer = self.act("key", "--keys", "CMD+S, cmd+p, cmd+s")
        self.assertEqual(answer.answer, {"ok": False, "error": "已处理 CMD+S；" + KEY_REFUSED.format("cmd+p")}, answer)
        settle("测试便笺")
        # Saved twice, not saved as, no key reached the window.
        self.assertEqual([e["event"] for e in self.notes.events()[before:]], ["save", "save"])

    def test_no_wheel_steps_leave_the_pointer_alone(self):
        answer = self.act("scroll", "--window", MAIN, "--dy", "0")
        settle("测试便笺")
        entered = self.notes.events("entered")[self.entered:]
        self.entered += len(entered)
        self.assertTrue(answer["text"].startswith("已向目标窗口投递 0 次滚轮事件，请核对操作后的界面；可见第 1–"), answer)
        self.assertEqual(entered, [])

    def test_the_scroll_bar_is_set(self):
        answer = self.act("scroll", "--window", MAIN, "--to", "bottom")
        self.assertTrue(answer["text"].startswith("已在后台滚到底部；"), answer)
        self.assertIn("末行「第 200 行 line 200」", answer["text"])
        scrolled = self.notes.log.wait("scrolled", "the notes at the bottom", app=NOTES_ID,
                                       where=lambda e: e["visible_lines"][1] >= 200)
        self.assertIn("首行「第 %d 行" % scrolled[-1]["visible_lines"][0], answer["text"])
        answer = self.act("scroll", "--window", MAIN, "--dy", "-3")
        self.assertTrue(answer["text"].startswith("已在后台滚动 3 步（每步 3 行，向上）；"), answer)
        self.notes.log.wait("scrolled", "the notes 9 lines up", app=NOTES_ID,
                            where=lambda e: e["visible_lines"][1] < 200)

    def test_refusals(self):
        counter = self.notes.widget(MAIN, "计数")
        empty_spot = ["--x", "700", "--y", str(counter[1] + counter[3] // 2)]
        cases = [
            (["click", "--window", MAIN, "--element", COUNTER, "--count", "2"], POINT_REFUSED),
            (["click", "--window", MAIN, "--element", COUNTER, "--button", "right"], POINT_REFUSED),
            (["click", "--window", MAIN, *empty_spot], POINT_REFUSED),
            (["click", "--window", MAIN, "--element", ENTRY], FOCUS_REFUSED),
            (["key", "--keys", "a"], KEY_REFUSED.format("a")),
            (["key", "--keys", "return"], KEY_REFUSED.format("return")),
            (["key", "--keys", "cmd+shift+s"], KEY_REFUSED.format("cmd+shift+s")),
            # no menu item has Control+Q, the one with Control+P is disabled:
            # each would be a key
            (["key", "--keys", "cmd+q"], KEY_REFUSED.format("cmd+q")),
            (["key", "--keys", "cmd+p"], KEY_REFUSED.format("cmd+p")),
            (["scroll", "--window", MAIN, *empty_spot, "--dy", "3"], WHEEL_REFUSED),
            (["scroll", "--window", MAIN, *empty_spot, "--to", "bottom"], WHEEL_REFUSED),
            (["type", "--text", "x"], "目标窗口没有可确认的输入焦点，请先在该窗口定位并点击输入框"),
        ]
        for argv, error in cases:
            with self.subTest(argv=argv):
                self.assertRefused(argv, error)


class Foreground(InputTestCase):
    """The notes brought to the front by the helper: fields, text and keys."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.keyboard = keyboard_map()
        answer = helper("open", "--foreground", "--app", "测试便笺")
        if not answer["ok"]:
            raise AssertionError(answer)
        wait_for(lambda: active_window() == cls.notes.xid(MAIN), "the notes in front")

    def entry_text(self):
        texts = [e["text"] for e in self.notes.events("changed") if e["field"] == "title"]
        return texts[-1] if texts else ""

    def test_typing_in_an_entry(self):
        typed = "你好，Talvi 👍🏽"
        steps = [
            (["click", "--window", MAIN, "--element", ENTRY], "已把焦点放到 TextField （后台操作）", None),
            (["type", "--text", "abc中文def"], "已在后台输入并核对 8 个字符", "abc中文def"),
            (["key", "--keys", "left, left, left"], "已在后台处理 left, left, left，请核对操作后的界面", None),
            (["type", "--text", typed], "已在后台输入并核对 11 个字符", "abc中文" + typed + "def"),
            (["type", "--text", "!", "--position", "end"], "已在后台输入并核对 1 个字符", "abc中文" + typed + "def!"),
            (["type", "--text", "[", "--position", "start"], "已在后台输入并核对 1 个字符",
             "[abc中文" + typed + "def!"),
            # nothing before the caret: nothing to delete
            (["key", "--keys", "home"], "已在后台处理 home，请核对操作后的界面", None),
            (["key", "--keys", "backspace"], "已在后台处理 backspace", "[abc中文" + typed + "def!"),
            # the selection is replaced
            (["key", "--keys", "cmd+a"], "已在后台处理 cmd+a，请核对操作后的界面", None),
            (["type", "--text", "全"], "已在后台输入并核对 1 个字符", "全"),
            (["key", "--keys", "cmd+a, delete"], "已在后台处理 cmd+a, delete，请核对操作后的界面", ""),
            # one press takes a whole composed character
            (["type", "--text", "xe\u0301"], "已在后台输入并核对 3 个字符", "xe\u0301"),
            (["key", "--keys", "backspace"], "已在后台处理 backspace", "x"),
            (["type", "--text", "y👍🏽"], "已在后台输入并核对 3 个字符", "xy👍🏽"),
            (["key", "--keys", "delete"], "已在后台处理 delete", "xy"),
            (["key", "--keys", "backspace, backspace, backspace"], "已在后台处理 backspace, backspace, backspace", ""),
            # a line feed is no text for a single-line field: key presses
            (["type", "--text", "a\nb"], "已向目标 App 投递 3 个字符，请核对操作后的界面", "ab"),
        ]
        for argv, text, value in steps:
            with self.subTest(argv=argv):
                answer = self.act(*argv)
                self.assertDone(answer, text, **({} if argv[0] == "click" else {"verified": "请核对" not in text}))
                if value is not None:
                    wait_for(lambda: self.entry_text() == value, "the entry holding %r" % value, timeout=5)
                    self.assertEqual(helper("read", "测试便笺")["text"].partition("\n\n")[2], value)
        self.assertEqual(keyboard_map(), self.keyboard)

    def test_no_text_once_the_window_lost_the_focus(self):
        self.assertDone(self.act("click", "--window", MAIN, "--element", ENTRY), "已把焦点放到 TextField （后台操作）")
        activate(self.other.xid(OTHER_WINDOW))
        no_focus = "目标窗口没有可确认的输入焦点，请先在该窗口定位并点击输入框"
        cases = [
            (["type", "--text", "x"], no_focus),
            (["type", "--text", "x", "--position", "end"], no_focus),
            (["key", "--keys", "backspace"], KEY_REFUSED.format("backspace")),
            (["key", "--keys", "cmd+a"], KEY_REFUSED.format("cmd+a")),
        ]
        try:
            for argv, error in cases:
                with self.subTest(argv=argv):
                    self.assertRefused(argv, error)
        finally:
            activate(self.notes.xid(MAIN))

    def test_pointer_input_only_where_the_window_is_on_top(self):
        run("xdotool", "mousemove", "3", "3")
        clicks = len(self.notes.events("clicked"))
        answer = self.act("click", "--window", MAIN, "--element", COUNTER, "--count", "2")
        self.assertDone(answer, "已向目标窗口投递鼠标事件：「计数」，请核对操作后的界面", verified=False)
        self.notes.log.wait("clicked", "the counter clicked twice", app=NOTES_ID, count=clicks + 2)
        self.assertEqual(pointer(), (3, 3))
        counter = self.notes.widget(MAIN, "计数")
        beside_counter = ["--x", "700", "--y", str(counter[1] + counter[3] // 2)]
        answer = self.act("scroll", "--window", MAIN, *beside_counter, "--dy", "2")
        self.assertDone(answer, "已向目标窗口投递 2 次滚轮事件，请核对操作后的界面", verified=False)
        self.assertEqual(pointer(), (3, 3))
        # A point on the entry focuses it.
        x, y, w, h = self.notes.widget(MAIN, "标题")
        answer = self.act("click", "--window", MAIN, "--x", str(x + w // 2), "--y", str(y + h // 2))
        self.assertDone(answer, "已吸附到 TextField「提示：输入标题」，把焦点放到它上面（后台操作）", snapped=True, distance=0,
                        changed=True)
        self.assertIn("（焦点）", helper("ui", "测试便笺", "--window", MAIN, "--query", "提示")["text"])

        # The second window raised over the point, the main one still
        # holding the focus.
        main, second = self.notes.xid(MAIN), self.notes.xid(SECOND)
        bounds = geometry(main)
        move(second, bounds["x"] + 500, bounds["y"] + 400)
        run("xdotool", "windowraise", str(second))
        wait_for(lambda: stacking()[-1] == second, "the second window on top")
        try:
            self.assertEqual(active_window(), main)
            self.assertRefused(["click", "--window", MAIN, "--x", "700", "--y", "600"], POINT_REFUSED)
        finally:
            activate(main)
        self.assertEqual(pointer(), (3, 3))

    def test_return_in_the_text_view(self):
        self.assertDone(self.act("click", "--window", MAIN, "--element", NOTES_VIEW), "已把焦点放到 TextArea （后台操作）")
        self.assertDone(self.act("type", "--text", "开头", "--position", "start"), "已在后台输入并核对 2 个字符",
                        verified=True)
        self.assertDone(self.act("key", "--keys", "return"), "已在后台处理 return", verified=True)
        changed = self.notes.log.wait("changed", "the line feed", app=NOTES_ID,
                                      where=lambda e: e["field"] == "notes" and e["text"].startswith("开头\n"))
        self.assertEqual(changed[-1]["text"], "开头\n" + "".join("第 %d 行 line %d\n" % (i, i) for i in range(1, 201)))

    def test_no_input_into_the_password_field(self):
        self.assertDone(self.act("click", "--window", MAIN, "--element", PASSWORD),
                        "已把焦点放到 SecureTextField （后台操作）")
        self.assertRefused(["type", "--text", "x"], "当前焦点在密码输入框，岚舟不会代为输入")
        self.assertRefused(["key", "--keys", "cmd+v"], "无法确认粘贴目标为该窗口的非密码输入框")
        self.assertEqual(keyboard_map(), self.keyboard)

    def test_scroll_to_the_bottom(self):
        answer = self.act("scroll", "--window", MAIN, "--to", "bottom")
        self.assertTrue(answer["text"].startswith("已在后台滚到底部；"), answer)
        self.assertIn("末行「第 200 行 line 200」", answer["text"])

    def test_bad_requests(self):
        ambiguous = ("元素 0.0.9 已经不是上次看到的 Button「同名」（这个路径已不存在；同名元素有多个，无法确定是哪个）。"
                     "界面已变化，请重新 computer_ui 读取后再操作")
        cases = [
            (["click", "--element", COUNTER], "不存在的程序",
             "没有找到正在运行的「不存在的程序」。正在运行的 App：测试便笺、另一个程序。如果还没打开，先用 computer_open 启动它"),
            (["click", "--window", SECOND, "--element", "0.0.9", "--expect-role", "AXButton", "--expect-label", "同名"],
             None, ambiguous),
            (["click", "--window", MAIN, "--element", COUNTER, "--count", "4"], None, "点击次数必须在 1 到 3 之间"),
            (["click", "--window", MAIN, "--x", "900", "--y", "10"], None, "坐标 (900,10) 超出窗口截图范围（900×700）"),
            (["click", "--window", MAIN, "--x", "10", "--y", "-1"], None, "坐标 (10,-1) 超出窗口截图范围（900×700）"),
            (["click", "--window", MAIN, "--x", "1e300", "--y", "5"], None,
             "坐标 (1000000000000000,5) 超出窗口截图范围（900×700）"),
            (["scroll", "--window", MAIN, "--dy", "61"], None, "dy 必须是 -60 到 60 之间的整数"),
            (["scroll", "--window", MAIN, "--dy", "1.5"], None, "dy 必须是 -60 到 60 之间的整数"),
            (["scroll", "--window", MAIN, "--to", "middle"], None, "to 只能是 bottom（滚到底）或 top（滚到顶）"),
            (["key", "--keys", "cmd+foo"], None, UNKNOWN_KEY.format("cmd+foo")),
            (["key", "--keys", "hyper+a"], None, UNKNOWN_KEY.format("hyper+a")),
            (["key", "--keys", "a, cmd+foo"], None, UNKNOWN_KEY.format("cmd+foo")),
            (["key", "--keys", ","], None, "缺少有效按键"),
            (["type", "--text", "x", "--position", "middle"], None, "position 只能是 end（文末）或 start（开头）"),
            (["type"], None, "缺少 text"),
        ]
        self.assertDone(self.act("click", "--window", MAIN, "--element", ENTRY), "已把焦点放到 TextField （后台操作）")
        for argv, app, error in cases:
            with self.subTest(argv=argv):
                self.assertRefused(argv, error, app=app or "测试便笺")


class Terminal(InputTestCase):
    """A terminal's screen has no text interface: text goes as key presses
    through a borrowed keycode, in front only."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.terminal = App(log, TERMINAL_ID, ("--terminal",), name="测试终端", windows=(TERMINAL_WINDOW,))

    @classmethod
    def tearDownClass(cls):
        cls.terminal.stop()
        super().tearDownClass()

    def received(self):
        return "".join(e["text"] for e in self.terminal.events("received"))

    def test_text_as_key_presses(self):
        keyboard = keyboard_map()
        activate(self.terminal.xid(TERMINAL_WINDOW))
        answer = helper("type", "测试终端", "--text", "你好 aB é👍\nz")
        self.assertDone(answer, "已向目标 App 投递 10 个字符，请核对操作后的界面", verified=False)
        wait_for(lambda: self.received() == "你好 aB é👍\rz", "the terminal receiving the text", timeout=5)
        # Modifiers go with a key.
        answer = helper("key", "测试终端", "--keys", "shift+c, space")
        self.assertDone(answer, "已在后台处理 shift+c, space，请核对操作后的界面", verified=False)
        wait_for(lambda: self.received() == "你好 aB é👍\rzC ", "the terminal receiving the keys", timeout=5)
        self.assertEqual(keyboard_map(), keyboard)
        # Behind another window: nothing is sent.
        activate(self.other.xid(OTHER_WINDOW))
        before = len(self.terminal.events())
        cases = [
            (["type", "--text", "c"], "目标窗口没有可确认的输入焦点，请先在该窗口定位并点击输入框"),
            (["key", "--keys", "c"], "「测试终端」不在前台，Linux 上无法在后台发送按键「c」。可以用 cmd+字母 菜单快捷键，或先把它切到前台"),
        ]
        for argv, error in cases:
            with self.subTest(argv=argv):
                answer = helper(argv[0], "测试终端", *argv[1:])
                self.assertEqual(answer.answer, {"ok": False, "error": error}, answer)
        settle("测试终端")
        self.assertEqual(self.terminal.events()[before:], [])


if __name__ == "__main__":
    unittest.main()
