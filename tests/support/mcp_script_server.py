#!/usr/bin/env python3
"""A scripted MCP server on stdio for the MCP client's tests.

JSON-RPC 2.0, one JSON object per line. One thread reads stdin the whole time
(so a cancel or an answer that arrives during a long tool call is seen), each
request is handled on a thread of its own, and every stdout line is written
whole under one lock and flushed. The server exits when stdin ends.

Options:
  --record FILE          append every line read from stdin, verbatim, to FILE
  --banner               two non-JSON lines at start, and one before each answer
  --pages N              tools/list in N pages, cursors "c1", "c2", ... (default 1)
  --endless-pages        every tools/list page names one tool "page{n}" and a
                         next cursor "c{n+1}", forever
  --no-tools-capability  initialize answers capabilities {}
  --notify-before-init   notifications/tools/list_changed before the initialize answer
  --exit-during-init C   on initialize, write the --stderr-line lines to stderr
                         and exit with code C without answering
  --stderr-line TEXT     a line for --exit-during-init (repeatable)
  --stderr-flood N       N lines of 2000 "x" on stderr at start, then go on
  --string-ids           answers carry a number id as a decimal string
  --batch                answers go out as one-element arrays; an array that
                         comes in is handled element by element either way
  --exit-after-init C    exit with code C right after the answer that ends the
                         tool list

Tools:
  echo {text}        the text back
  big {mib}          one text piece of mib MiB (default 20) of "abcdefghij..."
  slow {seconds}     sleeps, answers "done"; stops without answering when
                     notifications/cancelled names its request
  silent             never answers
  ping_mid           sends the client ping (id 0), roots/list (id "s1"),
                     sampling/createMessage (id 1) and elicitation/create (id 2),
                     waits up to 10 s for their answers (matched by id and its
                     type) and answers with the JSON list of them as received,
                     null where none came
  image              a 1x1 PNG, then the text "tiny"
  fail               "boom" with isError true
  rpc_error          JSON-RPC error -32000 "bad things"
  env                the JSON of its environment plus "cwd" (no inputSchema,
                     readOnlyHint true)
  structured         empty content with structuredContent {"a": 1}
  exit {code}        writes "bye" to stderr and exits at once with code
  pid                its process id
An unknown tool is error -32602, an unknown method -32601.
"""
import argparse
import json
import os
import sys
import threading
import time

TINY_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="


def text_schema(**props):
    return {"type": "object", "properties": {k: {"type": t} for k, t in props.items()}}


TOOLS = [
    {"name": "echo", "description": "Returns the text it is given.", "inputSchema": text_schema(text="string")},
    {"name": "big", "description": "Returns mib MiB of text.", "inputSchema": text_schema(mib="number")},
    {"name": "slow", "description": "Sleeps, then says done.", "inputSchema": text_schema(seconds="number")},
    {"name": "silent", "description": "Never answers.", "inputSchema": text_schema()},
    {"name": "ping_mid", "description": "Asks the client four things first.", "inputSchema": text_schema()},
    {"name": "image", "description": "A tiny image.", "inputSchema": text_schema()},
    {"name": "fail", "description": "A tool error.", "inputSchema": text_schema()},
    {"name": "rpc_error", "description": "A protocol error.", "inputSchema": text_schema()},
    {"name": "env", "description": "Its environment and working folder.", "annotations": {"readOnlyHint": True}},
    {"name": "structured", "description": "Structured content only.", "inputSchema": text_schema()},
    {"name": "exit", "description": "Exits with the code.", "inputSchema": text_schema(code="integer")},
    {"name": "pid", "description": "Its process id.", "inputSchema": text_schema()},
]


class Server:
    def __init__(self, args):
        self.args = args
        self.out_lock = threading.Lock()
        self.state_lock = threading.Lock()
        self.cancelled = set()  # request ids (as JSON text) named by notifications/cancelled
        self.waiting = {}  # id (as JSON text) of our own request -> [event, answer]
        self.record = open(args.record, "ab") if args.record else None

    # --- output -------------------------------------------------------------

    def write_lines(self, *lines):
        data = b"".join(line.encode() + b"\n" for line in lines)
        with self.out_lock:
            try:
                sys.stdout.buffer.write(data)
                sys.stdout.buffer.flush()
            except BrokenPipeError:
                os._exit(0)

    def send(self, message):
        self.write_lines(json.dumps(message))

    def answer(self, request, result=None, error=None):
        rid = request["id"]
        if self.args.string_ids and isinstance(rid, int):
            rid = str(rid)
        message = {"jsonrpc": "2.0", "id": rid}
        if error is not None:
            message["error"] = error
        else:
            message["result"] = result
        if self.args.batch:
            message = [message]
        lines = ["(scripted server) answer follows"] if self.args.banner else []
        self.write_lines(*lines, json.dumps(message))

    def error(self, request, code, text):
        self.answer(request, error={"code": code, "message": text})

    # --- input --------------------------------------------------------------

    def read_forever(self):
        for raw in sys.stdin.buffer:
            if self.record:
                self.record.write(raw)
                self.record.flush()
            if not raw.strip():
                continue
            try:
                message = json.loads(raw)
            except ValueError:
                self.send({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}})
                continue
            for item in message if isinstance(message, list) else [message]:
                if isinstance(item, dict):
                    self.dispatch(item)
        os._exit(0)

    def dispatch(self, message):
        key = json.dumps(message.get("id"))
        if "method" not in message:
            # An answer to one of our own requests.
            with self.state_lock:
                slot = self.waiting.get(key)
            if slot:
                slot[1] = message
                slot[0].set()
        elif "id" not in message:
            if message["method"] == "notifications/cancelled":
                with self.state_lock:
                    self.cancelled.add(json.dumps((message.get("params") or {}).get("requestId")))
        else:
            threading.Thread(target=self.handle, args=(message,), daemon=True).start()

    # --- requests -----------------------------------------------------------

    def handle(self, request):
        method = request["method"]
        if method == "initialize":
            self.initialize(request)
        elif method == "ping":
            self.answer(request, {})
        elif method == "tools/list":
            self.list_tools(request)
        elif method == "tools/call":
            self.call_tool(request)
        else:
            self.error(request, -32601, f"method not found: {method}")

    def initialize(self, request):
        if self.args.exit_during_init is not None:
            for line in self.args.stderr_line:
                sys.stderr.write(line + "\n")
            sys.stderr.flush()
            os._exit(self.args.exit_during_init)
        if self.args.notify_before_init:
            self.send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        capabilities = {} if self.args.no_tools_capability else {"tools": {}}
        self.answer(request, {"protocolVersion": "2025-06-18", "capabilities": capabilities,
                              "serverInfo": {"name": "script", "version": "1"}})

    def list_tools(self, request):
        cursor = (request.get("params") or {}).get("cursor")
        page = -1
        if cursor is None:
            page = 0
        elif isinstance(cursor, str) and cursor.startswith("c") and cursor[1:].isdigit():
            page = int(cursor[1:])
        if self.args.endless_pages:
            if page < 0:
                return self.error(request, -32602, f"unknown cursor: {cursor}")
            return self.answer(request, {"tools": [dict(TOOLS[0], name=f"page{page}")], "nextCursor": f"c{page + 1}"})
        pages = max(1, self.args.pages)
        if not 0 <= page < pages:
            return self.error(request, -32602, f"unknown cursor: {cursor}")
        size = -(-len(TOOLS) // pages)
        result = {"tools": TOOLS[page * size:(page + 1) * size]}
        if page + 1 < pages:
            result["nextCursor"] = f"c{page + 1}"
        self.answer(request, result)
        if "nextCursor" not in result and self.args.exit_after_init is not None:
            with self.out_lock:
                os._exit(self.args.exit_after_init)

    def is_cancelled(self, request):
        with self.state_lock:
            return json.dumps(request["id"]) in self.cancelled

    def ask(self, rid, method, params=None):
        """Sends the client a request of ours; returns the slot its answer lands in."""
        slot = [threading.Event(), None]
        with self.state_lock:
            self.waiting[json.dumps(rid)] = slot
        message = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        return slot

    def call_tool(self, request):
        params = request.get("params") or {}
        name, arguments = params.get("name"), params.get("arguments") or {}
        text = None
        if name == "echo":
            text = str(arguments.get("text", ""))
        elif name == "big":
            size = int(float(arguments.get("mib", 20)) * 1024 * 1024)
            text = ("abcdefghij" * (size // 10 + 1))[:size]
        elif name == "slow":
            end = time.monotonic() + float(arguments.get("seconds", 5))
            while time.monotonic() < end:
                if self.is_cancelled(request):
                    return
                time.sleep(0.02)
            text = "done"
        elif name == "silent":
            return
        elif name == "ping_mid":
            slots = [self.ask(0, "ping"), self.ask("s1", "roots/list"),
                     self.ask(1, "sampling/createMessage", {}), self.ask(2, "elicitation/create", {})]
            deadline = time.monotonic() + 10
            for event, _ in slots:
                event.wait(max(0, deadline - time.monotonic()))
            with self.state_lock:
                for rid in (0, "s1", 1, 2):
                    self.waiting.pop(json.dumps(rid), None)
            text = json.dumps([answer for _, answer in slots])
        elif name == "image":
            return self.answer(request, {"content": [{"type": "image", "data": TINY_PNG, "mimeType": "image/png"},
                                                     {"type": "text", "text": "tiny"}]})
        elif name == "fail":
            return self.answer(request, {"content": [{"type": "text", "text": "boom"}], "isError": True})
        elif name == "rpc_error":
            return self.error(request, -32000, "bad things")
        elif name == "env":
            text = json.dumps(dict(os.environ, cwd=os.getcwd()))
        elif name == "structured":
            return self.answer(request, {"content": [], "structuredContent": {"a": 1}})
        elif name == "exit":
            sys.stderr.write("bye\n")
            sys.stderr.flush()
            os._exit(int(arguments.get("code", 0)))
        elif name == "pid":
            text = str(os.getpid())
        else:
            return self.error(request, -32602, f"unknown tool: {name}")
        self.answer(request, {"content": [{"type": "text", "text": text}]})


def main():
    parser = argparse.ArgumentParser(description="A scripted MCP server on stdio.")
    parser.add_argument("--record")
    parser.add_argument("--banner", action="store_true")
    parser.add_argument("--pages", type=int, default=1)
    parser.add_argument("--endless-pages", action="store_true")
    parser.add_argument("--no-tools-capability", action="store_true")
    parser.add_argument("--notify-before-init", action="store_true")
    parser.add_argument("--exit-during-init", type=int)
    parser.add_argument("--stderr-line", action="append", default=[])
    parser.add_argument("--stderr-flood", type=int, default=0)
    parser.add_argument("--string-ids", action="store_true")
    parser.add_argument("--batch", action="store_true")
    parser.add_argument("--exit-after-init", type=int)
    server = Server(parser.parse_args())

    for i in range(server.args.stderr_flood):
        sys.stderr.write(f"line {i} " + "x" * 2000 + "\n")
    sys.stderr.flush()
    if server.args.banner:
        server.write_lines("Starting scripted server v1…", "listening on stdio")
    server.read_forever()


if __name__ == "__main__":
    main()
