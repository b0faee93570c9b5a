// The model probe. Threads: run_probe's caller waits while three worker
// threads (tools, vision, context) each make their requests; all requests
// share one cancel flag that the caller sets at the time limit or when its
// `cancelled` says so. The workers own their replies until they are joined.
#include "agent/probe.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include "agent/loop.h"
#include "agent/prompt.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/client.h"
#include "net/client.h"
#include "store/attachments.h"

extern const std::string_view kProbeImagePng;

namespace talvi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEvidenceCharacters = 200;
constexpr size_t kBodyStartBytes = 4000;
constexpr long kContextRequestSeconds = 10;  // each, and never past the probe's limit

const char* const kToolQuestion = "What time is it now? Use the get_time tool to find out.";
const char* const kImageQuestion =
    "What two-digit number is written in this picture? Reply with the number only.";

Json get_time_tool() {
  return Json::array({Json{{"type", "function"},
                           {"function",
                            {{"name", "get_time"},
                             {"description", "Returns the current time."},
                             {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}}});
}

std::string excerpt(std::string_view text) { return utf8_prefix(trim_view(lossy_utf8(text)), kEvidenceCharacters); }

// "HTTP {status}：{first 200 characters}": of the model's text when there is
// any, else of the body as it came.
std::string evidence_of(const ProbeReply& reply) {
  if (reply.failure) return excerpt(*reply.failure);
  std::string shown;
  if (!reply.tool_calls.empty()) shown = dump_compact(reply.tool_calls);
  else if (!trim_view(reply.content).empty()) shown = reply.content;
  else shown = reply.body_start;
  std::string text = excerpt(shown);
  return "HTTP " + std::to_string(reply.status) + "：" + (text.empty() ? "(无内容)" : text);
}

ProbeFinding unknown(const ProbeReply& reply, std::string why) {
  return ProbeFinding{"unknown", "无法判断：" + why, evidence_of(reply)};
}

bool looks_like_html(const ProbeReply& reply) {
  if (reply.content_type.find("html") != std::string::npos) return true;
  std::string start = lowercase(trim_view(reply.body_start).substr(0, 15));
  return start.starts_with("<!doctype") || start.starts_with("<html");
}

// Why a reply cannot be judged at all, if it cannot: no answer in time,
// a transport failure, a server error, a page that is not a model's answer,
// an error in the stream or a stream that could not be read.
std::optional<ProbeFinding> unusable(const ProbeReply& reply) {
  if (reply.timed_out) return unknown(reply, "服务在时限内没有回答");
  if (reply.failure && reply.status == 0) return unknown(reply, *reply.failure);
  if (reply.failure) return unknown(reply, "服务返回 HTTP " + std::to_string(reply.status));
  if (!reply.saw_data_line && looks_like_html(reply)) return unknown(reply, "服务返回的是网页而不是模型的回答");
  if (reply.error) return unknown(reply, *reply.error);
  if (reply.tool_calls.empty() && trim_view(reply.content).empty() && reply.unreadable_data_lines > 0)
    return unknown(reply, "模型的回答不是合法的 JSON");
  return std::nullopt;
}

bool is_client_error(const ProbeReply& reply) { return reply.failure && reply.status >= 400 && reply.status < 500; }

bool names_tools(std::string_view text) {
  std::string lower = lowercase(text);
  return lower.find("tool") != std::string::npos || lower.find("function") != std::string::npos;
}

// A tool call's arguments: empty, or a JSON object as the agent would read it.
bool arguments_readable(const Json& call) {
  std::string arguments = call["function"].value("arguments", "");
  return trim_view(arguments).empty() || read_tool_arguments(arguments).has_value();
}

// Whether `text` holds `number` as a number of its own ("147" does not hold 47).
bool holds_number(std::string_view text, int number) {
  std::string digits = std::to_string(number);
  for (size_t at = text.find(digits); at != std::string_view::npos; at = text.find(digits, at + 1)) {
    bool before = at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]));
    size_t end = at + digits.size();
    bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

std::optional<std::uint64_t> positive_count(const Json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > 0) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<long long>() > 0) return static_cast<std::uint64_t>(value.get<long long>());
  return std::nullopt;
}

std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// ---- Requests ----------------------------------------------------------------

// Everything the three workers share: where requests go and when they stop.
struct ProbeRun {
  const Profile& profile;
  const Config& config;
  Clock::time_point deadline;
  std::atomic<bool> stop{false};
};

long seconds_left(const ProbeRun& run) {
  auto left = std::chrono::duration_cast<std::chrono::seconds>(run.deadline - Clock::now()).count();
  return std::max<long>(1, static_cast<long>(left) + 1);
}

// One streamed chat request, read the way an agent step reads it.
ProbeReply chat_request(ProbeRun& run, const Json& messages, const Json& tools) {
  ProbeReply reply;
  auto request = build_chat_request(run.profile, run.config);
  if (!request) {
    reply.failure = request.error();
    return reply;
  }
  HttpRequest http;
  http.method = "POST";
  http.url = request->url;
  http.headers = request->headers;
  Json body = {{"model", trim(run.profile.model)}, {"messages", messages}, {"stream", true}};
  if (!tools.empty()) body["tools"] = tools;
  http.body = dump_compact(body);
  http.timeout_seconds = seconds_left(run);
  http.cancel = &run.stop;

  StreamAccumulator accumulator;
  LineSplitter splitter;
  auto handle = [&](std::string_view line) {
    if (reply.error || accumulator.done) return;
    std::string_view text = trim_view(line);
    if (text.starts_with("data:")) {
      std::string_view payload = trim_view(text.substr(5));
      if (payload != "[DONE]" && parse_json_or_discarded(payload).is_discarded()) ++reply.unreadable_data_lines;
    }
    reply.error = handle_sse_line(accumulator, line, nullptr);
  };
  auto status = request->client->stream(
      http,
      [&](long code, const std::map<std::string, std::string>& headers) {
        reply.status = code;
        if (auto type = headers.find("content-type"); type != headers.end()) reply.content_type = lowercase(type->second);
      },
      [&](std::string_view bytes) {
        if (reply.body_start.size() < kBodyStartBytes)
          reply.body_start.append(bytes.substr(0, kBodyStartBytes - reply.body_start.size()));
        return splitter.feed(bytes, handle) && !reply.error;
      });
  if (run.stop.load() || Clock::now() >= run.deadline) {
    reply.timed_out = !accumulator.done;
    if (reply.timed_out) return reply;
  }
  // An error in the stream ends the transfer from this side: it is the answer.
  if (!status && !accumulator.done && !reply.error) {
    reply.failure = status.error().text;
    if (status.error().kind == FailureKind::kStatus) reply.status = status.error().status;
    return reply;
  }
  if (!accumulator.done && !reply.error) {
    if (auto rest = splitter.rest()) handle(*rest);
    if (!reply.error) reply.error = finish_body(accumulator, nullptr);
  }
  reply.saw_data_line = accumulator.saw_data_line;
  reply.content = std::move(accumulator.content);
  reply.tool_calls = std::move(accumulator.tool_calls);
  return reply;
}

ProbeFinding probe_tools(ProbeRun& run) {
  Json question = Json::array({Json{{"role", "user"}, {"content", kToolQuestion}}});
  ProbeReply native = chat_request(run, question, get_time_tool());
  if (auto finding = judge_native_tools(native)) return *finding;
  Json prompted = Json::array({Json{{"role", "system"}, {"content", tool_call_format(get_time_tool())}},
                               Json{{"role", "user"}, {"content", kToolQuestion}}});
  return judge_prompt_tools(native, chat_request(run, prompted, Json::array()));
}

ProbeFinding probe_vision(ProbeRun& run) {
  std::string url = "data:image/png;base64," + base64_encode(probe_image_png());
  Json content = Json::array({Json{{"type", "text"}, {"text", kImageQuestion}},
                              Json{{"type", "image_url"}, {"image_url", {{"url", url}}}}});
  return judge_vision(chat_request(run, Json::array({Json{{"role", "user"}, {"content", content}}}), Json::array()),
                      kProbeImageNumber);
}

// One GET or POST of the context sources; the parsed answer, or why not.
Result<Json> ask_service(ProbeRun& run, const std::string& method, const std::string& url, const std::string& body) {
  auto request = build_chat_request(run.profile, run.config);
  if (!request) return std::unexpected(request.error());
  auto client = client_for(run.config.proxy, url);
  if (!client) return std::unexpected(client.error());
  HttpRequest http;
  http.method = method;
  http.url = url;
  for (const auto& header : request->headers)
    if (header.first != "Accept") http.headers.push_back(header);
  if (method == "GET") {
    std::erase_if(http.headers, [](const auto& header) { return header.first == "Content-Type"; });
  }
  http.body = body;
  http.timeout_seconds = std::min(kContextRequestSeconds, seconds_left(run));
  http.cancel = &run.stop;
  auto response = (*client)->fetch(http);
  if (!response) return std::unexpected(excerpt(response.error()));
  Json answer = parse_json_or_discarded(response->body);
  if (answer.is_discarded()) return std::unexpected("HTTP " + std::to_string(response->status) + "：" + excerpt(response->body));
  return answer;
}

ContextFinding probe_context(ProbeRun& run) {
  std::string base = trim(run.profile.base_url);
  while (base.ends_with('/')) base.pop_back();
  if (base.ends_with("/chat/completions")) base.resize(base.size() - std::string_view("/chat/completions").size());
  std::string model = trim(run.profile.model);
  std::string host = service_host(base);
  std::vector<std::string> tried;

  if (auto answer = ask_service(run, "GET", base + "/models", "")) {
    if (auto tokens = context_from_models(*answer, model))
      return {tokens, "/models", "GET " + base + "/models：" + std::to_string(*tokens)};
    tried.push_back("/models 没有给出上下文长度");
  } else {
    tried.push_back("/models：" + answer.error());
  }
  if (run.stop.load()) return {std::nullopt, "", "无法判断：服务在时限内没有回答"};
  if (auto answer = ask_service(run, "POST", host + "/api/show", dump_compact(Json{{"model", model}}))) {
    if (auto tokens = context_from_ollama(*answer))
      return {tokens, "Ollama /api/show", "POST " + host + "/api/show：" + std::to_string(*tokens)};
    tried.push_back("/api/show 没有给出上下文长度");
  } else {
    tried.push_back("/api/show：" + answer.error());
  }
  if (run.stop.load()) return {std::nullopt, "", "无法判断：服务在时限内没有回答"};
  if (auto answer = ask_service(run, "GET", host + "/api/v0/models/" + model, "")) {
    if (auto tokens = context_from_lmstudio(*answer))
      return {tokens, "LM Studio /api/v0/models", "GET " + host + "/api/v0/models/" + model + "：" + std::to_string(*tokens)};
    tried.push_back("/api/v0/models 没有给出上下文长度");
  } else {
    tried.push_back("/api/v0/models：" + answer.error());
  }
  std::string evidence = "服务没有说明上下文长度（";
  for (size_t i = 0; i < tried.size(); ++i) evidence += (i ? "；" : "") + tried[i];
  return {std::nullopt, "", evidence + "）"};
}

}  // namespace

std::string_view probe_image_png() { return kProbeImagePng; }

// ---- Judging -------------------------------------------------------------------

std::optional<ProbeFinding> judge_native_tools(const ProbeReply& native) {
  // A refusal that names tools is the same signal the agent loop switches to
  // the text protocol on.
  if (is_client_error(native) && names_tools(*native.failure)) return ProbeFinding{"prompt", "", evidence_of(native)};
  if (auto finding = unusable(native)) return finding;
  if (native.tool_calls.empty()) return std::nullopt;
  for (const Json& call : native.tool_calls)
    if (!arguments_readable(call)) return unknown(native, "工具调用的参数不是合法的 JSON");
  return ProbeFinding{"native", "", evidence_of(native)};
}

ProbeFinding judge_prompt_tools(const ProbeReply& native, const ProbeReply& prompt) {
  if (auto finding = unusable(prompt)) return *finding;
  std::string rest;
  for (const Json& call : parse_text_tool_calls(prompt.content, rest))
    if (call["function"].value("name", "") == "get_time") return ProbeFinding{"prompt", "", evidence_of(prompt)};
  return ProbeFinding{"none", "", evidence_of(native) + "；提示词模式：" + evidence_of(prompt)};
}

ProbeFinding judge_vision(const ProbeReply& reply, int number) {
  if (is_client_error(reply)) return ProbeFinding{"no", "", evidence_of(reply)};
  if (auto finding = unusable(reply)) return *finding;
  if (holds_number(reply.content, number)) return ProbeFinding{"yes", "", evidence_of(reply)};
  return ProbeFinding{"no", "", evidence_of(reply)};
}

std::optional<std::uint64_t> context_from_models(const Json& answer, std::string_view model) {
  if (!answer.is_object()) return std::nullopt;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_array()) return std::nullopt;
  for (const Json& entry : *data) {
    if (!entry.is_object() || entry.value("id", Json()) != Json(model)) continue;
    for (const char* name : {"context_length", "context_window", "max_context_length", "max_model_len", "max_input_tokens"})
      if (auto value = entry.find(name); value != entry.end())
        if (auto tokens = positive_count(*value)) return tokens;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> context_from_ollama(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  std::optional<std::uint64_t> trained;
  if (auto info = answer.find("model_info"); info != answer.end() && info->is_object())
    for (const auto& [name, value] : info->items())
      if (name.ends_with(".context_length")) trained = smaller(trained, positive_count(value));
  // "parameters" is text, one "name value" per line.
  std::optional<std::uint64_t> configured;
  if (auto parameters = answer.find("parameters"); parameters != answer.end() && parameters->is_string()) {
    std::string_view text = parameters->get_ref<const std::string&>();
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = trim_view(text.substr(0, end));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (!line.starts_with("num_ctx")) continue;
      std::string_view value = trim_view(line.substr(7));
      std::uint64_t tokens = 0;
      auto [next, error] = std::from_chars(value.data(), value.data() + value.size(), tokens);
      if (error == std::errc() && next == value.data() + value.size() && tokens > 0) configured = tokens;
    }
  }
  return smaller(trained, configured);
}

std::optional<std::uint64_t> context_from_lmstudio(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  std::optional<std::uint64_t> maximum, loaded;
  if (auto value = answer.find("max_context_length"); value != answer.end()) maximum = positive_count(*value);
  if (auto value = answer.find("loaded_context_length"); value != answer.end()) loaded = positive_count(*value);
  return smaller(maximum, loaded);
}

std::string service_host(std::string_view base_url) {
  std::string host = trim(base_url);
  while (host.ends_with('/')) host.pop_back();
  if (host.ends_with("/v1")) host.resize(host.size() - 3);
  return host;
}

Json probe_to_json(const ProbeFinding& tools, const ProbeFinding& vision, const ContextFinding& context,
                   long long ms) {
  auto finding = [](const ProbeFinding& f) {
    Json out = {{"result", f.result}, {"evidence", f.evidence}};
    if (!f.message.empty()) out["message"] = f.message;
    return out;
  };
  Json window = {{"tokens", nullptr}, {"k", nullptr}, {"source", context.source}, {"evidence", context.evidence}};
  if (context.tokens) {
    window["tokens"] = *context.tokens;
    // The settings count thousands of tokens; 1024 per step keeps the budget
    // inside the window and matches how services name their sizes (32K, 128K).
    window["k"] = std::max<std::uint64_t>(1, *context.tokens / 1024);
  }
  return {{"tools", finding(tools)}, {"vision", finding(vision)}, {"context", window}, {"ms", ms}};
}

std::optional<Json> run_probe(const Profile& profile, const Config& config, const ProbeLimits& limits) {
  auto start = Clock::now();
  ProbeRun run{profile, config, start + limits.total};
  ProbeFinding tools, vision;
  ContextFinding context;
  std::atomic<int> finished{0};
  auto worker = [&finished](auto job) {
    return std::thread([&finished, job] {
      job();
      finished.fetch_add(1);
    });
  };
  std::thread threads[] = {worker([&] { tools = probe_tools(run); }), worker([&] { vision = probe_vision(run); }),
                           worker([&] { context = probe_context(run); })};
  bool cancelled = false;
  while (finished.load() < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!run.stop.load() && (Clock::now() >= run.deadline || (limits.cancelled && limits.cancelled()))) {
      cancelled = Clock::now() < run.deadline;
      run.stop.store(true);
    }
  }
  for (auto& thread : threads) thread.join();
  if (cancelled) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return probe_to_json(tools, vision, context, ms);
}

}  // namespace talvi
