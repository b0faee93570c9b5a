#!/usr/bin/python3
"""A stand-in for Cua Driver in tests: `fake_cua_driver.py mcp` speaks MCP
(JSON-RPC 2.0, one object per line) on stdio and answers from a script.

Everything lives in the folder $FAKE_CUA_DIR:
  script.json  read at start:
    "init_error"    answer initialize with this JSON-RPC error text and
                    keep running
    "literal"       whether type_text's inputSchema declares `literal`
                    (default true)
    "window_state"  the structured content of get_window_state (a list is
                    taken one per call, the last one repeated)
    "receipts"      the structured content of the action tools (click,
                    scroll, type_text, press_key), one per call in order;
                    when used up, {"effect": "confirmed", "verified": true}
    "errors"        {tool: text}: that tool answers isError with the text
  calls        one JSON line appended per tools/call: {"tool", "arguments"}
  pid          its process id, written at start
It exits when its standard input ends.
"""
import json
import os
import sys

folder = os.environ["FAKE_CUA_DIR"]
with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
    script = json.load(f) or {}
with open(os.path.join(folder, "pid"), "w") as f:
    f.write(str(os.getpid()))

ACTIONS = ("click", "scroll", "type_text", "press_key")
receipts = list(script.get("receipts", []))
states = script.get("window_state", {})
states = list(states) if isinstance(states, list) else [states]


def schema(*names):
    return {"type": "object", "properties": {name: {} for name in names}}


def tools():
    typing = ["text", "target", "session", "delivery_mode"] + (["literal"] if script.get("literal", True) else [])
    return [
        {"name": "start_session", "inputSchema": schema("session")},
        {"name": "end_session", "inputSchema": schema("session")},
        {"name": "set_agent_cursor_enabled", "inputSchema": schema("session", "enabled")},
        {"name": "get_window_state", "inputSchema": schema("session", "pid", "window_id")},
        {"name": "click", "inputSchema": schema("x", "y", "capture_id", "target", "session")},
        {"name": "scroll", "inputSchema": schema("x", "y", "direction", "target", "session")},
        {"name": "type_text", "inputSchema": schema(*typing)},
        {"name": "press_key", "inputSchema": schema("key", "modifiers", "target", "session")},
    ]


def send(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def structured(content, error=False):
    return {"content": [{"type": "text", "text": json.dumps(content, ensure_ascii=False)}],
            "structuredContent": content, "isError": error}


def call(name, arguments):
    with open(os.path.join(folder, "calls"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"tool": name, "arguments": arguments}, ensure_ascii=False) + "\n")
    if name in script.get("errors", {}):
        return {"content": [{"type": "text", "text": script["errors"][name]}], "isError": True}
    if name == "get_window_state":
        return structured(states.pop(0) if len(states) > 1 else states[0])
    if name in ACTIONS:
        return structured(receipts.pop(0) if receipts else {"effect": "confirmed", "verified": True})
    return structured({"ok": True})


for line in sys.stdin:
    if not line.strip():
        continue
    message = json.loads(line)
    method, rid = message.get("method"), message.get("id")
    if rid is None:
        continue
    if method == "initialize":
        if "init_error" in script:
            send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": script["init_error"]}})
        else:
            send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": "2025-06-18",
                                                          "capabilities": {"tools": {}},
                                                          "serverInfo": {"name": "fake-cua", "version": "1"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": tools()}})
    elif method == "tools/call":
        params = message.get("params") or {}
        send({"jsonrpc": "2.0", "id": rid, "result": call(params.get("name"), params.get("arguments") or {})})
    else:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "method not found"}})
