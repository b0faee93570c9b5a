// Runs talvi-computer, the helper program that observes and drives other
// applications' windows: one child process per command, its one JSON answer
// read from standard output.
//
//   talvi  ──argv: command --app … --shot-x …──▶  talvi-computer
//          ◀──stdout: {"ok": true|false, "text": …, "error": …, …}\n──
//
// Nothing else passes between the two: no standard input, no environment of
// our own, and standard error is read only so the pipe never fills.
// Every function here may be called from any thread; each run is a separate
// child that ends before the call returns.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talvi::computer {

// The helper with `arguments`, killed after `timeout_seconds` or when `stop`
// (may be null) is set, checked every 30 ms. Answers the parsed object when
// its `ok` is true, else the user's text: the helper's `error`, or one of
// "本机没有电脑操作助手（macOS 应用和 Windows 版内置）", "无法启动电脑操作助手：…",
// "电脑操作超时（{n} 秒）", "用户已停止", "助手没有输出",
// "电脑操作助手返回了无法识别的内容：…", "电脑操作失败".
Result<Json> run_helper(const std::vector<std::string>& arguments, int timeout_seconds,
                        const std::atomic<bool>* stop);

struct ResolvedApp {
  std::string bundle_id;     // the identity the approval store keeps
  std::string window_title;  // of the frontmost visible window; may be empty
};

// `resolve --app {app}` (10 s): which running application the helper picks
// for `app`. "找不到 App「{app}」" when it names none.
Result<ResolvedApp> resolve_app(const std::string& app);

// Whether `name` means this program itself ("talvi", "local.talvi.agent",
// "岚舟 talvi", anything containing "岚舟"), after trimming and lowering.
bool is_own_app(std::string_view name);

}  // namespace talvi::computer
