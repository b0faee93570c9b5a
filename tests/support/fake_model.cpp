// The fake chat-completions service. Wire layout of a streamed answer:
//
//   HTTP/1.1 200 OK\r\n
//   Content-Type: text/event-stream\r\n
//   Transfer-Encoding: chunked\r\n
//   \r\n
//   <hex size>\r\n data: {...}\n\n \r\n      one chunk per SSE event, sent at once
//   <hex size>\r\n data: [DONE]\n\n \r\n     ("repeat" packs many events per chunk)
//   0\r\n\r\n                               left out by "close_after_ms"
//
// Threads: the accept thread owns the listener and starts one thread per
// connection; the destructor stops them all. Request heads are parsed by the
// program's own parse_request_head (64 KiB head, 32 MiB body at most).
#include "support/fake_model.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/socket.h"
#include "server/http_server.h"

namespace talvi::test {

namespace {

using Clock = std::chrono::steady_clock;

// A "repeat" event is written in chunks of about this many bytes.
constexpr size_t kBatchBytes = 256 * 1024;

enum class After { kKeepOpen, kClose };

After either(After a, After b) { return a == After::kClose || b == After::kClose ? After::kClose : After::kKeepOpen; }

std::string lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A request header's value, lowercased ("" when absent).
std::string header_of(const RequestHead& head, const std::string& name) {
  auto found = head.headers.find(name);
  return found == head.headers.end() ? std::string() : lowercase(found->second);
}

std::string_view reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

std::string header_value(const Json& value) { return value.is_string() ? value.get<std::string>() : dump_compact(value); }

// Whether the script's own headers ask to close the connection.
After scripted_after(const Json& headers) {
  for (const auto& [name, value] : headers.items())
    if (lowercase(name) == "connection" && lowercase(header_value(value)).find("close") != std::string::npos)
      return After::kClose;
  return After::kKeepOpen;
}

// The status line and headers. `length` empty means a chunked body.
std::string head_text(int status, const Json& headers, std::string_view type, std::optional<size_t> length,
                      After after) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  bool has_type = false;
  for (const auto& [name, value] : headers.items()) {
    std::string lower = lowercase(name);
    // The fake frames its bodies itself; a scripted length could only desynchronise the client.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection") continue;
    has_type = has_type || lower == "content-type";
    text += name + ": " + header_value(value) + "\r\n";
  }
  if (!has_type && !type.empty()) text += "Content-Type: " + std::string(type) + "\r\n";
  if (length) {
    text += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else {
    text += "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n";
  }
  if (after == After::kClose) text += "Connection: close\r\n";
  return text + "\r\n";
}

// One chunk of a chunked body.
std::string chunk(std::string_view payload) {
  char size[32];
  auto end = std::to_chars(size, size + sizeof size, payload.size(), 16).ptr;
  std::string text(size, end);
  text.reserve(text.size() + payload.size() + 4);
  text += "\r\n";
  text += payload;
  text += "\r\n";
  return text;
}

const Json& member_or_empty(const Json& object, const char* name) {
  static const Json kEmpty = Json::object();
  auto found = object.find(name);
  return found == object.end() ? kEmpty : *found;
}

bool is_count(const Json& value) { return value.is_number_integer() && value.get<long long>() >= 0; }

// Names what is wrong with one scripted response, or nothing.
std::optional<std::string> script_fault(const Json& response) {
  if (!response.is_object()) return "a response must be an object: " + dump_compact(response);
  if (response.contains("models")) return std::nullopt;
  if (auto endpoint = response.find("endpoint"); endpoint != response.end()) {
    auto one_of = [&](const char* name, std::initializer_list<const char*> words) {
      auto value = endpoint->find(name);
      if (value == endpoint->end()) return true;
      return value->is_string() && std::any_of(words.begin(), words.end(), [&](const char* w) { return *value == w; });
    };
    if (!endpoint->is_object() || !one_of("tools", {"native", "refuse", "text", "none", "malformed", "html", "hang"}) ||
        !one_of("vision", {"yes", "no", "refuse", "hang"}))
      return "endpoint needs tools native/refuse/text/none/malformed/html/hang and vision yes/no/refuse/hang: " +
             dump_compact(response);
    return std::nullopt;
  }
  if (!response.contains("sse") && !response.contains("json") && !response.contains("stall_ms") &&
      !response.contains("status") && !response.contains("body"))
    return "a response needs sse, json, stall_ms, status, body or models: " + dump_compact(response);
  if (auto status = response.find("status"); status != response.end() &&
      !(status->is_number_integer() && *status >= 100 && *status <= 999))
    return "status must be a number from 100 to 999: " + dump_compact(response);
  if (auto headers = response.find("headers"); headers != response.end() && !headers->is_object())
    return "headers must be an object: " + dump_compact(response);
  if (auto body = response.find("body"); body != response.end() && !body->is_string())
    return "body must be a string: " + dump_compact(response);
  for (const char* name : {"stall_ms", "close_after_ms"})
    if (auto value = response.find(name); value != response.end() && !is_count(*value))
      return std::string(name) + " must be a whole number of milliseconds: " + dump_compact(response);
  if (auto record = response.find("record_times"); record != response.end() && !record->is_boolean())
    return "record_times must be true or false: " + dump_compact(response);
  if (response.contains("close_after_ms") && !response.contains("sse"))
    return "close_after_ms needs sse: " + dump_compact(response);
  if (auto events = response.find("sse"); events != response.end()) {
    if (!events->is_array()) return "sse must be an array of events: " + dump_compact(response);
    for (const Json& event : *events) {
      bool known = event.is_object() &&
                   (event.contains("data") || (event.contains("done") && event["done"] == true) ||
                    (event.contains("raw") && event["raw"].is_string()));
      if (!known) return "an event needs data, done: true or raw text: " + dump_compact(event);
      if (event.contains("repeat") && !(is_count(event["repeat"]) && event.contains("data")))
        return "repeat needs a count and data: " + dump_compact(event);
      if (event.contains("delay_ms") && !is_count(event["delay_ms"]))
        return "delay_ms must be a whole number of milliseconds: " + dump_compact(event);
    }
  }
  return std::nullopt;
}

const Json& default_models() {
  static const Json kModels = Json::parse(R"({"object":"list","data":[{"id":"fake-model"},{"id":"fake-model-2"}]})");
  return kModels;
}

}  // namespace

Json to_json(const RecordedRequest& request) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) headers[name] = value;
  return Json{{"method", request.method},
              {"path", request.path},
              {"headers", std::move(headers)},
              {"body", request.body},
              {"connection", request.connection}};
}

struct FakeModel::Impl {
  struct Connection {
    Fd fd;  // closed only after the thread is joined, so a shutdown() never hits a reused number
    int number = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  Listener listener;  // the descriptor is the accept thread's once it runs; the port never changes
  Fd wake;            // eventfd the destructor writes to end the accept loop
  std::atomic<bool> stopping{false};

  std::mutex pause_mu;  // pairs with stop_cv; guards nothing else
  std::condition_variable stop_cv;

  // Guards everything below. Never held across socket I/O or a pause.
  mutable std::mutex mu;
  std::deque<Json> script;
  std::optional<Json> models;
  std::optional<Json> endpoint;
  int hanging = 0;
  std::vector<RecordedRequest> requests;
  std::vector<Clock::time_point> write_times;
  int connections = 0;
  std::list<std::unique_ptr<Connection>> open;  // joined by the accept thread once finished, or by the destructor

  std::thread accept_thread;  // started last, joined first

  void push(Json response);
  void accept_loop();
  void serve(Connection& connection);
  After answer(int fd, const RequestHead& head, const std::string& body, int connection, After wish);
  After answer_control(int fd, const RequestHead& head, const std::string& body, After wish);
  After answer_scripted(int fd, const Json& response, After wish);
  After stream(int fd, const Json& response, After wish);
  After answer_endpoint(int fd, const Json& endpoint, const std::string& body, After wish);
  After hang(int fd);
  bool pause(std::chrono::milliseconds duration);
  void note_write_time();
};

bool FakeModel::Impl::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(pause_mu);
  return !stop_cv.wait_for(lock, duration, [&] { return stopping.load(); });
}

void FakeModel::Impl::note_write_time() {
  auto now = Clock::now();
  std::lock_guard lock(mu);
  write_times.push_back(now);
}

void FakeModel::Impl::push(Json response) {
  if (auto fault = script_fault(response)) throw std::invalid_argument("fake model: " + *fault);
  std::lock_guard lock(mu);
  if (response.contains("models")) models = std::move(response["models"]);
  else if (response.contains("endpoint")) endpoint = std::move(response["endpoint"]);
  else script.push_back(std::move(response));
}

void FakeModel::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int accepted = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    int on = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = open.begin(); it != open.end();) {
        auto next = std::next(it);
        if ((*it)->finished) done.splice(done.end(), open, it);
        it = next;
      }
      auto connection = std::make_unique<Connection>();
      connection->fd.reset(accepted);
      connection->number = ++connections;
      Connection& started = *connection;
      open.push_back(std::move(connection));
      started.thread = std::thread([this, &started] { serve(started); });
    }
    for (auto& connection : done) connection->thread.join();
  }
}

void FakeModel::Impl::serve(Connection& connection) {
  int fd = connection.fd.get();
  std::string buffer;
  auto receive_more = [&] {
    char bytes[65536];
    for (;;) {
      ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer.append(bytes, static_cast<size_t>(got));
      return true;
    }
  };
  try {
    for (;;) {
      RequestHead head;
      size_t consumed = 0;
      HeadParse state;
      while ((state = parse_request_head(buffer, head, consumed)) == HeadParse::kNeedMore)
        if (!receive_more()) break;
      if (state == HeadParse::kNeedMore) break;  // the client went away between requests
      if (state == HeadParse::kBad) {
        send_all(fd, head_text(400, Json::object(), "text/plain", 0, After::kClose));
        break;
      }
      std::string_view request_line = std::string_view(buffer).substr(0, buffer.find('\n'));
      if (request_line.ends_with("\r")) request_line.remove_suffix(1);
      bool old_http = request_line.ends_with("HTTP/1.0");
      buffer.erase(0, consumed);

      if (head.headers.contains("transfer-encoding")) {
        send_all(fd, head_text(411, Json::object(), "text/plain", 0, After::kClose));
        break;
      }
      if (header_of(head, "expect") == "100-continue" && buffer.size() < head.content_length &&
          !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        break;
      bool complete = true;
      while (complete && buffer.size() < head.content_length) complete = receive_more();
      if (!complete) break;
      std::string body = buffer.substr(0, head.content_length);
      buffer.erase(0, head.content_length);

      std::string wanted = header_of(head, "connection");
      bool client_closes = wanted.find("close") != std::string::npos ||
                           (old_http && wanted.find("keep-alive") == std::string::npos);
      After wish = client_closes ? After::kClose : After::kKeepOpen;
      if (answer(fd, head, body, connection.number, wish) == After::kClose) break;
    }
  } catch (const std::exception& error) {
    // A thread entry point: a fault here must end this connection, not the test run.
    std::fprintf(stderr, "fake model: connection %d: %s\n", connection.number, error.what());
  }
  ::shutdown(fd, SHUT_RDWR);
  connection.finished = true;
}

After FakeModel::Impl::answer(int fd, const RequestHead& head, const std::string& body, int connection,
                              After wish) {
  if (head.path.starts_with("/__")) return answer_control(fd, head, body, wish);

  RecordedRequest record{head.method, head.target, head.headers, body, connection};
  std::optional<Json> next;
  std::optional<Json> models_answer;
  std::optional<Json> endpoint_now;
  bool chat = head.path.ends_with("/chat/completions") && head.method == "POST";
  bool listing = head.path.ends_with("/models") && head.method == "GET";
  bool show = head.path.ends_with("/api/show") && head.method == "POST";
  bool lmstudio = head.path.find("/api/v0/models/") != std::string::npos && head.method == "GET";
  {
    std::lock_guard lock(mu);
    requests.push_back(std::move(record));
    endpoint_now = endpoint;
    if (chat && endpoint) {
      // Answered by the endpoint below; the script is kept for later.
    } else if (chat && !script.empty()) {
      next = std::move(script.front());
      script.pop_front();
    }
    if (listing) models_answer = models.value_or(default_models());
  }

  auto send_json = [&](int status, const Json& value) {
    std::string text = dump_compact(value);
    if (!send_all(fd, head_text(status, Json::object(), "application/json", text.size(), wish) + text))
      return After::kClose;
    return wish;
  };
  if (chat && endpoint_now) return answer_endpoint(fd, *endpoint_now, body, wish);
  if (show || lmstudio) {
    const char* member = show ? "show" : "lmstudio";
    if (endpoint_now && endpoint_now->contains(member)) return send_json(200, (*endpoint_now)[member]);
    return send_json(404, Json{{"error", "fake model: no route for " + head.path}});
  }
  if (chat && next) return answer_scripted(fd, *next, wish);
  if (chat) return send_json(500, Json{{"error", "fake model: script exhausted"}});
  if (listing) return send_json(200, *models_answer);
  if (head.path.ends_with("/chat/completions") || head.path.ends_with("/models"))
    return send_json(405, Json{{"error", "fake model: method not allowed"}});
  return send_json(404, Json{{"error", "fake model: no route for " + head.path}});
}

After FakeModel::Impl::answer_control(int fd, const RequestHead& head, const std::string& body, After wish) {
  int status = 200;
  Json answer;
  if (head.method == "POST" && head.path == "/__script") {
    auto parsed = parse_json(body);
    if (!parsed) {
      status = 400;
      answer = Json{{"error", parsed.error()}};
    } else {
      Json entries = parsed->is_array() ? std::move(*parsed) : Json::array({std::move(*parsed)});
      // All or nothing: a bad entry must not leave half a script behind.
      std::optional<std::string> fault;
      for (const Json& entry : entries)
        if (!fault) fault = script_fault(entry);
      if (fault) {
        status = 400;
        answer = Json{{"error", "fake model: " + *fault}};
      } else {
        for (Json& entry : entries) push(std::move(entry));
        std::lock_guard lock(mu);
        answer = Json{{"pending", script.size()}};
      }
    }
  } else if (head.method == "GET" && head.path == "/__requests") {
    std::lock_guard lock(mu);
    answer = Json::array();
    for (const auto& request : requests) answer.push_back(to_json(request));
  } else if (head.method == "GET" && head.path == "/__connections") {
    std::lock_guard lock(mu);
    answer = Json{{"connections", connections}};
  } else if (head.method == "GET" && head.path == "/__hanging") {
    std::lock_guard lock(mu);
    answer = Json{{"hanging", hanging}};
  } else if (head.method == "POST" && head.path == "/__reset") {
    std::lock_guard lock(mu);
    script.clear();
    endpoint.reset();
    requests.clear();
    write_times.clear();
    models.reset();
    answer = Json{{"ok", true}};
  } else {
    status = 404;
    answer = Json{{"error", "fake model: no control route " + head.method + " " + head.path}};
  }
  std::string text = dump_compact(answer);
  if (!send_all(fd, head_text(status, Json::object(), "application/json", text.size(), wish) + text))
    return After::kClose;
  return wish;
}

After FakeModel::Impl::answer_scripted(int fd, const Json& response, After wish) {
  if (auto stall = response.find("stall_ms"); stall != response.end()) {
    pause(std::chrono::milliseconds(stall->get<long long>()));
    return After::kClose;
  }
  if (response.contains("sse")) return stream(fd, response, wish);

  int status = response.value("status", 200);
  const Json& headers = member_or_empty(response, "headers");
  After after = either(wish, scripted_after(headers));
  std::string body;
  std::string_view type = "text/plain; charset=utf-8";
  if (auto json = response.find("json"); json != response.end()) {
    body = dump_compact(*json);
    type = "application/json";
  } else {
    body = response.value("body", "");
  }
  if (!send_all(fd, head_text(status, headers, type, body.size(), after) + body)) return After::kClose;
  return after;
}

After FakeModel::Impl::stream(int fd, const Json& response, After wish) {
  int status = response.value("status", 200);
  const Json& headers = member_or_empty(response, "headers");
  bool record = response.value("record_times", false);
  auto broken_after = response.find("close_after_ms");
  After after = either(wish, scripted_after(headers));
  if (broken_after != response.end()) after = After::kClose;

  if (!send_all(fd, head_text(status, headers, "text/event-stream", std::nullopt, after))) return After::kClose;
  for (const Json& event : response["sse"]) {
    if (auto delay = event.value("delay_ms", 0LL); delay > 0 && !pause(std::chrono::milliseconds(delay)))
      return After::kClose;
    if (event.contains("repeat")) {
      std::string one = "data: " + dump_compact(event["data"]) + "\n\n";
      auto left = event["repeat"].get<size_t>();
      if (record) {
        // Timed events go one chunk each so that every time is a real write.
        std::string framed = chunk(one);
        for (; left > 0; --left) {
          note_write_time();
          if (!send_all(fd, framed)) return After::kClose;
        }
        continue;
      }
      size_t per_batch = std::max<size_t>(1, kBatchBytes / one.size());
      auto batch_of = [&](size_t count) {
        std::string payload;
        payload.reserve(one.size() * count);
        for (size_t i = 0; i < count; ++i) payload += one;
        return chunk(payload);
      };
      if (left >= per_batch) {
        std::string batch = batch_of(per_batch);
        for (; left >= per_batch; left -= per_batch)
          if (stopping || !send_all(fd, batch)) return After::kClose;
      }
      if (left > 0 && !send_all(fd, batch_of(left))) return After::kClose;
      continue;
    }
    std::string text;
    if (event.contains("raw")) text = event["raw"].get<std::string>();
    else if (event.contains("data")) text = "data: " + dump_compact(event["data"]) + "\n\n";
    else text = "data: [DONE]\n\n";
    if (text.empty()) continue;  // an empty chunk would end the body
    if (record) note_write_time();
    if (!send_all(fd, chunk(text))) return After::kClose;
  }
  if (broken_after != response.end()) {
    pause(std::chrono::milliseconds(broken_after->get<long long>()));
    return After::kClose;
  }
  if (!send_all(fd, "0\r\n\r\n")) return After::kClose;
  return after;
}

namespace {

// Whether a chat request's messages carry an image part.
bool carries_image(const Json& request) {
  for (const Json& message : request.value("messages", Json::array())) {
    const Json content = message.value("content", Json());
    if (!content.is_array()) continue;
    for (const Json& part : content)
      if (part.is_object() && part.value("type", "") == "image_url") return true;
  }
  return false;
}

bool explains_text_protocol(const Json& request) {
  for (const Json& message : request.value("messages", Json::array()))
    if (message.value("role", "") == "system" && message.value("content", Json("")).is_string() &&
        message["content"].get<std::string>().find("<tool_call>") != std::string::npos)
      return true;
  return false;
}

Json text_chunk(const std::string& text) { return Json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}; }

}  // namespace

After FakeModel::Impl::answer_endpoint(int fd, const Json& endpoint, const std::string& body, After wish) {
  Json request = parse_json_or_discarded(body);
  if (!request.is_object()) request = Json::object();
  std::string tools = endpoint.value("tools", "none");
  std::string vision = endpoint.value("vision", "no");
  auto text_reply = [&](const std::string& text) {
    return stream(fd, Json{{"sse", {{{"data", text_chunk(text)}}, {{"done", true}}}}}, wish);
  };
  auto refuse = [&](const std::string& message) {
    return answer_scripted(
        fd, Json{{"status", 400}, {"json", {{"error", {{"message", message}, {"type", "invalid_request_error"}}}}}}, wish);
  };
  if (carries_image(request)) {
    if (vision == "hang") return hang(fd);
    if (vision == "refuse") return refuse("image_url is not supported by this model");
    if (vision == "yes") return text_reply("图中的数字是 " + std::to_string(TALVI_PROBE_NUMBER) + "。");
    return text_reply("I am sorry, I cannot see pictures.");
  }
  Json offered = request.value("tools", Json::array());
  if (offered.is_array() && !offered.empty()) {
    if (tools == "hang") return hang(fd);
    if (tools == "refuse") return refuse("this model does not support tools");
    if (tools == "html")
      return answer_scripted(fd, Json{{"body", "<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>"},
                                      {"headers", {{"Content-Type", "text/html"}}}},
                             wish);
    if (tools == "native" || tools == "malformed") {
      std::string name = offered[0].value("function", Json::object()).value("name", "get_time");
      Json call = {{"index", 0}, {"id", "call_1"}, {"type", "function"},
                   {"function", {{"name", name}, {"arguments", tools == "native" ? "{}" : "{\"zone\": "}}}};
      Json delta = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
      Json finish = {{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}};
      return stream(fd, Json{{"sse", {{{"data", delta}}, {{"data", finish}}, {{"done", true}}}}}, wish);
    }
    return text_reply("I cannot tell the time, sorry.");
  }
  if (explains_text_protocol(request)) {
    if (tools == "text" || tools == "refuse")
      return text_reply("<tool_call>\n{\"name\": \"get_time\", \"arguments\": {}}\n</tool_call>");
    return text_reply("I cannot tell the time, sorry.");
  }
  return text_reply(endpoint.value("reply", "OK"));
}

After FakeModel::Impl::hang(int fd) {
  {
    std::lock_guard lock(mu);
    ++hanging;
  }
  while (!stopping.load()) {
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watch, 1, 50) > 0) {
      char byte;
      if ((watch.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0 || ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
        break;
    }
  }
  std::lock_guard lock(mu);
  --hanging;
  return After::kClose;
}

FakeModel::FakeModel(Json script, unsigned short port) : impl_(std::make_unique<Impl>()) {
  auto listener = listen_first_free("127.0.0.1", port, 1);
  if (!listener) throw std::runtime_error("fake model: " + listener.error());
  impl_->listener = std::move(*listener);
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl_->wake.valid()) throw std::runtime_error("fake model: eventfd: " + errno_text(errno));
  if (!script.is_array()) throw std::invalid_argument("fake model: the script must be an array");
  for (Json& response : script) impl_->push(std::move(response));
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeModel::~FakeModel() {
  {
    std::lock_guard lock(impl_->pause_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->listener.fd.reset();

  // The accept thread is gone, so the list can only shrink now.
  std::list<std::unique_ptr<Impl::Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& connection : impl_->open) ::shutdown(connection->fd.get(), SHUT_RDWR);
    all.swap(impl_->open);
  }
  for (auto& connection : all) connection->thread.join();
}

unsigned short FakeModel::port() const { return impl_->listener.port; }

std::string FakeModel::base_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }

void FakeModel::push(Json response) { impl_->push(std::move(response)); }

std::vector<RecordedRequest> FakeModel::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeModel::hanging() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hanging;
}

int FakeModel::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<std::chrono::steady_clock::time_point> FakeModel::write_times() const {
  std::lock_guard lock(impl_->mu);
  return impl_->write_times;
}

}  // namespace talvi::test
