// The JSON routes for sessions, settings, models, files, process control and
// the integrations' status. Each group lives in its own file and is reached
// through api_routes:
//
//   routes_sessions.cpp /api/sessions…, the four per-session PUT routes, /api/session_title
//   routes_settings.cpp /api/config, /api/memory, /api/pick_folder, /api/models, /api/test_model
//   routes_files.cpp    /api/file, /api/file/raw, /api/file/open, /api/attachment/{name}
//   routes.cpp          /api/reset, /api/quit and the integration routes that can answer
//
// Every route runs on its connection's thread and loads the configuration
// afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/exchange.h"

namespace talvi {

std::optional<ServerReply> api_routes(ServerRequest& request);

// The title a model's reply gives: its first line that is neither blank nor a
// code fence, without Markdown heading, quote, emphasis and list marks, a
// leading "标题：" (or "标题:"), and the quotes, backquotes, stars, blanks and
// "。" around it; control characters are dropped and at most 40 characters
// kept. "模型没有生成可用的标题" when nothing is left.
Result<std::string> clean_title(std::string_view reply);

}  // namespace talvi
