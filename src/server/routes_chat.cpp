// The conversation routes. /api/chat answers with an event stream that lasts
// as long as the agent run it carries:
//
//   HTTP/1.1 200 OK\r\n
//   Content-Type: text/event-stream; charset=utf-8\r\n
//   Cache-Control: no-store\r\n
//   X-Accel-Buffering: no\r\n
//   Connection: close\r\n
//   \r\n
//   data: {"type":"session","data":{"id":…,"title":…,"workdir":…,"profile_id":…,"proxy_choice":…,"computer_confirm":…}}\n
//   \n
//   data: {"type":"delta","data":"…"}\n          one record per event of the run
//   \n
//   …
//   data: {"type":"done","data":null}\n          or one or two "error" records
//   \n
//   <the server closes the connection>
//
// The run executes on the connection's own thread. Every other route here
// answers at once: /api/stop sets the run's stop flag, /api/queue and its
// companions feed the run's message queue, /api/approve hands a decision to
// the run's thread, which waits for it in the approval callback.
#include "server/routes_chat.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/loop.h"
#include "store/attachments.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/config.h"
#include "net/client.h"
#include "agent/paths.h"
#include "server/runs.h"
#include "store/sessions.h"
#include "front/tool_registry.h"
#include "base/socket.h"

namespace talvi {

namespace {

constexpr auto kApprovalWait = std::chrono::seconds(1800);
constexpr auto kApprovalSlice = std::chrono::milliseconds(500);
constexpr size_t kMaxQueuedChars = 100000;

constexpr std::string_view kStreamHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n"
    "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";

// ---- Approvals ---------------------------------------------------------------

// Approvals that a run waits for, by approval id. An entry exists only while
// its run's thread waits in wait_for_decision and no answer has come.
//
// Thread-safe: mu_ guards pending_ and is taken before a Pending's mu. A
// decision is set with mu_ held, so that once remove() has returned no answer
// can reach the entry any more and the waiter reads the final state.
class ApprovalRegistry {
 public:
  struct Pending {
    std::mutex mu;  // guards decision
    std::condition_variable decided;
    std::optional<ApprovalDecision> decision;
  };

  std::shared_ptr<Pending> add(const std::string& id) {
    auto pending = std::make_shared<Pending>();
    std::lock_guard lock(mu_);
    pending_[id] = pending;
    return pending;
  }

  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }

  // False when nobody waits for `id`. The first answer is the one that
  // counts: it takes the entry out, so a second click finds nothing.
  bool decide(const std::string& id, ApprovalDecision decision) {
    std::lock_guard lock(mu_);
    auto found = pending_.find(id);
    if (found == pending_.end()) return false;
    std::shared_ptr<Pending> pending = std::move(found->second);
    pending_.erase(found);
    {
      std::lock_guard decision_lock(pending->mu);
      pending->decision = std::move(decision);
    }
    pending->decided.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

ApprovalRegistry& approvals() {
  static ApprovalRegistry registry;
  return registry;
}

// ---- The event stream ------------------------------------------------------------

// The run's events as stream records on the chat request's connection.
//
// The run's thread only appends records to a buffer; a writer thread of the
// stream sends whatever has gathered, at once and in order. An event sent
// alone goes out without delay (no Nagle wait either), while a model that
// streams faster than one write per delta gets its deltas sent many to a
// write. The buffer is bounded: past kMaxPending the run waits for the
// writer, so a page that reads slowly slows the run down instead of filling
// memory.
//
// When a write fails the page has gone away: the socket is shut down (the
// connection's owner closes it), later events are dropped and the run's stop
// flag is set, so the run ends at its next check. A run can go long without
// an event (an approval that waits, a command-line agent busy with a long
// command it reports only once done), so while nothing is to be sent the
// writer also looks every kHangUpCheck whether the page has closed the
// connection, and treats that the same way.
//
// Thread-safe: mu_ guards pending_, closing_ and broken_; only the writer
// thread writes to the socket.
class StreamSink final : public EventSink {
 public:
  static constexpr size_t kMaxPending = 4 << 20;
  static constexpr auto kGather = std::chrono::milliseconds(1);
  static constexpr auto kHangUpCheck = std::chrono::milliseconds(500);

  StreamSink(int fd, std::shared_ptr<RunHandle> run) : fd_(fd), run_(std::move(run)) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    writer_ = std::thread([this] { write_loop(); });
  }
  ~StreamSink() override { close(); }
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  void emit(std::string_view type, const Json& data) override {
    // Type words are fixed ASCII words of the program: nothing to escape.
    std::string payload = dump_compact(data);
    std::string record;
    record.reserve(payload.size() + type.size() + 32);
    record.append("data: {\"type\":\"").append(type).append("\",\"data\":").append(payload).append("}\n\n");
    write(record);
  }

  void write(std::string_view bytes) {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [&] { return broken_ || pending_.size() < kMaxPending; });
    if (broken_ || closing_) return;
    bool idle = pending_.empty();
    pending_.append(bytes);
    if (idle) ready_.notify_one();
  }

  // Sends what is still pending and ends the writer. Nothing is written after.
  void close() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ready_.notify_one();
    if (writer_.joinable()) writer_.join();
  }

 private:
  // Whether the page has closed the connection. The request has been read
  // whole, so the only thing still to arrive is the connection's end.
  bool hung_up() const {
    pollfd watch{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&watch, 1, 0) <= 0) return false;
    char byte;
    return (watch.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 ||
           ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  void write_loop() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!ready_.wait_for(lock, kHangUpCheck, [&] { return !pending_.empty() || closing_ || broken_; })) {
        lock.unlock();
        bool gone = hung_up();
        lock.lock();
        if (gone) break_stream();
      }
      if (broken_ || pending_.empty()) return;
      batch.clear();
      batch.swap(pending_);
      drained_.notify_all();
      lock.unlock();
      bool sent = send_all(fd_, batch);
      // Lets the next events gather: a fast stream goes out in writes of
      // many events, at the cost of at most kGather of delay; the first
      // event after a pause is still sent at once.
      if (sent) std::this_thread::sleep_for(kGather);
      lock.lock();
      if (!sent) break_stream();
    }
  }

  // With mu_ held.
  void break_stream() {
    if (broken_) return;
    broken_ = true;
    pending_.clear();
    ::shutdown(fd_, SHUT_RDWR);
    run_->stop = true;
    drained_.notify_all();
    ready_.notify_one();
  }

  const int fd_;
  std::shared_ptr<RunHandle> run_;
  std::mutex mu_;
  std::condition_variable ready_;    // pending_ gained bytes, or the stream closes or broke
  std::condition_variable drained_;  // pending_ was taken by the writer, or the stream broke
  std::string pending_;
  bool closing_ = false;
  bool broken_ = false;
  std::thread writer_;  // last: starts once everything above is set up
};

// The approval callback of a web run: registers the request, shows it to the
// page and waits, looking every half second whether the run was stopped (the
// sink stops it when the page goes away). No answer within kApprovalWait, or
// a stop, is a refusal.
ApprovalDecision wait_for_decision(StreamSink& sink, const std::atomic<bool>& stop, const std::string& kind,
                                   const std::string& title, const std::string& detail) {
  std::string id = random_hex(12);
  auto pending = approvals().add(id);
  sink.emit("approval", {{"id", id}, {"kind", kind}, {"title", title}, {"detail", detail}});
  auto deadline = std::chrono::steady_clock::now() + kApprovalWait;
  {
    std::unique_lock lock(pending->mu);
    while (!pending->decision && !stop.load()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto slice = std::min<std::chrono::steady_clock::duration>(kApprovalSlice, deadline - now);
      if (pending->decided.wait_for(lock, slice, [&] { return pending->decision.has_value(); })) break;
    }
  }
  approvals().remove(id);
  std::lock_guard lock(pending->mu);
  if (pending->decision) return *pending->decision;
  ApprovalDecision refusal;
  refusal.reason = "等待确认超时或已停止";
  return refusal;
}

// ---- /api/chat -------------------------------------------------------------------

using Refusal = ServerReply;

const std::string* string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool flag_member(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

Json member_or_null(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? Json(nullptr) : *found;
}

// The request's images stored as attachments: every one is decoded and
// checked before any is written, so a bad one leaves nothing behind.
std::expected<std::vector<std::string>, Refusal> store_images(const Json& body) {
  Json images = member_or_null(body, "images");
  std::vector<std::string> names;
  if (images.is_null()) return names;
  if (!images.is_array()) return std::unexpected(json_error(400, "图片数据无效"));
  if (images.size() > kMaxImagesPerMessage) return std::unexpected(json_error(400, "一次最多附加 4 张图片"));
  std::vector<std::string> decoded;
  for (const Json& image : images) {
    const std::string* data = image.is_object() ? string_member(image, "data") : nullptr;
    if (!data) return std::unexpected(json_error(400, "图片数据无效"));
    auto bytes = decode_image_data(*data);
    if (!bytes) return std::unexpected(json_error(400, bytes.error()));
    if (auto checked = check_image(*bytes); !checked) return std::unexpected(json_error(400, checked.error()));
    decoded.push_back(std::move(*bytes));
  }
  for (const std::string& bytes : decoded) {
    auto name = store_attachment(bytes);
    if (!name) return std::unexpected(json_error(500, name.error()));
    names.push_back(std::move(*name));
  }
  return names;
}

// A run that passed every check and is registered.
struct ReadyRun {
  Json session;
  Config config;  // the settings with the conversation's proxy choice applied
  Proxy stored_proxy;  // the proxy settings as stored, for what conversations share
  std::string id;
  std::filesystem::path workdir;
  std::shared_ptr<RunHandle> handle;
  std::string workdir_notice;  // shown when the default folder is gone and home is used
};

// Looks the conversation up (or makes a new one), checks it and registers its
// run, all under the run registry's lock so that no second run of the same
// conversation can start in between.
std::expected<ReadyRun, Refusal> start_run(const Json& body, const std::string& text, const Config& config) {
  auto session_id = body.find("session_id");
  bool existing = session_id != body.end() && !session_id->is_null();
  if (existing && !session_id->is_string()) return std::unexpected(json_error(400, "无效会话 ID"));

  auto guard = run_registry().lock();
  Json session;
  if (existing) {
    const std::string& id = session_id->get_ref<const std::string&>();
    if (guard.running(id)) return std::unexpected(json_error(409, "该会话正在运行中"));
    auto loaded = load_session(id);
    if (!loaded) return std::unexpected(json_error(404, "会话不存在"));
    session = std::move(*loaded);
    if (!session.contains("computer_confirm")) session["computer_confirm"] = true;
  } else {
    Json workdir = member_or_null(body, "workdir");
    if (!workdir.is_null() && !workdir.is_string())
      return std::unexpected(json_error(400, "工作目录必须是路径或 null"));
    session = new_session(text.empty() ? std::string_view("图片") : std::string_view(text));
    session["workdir"] = workdir;
    session["profile_id"] = member_or_null(body, "profile_id");
    session["proxy_choice"] = member_or_null(body, "proxy_choice");
    auto confirm = body.find("computer_confirm");
    session["computer_confirm"] = confirm != body.end() && confirm->is_boolean()
                                      ? confirm->get<bool>()
                                      : config.agent.computer_confirm_default;
  }

  const std::string* id = string_member(session, "id");
  if (!id || !is_valid_session_id(*id)) return std::unexpected(json_error(500, "会话文件中的 ID 无效"));

  const std::string* stored_workdir = string_member(session, "workdir");
  auto workdir = resolve_run_workdir(stored_workdir ? std::optional<std::string>(*stored_workdir) : std::nullopt,
                                     config.agent.workdir);
  if (!workdir) return std::unexpected(json_error(400, workdir.error()));

  // Only an explicitly chosen profile is checked here; without one the run
  // picks the active profile and reports a missing one as its error.
  Json profile_id = member_or_null(session, "profile_id");
  if (!profile_id.is_null()) {
    if (!profile_id.is_string()) return std::unexpected(json_error(400, "无效模型配置 ID"));
    if (auto profile = resolve_profile(session, config); !profile)
      return std::unexpected(json_error(400, profile.error()));
  }
  auto effective = effective_config(config, session);
  if (!effective) return std::unexpected(json_error(400, effective.error()));

  if (!existing) {
    if (auto saved = touch_and_save(session); !saved)
      return std::unexpected(json_error(500, "创建会话失败：" + saved.error()));
  }
  std::string run_id = *id;
  auto handle = guard.add(run_id);
  return ReadyRun{std::move(session), std::move(*effective), config.proxy, std::move(run_id), std::move(workdir->path),
                  std::move(handle), std::move(workdir->notice)};
}

// Removes a run's registry entry (and its queue) once, at the latest when the
// run's thread leaves stream_run however it leaves: an entry left behind
// would keep its conversation "running" for good.
class RunEntry {
 public:
  explicit RunEntry(std::string id) : id_(std::move(id)) {}
  ~RunEntry() { finish(); }
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;

  void finish() {
    if (std::exchange(finished_, true)) return;
    run_registry().finish(id_);
  }

 private:
  std::string id_;
  bool finished_ = false;
};

// Streams the run on this thread, saves the conversation and closes the
// stream with "done" or the errors.
void stream_run(int fd, ReadyRun& run, TurnInput input) {
  RunEntry entry(run.id);
  StreamSink sink(fd, run.handle);
  sink.write(kStreamHeader);
  const Json& session = run.session;
  sink.emit("session", {{"id", member_or_null(session, "id")},
                        {"title", member_or_null(session, "title")},
                        {"workdir", member_or_null(session, "workdir")},
                        {"profile_id", member_or_null(session, "profile_id")},
                        {"proxy_choice", member_or_null(session, "proxy_choice")},
                        {"computer_confirm", member_or_null(session, "computer_confirm")}});
  if (!run.workdir_notice.empty()) sink.emit("notice", run.workdir_notice);

  const std::atomic<bool>& stop = run.handle->stop;
  TurnHooks hooks;
  hooks.sink = &sink;
  hooks.stop = &stop;
  hooks.shared_proxy = &run.stored_proxy;
  hooks.approve = [&](const std::string& kind, const std::string& title, const std::string& detail) {
    return wait_for_decision(sink, stop, kind, title, detail);
  };
  hooks.inject = [&run](bool at_end) {
    std::vector<InjectedMessage> taken;
    for (auto& message : queue_registry().take(run.id, at_end))
      taken.push_back({std::move(message.id), std::move(message.text)});
    return taken;
  };

  Status outcome;
  // A failure inside the run ends it like any error: the conversation is
  // still saved and the stream closed properly.
  try {
    ToolRegistry tools = standard_registry();
    outcome = run_turn(run.session, run.config, run.workdir, input, hooks, tools);
  } catch (const std::exception& error) {
    outcome = fail(std::string("内部错误：") + error.what());
  }
  Status saved = touch_and_save(run.session);
  entry.finish();

  if (!saved) sink.emit("error", "保存会话失败：" + saved.error());
  if (!outcome) sink.emit("error", outcome.error());
  if (saved && outcome) sink.emit("done", nullptr);
}

ServerReply chat(ServerRequest& request) {
  const Json& body = request.json;
  auto images = store_images(body);
  if (!images) return std::move(images.error());
  const std::string* text = string_member(body, "text");
  std::string message = text ? *text : std::string();
  if (message.empty() && images->empty()) return json_error(400, "内容为空");

  Config config = load_config();
  auto run = start_run(body, message, config);
  if (!run) return std::move(run.error());
  stream_run(request.fd, *run, TurnInput{std::move(message), std::move(*images)});
  return sent_response();
}

// ---- Stop, queue, approve --------------------------------------------------------

ServerReply stop(const ServerRequest& request) {
  const std::string* id = string_member(request.json, "session_id");
  auto handle = id ? run_registry().find(*id) : nullptr;
  if (handle) handle->stop = true;
  return json_response(200, {{"ok", handle != nullptr}});
}

ServerReply queue(const ServerRequest& request) {
  const Json& body = request.json;
  const std::string* id = string_member(body, "session_id");
  if (!id) return json_error(400, "缺少会话 ID");
  const std::string* text = string_member(body, "text");
  if (!text || text->empty()) return json_error(400, "消息为空");
  bool too_long = utf8_length(*text) > kMaxQueuedChars;
  QueuedMessage message{random_hex(8), *text, flag_member(body, "now")};
  std::string message_id = message.id;
  // The run registry's lock is held until the message is queued: a run that
  // ends meanwhile would otherwise leave it in a queue nobody empties.
  auto guard = run_registry().lock();
  if (!guard.running(*id)) return json_error(409, "该会话没有在运行");
  if (too_long) return json_error(400, "消息太长（超过 10 万字）");
  if (!queue_registry().push(*id, std::move(message)))
    return json_error(409, "排队的消息太多了（最多 20 条），请等模型处理完一些");
  return json_response(200, {{"id", message_id}});
}

// The session and message ids of /api/queue/now and /api/queue/cancel, or the
// refusal.
std::expected<std::pair<std::string, std::string>, Refusal> queued_message_ids(const Json& body) {
  const std::string* session_id = string_member(body, "session_id");
  if (!session_id) return std::unexpected(json_error(400, "缺少会话 ID"));
  const std::string* id = string_member(body, "id");
  if (!id) return std::unexpected(json_error(400, "缺少消息 ID"));
  return std::pair{*session_id, *id};
}

ServerReply queue_now(const ServerRequest& request) {
  auto ids = queued_message_ids(request.json);
  if (!ids) return std::move(ids.error());
  if (!queue_registry().mark_now(ids->first, ids->second)) return json_error(404, "消息已发出");
  return json_response(200, {{"ok", true}});
}

ServerReply queue_cancel(const ServerRequest& request) {
  auto ids = queued_message_ids(request.json);
  if (!ids) return std::move(ids.error());
  auto text = queue_registry().cancel(ids->first, ids->second);
  if (!text) return json_error(404, "消息已发出");
  return json_response(200, {{"ok", true}, {"text", *text}});
}

ServerReply approve(const ServerRequest& request) {
  const Json& body = request.json;
  const std::string* id = string_member(body, "id");
  if (!id) return json_response(200, {{"ok", false}});
  ApprovalDecision decision;
  decision.ok = flag_member(body, "ok");
  decision.always = flag_member(body, "always");
  decision.persist = flag_member(body, "persist");
  if (const std::string* reason = string_member(body, "reason")) decision.reason = *reason;
  return json_response(200, {{"ok", approvals().decide(*id, std::move(decision))}});
}

}  // namespace

std::optional<ServerReply> chat_routes(ServerRequest& request) {
  if (request.head.method != "POST") return std::nullopt;
  const std::string& path = request.head.path;
  if (path == "/api/chat") return chat(request);
  if (path == "/api/stop") return stop(request);
  if (path == "/api/queue") return queue(request);
  if (path == "/api/queue/now") return queue_now(request);
  if (path == "/api/queue/cancel") return queue_cancel(request);
  if (path == "/api/approve") return approve(request);
  return std::nullopt;
}

}  // namespace talvi
