// The pieces of the local HTTP server that routes share: the parsed request,
// the answer and the JSON answer helpers. The accept loop, the access rules
// and the route table are in http_server.cpp.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talvi {

struct RequestHead {
  std::string method;
  std::string target;
  std::string path;  // target up to "?"; "/" when empty
  std::map<std::string, std::string> headers;  // names lowercased, values trimmed
  size_t content_length = 0;
};

struct ServerRequest {
  RequestHead head;
  std::string body;
  Json json = Json::object();  // the body when it is a JSON object, else {}
  int fd = -1;                 // the connection, for routes that stream their answer
};

struct ServerReply {
  int code = 200;
  std::string type;
  std::string cache = "no-store";
  std::string body;
  bool sent = false;            // the route already wrote its answer to the connection
  std::function<void()> after;  // runs once the answer is written (quit, restart)
};

ServerReply json_response(int code, const Json& value);
// {"error": message}
ServerReply json_error(int code, std::string_view message);
ServerReply text_response(int code, std::string body);
// The answer of a route that wrote its own (a stream).
ServerReply sent_response();

// "HTTP/1.1 {code} {reason}\r\n" with the fixed headers, then the body.
std::string response_bytes(const ServerReply& response);

// A route module answers the requests whose method and path it owns and
// leaves the others (nullopt). Runs on the connection's thread.
using RouteModule = std::optional<ServerReply> (*)(ServerRequest& request);

}  // namespace talvi
