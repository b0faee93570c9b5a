#include "server/http_server.h"
#include "base/text.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "server/routes_chat.h"
#include "server/routes.h"

extern const std::string_view kIndexHtml;
extern const std::string_view kIconSvg;

namespace talvi {

namespace {

constexpr size_t kMaxHeadBytes = 65536;
constexpr size_t kMaxHeaderLines = 100;
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
constexpr int kMaxConnections = 64;
// A read or write that makes no progress for this long ends the connection.
constexpr auto kReadTimeout = std::chrono::seconds(30);
// The whole head must arrive within this time from accept and the whole body
// within kBodyDeadline after it, so a client that trickles a byte now and
// then is closed like an idle one instead of holding a connection for good.
constexpr auto kHeadDeadline = std::chrono::seconds(30);
constexpr auto kBodyDeadline = std::chrono::seconds(60);
// How long the body of a refused request is read and thrown away after the
// answer, so that the client reads the answer instead of a reset.
constexpr auto kDiscardDeadline = std::chrono::seconds(2);

constexpr std::string_view kManifest = R"({
  "name": "岚舟 Talvi",
  "short_name": "岚舟",
  "description": "轻量级 AI 智能体",
  "start_url": "/",
  "display": "standalone",
  "background_color": "#0f1117",
  "theme_color": "#6366F1",
  "icons": [
    {
      "src": "/icon.svg",
      "sizes": "any",
      "type": "image/svg+xml",
      "purpose": "any"
    }
  ]
})";

std::mutex g_address_mutex;  // guards g_listen_host and g_listen_port
std::string g_listen_host = "127.0.0.1";
std::uint16_t g_listen_port = 0;

std::atomic<int> g_active_connections{0};

}  // namespace

const std::string& access_token() {
  static const std::string token = [] {
    const char* fixed = std::getenv("TALVI_TOKEN");
    if (fixed && std::string_view(fixed).size() >= 16) return std::string(fixed);
    return random_hex(32);
  }();
  return token;
}

std::string_view web_manifest() { return kManifest; }

void set_listen_address(std::string host, std::uint16_t port) {
  std::lock_guard lock(g_address_mutex);
  g_listen_host = std::move(host);
  g_listen_port = port;
}

std::uint16_t listen_port() {
  std::lock_guard lock(g_address_mutex);
  return g_listen_port;
}

HeadParse parse_request_head(std::string_view bytes, RequestHead& head, size_t& consumed) {
  size_t at = 0;
  auto next_line = [&](std::string_view& line) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return false;
    line = bytes.substr(at, end - at);
    at = end + 1;
    return true;
  };
  // The request line and the header lines count, line ends included; the
  // empty line that ends the head does not. A line still incomplete may be
  // that empty line, hence the room for its "\r\n".
  auto too_long = [&] { return at > kMaxHeadBytes; };
  auto need_more = [&] { return bytes.size() > kMaxHeadBytes + 2 ? HeadParse::kBad : HeadParse::kNeedMore; };

  std::string_view line;
  if (!next_line(line)) return need_more();
  if (too_long()) return HeadParse::kBad;
  {
    constexpr std::string_view kSpace = " \t\r";
    size_t method_begin = line.find_first_not_of(kSpace);
    if (method_begin == std::string_view::npos) return HeadParse::kBad;
    size_t method_end = line.find_first_of(kSpace, method_begin);
    if (method_end == std::string_view::npos) return HeadParse::kBad;
    size_t target_begin = line.find_first_not_of(kSpace, method_end);
    if (target_begin == std::string_view::npos) return HeadParse::kBad;
    size_t target_end = line.find_first_of(kSpace, target_begin);
    head.method = std::string(line.substr(method_begin, method_end - method_begin));
    head.target = std::string(line.substr(target_begin, target_end == std::string_view::npos ? target_end : target_end - target_begin));
  }
  head.path = head.target.substr(0, head.target.find('?'));
  if (head.path.empty()) head.path = "/";

  head.headers.clear();
  size_t lines = 0;
  for (; lines < kMaxHeaderLines; ++lines) {
    if (!next_line(line)) return need_more();
    if (trim(line).empty()) break;
    if (too_long()) return HeadParse::kBad;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers[lowercase(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // Reading stops after 100 header lines and what follows is the body, but an
  // empty line right after them still ends the head.
  if (lines == kMaxHeaderLines) {
    std::string_view rest = bytes.substr(at);
    size_t end = rest.find('\n');
    if (trim(rest.substr(0, end)).empty()) {
      if (end == std::string_view::npos) return need_more();
      at += end + 1;
    }
  }

  head.content_length = 0;
  if (auto found = head.headers.find("content-length"); found != head.headers.end()) {
    std::uint64_t value = 0;
    const std::string& text = found->second;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits is over the limit too, not unparsable.
    if (error == std::errc::result_out_of_range) return HeadParse::kBad;
    if (error == std::errc() && end == text.data() + text.size()) {
      if (value > kMaxBodyBytes) return HeadParse::kBad;
      head.content_length = static_cast<size_t>(value);
    }
  }
  consumed = at;
  return HeadParse::kComplete;
}

namespace {

std::string_view reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Error";
  }
}

}  // namespace

ServerReply json_response(int code, const Json& value) {
  return {code, "application/json; charset=utf-8", "no-store", dump_compact(value), false, {}};
}

ServerReply json_error(int code, std::string_view message) { return json_response(code, {{"error", message}}); }

ServerReply text_response(int code, std::string body) {
  return {code, "text/plain; charset=utf-8", "no-store", std::move(body), false, {}};
}

ServerReply sent_response() {
  ServerReply response;
  response.sent = true;
  return response;
}

std::string response_bytes(const ServerReply& response) {
  std::string text = "HTTP/1.1 " + std::to_string(response.code) + " " + std::string(reason(response.code)) +
                     "\r\nContent-Type: " + response.type + "\r\nContent-Length: " + std::to_string(response.body.size()) +
                     "\r\nCache-Control: " + response.cache + "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  text += response.body;
  return text;
}

namespace {

void send_response(int fd, const ServerReply& response) {
  (void)write_all(fd, response_bytes(response));  // the page may be gone; nothing to do about it
}

bool host_allowed(const RequestHead& head) {
  std::string host;
  std::uint16_t port;
  {
    std::lock_guard lock(g_address_mutex);
    host = g_listen_host;
    port = g_listen_port;
  }
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return true;
  auto found = head.headers.find("host");
  if (found == head.headers.end()) return false;
  std::string given = lowercase(found->second);
  std::string suffix = ":" + std::to_string(port);
  return given == "127.0.0.1" + suffix || given == "localhost" + suffix || given == "[::1]" + suffix;
}

bool token_matches(const RequestHead& head) {
  auto found = head.headers.find("x-talvi-token");
  if (found == head.headers.end()) return false;
  const std::string& token = access_token();
  return found->second.size() == token.size() && CRYPTO_memcmp(found->second.data(), token.data(), token.size()) == 0;
}

std::string index_page() {
  std::string page(kIndexHtml);
  const std::string& token = access_token();
  constexpr std::string_view kMark = "__TALVI_TOKEN__";
  for (size_t at = page.find(kMark); at != std::string::npos; at = page.find(kMark, at + token.size()))
    page.replace(at, kMark.size(), token);
  return page;
}

std::mutex show_mutex;  // guards show_action
std::function<bool(const std::string&)> show_action;

bool show_window(const std::string& startup_id) {
  std::function<bool(const std::string&)> action;
  {
    std::lock_guard lock(show_mutex);
    action = show_action;
  }
  return action ? action(startup_id) : false;
}

// Route modules in the order they are asked.
constexpr RouteModule kRouteModules[] = {chat_routes, api_routes};

// The Host and token rules, decided from the head alone: the refusal, or
// nothing when the request may go on. /api/show answers anyone.
std::optional<ServerReply> refusal(const RequestHead& head) {
  if (!host_allowed(head)) return text_response(403, "Forbidden");
  if (head.path.starts_with("/api/") && head.path != "/api/show" && !token_matches(head))
    return json_error(403, "无效令牌，请刷新页面");
  return std::nullopt;
}

// Only API routes read a body, and only as a JSON object.
bool reads_body(const RequestHead& head) { return head.path.starts_with("/api/") && head.path != "/api/show"; }

// Answers a request that passed refusal().
ServerReply route(ServerRequest& request) {
  const std::string& path = request.head.path;
  if (path == "/api/show") {
    auto startup = request.head.headers.find("x-talvi-startup-id");
    return json_response(200, {{"ok", show_window(startup == request.head.headers.end() ? "" : startup->second)}});
  }
  if (path.starts_with("/api/")) {
    for (RouteModule module : kRouteModules)
      if (auto answer = module(request)) return std::move(*answer);
    return json_error(404, "not found");
  }
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", "no-store", index_page(), false, {}};
  if (path == "/icon.svg") return {200, "image/svg+xml", "max-age=86400", std::string(kIconSvg), false, {}};
  if (path == "/manifest.webmanifest") return {200, "application/manifest+json", "max-age=86400", std::string(kManifest), false, {}};
  return text_response(404, "Not Found");
}

using Clock = std::chrono::steady_clock;

// recv() that gives up at `deadline`: the byte count, 0 at the end of the
// stream, -1 on an error or when the deadline passed.
ssize_t receive_before(int fd, char* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return -1;
    if (polled == 0) continue;  // look at the deadline again
    ssize_t got = ::recv(fd, buffer, size, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// Reads and drops up to `remaining` bytes until kDiscardDeadline.
void discard_body(int fd, size_t remaining) {
  auto deadline = Clock::now() + kDiscardDeadline;
  char chunk[8192];
  while (remaining > 0) {
    ssize_t got = receive_before(fd, chunk, std::min(sizeof chunk, remaining), deadline);
    if (got <= 0) return;
    remaining -= static_cast<size_t>(got);
  }
}

void serve_connection(Fd fd) {
  set_socket_timeouts(fd.get(), kReadTimeout, kReadTimeout);
  auto head_deadline = Clock::now() + kHeadDeadline;
  std::string buffer;
  RequestHead head;
  size_t consumed = 0;
  char chunk[8192];
  for (;;) {
    HeadParse state = parse_request_head(buffer, head, consumed);
    if (state == HeadParse::kBad) return;
    if (state == HeadParse::kComplete) break;
    ssize_t got = receive_before(fd.get(), chunk, sizeof chunk, head_deadline);
    if (got <= 0) return;
    buffer.append(chunk, static_cast<size_t>(got));
  }
  std::string body = buffer.substr(consumed);
  buffer = std::string();

  if (auto refused = refusal(head)) {
    // Nothing of a refused request is kept: its body is read only to be
    // dropped, after the answer, bounded in time.
    send_response(fd.get(), *refused);
    ::shutdown(fd.get(), SHUT_WR);
    discard_body(fd.get(), head.content_length - std::min(head.content_length, body.size()));
    return;
  }
  size_t unread = 0;  // of a body that no route reads, dropped after the answer
  if (!reads_body(head)) {
    unread = head.content_length - std::min(head.content_length, body.size());
    body.clear();
  } else {
    auto body_deadline = Clock::now() + kBodyDeadline;
    while (body.size() < head.content_length) {
      ssize_t got = receive_before(fd.get(), chunk, std::min(sizeof chunk, head.content_length - body.size()), body_deadline);
      if (got <= 0) return;
      body.append(chunk, static_cast<size_t>(got));
    }
    body.resize(head.content_length);
  }
  ServerRequest request{std::move(head), std::move(body), Json::object(), fd.get()};
  ServerReply answer;
  // Pasted node text is read as empty from any body that is not a usable
  // JSON object, too deep included: that route always answers its lists.
  bool too_deep = json_too_deep(request.body);
  if (too_deep && request.head.path != "/api/parse_nodes") {
    answer = json_error(400, "请求内容的 JSON 嵌套过深（超过 " + std::to_string(kMaxJsonDepth) + " 层）");
  } else {
    if (!too_deep && !request.body.empty())
      if (auto parsed = parse_json(request.body); parsed && parsed->is_object()) request.json = std::move(*parsed);
    // The connection's thread is where an unexpected failure of a route ends:
    // the request fails, the server goes on.
    try {
      answer = route(request);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "⚠ %s %s：%s\n", request.head.method.c_str(), request.head.path.c_str(), error.what());
      answer = json_error(500, "服务器内部错误");
    }
  }
  if (!answer.sent) send_response(fd.get(), answer);
  if (unread > 0) {
    ::shutdown(fd.get(), SHUT_WR);
    discard_body(fd.get(), unread);
  }
  // The client sees the end of the answer before a quit or restart begins.
  ::shutdown(fd.get(), SHUT_RDWR);
  if (answer.after) answer.after();
}

}  // namespace

namespace {
// The listening socket while the accept loop runs, for stop_accepting(); -1
// once it has been stopped.
std::atomic<int> g_listener_fd{-1};
std::atomic<bool> g_stop_accepting{false};
}  // namespace

void stop_accepting() {
  g_stop_accepting.store(true);
  int fd = g_listener_fd.exchange(-1);
  // Wakes the blocked accept; the loop then closes the socket.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // The port is free once the loop has closed the listener.
  for (int i = 0; i < 100 && g_listener_fd.load() != -2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void start_accept_loop(Listener listener) {
  g_listener_fd.store(listener.fd.get());
  std::thread([listener = std::move(listener)]() mutable {
    for (;;) {
      int accepted = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (g_stop_accepting.load()) {
        if (accepted >= 0) ::close(accepted);
        listener.fd = Fd();
        g_listener_fd.store(-2);
        return;
      }
      if (accepted < 0) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      Fd connection(accepted);
      if (g_active_connections.load() >= kMaxConnections) continue;  // closed without an answer
      g_active_connections.fetch_add(1);
      try {
        std::thread([connection = std::move(connection)]() mutable {
          serve_connection(std::move(connection));
          g_active_connections.fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        g_active_connections.fetch_sub(1);  // no thread to be had: the connection is closed unanswered
      }
    }
  }).detach();
}

void set_show_action(std::function<bool(const std::string&)> action) {
  std::lock_guard lock(show_mutex);
  show_action = std::move(action);
}

namespace {

// Sends `request` to 127.0.0.1:port and reads the answer until the peer
// closes; nothing on a failed connect, write, read (time-out or reset) or an
// answer past `limit` bytes.
std::optional<std::string> loopback_exchange(std::uint16_t port, const std::string& request,
                                             std::chrono::milliseconds read_limit, size_t limit) {
  auto fd = connect_loopback(port, std::chrono::milliseconds(300));
  if (!fd) return std::nullopt;
  set_socket_timeouts(fd->get(), read_limit, read_limit);
  if (!write_all(fd->get(), request)) return std::nullopt;
  std::string answer;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::recv(fd->get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return answer;
    answer.append(chunk, static_cast<size_t>(got));
    if (answer.size() > limit) return std::nullopt;
  }
}

}  // namespace

bool request_show(std::uint16_t port, const std::string& startup_id) {
  std::string request = "GET /api/show HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // A header value cannot carry a line break; such an id is not passed on.
  if (!startup_id.empty() && startup_id.find_first_of("\r\n") == std::string::npos)
    request += "X-Talvi-Startup-Id: " + startup_id + "\r\n";
  request += "Connection: close\r\n\r\n";
  auto answer = loopback_exchange(port, request, std::chrono::milliseconds(700), 65536);
  return answer && answer->find("\"ok\":true") != std::string::npos;
}

bool probe_instance(std::uint16_t port) {
  std::string request = "GET /manifest.webmanifest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  auto answer = loopback_exchange(port, request, std::chrono::milliseconds(800), 1 << 20);
  return answer && answer->find("Talvi") != std::string::npos;
}

}  // namespace talvi
