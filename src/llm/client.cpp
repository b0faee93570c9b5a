#include "llm/client.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>
#include <variant>

#include "base/channel.h"
#include "base/utf8.h"

namespace talvi {

namespace {

constexpr size_t kChannelCapacity = 256;
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kMaxRetries = 2;
constexpr std::uint64_t kRetryDelays[] = {1, 3};
constexpr std::uint64_t kMaxRetryDelay = 10;
constexpr long kModelListTimeout = 20;
constexpr auto kDrainAfterDone = std::chrono::milliseconds(250);
using Clock = std::chrono::steady_clock;

std::string base_address(const Profile& profile) {
  std::string base = trim(profile.base_url);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// Authorization from the key first, then the profile's own headers, which
// replace an entry of the same name; sent in name order.
std::map<std::string, std::string> header_map(const Profile& profile) {
  std::map<std::string, std::string> headers;
  std::string key = resolve_api_key(profile.api_key);
  if (!key.empty()) headers["Authorization"] = "Bearer " + key;
  for (const auto& [name, value] : profile.headers) headers[name] = value;
  return headers;
}

}  // namespace

Result<ChatRequest> build_chat_request(const Profile& profile, const Config& config) {
  std::string base = base_address(profile);
  if (base.empty()) return fail("模型「" + profile.name + "」未填写接口地址");
  if (trim(profile.model).empty()) return fail("模型「" + profile.name + "」未填写模型名称");
  ChatRequest request;
  request.url = base.ends_with("/chat/completions") ? base : base + "/chat/completions";
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  for (auto& entry : header_map(profile)) request.headers.emplace_back(entry);
  auto client = client_for(config.proxy, request.url);
  if (!client) return fail(client.error());
  request.client = std::move(*client);
  return request;
}

Json build_chat_body(const Profile& profile, const Config& config, Json messages, const Json& tools) {
  Json body = {{"model", trim(profile.model)}, {"messages", std::move(messages)}, {"stream", true}};
  const Json& temperature = config.agent.temperature;
  if (temperature.is_number()) {
    body["temperature"] = temperature;
  } else if (temperature.is_string()) {
    std::string text = trim(temperature.get<std::string>());
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size()) body["temperature"] = value;
  }
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  return body;
}

// --- reading the reply --------------------------------------------------------

void handle_chunk(StreamAccumulator& accumulator, const Json& chunk, EventSink* sink) {
  accumulator.got_chunk = true;
  if (!chunk.is_object()) return;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return;
  auto delta_member = choice.find("delta");
  if (delta_member == choice.end() || !delta_member->is_object()) return;
  const Json& delta = *delta_member;

  auto string_member = [&](const char* name) -> const std::string* {
    auto found = delta.find(name);
    return found != delta.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* reasoning = string_member("reasoning_content");
  if (!reasoning) reasoning = string_member("reasoning");
  if (reasoning && !reasoning->empty() && sink) sink->emit("reasoning", *reasoning);

  if (const std::string* content = string_member("content"); content && !content->empty()) {
    accumulator.content += *content;
    if (sink) sink->emit("delta", *content);
  }

  auto calls = delta.find("tool_calls");
  if (calls == delta.end() || !calls->is_array()) return;
  for (const Json& call : *calls) {
    if (!call.is_object()) continue;
    size_t index = 0;
    if (auto found = call.find("index"); found != call.end() && found->is_number_unsigned())
      index = found->get<size_t>();
    else if (found != call.end() && found->is_number_integer() && found->get<long long>() >= 0)
      index = static_cast<size_t>(found->get<long long>());
    if (index >= kMaxToolCalls) continue;
    while (accumulator.tool_calls.size() <= index)
      accumulator.tool_calls.push_back(
          {{"id", ""}, {"type", "function"}, {"function", {{"name", ""}, {"arguments", ""}}}});
    Json& entry = accumulator.tool_calls[index];
    if (auto id = call.find("id"); id != call.end() && id->is_string() && !id->get_ref<const std::string&>().empty())
      entry["id"] = *id;
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) continue;
    for (const char* member : {"name", "arguments"}) {
      auto part = function->find(member);
      if (part != function->end() && part->is_string())
        entry["function"][member].get_ref<std::string&>() += part->get_ref<const std::string&>();
    }
  }
}

std::optional<std::string> handle_sse_line(StreamAccumulator& accumulator, std::string_view raw, EventSink* sink) {
  std::string decoded;
  std::string_view line = raw;
  // Most lines are valid UTF-8; copy only when something must be replaced.
  if (!utf8_valid(raw)) {
    decoded = lossy_utf8(raw);
    line = decoded;
  }
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  size_t begin = line.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::nullopt;
  line = line.substr(begin, line.find_last_not_of(kSpace) - begin + 1);

  if (line.starts_with("data:")) {
    accumulator.saw_data_line = true;
    std::string_view payload = line.substr(5);
    size_t start = payload.find_first_not_of(kSpace);
    payload = start == std::string_view::npos ? std::string_view() : payload.substr(start);
    if (payload == "[DONE]") {
      accumulator.done = true;
      return std::nullopt;
    }
    if (json_too_deep(payload)) return std::string("无法解析模型响应：JSON 嵌套过深");
    Json chunk = Json::parse(payload, nullptr, false);
    if (chunk.is_discarded()) return std::nullopt;
    if (chunk.is_object()) {
      if (auto error = chunk.find("error"); error != chunk.end()) return "模型返回错误：" + dump_compact(*error);
    }
    handle_chunk(accumulator, chunk, sink);
    return std::nullopt;
  }
  if (!accumulator.saw_data_line && !line.starts_with(":") && !line.starts_with("event:") && !line.starts_with("id:")) {
    accumulator.body_buffer.append(line);
    accumulator.body_buffer.push_back('\n');
  }
  return std::nullopt;
}

std::optional<std::string> finish_body(StreamAccumulator& accumulator, EventSink* sink) {
  if (accumulator.saw_data_line) return std::nullopt;
  std::string text = trim(accumulator.body_buffer);
  if (text.empty()) return std::nullopt;
  Json answer = parse_json_or_discarded(text);
  if (answer.is_discarded()) return "无法解析模型响应：" + utf8_prefix(text, 300);
  if (answer.is_object()) {
    if (auto error = answer.find("error"); error != answer.end()) return "模型返回错误：" + dump_compact(*error);
  }
  // A service that ignored "stream": its message becomes one chunk.
  Json delta = Json::object();
  if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty()) {
    const Json& choice = answer["choices"][0];
    if (choice.is_object() && choice.contains("message") && choice["message"].is_object()) {
      const Json& message = choice["message"];
      for (const char* member : {"content", "reasoning_content"})
        if (message.contains(member)) delta[member] = message[member];
      if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
        Json calls = message["tool_calls"];
        for (size_t i = 0; i < calls.size(); ++i)
          if (calls[i].is_object()) calls[i]["index"] = i;
        delta["tool_calls"] = std::move(calls);
      }
    }
  }
  handle_chunk(accumulator, Json{{"choices", Json::array({Json{{"delta", std::move(delta)}}})}}, sink);
  return std::nullopt;
}

// --- one attempt on a reader thread -------------------------------------------

namespace {

struct LineMessage {
  std::string bytes;
};
struct EndMessage {};
struct ReadErrorMessage {
  std::string text;
};
using StreamMessage = std::variant<LineMessage, EndMessage, ReadErrorMessage, RequestFailure>;

RequestFailure to_request_failure(const HttpFailure& failure) {
  RequestFailure result;
  result.text = failure.text;
  if (failure.kind == FailureKind::kStatus) {
    result.is_http_status = true;
    result.status = static_cast<std::uint16_t>(failure.status);
    long status = failure.status;
    if (status == 429 || status == 502 || status == 503 || status == 504) {
      result.retry_class = 0;
      if (auto found = failure.headers.find("retry-after"); found != failure.headers.end()) {
        std::string text = trim(found->second);
        std::uint64_t seconds = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
          result.retry_class = 1;
          result.retry_after = seconds;
        }
      }
    } else {
      result.retry_class = 2;
    }
  } else {
    result.retry_class = failure.kind == FailureKind::kTransient ? 0 : 2;
  }
  return result;
}

// Everything a reader thread uses, kept alive by the thread itself so that an
// abandoned attempt can finish on its own after the waiting side is gone.
struct Attempt {
  BoundedChannel<StreamMessage> channel{kChannelCapacity};
  // Set when the waiting side gave up (stop or failure): the transfer is cut.
  // When it merely has all it needs ("[DONE]"), the channel is closed without
  // this, and the reader reads the body to its end so that the connection
  // goes back to the pool for the next step.
  std::atomic<bool> abandoned{false};
  HttpRequest request;
  std::shared_ptr<HttpClient> client;
};

void read_reply(const std::shared_ptr<Attempt>& attempt) {
  LineSplitter splitter;
  bool head_ok = false;
  bool line_too_long = false;
  bool receiver_gone = false;
  auto status = attempt->client->stream(
      attempt->request, [&](long, const std::map<std::string, std::string>&) { head_ok = true; },
      [&](std::string_view bytes) {
        if (receiver_gone) return !attempt->abandoned.load();
        bool fits = splitter.feed(bytes, [&](std::string_view line) {
          if (!receiver_gone && !attempt->channel.send(LineMessage{std::string(line)})) receiver_gone = true;
        });
        if (!fits) line_too_long = true;
        return fits && !(receiver_gone && attempt->abandoned.load());
      });
  if (receiver_gone) return;
  if (line_too_long) {
    attempt->channel.send(ReadErrorMessage{"模型返回的单行内容超过 16 MB，已中止"});
    return;
  }
  if (!status) {
    if (head_ok && status.error().kind != FailureKind::kStatus)
      attempt->channel.send(ReadErrorMessage{"读取响应失败：" + status.error().text});
    else
      attempt->channel.send(to_request_failure(status.error()));
    return;
  }
  if (auto rest = splitter.rest()) {
    if (!attempt->channel.send(LineMessage{std::move(*rest)})) return;
  }
  attempt->channel.send(EndMessage{});
}

// The first 200 characters of an error for the retry notice.
std::string notice_excerpt(const std::string& text) { return utf8_prefix(text, 200); }

}  // namespace

StepResult stream_step(const Profile& profile, const Config& config, const Json& body, EventSink& sink,
                       const std::atomic<bool>& stop) {
  StepResult result;
  auto request = build_chat_request(profile, config);
  if (!request) {
    result.outcome = StepOutcome::kFailed;
    result.error = request.error();
    return result;
  }
  std::string body_text = dump_compact(body);

  for (int attempt_number = 0;; ++attempt_number) {
    result.accumulator = StreamAccumulator{};
    auto attempt = std::make_shared<Attempt>();
    attempt->request.method = "POST";
    attempt->request.url = request->url;
    attempt->request.headers = request->headers;
    attempt->request.body = body_text;
    attempt->request.cancel = &attempt->abandoned;
    attempt->client = request->client;
    std::thread(read_reply, attempt).detach();

    // Wait for the reply, looking at the stop flag at least every 100 ms.
    std::optional<std::string> final_error;
    std::optional<RequestFailure> failure;
    bool complete = false;
    bool stopped = false;
    std::deque<StreamMessage> messages;
    while (!complete && !final_error && !failure) {
      if (stop.load()) {
        stopped = true;
        break;
      }
      attempt->channel.receive_all(messages, kPollInterval);
      while (!messages.empty() && !complete && !final_error && !failure) {
        StreamMessage message = std::move(messages.front());
        messages.pop_front();
        if (auto* line = std::get_if<LineMessage>(&message)) {
          final_error = handle_sse_line(result.accumulator, line->bytes, &sink);
          complete = result.accumulator.done;
        } else if (std::holds_alternative<EndMessage>(message)) {
          final_error = finish_body(result.accumulator, &sink);
          complete = true;
        } else if (auto* read_error = std::get_if<ReadErrorMessage>(&message)) {
          final_error = read_error->text;
        } else {
          failure = std::get<RequestFailure>(message);
        }
        if (!complete && !final_error && !failure && stop.load()) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    // After "[DONE]" a well-behaved service ends the body at once: wait a
    // moment for that end, so that the connection is back in the pool before
    // the next step asks for one.
    if (complete && !final_error && result.accumulator.done) {
      auto is_end = [](const StreamMessage& m) { return !std::holds_alternative<LineMessage>(m); };
      bool ended = std::any_of(messages.begin(), messages.end(), is_end);
      auto deadline = Clock::now() + kDrainAfterDone;
      while (!ended && Clock::now() < deadline && !stop.load()) {
        messages.clear();
        attempt->channel.receive_all(messages, std::chrono::milliseconds(20));
        ended = std::any_of(messages.begin(), messages.end(), is_end);
      }
    }
    // The reader may still be sending: it stops at its next send or check.
    if (!complete || final_error) attempt->abandoned.store(true);
    attempt->channel.close();

    if (stopped) {
      result.outcome = StepOutcome::kStopped;
      return result;
    }
    if (complete && !final_error) {
      result.outcome = StepOutcome::kCompleted;
      return result;
    }
    std::string text = final_error ? *final_error : failure->text;
    bool final = final_error || failure->retry_class == 2 || result.accumulator.got_chunk ||
                 attempt_number >= kMaxRetries;
    if (final) {
      result.outcome = StepOutcome::kFailed;
      result.error = node_hint(config.proxy, text);
      result.failure = failure;
      return result;
    }
    std::uint64_t delay = failure->retry_class == 1 ? failure->retry_after : kRetryDelays[attempt_number];
    delay = std::min(delay, kMaxRetryDelay);
    if (delay == 0) delay = 1;
    std::fprintf(stderr, "⚠ 模型请求失败，%llu 秒后第 %d 次重试：%s\n", static_cast<unsigned long long>(delay),
                 attempt_number + 1, notice_excerpt(text).c_str());
    // The user sees the wait too, not only standard error: a busy service
    // otherwise looks like a hung run.
    if (failure->is_http_status)
      sink.emit("notice", "模型服务繁忙（HTTP " + std::to_string(failure->status) + "），" + std::to_string(delay) +
                              " 秒后重试（第 " + std::to_string(attempt_number + 1) + " 次）");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
    while (std::chrono::steady_clock::now() < until) {
      if (stop.load()) {
        result.outcome = StepOutcome::kStopped;
        return result;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
  }
}

Result<std::vector<std::string>> list_models(const Profile& profile, const Config& config) {
  std::string base = base_address(profile);
  if (base.empty()) return fail("模型「" + profile.name + "」未填写接口地址");
  HttpRequest request;
  request.url = base + "/models";
  for (auto& entry : header_map(profile)) request.headers.emplace_back(entry);
  request.timeout_seconds = kModelListTimeout;
  auto client = client_for(config.proxy, request.url);
  if (!client) return fail(client.error());
  auto response = (*client)->fetch(request);
  if (!response) return fail(node_hint(config.proxy, response.error()));
  Json answer = parse_json_or_discarded(response->body);
  if (answer.is_discarded()) return fail("解析模型列表失败：" + utf8_prefix(lossy_utf8(response->body), 200));
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array())
    return fail("解析模型列表失败：缺少 data 数组");
  std::vector<std::string> ids;
  for (const Json& item : answer["data"]) {
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string())
      return fail("解析模型列表失败：条目缺少 id");
    ids.push_back(item["id"].get<std::string>());
  }
  return ids;
}

Result<std::string> complete_once(const Profile& profile, const Config& config, const Json& messages,
                                  long timeout_seconds) {
  auto request = build_chat_request(profile, config);
  if (!request) return fail(request.error());
  HttpRequest http;
  http.method = "POST";
  http.url = request->url;
  http.headers = request->headers;
  http.body = dump_compact(Json{{"model", trim(profile.model)}, {"messages", messages}, {"stream", true}});
  http.timeout_seconds = timeout_seconds;

  StreamAccumulator accumulator;
  LineSplitter splitter;
  std::optional<std::string> error;
  bool too_long = false;
  bool head_ok = false;
  auto status = request->client->stream(
      http, [&](long, const std::map<std::string, std::string>&) { head_ok = true; },
      [&](std::string_view bytes) {
        bool fits = splitter.feed(bytes, [&](std::string_view line) {
          if (!error && !accumulator.done) error = handle_sse_line(accumulator, line, nullptr);
        });
        too_long = !fits;
        // After "[DONE]" the rest of the body is read and ignored, so that the
        // connection can be used again.
        return fits && !error;
      });
  if (too_long) return fail("模型返回的单行内容超过 16 MB，已中止");
  if (error) return fail(node_hint(config.proxy, *error));
  if (!status && !accumulator.done) {
    if (head_ok && status.error().kind != FailureKind::kStatus)
      return fail("读取响应失败：" + status.error().text);
    return fail(node_hint(config.proxy, status.error().text));
  }
  if (!accumulator.done) {
    if (auto rest = splitter.rest()) {
      if (auto line_error = handle_sse_line(accumulator, *rest, nullptr)) return fail(*line_error);
    }
    if (auto body_error = finish_body(accumulator, nullptr)) return fail(*body_error);
  }
  return accumulator.content;
}

}  // namespace talvi
