// One running MCP server: a child process speaking JSON-RPC 2.0, one message
// per line, over its standard input and output.
//
// Two reader threads per connection: standard output (answers are matched to
// the waiting requests by id; the server's own requests are answered at
// once) and standard error (its last lines are kept for the exit text).
// Requests may come from any thread, several at once. Locks: the stdin mutex
// only while one message is written; the pending, tail and child mutexes
// only around their own members. Destroying the connection ends the process:
// input closed, TERM to its group, KILL after 1.5 seconds, readers joined.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

namespace talvi::mcp {

// The longest line read from a server; what lies beyond is read as the next line.
inline constexpr size_t kMaxLine = 32u << 20;

// Splits a byte stream into lines of at most `limit` bytes ("\n" removed, a
// "\r" before it kept). Pure: fed with chunks, answers complete lines.
class LineSplitter {
 public:
  explicit LineSplitter(size_t limit) : limit_(limit) {}
  // Appends `bytes` and moves each complete line into `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);
  // What is left without a line end (at the end of the stream).
  std::string take_rest() { return std::exchange(partial_, {}); }

 private:
  size_t limit_;
  std::string partial_;
};

// The last 20 non-empty lines of standard error, each cut to 500 characters.
class StderrTail {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// "服务进程已退出{（退出码 n）}{，最后的输出：\n…}", with the npm mirror hint
// when the tail shows a failed download.
std::string exit_text(std::optional<int> exit_code, const std::vector<std::string>& tail);

// What a server message asks of us. Pure.
struct IncomingMessage {
  enum class Kind { kAnswer, kRequest, kNotification, kIgnored } kind = Kind::kIgnored;
  std::optional<std::uint64_t> answer_id;  // kAnswer: the request it answers
  Json reply;                              // kRequest: our whole answer message
};
IncomingMessage classify_message(const Json& message);

class McpConnection {
 public:
  // Starts the process of `options` and its readers. The error texts are the
  // user's: "找不到命令「…」…", "无法启动：…", "无法连接服务的标准输入" or
  // "无法连接服务的标准输出". `command` is the command as the user wrote it.
  static Result<std::shared_ptr<McpConnection>> start(const ChildOptions& options, const std::string& command);

  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  // Sends a request and waits for its answer in rounds of 200 ms: its
  // "result" (null when absent), or "服务返回错误：…", the exit text when the
  // server goes away, "已停止" when `stop` is set and
  // "等待服务响应超时（{n} 秒）" after `timeout_seconds`; the last two tell
  // the server through "notifications/cancelled".
  Result<Json> request(const std::string& method, const Json& params, long timeout_seconds,
                       const std::atomic<bool>* stop = nullptr);
  // Writes a notification; nothing comes back.
  Status notify(const std::string& method, const Json& params);

  bool alive() const { return alive_.load(); }
  int pid() const { return pid_; }
  // The exit text, once the server has gone away (waits up to half a second
  // for its error output to end and the process to be reaped).
  std::string exit_description();

  // Set once by whoever started the connection, read-only afterwards.
  Json tools = Json::array();
  std::string fingerprint;
  std::chrono::steady_clock::time_point started;

  std::chrono::steady_clock::time_point last_used() const;
  void touch();

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Json> message;
    bool closed = false;
  };

  McpConnection() = default;
  Status write_message(const Json& message);
  Status write_line(std::string line);  // one message, without its line end
  void read_output(Fd out);
  void read_errors(Fd err);
  void handle(Json&& message);
  void close_pending();
  std::shared_ptr<Slot> take_slot(std::uint64_t id);

  int pid_ = -1;
  std::string command_;
  std::atomic<bool> alive_{false};
  std::atomic<bool> stderr_closed_{false};
  std::atomic<bool> closing_{false};  // the readers stop at their next look
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex stdin_mutex_;  // one whole message at a time
  Fd stdin_;

  std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_;

  mutable std::mutex used_mutex_;
  std::chrono::steady_clock::time_point last_used_;

  StderrTail tail_;

  std::mutex child_mutex_;
  std::optional<ChildProcess> child_;

  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace talvi::mcp
