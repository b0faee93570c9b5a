#include "tools/computer/helper.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/computer_helper.h"
#include "base/child.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace talvi::computer {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(30);
constexpr auto kReaderJoin = std::chrono::milliseconds(200);
constexpr size_t kShownOutput = 300;
constexpr int kResolveSeconds = 10;

// One pipe drained on a thread of its own. The state is shared with the
// thread, so a reader still blocked (a grandchild holding the pipe) can be
// left behind after the join limit without touching freed memory.
struct PipeState {
  std::mutex mu;  // guards bytes and done
  std::condition_variable finished;
  std::string bytes;
  bool done = false;
};

std::shared_ptr<PipeState> drain(Fd fd) {
  auto state = std::make_shared<PipeState>();
  std::thread([state, fd = std::move(fd)] {
    char buffer[65536];
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(state->mu);
      state->bytes.append(buffer, static_cast<size_t>(got));
    }
    std::lock_guard lock(state->mu);
    state->done = true;
    state->finished.notify_all();
  }).detach();
  return state;
}

// What the reader gathered by `deadline`.
std::string collect(PipeState& state, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state.mu);
  state.finished.wait_until(lock, deadline, [&] { return state.done; });
  return state.bytes;
}

}  // namespace

Result<Json> run_helper(const std::vector<std::string>& arguments, int timeout_seconds,
                        const std::atomic<bool>* stop) {
  auto helper = locate_helper();
  if (!helper) return std::unexpected("本机没有电脑操作助手（macOS 应用和 Windows 版内置）");
  ChildOptions options;
  options.argv.push_back(helper->string());
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.kill_grace = std::chrono::milliseconds(0);  // killed, not asked to end
  auto child = ChildProcess::start(options);
  if (!child) return std::unexpected("无法启动电脑操作助手：" + child.error());
  auto out = drain(child->take_stdout());
  auto err = drain(child->take_stderr());

  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (child->poll_exit()) break;
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_seconds)) {
      child->end_group();
      return std::unexpected("电脑操作超时（" + std::to_string(timeout_seconds) + " 秒）");
    }
    if (stop && stop->load()) {
      child->end_group();
      return std::unexpected("用户已停止");
    }
    std::this_thread::sleep_for(kPoll);
  }
  auto deadline = std::chrono::steady_clock::now() + kReaderJoin;
  std::string text = trim(lossy_utf8(collect(*out, deadline)));
  collect(*err, deadline);  // not used; only waited for

  if (text.empty()) return std::unexpected("助手没有输出");
  Json answer = parse_json_or_discarded(text);
  if (answer.is_discarded())
    return std::unexpected("电脑操作助手返回了无法识别的内容：" + middle_cut(text, kShownOutput));
  if (!answer.is_object()) return std::unexpected("电脑操作失败");
  auto ok = answer.find("ok");
  if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return answer;
  auto error = answer.find("error");
  if (error != answer.end() && error->is_string()) return std::unexpected(error->get<std::string>());
  return std::unexpected("电脑操作失败");
}

Result<ResolvedApp> resolve_app(const std::string& app) {
  auto answer = run_helper({"resolve", "--app", app}, kResolveSeconds, nullptr);
  if (!answer) return std::unexpected(answer.error());
  ResolvedApp resolved;
  if (auto id = answer->find("bundle_id"); id != answer->end() && id->is_string()) resolved.bundle_id = id->get<std::string>();
  if (auto title = answer->find("window_title"); title != answer->end() && title->is_string())
    resolved.window_title = title->get<std::string>();
  if (resolved.bundle_id.empty()) return std::unexpected("找不到 App「" + app + "」");
  return resolved;
}

bool is_own_app(std::string_view name) {
  std::string lowered = lowercase(trim_view(name));
  return lowered == "talvi" || lowered == "local.talvi.agent" || lowered == "岚舟 talvi" ||
         lowered.find("岚舟") != std::string::npos;
}

}  // namespace talvi::computer
