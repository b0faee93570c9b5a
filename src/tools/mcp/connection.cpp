#include "tools/mcp/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace talvi::mcp {

namespace {

constexpr size_t kTailLines = 20;
constexpr size_t kTailLineCharacters = 500;
constexpr size_t kMaxErrorLine = 64u << 10;
constexpr std::chrono::milliseconds kWaitRound{200};
constexpr const char* kNpmMirror = "https://registry.npmmirror.com";

// Reads what `fd` has, waiting up to one round; 0 at the end of the stream,
// -1 when nothing came in the round (or the read failed for good: `failed`).
ssize_t read_some(int fd, char* buffer, size_t size, bool& failed) {
  pollfd ready{fd, POLLIN, 0};
  int got = ::poll(&ready, 1, static_cast<int>(kWaitRound.count()));
  if (got <= 0) {
    if (got < 0 && errno != EINTR) failed = true;
    return -1;
  }
  ssize_t n = ::read(fd, buffer, size);
  if (n < 0 && errno != EINTR && errno != EAGAIN) failed = true;
  return n;
}

std::optional<std::uint64_t> message_id(const Json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  if (id.is_string()) {
    const std::string& text = id.get_ref<const std::string&>();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    size_t room = limit_ - partial_.size();
    std::string_view piece = bytes.substr(0, room);
    const void* found = std::memchr(piece.data(), '\n', piece.size());
    if (found) {
      size_t at = static_cast<const char*>(found) - piece.data();
      if (partial_.empty()) lines.emplace_back(piece.substr(0, at));
      else {
        partial_.append(piece.data(), at);
        lines.push_back(std::exchange(partial_, {}));
      }
      bytes.remove_prefix(at + 1);
      continue;
    }
    partial_.append(piece);
    bytes.remove_prefix(piece.size());
    if (partial_.size() >= limit_) lines.push_back(std::exchange(partial_, {}));
  }
}

void StderrTail::add(std::string_view line) {
  std::string text = lossy_utf8(line);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\f' || text.back() == '\v'))
    text.pop_back();
  if (text.empty()) return;
  text = utf8_prefix(text, kTailLineCharacters);
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(text));
  if (lines_.size() > kTailLines) lines_.pop_front();
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string exit_text(std::optional<int> exit_code, const std::vector<std::string>& tail) {
  std::string status = exit_code ? "（退出码 " + std::to_string(*exit_code) + "）" : std::string();
  if (tail.empty()) return "服务进程已退出" + status;
  std::string joined;
  for (const std::string& line : tail) joined += (joined.empty() ? "" : "\n") + line;
  std::string text = "服务进程已退出" + status + "，最后的输出：\n" + joined;
  for (const char* sign : {"registry.npmjs.org", "ETIMEDOUT", "ENOTFOUND", "ECONNRESET", "EAI_AGAIN", "ECONNREFUSED"}) {
    if (joined.find(sign) != std::string::npos) {
      text += std::string("\n\n提示：npm 下载失败。可以在这个服务的「环境变量」里加一行 npm_config_registry=") + kNpmMirror +
              " 改用国内镜像，或检查代理设置";
      break;
    }
  }
  return text;
}

IncomingMessage classify_message(const Json& message) {
  IncomingMessage incoming;
  if (!message.is_object()) return incoming;
  auto method = message.find("method");
  if (method != message.end()) {
    auto id = message.find("id");
    if (!method->is_string()) return incoming;
    if (id == message.end()) {
      incoming.kind = IncomingMessage::Kind::kNotification;
      return incoming;
    }
    incoming.kind = IncomingMessage::Kind::kRequest;
    const std::string& name = method->get_ref<const std::string&>();
    Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (name == "ping") reply["result"] = Json::object();
    else if (name == "roots/list") reply["result"] = {{"roots", Json::array()}};
    else reply["error"] = {{"code", -32601}, {"message", "岚舟不支持此请求"}};
    incoming.reply = std::move(reply);
    return incoming;
  }
  auto id = message.find("id");
  if (id == message.end()) return incoming;
  incoming.answer_id = message_id(*id);
  if (incoming.answer_id) incoming.kind = IncomingMessage::Kind::kAnswer;
  return incoming;
}

Result<std::shared_ptr<McpConnection>> McpConnection::start(const ChildOptions& options, const std::string& command) {
  auto child = ChildProcess::start(options);
  if (!child) {
    if (child.error() == errno_text(ENOENT)) return fail("找不到命令「" + command + "」。请确认已安装，或填写完整路径");
    return fail("无法启动：" + child.error());
  }
  std::shared_ptr<McpConnection> connection(new McpConnection());
  Fd in = child->take_stdin();
  Fd out = child->take_stdout();
  Fd err = child->take_stderr();
  connection->pid_ = child->pid();
  connection->command_ = command;
  connection->child_.emplace(std::move(*child));
  if (!in.valid()) return fail("无法连接服务的标准输入");
  if (!out.valid()) return fail("无法连接服务的标准输出");
  // A larger pipe lets a big answer arrive in fewer rounds (a hint: the
  // system may refuse it).
  ::fcntl(out.get(), F_SETPIPE_SZ, 1 << 20);
  connection->stdin_ = std::move(in);
  connection->alive_ = true;
  connection->started = std::chrono::steady_clock::now();
  connection->last_used_ = connection->started;
  McpConnection* self = connection.get();
  connection->out_reader_ = std::thread([self, fd = std::move(out)]() mutable { self->read_output(std::move(fd)); });
  connection->err_reader_ = std::thread([self, fd = std::move(err)]() mutable { self->read_errors(std::move(fd)); });
  return connection;
}

McpConnection::~McpConnection() {
  closing_ = true;
  {
    std::lock_guard lock(child_mutex_);
    if (child_) child_->note_descendants();
  }
  {
    // Closing standard input lets a well-behaved server end on its own. A
    // writer stuck on a full pipe keeps the lock; the TERM below frees it.
    std::unique_lock lock(stdin_mutex_, std::try_to_lock);
    if (lock.owns_lock()) stdin_.reset();
  }
  {
    std::lock_guard lock(child_mutex_);
    if (child_) child_->end_group();
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  close_pending();
}

std::chrono::steady_clock::time_point McpConnection::last_used() const {
  std::lock_guard lock(used_mutex_);
  return last_used_;
}

void McpConnection::touch() {
  std::lock_guard lock(used_mutex_);
  last_used_ = std::chrono::steady_clock::now();
}

Status McpConnection::write_message(const Json& message) { return write_line(dump_compact(message)); }

Status McpConnection::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(stdin_mutex_);
  if (!stdin_.valid()) return fail("标准输入已关闭");
  return write_all(stdin_.get(), line);
}

Status McpConnection::notify(const std::string& method, const Json& params) {
  return write_message({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

std::shared_ptr<McpConnection::Slot> McpConnection::take_slot(std::uint64_t id) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return nullptr;
  auto slot = std::move(found->second);
  pending_.erase(found);
  return slot;
}

void McpConnection::close_pending() {
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(pending_mutex_);
    slots.swap(pending_);
  }
  for (auto& [id, slot] : slots) {
    std::lock_guard lock(slot->mutex);
    slot->closed = true;
    slot->ready.notify_all();
  }
}

void McpConnection::handle(Json&& message) {
  IncomingMessage incoming = classify_message(message);
  switch (incoming.kind) {
    case IncomingMessage::Kind::kRequest:
      (void)write_message(incoming.reply);
      break;
    case IncomingMessage::Kind::kAnswer:
      if (auto slot = take_slot(*incoming.answer_id)) {
        {
          std::lock_guard lock(slot->mutex);
          slot->message = std::move(message);
        }
        slot->ready.notify_all();
      }
      break;
    default:
      break;
  }
}

void McpConnection::read_output(Fd out) {
  LineSplitter splitter(kMaxLine);
  std::vector<char> buffer(64u << 10);
  std::vector<std::string> lines;
  bool failed = false;
  while (!closing_ && !failed) {
    ssize_t n = read_some(out.get(), buffer.data(), buffer.size(), failed);
    if (n == 0) break;
    if (n < 0) continue;
    splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
    for (std::string& line : lines) {
      // The parser refuses invalid UTF-8: only then is the line repaired,
      // so that a valid line is read once.
      Json message = parse_json_or_discarded(line);
      if (message.is_discarded() && !utf8_valid(line)) message = parse_json_or_discarded(lossy_utf8(line));
      std::string().swap(line);
      if (message.is_discarded()) continue;  // banners and other noise
      if (message.is_array()) {
        for (Json& element : message) handle(std::move(element));
      } else {
        handle(std::move(message));
      }
    }
    lines.clear();
  }
  alive_ = false;
  close_pending();
}

void McpConnection::read_errors(Fd err) {
  LineSplitter splitter(kMaxErrorLine);
  std::vector<char> buffer(16u << 10);
  std::vector<std::string> lines;
  bool failed = false;
  while (err.valid() && !closing_ && !failed) {
    ssize_t n = read_some(err.get(), buffer.data(), buffer.size(), failed);
    if (n == 0) break;
    if (n < 0) continue;
    splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
    for (const std::string& line : lines) tail_.add(line);
    lines.clear();
  }
  tail_.add(splitter.take_rest());
  stderr_closed_ = true;
}

std::string McpConnection::exit_description() {
  // A process's pipes close a moment before it can be reaped: looking at
  // once would often miss its exit code.
  std::optional<ChildExit> exit;
  for (int round = 0; round < 50; ++round) {
    {
      std::lock_guard lock(child_mutex_);
      if (child_) exit = child_->poll_exit();
    }
    if (stderr_closed_ && exit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<int> code;
  if (exit && !exit->signaled && exit->code >= 0) code = exit->code;
  return exit_text(code, tail_.lines());
}

Result<Json> McpConnection::request(const std::string& method, const Json& params, long timeout_seconds,
                                    const std::atomic<bool>* stop) {
  if (!alive_) return fail(exit_description());
  std::uint64_t id = next_id_++;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pending_mutex_);
    pending_[id] = slot;
  }
  // The parameters are written as they are, not copied into a new message:
  // they may be megabytes.
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" + dump_compact(Json(method)) +
                     R"(,"params":)" + dump_compact(params) + "}";
  if (auto written = write_line(std::move(line)); !written) {
    take_slot(id);
    return fail("服务已断开：" + written.error());
  }
  // The reader may have ended between the look at alive_ and the slot's
  // insertion; its emptying of the table then missed this slot.
  if (!alive_) take_slot(id);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  auto cancel = [&](const char* reason) {
    take_slot(id);
    (void)notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
  };
  std::unique_lock lock(slot->mutex);
  for (;;) {
    if (slot->message) {
      Json message = std::move(*slot->message);
      lock.unlock();
      if (auto error = message.find("error"); error != message.end()) {
        std::string text = "未知错误";
        if (error->is_object())
          if (auto found = error->find("message"); found != error->end() && found->is_string())
            text = found->get<std::string>();
        return fail("服务返回错误：" + text);
      }
      auto result = message.find("result");
      return result == message.end() ? Json() : std::move(*result);
    }
    if (slot->closed || !alive_) {
      lock.unlock();
      take_slot(id);
      return fail(exit_description());
    }
    if (stop && stop->load()) {
      lock.unlock();
      cancel("用户停止");
      return fail("已停止");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      cancel("超时");
      return fail("等待服务响应超时（" + std::to_string(timeout_seconds) + " 秒）");
    }
    slot->ready.wait_for(lock, kWaitRound);
  }
}

}  // namespace talvi::mcp
