"""The computer tools in agent turns: `talvi web --headless` with the fake
model service scripting the tool calls and the real talvi-computer acting on
the GTK test application. What the model is sent back, the approvals and
their persistence, the action preview, the screenshot for a model without
images and with them, the application put back in front after a run, and
refusing to act on talvi itself. Run by run.sh (test_agent).
"""

import json
import os
import re
import socket
import subprocess
import threading
import unittest
import urllib.error
import urllib.request

from computer_support import (
    HELPER, MAIN, NOTES_ID, OTHER_ARGS, OTHER_ID, OTHER_WINDOW, SECOND, activate, active_window, App,
    close_test_desktop, open_test_desktop, reap_orphans, remove_tree, require_programs, temp_dir, wait_for)

TALVI = os.environ.get("TALVI_BINARY", "")
CUA_DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support", "fake_cua_driver.py")
FAKE_MODEL = os.environ.get("FAKE_MODEL_BINARY", "")
TOKEN = "computer-agent-test-token"
COUNT_BUTTON = "0.0.1.0"  # 「计数」 in the main window

scratch = None
log = None


def setUpModule():
    global scratch, log
    require_programs(TALVI_COMPUTER_BINARY=HELPER, TALVI_BINARY=TALVI, FAKE_MODEL_BINARY=FAKE_MODEL)
    scratch, log = open_test_desktop("talvi-computer-agent-")


def tearDownModule():
    close_test_desktop(scratch)


# ---------------------------------------------------------------------------
# The fake model service.

def _chunk(delta, finish=None):
    return {"data": {"id": "c", "object": "chat.completion.chunk",
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}}


def sse_text(text):
    return {"sse": [_chunk({"content": text}), _chunk({}, "stop"), {"done": True}]}


def sse_tool(name, arguments, call_id):
    call = {"index": 0, "id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments, ensure_ascii=False)}}
    return {"sse": [_chunk({"tool_calls": [call]}), _chunk({}, "tool_calls"), {"done": True}]}


class FakeModel:
    def __init__(self):
        self.process = subprocess.Popen([FAKE_MODEL, "--port", "0"], stdout=subprocess.PIPE, text=True)
        match = re.match(r"listening (\d+)", self.process.stdout.readline())
        if not match:
            self.process.kill()
            raise AssertionError("fake-model did not start")
        self.base = "http://127.0.0.1:" + match.group(1)

    def _call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method="GET" if body is None else "POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.load(response)

    def script(self, *answers):
        self._call("/__reset", {})
        self._call("/__script", list(answers))

    def chat_bodies(self):
        """The bodies of the chat requests since the last script."""
        return [json.loads(r["body"]) for r in self._call("/__requests") if r["path"].endswith("/chat/completions")]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


# ---------------------------------------------------------------------------
# talvi web.

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Talvi:
    """`talvi web --headless` with a data home of its own, the real helper
    and computer use on."""

    def __init__(self, model):
        self.home = temp_dir("talvi-home-")
        self.work = temp_dir("talvi-work-")
        profile = {"base_url": model.base + "/v1", "api_key": "sk-computer-test-0001", "tool_mode": "native"}
        config = {
            "active": "text",
            "profiles": [dict(profile, id="text", name="文字模型", model="fake-model", vision=False),
                         dict(profile, id="vision", name="看图模型", model="fake-model-2", vision=True)],
            "proxy": {"mode": "none", "url": "", "no_proxy": "localhost,127.0.0.1,::1", "nodes": [], "node": "",
                      "apply_to_shell": False},
            "agent": {"workdir": self.work, "confirm_mode": "smart", "tools_enabled": True, "disabled_tools": [],
                      "max_steps": 30, "computer_use": True, "computer_overlay": True,
                      "computer_overlay_confirmed": True, "always_allow": []},
            "mcp": [],
        }
        with open(os.path.join(self.home, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        # The stand-in Cua Driver, used only while the settings choose it.
        self.driver = temp_dir("talvi-cua-")
        env = dict(os.environ, TALVI_HOME=self.home, TALVI_TOKEN=TOKEN, TALVI_COMPUTER_HELPER=HELPER,
                   TALVI_CUA_DRIVER=CUA_DRIVER, FAKE_CUA_DIR=self.driver)
        self.output = b""
        self.process = subprocess.Popen([TALVI, "web", "--headless", "--port", str(self.port)], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=self._collect, daemon=True).start()
        wait_for(lambda: ("已启动：" + self.url).encode() in self.output, "talvi web to start")

    def _collect(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            self.output += chunk

    def config(self):
        with open(os.path.join(self.home, "config.json"), encoding="utf-8") as f:
            return json.load(f)

    def post(self, path, body):
        request = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json", "X-Talvi-Token": TOKEN})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.load(response)

    def get(self, path):
        request = urllib.request.Request(self.url + path, headers={"X-Talvi-Token": TOKEN})
        with urllib.request.urlopen(request, timeout=30) as response:
            return json.load(response)

    def use_profile(self, profile):
        """Makes `profile` the active one (talvi reads the file at every turn)."""
        self.change_config(lambda config: config.update(active=profile))

    def change_config(self, change):
        config = self.config()
        change(config)
        with open(os.path.join(self.home, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f, ensure_ascii=False, indent=2)

    def driver_calls(self):
        """The stand-in driver's tool calls so far: (tool, arguments without
        the session name)."""
        path = os.path.join(self.driver, "calls")
        if not os.path.exists(path):
            return []
        calls = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                call = json.loads(line)
                call["arguments"].pop("session", None)
                calls.append((call["tool"], call["arguments"]))
        return calls

    def chat(self, text, profile="text", decide=None):
        """One turn of a new conversation with the active profile `profile`;
        answers each approval with decide(event data) (a dict for
        /api/approve without the id). Returns the events, in order."""
        self.use_profile(profile)
        body = {"text": text, "computer_confirm": True, "workdir": self.work}
        request = urllib.request.Request(self.url + "/api/chat", data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json", "X-Talvi-Token": TOKEN})
        events = []
        try:
            response = urllib.request.urlopen(request, timeout=600)
        except urllib.error.HTTPError as error:
            raise AssertionError("/api/chat: %d %s" % (error.code, error.read().decode("utf-8", "replace")))
        with response:
            for raw in response:
                line = raw.decode("utf-8").rstrip("\n")
                if not line.startswith("data: "):
                    continue
                event = json.loads(line[6:])
                events.append(event)
                if event["type"] == "approval":
                    answer = (decide or (lambda _: {"ok": True}))(event["data"])
                    self.post("/api/approve", dict(answer, id=event["data"]["id"]))
        return events

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        remove_tree(self.home)
        remove_tree(self.work)
        remove_tree(self.driver)


def of_type(events, kind):
    return [e["data"] for e in events if e["type"] == kind]


def tool_ends(events):
    return {e["id"]: e for e in of_type(events, "tool_end")}


class AgentTurns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.notes = App(log, NOTES_ID, windows=(SECOND, MAIN))
        cls.other = App(log, OTHER_ID, OTHER_ARGS, windows=(OTHER_WINDOW,))
        cls.model = FakeModel()
        cls.talvi = Talvi(cls.model)

    @classmethod
    def tearDownClass(cls):
        cls.talvi.stop()
        cls.model.stop()
        cls.notes.stop()
        cls.other.stop()
        reap_orphans()

    def setUp(self):
        activate(self.notes.xid(MAIN))

    def clicks(self):
        """How often 「计数」 has been pressed."""
        return len([e for e in self.notes.events("clicked") if e.get("field") == "计数"])

    def test_status_route_runs_the_helper(self):
        status = self.talvi.get("/api/computer/status")
        self.assertEqual({k: status[k] for k in ("available", "accessibility", "screen")},
                         {"available": True, "accessibility": True, "screen": True}, status)

    def test_click_asks_once_then_is_allowed_for_good(self):
        self.model.script(
            sse_tool("computer_ui", {"app": NOTES_ID, "window": MAIN}, "call_ui"),
            sse_tool("computer_click", {"app": NOTES_ID, "window": MAIN, "element": COUNT_BUTTON}, "call_click"),
            sse_text("点好了"))
        asked = []
        clicks = self.clicks()

        def persist(data):
            asked.append(data)
            return {"ok": True, "always": True, "persist": True}
        events = self.talvi.chat("点一下计数", decide=persist)
        self.assertEqual(of_type(events, "error"), [])
        ends = tool_ends(events)
        self.assertEqual(ends["call_ui"]["status"], "ok", ends["call_ui"])
        self.assertIn('[%s] Button "计数"' % COUNT_BUTTON, ends["call_ui"]["result"])
        self.assertEqual(len(asked), 1, asked)
        self.assertEqual(asked[0]["kind"], "computer:" + NOTES_ID)
        self.assertEqual(asked[0]["title"], "操作「%s」" % NOTES_ID)
        self.assertEqual(asked[0]["detail"], "App：%s\n窗口：「%s」\n点击 元素 %s" % (NOTES_ID, MAIN, COUNT_BUTTON))
        self.assertIn("computer:" + NOTES_ID, self.talvi.config()["agent"]["always_allow"])
        # The preview comes before the action's end, for this call.
        kinds = [(e["type"], e["data"].get("id")) for e in events if e["type"] in ("computer_preview", "tool_end")]
        self.assertIn(("computer_preview", "call_click"), kinds)
        self.assertLess(kinds.index(("computer_preview", "call_click")), kinds.index(("tool_end", "call_click")))
        preview = of_type(events, "computer_preview")[0]
        self.assertEqual(preview["action"], "click")
        self.assertEqual(preview["window"]["id"], self.notes.xid(MAIN))
        self.assertTrue(preview["image"])
        self.assertEqual(ends["call_click"]["status"], "ok", ends["call_click"]["result"])
        self.assertEqual(self.clicks(), clicks + 1)
        # The model without images is told what changed since computer_ui.
        self.assertIn("\n\n操作后的界面：\n测试便笺 窗口「便笺主窗口」 的界面元素", ends["call_click"]["result"])
        self.assertIn("与上次读取相比", ends["call_click"]["result"])

        # A new conversation: allowed for good, nobody is asked.
        self.model.script(
            sse_tool("computer_click", {"app": NOTES_ID, "window": MAIN, "element": COUNT_BUTTON}, "call_again"),
            sse_text("又点了"))
        asked.clear()
        events = self.talvi.chat("再点一下", decide=persist)
        self.assertEqual(asked, [])
        self.assertEqual(tool_ends(events)["call_again"]["status"], "ok", tool_ends(events)["call_again"]["result"])
        self.assertEqual(self.clicks(), clicks + 2)

    def test_screenshot_for_a_model_without_images(self):
        self.model.script(sse_tool("computer_screenshot", {"app": NOTES_ID, "window": MAIN}, "call_shot"),
                          sse_text("看到了"))
        events = self.talvi.chat("看看便笺")
        result = tool_ends(events)["call_shot"]["result"]
        self.assertTrue(result.startswith("（当前模型没有开启「能看图」，以下用界面元素列表和画面文字识别代替截图）\n"
                                          "测试便笺 窗口「便笺主窗口」 的界面元素"), result)
        self.assertRegex(result, r"\n\n画面文字识别（OCR，截图 \d+×\d+；")
        self.assertRegex(result, r"\n- .*计数.* @\(\d+, \d+\)")
        follow_up = self.model.chat_bodies()[-1]["messages"]
        self.assertNotIn("image_url", json.dumps(follow_up))

    def test_screenshot_for_a_vision_model(self):
        self.model.script(sse_tool("computer_screenshot", {"app": NOTES_ID, "window": MAIN}, "call_shot"),
                          sse_text("看到了"))
        events = self.talvi.chat("看看便笺", profile="vision")
        result = tool_ends(events)["call_shot"]["result"]
        self.assertIn("截图，尺寸", result)
        self.assertNotIn("画面文字识别", result)
        follow_up = self.model.chat_bodies()[-1]["messages"]
        images = [part["image_url"]["url"] for message in follow_up if isinstance(message.get("content"), list)
                  for part in message["content"] if part.get("type") == "image_url"]
        self.assertEqual(len(images), 1, follow_up)
        self.assertTrue(images[0].startswith("data:image/png;base64,iVBOR"), images[0][:60])

    def test_open_in_front_puts_the_other_app_back(self):
        activate(self.other.xid(OTHER_WINDOW))
        self.model.script(sse_tool("computer_open", {"app": NOTES_ID, "foreground": True}, "call_open"),
                          sse_text("切过去了"))
        events = self.talvi.chat("切到便笺", decide=lambda _: {"ok": True})
        self.assertEqual(tool_ends(events)["call_open"]["status"], "ok", tool_ends(events)["call_open"]["result"])
        notices = of_type(events, "notice")
        self.assertTrue(any(re.fullmatch("操作时切到了前台，已把「.+」放回最前面", n) for n in notices), notices)
        wait_for(lambda: active_window() == self.other.xid(OTHER_WINDOW), "the other app back in front")

    def test_coordinates_out_of_range_get_the_range_message(self):
        # What the helper prints: the coordinate cut to ±10^15, no wrapped integer.
        for name, x, shown in (("1e300", 1e300, "1000000000000000"), ("beyond_64_bits", 10 ** 20, "1000000000000000"),
                               ("negative", -1, "-1")):
            with self.subTest(name):
                self.model.script(sse_tool("computer_click", {"app": NOTES_ID, "window": MAIN, "x": x, "y": 10},
                                           "call_far"), sse_text("不行"))
                events = self.talvi.chat("点很远的地方", decide=lambda _: {"ok": True})
                end = tool_ends(events)["call_far"]
                self.assertEqual(end["status"], "failed", end)
                self.assertRegex(end["result"], r"^坐标 \(%s,10\) 超出窗口截图范围（\d+×\d+）$" % re.escape(shown))

    def test_cua_driver_carries_out_the_helpers_plans(self):
        """With the Cua backend chosen, the real helper plans and the stand-in
        driver receives the coordinate click, scaled into its screenshot,
        and each key combination; an element press needs no driver."""
        frame = json.loads(subprocess.run([HELPER, "ui", "--app", NOTES_ID, "--window", MAIN], capture_output=True,
                                          text=True, timeout=60).stdout)["window"]
        target = {"pid": self.notes.pid, "window_id": frame["id"]}
        with open(os.path.join(self.talvi.driver, "script.json"), "w", encoding="utf-8") as f:
            json.dump({"window_state": {
                "window_bounds": {"x": frame["x"], "y": frame["y"], "width": frame["w"], "height": frame["h"]},
                "pid": self.notes.pid, "window_id": frame["id"], "screenshot_frame_valid": True,
                "screenshot_width": frame["w"] * 2, "screenshot_height": frame["h"] * 2, "capture_id": "cap-7"}}, f)
        # A blank spot at the right end of the counter's row: nothing to
        # snap to, so the click needs the driver (a 900-point window is
        # captured at its own size).
        bx, by, bw, bh = self.notes.widget(MAIN, "计数")
        point = (frame["w"] - 20, by + bh // 2)
        self.talvi.change_config(lambda config: config["agent"].update(computer_cua_driver=True))
        self.addCleanup(self.talvi.change_config, lambda config: config["agent"].update(computer_cua_driver=False))
        self.model.script(
            sse_tool("computer_click", {"app": NOTES_ID, "window": MAIN, "x": point[0], "y": point[1]}, "call_point"),
            sse_tool("computer_key", {"app": NOTES_ID, "window": MAIN, "keys": "cmd+a, shift+tab"}, "call_keys"),
            sse_text("好了"))
        clicks = self.clicks()
        events = self.talvi.chat("用 Cua 点一下", decide=lambda _: {"ok": True})
        ends = tool_ends(events)
        for call in ("call_point", "call_keys"):
            self.assertEqual(ends[call]["status"], "ok", ends[call]["result"])
            self.assertTrue(ends[call]["result"].startswith(
                "Cua Driver 已处理后台操作\n[回执] mode=background verified=true"), ends[call]["result"])
        calls = self.talvi.driver_calls()
        actions = [c for c in calls if c[0] in ("click", "press_key")]
        self.assertEqual(actions, [
            ("click", {"x": point[0] * 2.0, "y": point[1] * 2.0, "button": "left", "count": 1, "capture_id": "cap-7", "target": target,
                       "delivery_mode": "background"}),
            ("press_key", {"key": "a", "modifiers": ["cmd"], "target": target, "delivery_mode": "background"}),
            ("press_key", {"key": "tab", "modifiers": ["shift"], "target": target, "delivery_mode": "background"})])
        self.assertEqual([c[0] for c in calls].count("end_session"), 2)
        self.assertEqual(self.clicks(), clicks)  # the stand-in driver does nothing itself

        self.model.script(
            sse_tool("computer_click", {"app": NOTES_ID, "window": MAIN, "element": COUNT_BUTTON}, "call_press"),
            sse_text("好了"))
        events = self.talvi.chat("按计数", decide=lambda _: {"ok": True})
        end = tool_ends(events)["call_press"]
        self.assertEqual(end["status"], "ok", end["result"])
        self.assertEqual(self.clicks(), clicks + 1)
        self.assertEqual(len(self.talvi.driver_calls()), len(calls))

    def test_talvi_itself_is_refused(self):
        self.model.script(sse_tool("computer_ui", {"app": "岚舟"}, "call_self"), sse_text("不行"))
        events = self.talvi.chat("看看你自己")
        end = tool_ends(events)["call_self"]
        self.assertEqual((end["status"], end["result"]), ("failed", "不能操作岚舟自己的窗口"))


if __name__ == "__main__":
    unittest.main()
