// The real `talvi web --headless` for tests, and a plain-socket HTTP/1.1
// client that speaks to it: whole requests, raw exchanges for malformed
// input, and the event stream of /api/chat read as it arrives.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/child.h"

namespace talvi::test {

// What the client does once the request is sent: wait with its side open,
// or shut its sending side (the server sees the end of the request).
enum class AfterSend { kKeepOpen, kShutWrite };

// Sends `request` to 127.0.0.1:port and reads until the server closes the
// connection (or `timeout` passes without a byte). "" when nothing came.
std::string http_exchange(unsigned port, std::string_view request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5),
                          AfterSend after = AfterSend::kKeepOpen);

struct HttpAnswer {
  int status = 0;  // 0 when the connection closed without an answer
  std::string head;
  std::string body;

  talvi::Json json() const;  // the body as JSON, null when it is not
};
HttpAnswer parse_answer(const std::string& raw);

// How a LiveTalvi runs, beyond its environment.
struct LiveTalviOptions {
  // Standard output and error into this file instead of pipes (see Child):
  // for a talvi that restarts itself, whose new copy would hold the pipes.
  std::optional<std::filesystem::path> log;
  // Words put before the program, e.g. {"setpriv", "--reuid=65534", ...}; the
  // wrapper must end by executing the program in the same process.
  std::vector<std::string> wrapper;
};

// `{binary} web --headless` on a free port with the token kToken, in the
// current TALVI_HOME. Should the test process die first,
// TALVI_EXIT_WITH_PARENT ends it (pass it empty in `env` to leave that
// watcher out). The destructor kills it (its process group, by pid) and
// every copy of it that a restart started: those have the same command
// line, outlive the first one in sessions of their own, and are found by
// that command line.
class LiveTalvi {
 public:
  static constexpr const char* kToken = "0123456789abcdef0123";

  explicit LiveTalvi(const std::string& binary, const std::map<std::string, std::string>& env = {},
                     const LiveTalviOptions& options = {});
  ~LiveTalvi();
  LiveTalvi(const LiveTalvi&) = delete;
  LiveTalvi& operator=(const LiveTalvi&) = delete;

  // The running copies of this talvi: the first one and any a restart
  // started (zombies left out).
  std::set<int> copies() const;

  unsigned port() const { return port_; }
  int pid() const { return child_->pid(); }
  const Child& child() const { return *child_; }
  // For reading its output or waiting for its exit.
  Child& child() { return *child_; }
  // Whether the process still runs.
  bool alive() const;

  // A whole request with the right Host header and token; `body` goes with
  // its Content-Length when not empty.
  std::string request_bytes(std::string_view method, std::string_view path, std::string_view body = {},
                            std::string_view extra_headers = {}) const;
  HttpAnswer get(std::string_view path) const;
  HttpAnswer post(std::string_view path, const talvi::Json& body) const;

 private:
  std::unique_ptr<Child> child_;
  unsigned port_ = 0;
  std::string command_line_;  // the words, joined with blanks, that every copy runs with
};

// One answer read piece by piece: the head, then "data: " records one at a
// time. Owns the connection.
class EventStream {
 public:
  // Connects and sends `request`.
  EventStream(unsigned port, std::string_view request);

  // Reads up to the end of the answer's head; the status, 0 when the
  // connection closed first. The head is in head(); a non-stream answer's
  // body follows in rest_of_body().
  int read_head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& head() const { return head_; }
  std::string rest_of_body(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The next record's JSON ({"type", "data"}); nothing when the server
  // closed the connection or nothing came within `timeout`.
  std::optional<talvi::Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Records until one of type `type` (included), or the end.
  std::vector<talvi::Json> until(std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every remaining record up to the end of the stream.
  std::vector<talvi::Json> rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the server has closed the connection.
  bool ended() const { return ended_; }

  // Closes the connection from this side.
  void close() { fd_ = talvi::Fd(); }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  talvi::Fd fd_;
  std::string buffer_;
  std::string head_;
  bool ended_ = false;
};

}  // namespace talvi::test
