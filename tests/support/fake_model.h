// A scriptable stand-in for an OpenAI-compatible chat-completions service, on
// 127.0.0.1, for C++ tests, benchmarks and (through the `fake-model` program)
// shell and Node tests. It answers each chat request with the next scripted
// response and records every request it gets.
//
// Script: a JSON array of response objects, taken in order by chat requests.
//
//   {"sse": [EVENT...], "status": 200, "headers": {...}, "record_times": true}
//       A chunked `text/event-stream` answer. EVENT is one of
//         {"data": <json>}              -> "data: <compact json>\n\n"
//         {"done": true}                -> "data: [DONE]\n\n"
//         {"raw": "<text>"}             -> the text as it is
//         {"repeat": N, "data": <json>} -> the data event N times, written in
//                                          large batches (no per-event flush)
//       each with an optional "delay_ms" slept before it is written. Every
//       other event is its own chunk, sent at once (TCP_NODELAY is on).
//       "record_times" appends one write_times() entry per event written.
//   {"close_after_ms": N, "sse": [...]}
//       The events, then N ms, then the connection is shut down without the
//       chunked body's last chunk: the client sees end-of-file mid-body.
//   {"json": <json>, "status": 200, "headers": {...}}
//       One JSON answer with Content-Length.
//   {"status": 503, "headers": {"retry-after": "30"}, "body": "busy"}
//       A status with an optional text body.
//   {"stall_ms": N}
//       Reads the request, sends nothing for N ms, then closes. Ends at once
//       when the FakeModel is destroyed.
//   {"models": <json>}
//       Not a chat answer: from the moment it is pushed, `GET .../models`
//       answers this value (default: two models, "fake-model" and
//       "fake-model-2").
//   {"endpoint": {"tools": T, "vision": V, "reply": "OK", "show": <json>, "lmstudio": <json>}}
//       Not a scripted answer: from the moment it is pushed, every chat
//       request is answered by what it asks, as a service of that kind would,
//       and the script is left alone (the model test's parallel requests
//       arrive in no fixed order). A request carrying an image answers by V:
//       "yes" (the number of the model test's picture), "no" (text without
//       it), "refuse" (400 naming image_url) or "hang". One offering tools
//       answers by T: "native" (a call of the first tool offered, arguments
//       {}), "refuse" (400 naming tools), "text" or "none" (plain text, the
//       tools ignored), "malformed" (a call whose arguments are cut JSON),
//       "html" (200 with a web page) or "hang". One whose system message
//       explains "<tool_call>" gets a block calling get_time when T is "text"
//       or "refuse", else plain text. Anything else gets "reply" as text.
//       "show" answers POST .../api/show (Ollama) and "lmstudio" answers
//       GET .../api/v0/models/{id}; without them those routes answer 404.
//       "hang" sends nothing until the client goes away (or the FakeModel is
//       destroyed); hanging() counts the requests hanging now.
// "headers" are written as given, except Content-Length and
// Transfer-Encoding, which the fake sets itself; "connection": "close" closes
// the connection after the answer.
//
// A malformed entry is refused when it is pushed (std::invalid_argument, or
// 400 from /__script), not when a request reaches it.
//
// Routes: POST .../chat/completions (any path with that ending) takes the
// next scripted response, or answers 500 {"error":"fake model: script
// exhausted"}; GET .../models; anything else 404. Control routes, not
// recorded: POST /__script (one response object or an array, appended),
// GET /__requests, GET /__connections ({"connections": N}), GET /__hanging
// ({"hanging": N}), POST /__reset (clears the script, the records, the write
// times, the models answer and the endpoint; connection numbers keep
// counting).
//
// HTTP/1.1 with keep-alive: a connection serves requests until the client
// sends `Connection: close` (or speaks HTTP/1.0), the answer says close, or
// the client goes away. Request bodies must come with Content-Length (a
// chunked request body is answered 411 and the connection closed).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/config.h"

namespace talvi::test {

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target as sent, query included
  std::map<std::string, std::string> headers;  // names lowercased, values trimmed
  std::string body;
  int connection = 0;  // 1-based number of the TCP connection it came on
};

// {"method", "path", "headers", "body", "connection"}, as GET /__requests lists it.
talvi::Json to_json(const RecordedRequest& request);

// Owns a listening socket, one accept thread and one thread per connection.
// Every public member may be called from any thread.
class FakeModel {
 public:
  // Listens on 127.0.0.1:port (0: the kernel picks a free one); throws
  // std::runtime_error when it cannot. `script` is pushed entry by entry.
  explicit FakeModel(talvi::Json script = talvi::Json::array(), unsigned short port = 0);
  // Stops listening, wakes every delay and stall, shuts down every connection
  // and joins every thread.
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  unsigned short port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}/v1"

  // Appends one scripted response (a "models" entry takes effect at once).
  // Throws std::invalid_argument, naming the fault, for a malformed entry.
  void push(talvi::Json response);

  // Every recorded request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // TCP connections accepted so far (control requests' connections included).
  int connections() const;
  // Requests of an endpoint's "hang" that are waiting for their client now.
  int hanging() const;
  // For responses with "record_times": true, the steady-clock time just before
  // the first byte of each SSE event was handed to the socket, in order.
  std::vector<std::chrono::steady_clock::time_point> write_times() const;

 private:
  struct Impl;  // the listener, the threads and the state they share
  std::unique_ptr<Impl> impl_;
};

// A model profile that talks to `model`: id "fake", name "假模型", model
// "fake-model", everything else at its default.
inline Profile fake_profile(const FakeModel& model) {
  Profile profile;
  profile.id = "fake";
  profile.name = "假模型";
  profile.base_url = model.base_url();
  profile.model = "fake-model";
  return profile;
}

}  // namespace talvi::test
