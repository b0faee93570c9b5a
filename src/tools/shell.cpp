// run_shell: one command through "sh -c", its output streamed to the front
// end while it runs and handed to the model when it ends.
//
// Threads: the run's thread starts the child, waits on the channel and emits
// every "tool_output" event; two reader threads (standard output, standard
// error) only move bytes from the pipes into the channel. All of them, the
// channel and the child's process group are gone when the call returns: a
// job the command left running with "&" is ended too (TERM, then KILL), and
// only a program that leaves the group (setsid) outlives the call.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/approval.h"
#include "base/channel.h"
#include "base/child.h"
#include "base/utf8.h"
#include "net/client.h"
#include "agent/paths.h"
#include "tools/builtin.h"

namespace talvi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultTimeoutSeconds = 120;
constexpr std::int64_t kMaxTimeoutSeconds = 1800;

// Characters shown live in the front end, kept for the model while the
// command runs, and returned to the model in the end.
constexpr size_t kShownChars = 30000;
constexpr size_t kKeptChars = 200000;
constexpr size_t kResultChars = 16000;

constexpr const char* kShownNote = "\n…（界面只显示前 30000 字符，完整结果会交给模型）\n";
constexpr const char* kKeptNote = "\n…（输出超过 200000 字符，已截断）";

// How long the run's thread waits on the channel before it looks at the stop
// flag, the time-out and the child again.
constexpr std::chrono::milliseconds kReceiveWait{100};
// Once both pipes have closed only the exit is awaited; look more often.
constexpr std::chrono::milliseconds kExitPoll{10};
// After the child has exited (or was ended), how long the output of whatever
// else still holds the pipes is waited for.
constexpr std::chrono::milliseconds kDrainWait{800};

constexpr size_t kChannelChunks = 64;
constexpr size_t kReadBytes = 65536;

// Inherited proxy variables that would otherwise outlive the user's choice.
constexpr std::array<const char*, 6> kProxyVariables = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                        "https_proxy", "HTTP_PROXY", "http_proxy"};

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

void trim_end(std::string& text) {
  size_t last = text.find_last_not_of(" \t\r\n\f\v");
  text.resize(last == std::string::npos ? 0 : last + 1);
}

// A piece of one stream; empty bytes mark the end of that stream.
struct Chunk {
  int stream = 0;  // 0 standard output, 1 standard error
  std::string bytes;
};

// Turns one byte stream into text, holding back a character split between
// two reads until its remaining bytes arrive. Invalid bytes become U+FFFD.
class Utf8Joiner {
 public:
  std::string feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t keep = incomplete_tail(pending_);
    std::string text = lossy_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return text;
  }

  std::string finish() { return lossy_utf8(std::exchange(pending_, {})); }

 private:
  // Bytes at the end that begin a character whose remaining bytes are missing.
  static size_t incomplete_tail(std::string_view bytes) {
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
      auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;  // continuation byte: look further back
      size_t size = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return size > back ? back : 0;
    }
    return 0;
  }

  std::string pending_;
};

// The two reader threads of one command and their channel. The destructor
// closes the channel, wakes both threads (even when some other process still
// holds the pipes open) and joins them.
class OutputReaders {
 public:
  OutputReaders(Fd out, Fd err) : out_(std::move(out)), err_(std::move(err)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    try {
      threads_[0] = std::thread(read_stream, out_.get(), wake_read_.get(), 0, &channel_);
      threads_[1] = std::thread(read_stream, err_.get(), wake_read_.get(), 1, &channel_);
    } catch (...) {
      stop();
      throw;
    }
  }
  ~OutputReaders() { stop(); }
  OutputReaders(const OutputReaders&) = delete;
  OutputReaders& operator=(const OutputReaders&) = delete;

  BoundedChannel<Chunk>& channel() { return channel_; }

 private:
  // Thread entry: reads until end of stream, an error, or the wake pipe
  // closing; the last message is the end mark.
  static void read_stream(int fd, int wake_fd, int stream, BoundedChannel<Chunk>* channel) {
    try {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents == 0) continue;
        char buffer[kReadBytes];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        if (!channel->send(Chunk{stream, std::string(buffer, static_cast<size_t>(got))})) return;
      }
      channel->send(Chunk{stream, {}});
    } catch (const std::exception&) {
      // Out of memory: this stream ends here; the run's thread still sees the child exit.
    }
  }

  void stop() {
    channel_.close();
    wake_write_.reset();
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

  BoundedChannel<Chunk> channel_{kChannelChunks};
  Fd out_, err_;
  Fd wake_read_, wake_write_;
  std::thread threads_[2];
};

// What the run's thread makes of the output: the live "tool_output" events
// (at most kShownChars, then the note once) and the text kept for the model
// (at most kKeptChars, then the note at the end).
class OutputCollector {
 public:
  OutputCollector(EventSink* sink, std::string call_id) : sink_(sink), call_id_(std::move(call_id)) {}

  void add(const std::string& text) {
    if (text.empty()) return;
    size_t length = utf8_length(text);
    if (shown_ < kShownChars) {
      size_t room = kShownChars - shown_;
      emit(length <= room ? text : utf8_prefix(text, room));
      shown_ += std::min(length, room);
      if (shown_ >= kShownChars) emit(kShownNote);
    }
    size_t room = kKeptChars - kept_chars_;
    if (length > room) overflow_ = true;
    if (room > 0) {
      kept_ += length <= room ? text : utf8_prefix(text, room);
      kept_chars_ += std::min(length, room);
    }
  }

  std::string finish() && {
    if (overflow_) kept_ += kKeptNote;
    return std::move(kept_);
  }

 private:
  void emit(const std::string& text) {
    if (sink_) sink_->emit("tool_output", Json{{"id", call_id_}, {"text", text}});
  }

  EventSink* sink_;
  std::string call_id_;
  size_t shown_ = 0;
  std::string kept_;
  size_t kept_chars_ = 0;
  bool overflow_ = false;
};

// The child's environment changes: the user's proxy when it is to reach
// shell commands, and none of the inherited proxy variables when the user
// chose a proxy mode of their own.
void add_proxy_environment(const Config* config, ChildOptions& options) {
  const Proxy settings = config ? config->proxy : Proxy{};
  if (settings.apply_to_shell && settings.mode != "none")
    options.unset.assign(kProxyVariables.begin(), kProxyVariables.end());
  options.set = child_proxy_env(settings);
}

ToolOutcome run_command(RunContext& context, const Json& arguments) {
  std::string command = trim(text_arg(arguments, "command"));
  if (command.empty()) return ToolOutcome::failed("command 不能为空");
  // sh would end the command at the first NUL, so it would run something
  // other than what was checked and shown.
  if (command.find('\0') != std::string::npos)
    return ToolOutcome::failed("命令中含有 NUL 字符（\\0），无法原样交给 shell 执行");
  auto directory = resolve_tool_path(context.workdir, text_arg(arguments, "cwd"));
  if (!directory) return ToolOutcome::failed(directory.error());
  std::int64_t timeout = kDefaultTimeoutSeconds;
  if (auto given = integer_arg(arguments, "timeout")) timeout = std::clamp<std::int64_t>(*given, 1, kMaxTimeoutSeconds);

  // The command runs in `directory`, so that is where its words are read from.
  std::string detail = command + "\n\n（目录：" + directory->string() + "）";
  if (auto allowed = ask_approval(context, "shell", "执行命令", detail, is_read_only_command(command, *directory));
      !allowed)
    return ToolOutcome::rejected(allowed.error());

  ChildOptions options;
  options.argv = {"/bin/sh", "-c", command};
  options.directory = *directory;
  add_proxy_environment(context.config, options);

  auto started = Clock::now();
  auto child = ChildProcess::start(options);
  if (!child) return ToolOutcome::failed("无法启动命令：" + child.error());
  OutputReaders readers(child->take_stdout(), child->take_stderr());

  OutputCollector collector(context.sink, context.call_id);
  Utf8Joiner joiners[2];
  int open_streams = 2;
  const auto deadline = started + std::chrono::seconds(timeout);
  std::optional<ChildExit> exit;
  std::optional<Clock::time_point> ended_at;
  std::string stop_message;
  std::deque<Chunk> chunks;
  for (;;) {
    readers.channel().receive_all(chunks, open_streams == 0 ? kExitPoll : kReceiveWait);
    for (auto& chunk : chunks) {
      Utf8Joiner& joiner = joiners[chunk.stream];
      if (chunk.bytes.empty()) {
        --open_streams;
        collector.add(joiner.finish());
      } else {
        collector.add(joiner.feed(chunk.bytes));
      }
    }
    chunks.clear();
    if (!ended_at) {
      if ((exit = child->poll_exit())) {
        ended_at = Clock::now();
      } else if (context.stopped()) {
        exit = child->end_group();
        stop_message = "命令已被用户停止";
        ended_at = Clock::now();
      } else if (Clock::now() >= deadline) {
        exit = child->end_group();
        stop_message = "命令超时（" + std::to_string(timeout) + " 秒），已终止。可以调大 timeout 参数或改为后台运行";
        ended_at = Clock::now();
      }
    }
    if (ended_at && (open_streams == 0 || Clock::now() - *ended_at >= kDrainWait)) break;
  }
  for (auto& joiner : joiners) collector.add(joiner.finish());

  bool failed = true;
  std::string status_line;
  if (!stop_message.empty()) {
    status_line = "[" + stop_message + "]";
  } else if (exit->signaled) {
    status_line = "[进程被信号终止]";
  } else {
    double seconds = std::chrono::duration<double>(*ended_at - started).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    status_line = "[退出码 " + std::to_string(exit->code) + "，用时 " + elapsed + "s]";
    failed = exit->code != 0;
  }
  std::string output = std::move(collector).finish();
  trim_end(output);
  if (output.empty()) output = "(无输出)";
  std::string text = middle_cut(output + "\n" + status_line, kResultChars);
  return failed ? ToolOutcome::failed(std::move(text)) : ToolOutcome::ok(std::move(text));
}

}  // namespace

BuiltinTool make_run_shell() {
  Json properties = {
      {"command", {{"type", "string"}}},
      {"timeout", {{"type", "integer"}, {"description", "超时秒数，默认 120，最大 1800"}}},
      {"cwd", {{"type", "string"}, {"description", "执行目录，默认工作目录"}}},
  };
  return {
      "run_shell",
      make_definition("run_shell",
                      "在用户电脑上执行 shell 命令（macOS/Linux 为 sh，Windows 为 cmd），返回退出码和输出。"
                      "适合运行脚本、安装软件、git 操作、查看系统信息等。不要用它来读写或搜索文件，请用专门的工具。",
                      std::move(properties), Json::array({"command"})),
      [](RunContext& context, const Json& arguments) {
        // A failure inside the tool goes back to the model; it never ends the run.
        try {
          return run_command(context, arguments);
        } catch (const std::exception& error) {
          return ToolOutcome::failed(std::string("工具执行出错：") + error.what());
        }
      }};
}

}  // namespace talvi
