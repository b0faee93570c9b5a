// What the route groups behind api_routes share. Not for other modules.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "server/exchange.h"

namespace talvi {

// A refused request: the status and the user's text.
struct RouteError {
  int code = 400;
  std::string text;
};

template <class T>
using RouteResult = std::expected<T, RouteError>;

inline std::unexpected<RouteError> refuse(int code, std::string text) {
  return std::unexpected(RouteError{code, std::move(text)});
}

inline ServerReply error_reply(const RouteError& error) { return json_error(error.code, error.text); }

// The text of member `key` of an object, or nothing when it is absent or not text.
std::optional<std::string> text_member(const Json& object, const char* key);

std::optional<ServerReply> session_routes(ServerRequest& request);
std::optional<ServerReply> settings_routes(ServerRequest& request);
std::optional<ServerReply> file_routes(ServerRequest& request);
std::optional<ServerReply> update_routes(const std::string& method, const std::string& path, const Json& body);
// Restarts into the pending update, if there is one, else as the same
// program; ends this process.
[[noreturn]] void restart_into_pending_or_again();

}  // namespace talvi
