// The test peers themselves: the fake chat-completions service, the
// fake-model program, the page server's cookie pages and the real proxies,
// driven by plain libcurl; the fake command-line agents through a login
// shell.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/socket.h"
#include "support/child.h"
#include "support/fake_agents.h"
#include "support/fake_model.h"
#include "support/page_server.h"
#include "support/processes.h"
#include "support/proxies.h"
#include "support/temp_home.h"

namespace talvi::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct HttpCall {
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  std::string proxy;  // as CURLOPT_PROXY takes it, credentials included

  HttpCall& header(std::string line) {
    headers.push_back(std::move(line));
    return *this;
  }
  HttpCall& via(std::string proxy_url) {
    proxy = std::move(proxy_url);
    return *this;
  }
};

HttpCall request(std::string method, std::string url, std::string body = "") {
  HttpCall call;
  call.method = std::move(method);
  call.url = std::move(url);
  call.body = std::move(body);
  return call;
}
HttpCall get(std::string url) { return request("GET", std::move(url)); }
HttpCall post(std::string url, std::string body) { return request("POST", std::move(url), std::move(body)); }

struct HttpAnswer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // of the last response; names lowercased
  std::string body;
  Clock::time_point first_byte{};  // when the first body byte arrived
};

// One libcurl easy handle, reused for every call so that its connection
// cache shows whether the server kept a connection open.
class Http {
 public:
  HttpAnswer fetch(const HttpCall& call) {
    CURL* curl = handle_.get();
    HttpAnswer answer;
    curl_slist* headers = nullptr;
    for (const auto& header : call.headers) headers = curl_slist_append(headers, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    if (call.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROXY, call.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, call.proxy.empty() ? "*" : "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* user) {
      auto* answer = static_cast<HttpAnswer*>(user);
      if (answer->body.empty()) answer->first_byte = Clock::now();
      answer->body.append(data, size);
      return size;
    });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t size, void* user) {
      auto* answer = static_cast<HttpAnswer*>(user);
      std::string line(data, size);
      if (line.starts_with("HTTP/")) answer->headers.clear();  // a new response (after 100 or a proxy's)
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        answer->headers[name] = value;
      }
      return size;
    });
    answer.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    return answer;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_{curl_easy_init(), &curl_easy_cleanup};
};

HttpAnswer fetch(const HttpCall& call) { return Http().fetch(call); }

std::string origin(const FakeModel& model) { return "http://127.0.0.1:" + std::to_string(model.port()); }

Json json_of(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

std::vector<int> connection_numbers(const FakeModel& model) {
  std::vector<int> numbers;
  for (const auto& request : model.requests()) numbers.push_back(request.connection);
  return numbers;
}

TEST(FakeModel, StreamsScriptedEventsInOrderAsWrittenAndRecordsTheRequest) {
  FakeModel model(Json::parse(R"([{"record_times": true, "sse": [
      {"data": {"n": 1}},
      {"data": {"n": 2}, "delay_ms": 150},
      {"raw": ": keep-alive\n\n"},
      {"done": true}]}])"));
  auto start = Clock::now();
  auto answer = fetch(post(model.base_url() + "/chat/completions", R"({"model":"m","stream":true})")
                          .header("Authorization: Bearer key-1")
                          .header("Content-Type: application/json"));
  auto elapsed = Clock::now() - start;

  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n: keep-alive\n\ndata: [DONE]\n\n");
  EXPECT_EQ(answer.headers["content-type"], "text/event-stream");
  EXPECT_EQ(answer.headers["transfer-encoding"], "chunked");
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(answer.first_byte - start, 100ms) << "the first event must not wait for the delayed one";

  auto times = model.write_times();
  ASSERT_EQ(times.size(), 4u);
  EXPECT_GE(times[1] - times[0], 150ms);
  EXPECT_LE(times[2] - times[1], 50ms);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer key-1");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, R"({"model":"m","stream":true})");
  EXPECT_EQ(requests[0].connection, 1);
}

TEST(FakeModel, RepeatStreamsManyWholeEvents) {
  const Json delta = Json::parse(R"({"choices":[{"delta":{"content":"x"}}]})");
  FakeModel model(Json::array({Json{{"sse", Json::array({Json{{"repeat", 100000}, {"data", delta}},
                                                         Json{{"done", true}}})}}}));
  auto answer = fetch(post(model.base_url() + "/chat/completions", "{}"));
  ASSERT_EQ(answer.code, CURLE_OK);
  std::string one = "data: " + dump_compact(delta) + "\n\n";
  std::string expected;
  for (int i = 0; i < 100000; ++i) expected += one;
  expected += "data: [DONE]\n\n";
  EXPECT_TRUE(answer.body == expected) << "got " << answer.body.size() << " bytes, expected " << expected.size();
  EXPECT_TRUE(model.write_times().empty()) << "times are kept only when asked for";
}

struct AnswerCase {
  std::string name;
  std::string script;  // pushed before the request
  std::string method;
  std::string path;
  long status;
  std::string body;
  std::map<std::string, std::string> headers;  // expected among the answer's
};
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class FakeModelAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(FakeModelAnswers, Case) {
  const auto& c = GetParam();
  FakeModel model(Json::parse(c.script));
  auto answer = fetch(request(c.method, origin(model) + c.path, c.method == "POST" ? "{}" : ""));
  ASSERT_EQ(answer.code, CURLE_OK);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  for (const auto& [name, value] : c.headers) EXPECT_EQ(answer.headers[name], value) << name;
  EXPECT_EQ(answer.headers["content-length"], std::to_string(c.body.size()));
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_EQ(model.requests()[0].path, c.path);
}

const std::string kDefaultModels = R"({"object":"list","data":[{"id":"fake-model"},{"id":"fake-model-2"}]})";
const std::string kExhausted = R"({"error":"fake model: script exhausted"})";

INSTANTIATE_TEST_SUITE_P(
    Routes, FakeModelAnswers,
    ::testing::Values(
        AnswerCase{"json", R"([{"json": {"id": "c1", "choices": []}}])", "POST", "/v1/chat/completions", 200,
                   R"({"id":"c1","choices":[]})", {{"content-type", "application/json"}}},
        AnswerCase{"busy_with_retry_after", R"([{"status": 503, "headers": {"retry-after": "30"}, "body": "busy"}])",
                   "POST", "/v1/chat/completions", 503, "busy", {{"retry-after", "30"}}},
        AnswerCase{"status_only", R"([{"status": 429}])", "POST", "/v1/chat/completions", 429, "", {}},
        AnswerCase{"scripted_type_wins", R"([{"status": 401, "headers": {"Content-Type": "application/json"},
                   "body": "{\"error\":{\"message\":\"bad key\"}}"}])", "POST", "/v1/chat/completions", 401,
                   R"({"error":{"message":"bad key"}})", {{"content-type", "application/json"}}},
        AnswerCase{"any_prefix", R"([{"json": 1}])", "POST", "/openai/deployments/d/chat/completions?v=2", 200, "1", {}},
        AnswerCase{"exhausted", "[]", "POST", "/v1/chat/completions", 500, kExhausted, {}},
        AnswerCase{"models_is_no_chat_answer", R"([{"models": {"data": []}}])", "POST", "/v1/chat/completions", 500,
                   kExhausted, {}},
        AnswerCase{"default_models", "[]", "GET", "/v1/models", 200, kDefaultModels, {}},
        AnswerCase{"pushed_models", R"([{"models": {"data": [{"id": "m1"}]}}])", "GET", "/api/v1/models", 200,
                   R"({"data":[{"id":"m1"}]})", {}},
        AnswerCase{"wrong_method", R"([{"json": 1}])", "GET", "/v1/chat/completions", 405,
                   R"({"error":"fake model: method not allowed"})", {}},
        AnswerCase{"unknown_route", "[]", "GET", "/v1/embeddings", 404,
                   R"({"error":"fake model: no route for /v1/embeddings"})", {}}),
    [](const auto& info) { return info.param.name; });

TEST(FakeModel, RefusesMalformedScriptEntries) {
  FakeModel model;
  for (const char* entry : {R"("text")", R"({"delay_ms": 5})", R"({"sse": "data"})", R"({"sse": [{"delay_ms": 5}]})",
                            R"({"sse": [{"repeat": -1, "data": 1}]})", R"({"status": "200"})",
                            R"({"stall_ms": 1.5})", R"({"close_after_ms": 5, "json": 1})"})
    EXPECT_THROW(model.push(Json::parse(entry)), std::invalid_argument) << entry;
}

TEST(FakeModel, KeepsConnectionsOpenUntilEitherSideSaysClose) {
  FakeModel model(Json::parse(R"([{"json": {}, "headers": {"Connection": "close"}}])"));
  Http http;
  EXPECT_EQ(http.fetch(get(model.base_url() + "/models")).status, 200);
  EXPECT_EQ(http.fetch(get(model.base_url() + "/models")).status, 200);
  EXPECT_EQ(model.connections(), 1) << "two requests on one handle share a connection";

  auto closing = http.fetch(get(model.base_url() + "/models").header("Connection: close"));
  EXPECT_EQ(closing.headers["connection"], "close");
  auto scripted = http.fetch(post(model.base_url() + "/chat/completions", "{}"));
  EXPECT_EQ(scripted.headers["connection"], "close");
  EXPECT_EQ(http.fetch(get(model.base_url() + "/models")).status, 200);

  EXPECT_EQ(connection_numbers(model), (std::vector<int>{1, 1, 1, 2, 3}));
  EXPECT_EQ(model.connections(), 3);
}

TEST(FakeModel, BrokenStreamEndsMidBody) {
  FakeModel model(Json::parse(R"([
      {"close_after_ms": 50, "sse": [{"data": {"a": 1}}]},
      {"sse": [{"data": {"a": 1}}]}])"));
  auto broken = fetch(post(model.base_url() + "/chat/completions", "{}"));
  EXPECT_EQ(broken.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(broken.code);
  EXPECT_EQ(broken.body, "data: {\"a\":1}\n\n");
  auto whole = fetch(post(model.base_url() + "/chat/completions", "{}"));
  EXPECT_EQ(whole.code, CURLE_OK) << curl_easy_strerror(whole.code);
  EXPECT_EQ(whole.body, broken.body);
}

TEST(FakeModel, StallSendsNothingAndEndsWhenTheModelIsDestroyed) {
  FakeModel short_stall(Json::parse(R"([{"stall_ms": 100}])"));
  auto start = Clock::now();
  auto nothing = fetch(post(short_stall.base_url() + "/chat/completions", "{}"));
  EXPECT_EQ(nothing.code, CURLE_GOT_NOTHING) << curl_easy_strerror(nothing.code);
  EXPECT_GE(Clock::now() - start, 100ms);

  auto model = std::make_unique<FakeModel>(Json::parse(R"([{"stall_ms": 60000}])"));
  auto fd = connect_loopback(model->port(), 2s);
  ASSERT_TRUE(fd) << fd.error();
  set_socket_timeouts(fd->get(), 5s, 5s);
  ASSERT_TRUE(write_all(fd->get(), "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  for (auto deadline = Clock::now() + 2s; model->requests().empty() && Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(model->requests().size(), 1u);

  start = Clock::now();
  model.reset();
  EXPECT_LT(Clock::now() - start, 1s);
  char byte;
  EXPECT_EQ(::recv(fd->get(), &byte, 1, 0), 0) << "closed without a byte";
}

TEST(FakeModel, ControlRoutes) {
  FakeModel model;
  Http http;
  auto control = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = http.fetch(request(method, origin(model) + path, body));
    EXPECT_EQ(answer.code, CURLE_OK);
    return std::make_pair(answer.status, json_of(answer.body));
  };
  auto chat = [&] { return http.fetch(post(model.base_url() + "/chat/completions", R"({"n":1})")).body; };

  EXPECT_EQ(control("POST", "/__script", R"([{"json": "a"}, {"json": "b"}])"),
            std::make_pair(200L, Json{{"pending", 2}}));
  EXPECT_EQ(control("POST", "/__script", R"({"json": "c"})"), std::make_pair(200L, Json{{"pending", 3}}));
  auto refused = control("POST", "/__script", R"([{"json": "d"}, {"sse": 5}])");
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(control("POST", "/__script", "not json").first, 400);
  EXPECT_EQ(chat(), R"("a")");
  EXPECT_EQ(control("GET", "/__connections"), std::make_pair(200L, Json{{"connections", 1}}));
  EXPECT_EQ(control("GET", "/__requests").second,
            Json::parse(R"([{"method": "POST", "path": "/v1/chat/completions",
                            "headers": {"accept": "*/*", "content-length": "7",
                                        "content-type": "application/x-www-form-urlencoded",
                                        "host": ")" + std::string("127.0.0.1:") + std::to_string(model.port()) +
                        R"("}, "body": "{\"n\":1}", "connection": 1}])"));

  EXPECT_EQ(control("POST", "/__reset"), std::make_pair(200L, Json{{"ok", true}}));
  EXPECT_EQ(chat(), kExhausted) << "the reset dropped \"b\" and \"c\"";
  auto after_reset = control("GET", "/__requests").second;
  ASSERT_EQ(after_reset.size(), 1u);
  EXPECT_EQ(after_reset[0]["body"], R"({"n":1})");
  EXPECT_EQ(model.requests().size(), 1u) << "control requests are not recorded";
}

TEST(FakeModelProgram, ServesAScriptFileUntilTerminated) {
  ScratchDir dir("talvi-fake-model");
  write_text(dir.path() / "script.json", R"([{"json": {"id": "from-file"}}])");
  Child child({FAKE_MODEL_BINARY, "--script", (dir.path() / "script.json").string()});
  auto out = child.wait_for_output("\n");
  ASSERT_TRUE(out && out->starts_with("listening ")) << child.err();
  std::string origin = "http://127.0.0.1:" + out->substr(10, out->size() - 11);

  EXPECT_EQ(fetch(post(origin + "/v1/chat/completions", "{}")).body, R"({"id":"from-file"})");
  EXPECT_EQ(fetch(post(origin + "/__script", R"({"status": 503})")).status, 200);
  EXPECT_EQ(fetch(post(origin + "/v1/chat/completions", "{}")).status, 503);
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait_exit(), 0);

  EXPECT_EQ(run({FAKE_MODEL_BINARY, "--bogus"}).status, 2);
  EXPECT_EQ(run({FAKE_MODEL_BINARY, "--script", (dir.path() / "missing.json").string()}).status, 2);
}

// The cookie pages: each request's Cookie header is recorded and printed; the
// set page's value keeps only letters, digits, "-" and "_".
TEST(PageServer, CookiePagesSetALastingCookieAndPrintTheOneTheyGet) {
  PageServer server;
  server.serve_cookie_pages();
  const std::string set = PageServer::kCookieSetPath;
  const std::string show = PageServer::kCookieShowPath;
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string set_cookie;  // "" when the answer sets none
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {set + "?set=alpha-7_x", {}, "talvi_visit=alpha-7_x; Max-Age=86400; Path=/", "Cookie set: talvi_visit=alpha-7_x"},
           {set + "?x=1&set=a%3Cb%3E;c", {}, "talvi_visit=a3Cb3Ec; Max-Age=86400; Path=/", "Cookie set: talvi_visit=a3Cb3Ec"},
           {show, {"Cookie: talvi_visit=alpha-7_x; other=1"}, "", "Cookie header: talvi_visit=alpha-7_x; other=1"},
           {show + "?again", {}, "", "Cookie header: none"},
       }) {
    SCOPED_TRACE(c.target);
    HttpCall call = get(server.url(c.target));
    for (const auto& header : c.headers) call.header(header);
    HttpAnswer answer = fetch(call);
    ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(answer.headers.contains("set-cookie") ? answer.headers["set-cookie"] : "", c.set_cookie);
    EXPECT_NE(answer.body.find("<p>" + c.text + "</p>"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(server.cookie_headers(show), (std::vector<std::string>{"talvi_visit=alpha-7_x; other=1", ""}));
  EXPECT_EQ(server.cookie_headers(set), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(server.cookie_headers("/elsewhere").empty());
}

TEST(Proxies, TinyProxyCarriesPlainHttpAndAddsVia) {
  FakeModel model;
  TinyProxy proxy;
  auto answer = fetch(get(model.base_url() + "/models").via(proxy.url()));
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code) << proxy.log();
  EXPECT_EQ(answer.body, kDefaultModels);
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_TRUE(model.requests()[0].headers["via"].starts_with("1.1 talvi-tinyproxy (tinyproxy/"))
      << dump_compact(to_json(model.requests()[0]));
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"GET " + model.base_url() + "/models HTTP/1.1"});

  proxy.stop();
  EXPECT_EQ(fetch(get(model.base_url() + "/models").via(proxy.url())).code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST(Proxies, TinyProxyBasicAuth) {
  FakeModel model;
  TinyProxy proxy(ProxyCredentials{"alice", "secret"});
  std::string with_password = "http://alice:secret@127.0.0.1:" + std::to_string(proxy.port());
  std::string wrong_password = "http://alice:wrong@127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(fetch(get(model.base_url() + "/models").via(proxy.url())).status, 407);
  EXPECT_EQ(fetch(get(model.base_url() + "/models").via(wrong_password)).status, 401);
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(fetch(get(model.base_url() + "/models").via(with_password)).status, 200);
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST(Proxies, MicroSocksCarriesRequests) {
  FakeModel model;
  MicroSocks open;
  auto answer = fetch(get(model.base_url() + "/models").via(open.url()));
  ASSERT_EQ(answer.code, CURLE_OK) << curl_easy_strerror(answer.code) << open.log();
  EXPECT_EQ(answer.body, kDefaultModels);
  std::string target = "127.0.0.1:" + std::to_string(model.port());
  EXPECT_EQ(open.targets(), std::vector<std::string>{target});

  MicroSocks guarded(ProxyCredentials{"alice", "secret"});
  EXPECT_NE(fetch(get(model.base_url() + "/models").via(guarded.url())).code, CURLE_OK);
  EXPECT_EQ(guarded.connections(), 0);
  std::string with_password = "socks5://alice:secret@127.0.0.1:" + std::to_string(guarded.port());
  EXPECT_EQ(fetch(get(model.base_url() + "/models").via(with_password)).code, CURLE_OK);
  EXPECT_EQ(guarded.targets(), std::vector<std::string>{target});
  EXPECT_EQ(model.requests().size(), 2u);
}

// ---- the fake command-line agents -------------------------------------------
//
// Reached the way talvi reaches an agent: a login shell runs a script that
// decodes the prompt into a file and starts the wrapper with the file as its
// input (agy gets it as "-p=" followed by the file's text instead).

std::string quote(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) value |= static_cast<unsigned char>(bytes[i + 2]);
    for (size_t digit = 0; digit < 4; ++digit)
      text += i + digit <= bytes.size() ? kDigits[(value >> (18 - 6 * digit)) & 63] : '=';
  }
  return text;
}

enum class PromptWord { none, last };  // agy: the prompt as the last word "-p=…"

std::vector<std::string> agent_shell(const FakeAgentHome& home, const std::string& program,
                                     const std::vector<std::string>& words, PromptWord prompt_word,
                                     const std::string& prompt) {
  std::string command = quote(program);
  for (const auto& word : words) command += " " + quote(word);
  if (prompt_word == PromptWord::last) command += " '-p='\"$(cat \"$f\")\"";
  std::string script = "cd " + quote(home.dir().string()) + " || exit 90\n" +
                       "f=\"${TMPDIR:-/tmp}/fake-agent-prompt-$$\"\n" +
                       "printf %s " + quote(base64(prompt)) + " | base64 -d >\"$f\"\n" +
                       command + " <\"$f\"\nst=$?; rm -f \"$f\"; exit $st\n";
  return {"/bin/sh", "-lc", script};
}

// Each line of a stream as JSON (order of members not compared).
std::vector<nlohmann::json> json_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

// Quotes, a command substitution, backticks, a backslash, blank and Chinese
// lines; no line break at the end, which "$(cat …)" would drop for agy.
const std::string kHostilePrompt =
    "  it's \"quoted\": $(touch pwned) `touch pwned` ${HOME} \\n %s\n\n第二行：中文提示\t";

// The expected lines, "PROMPT" standing for the prompt.
std::vector<nlohmann::json> expected_lines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string text_line; std::getline(in, text_line);) {
    if (text_line.empty()) continue;
    auto line = nlohmann::json::parse(text_line);
    std::function<void(nlohmann::json&)> fill = [&](nlohmann::json& value) {
      if (value == "PROMPT") value = kHostilePrompt;
      if (value.is_structured())
        for (auto& member : value) fill(member);
    };
    fill(line);
    lines.push_back(line);
  }
  return lines;
}

const std::vector<std::string> kClaudeHead = {"-p", "--output-format", "stream-json", "--verbose",
                                              "--include-partial-messages"};
std::vector<std::string> claude(std::vector<std::string> rest) {
  std::vector<std::string> words = kClaudeHead;
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

struct AgentCase {
  std::string name;
  std::string agent;
  std::vector<std::string> words;  // agy's "-p=" word is added when prompt_word says so
  std::string run;                 // runs[0] of the scenario
  int exit = 0;
  std::string out;  // expected JSON lines
  std::string err;  // expected standard error; for exit 64 its beginning
  PromptWord prompt_word = PromptWord::none;
};

void PrintTo(const AgentCase& c, std::ostream* out) { *out << c.name; }

const std::string kClaudeEcho = R"(
{"type":"system","subtype":"init","session_id":"fake-session-1"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"PROMPT"}},"parent_tool_use_id":null,"session_id":"fake-session-1"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"PROMPT"}]},"parent_tool_use_id":null,"session_id":"fake-session-1"}
{"type":"result","subtype":"success","is_error":false,"result":"PROMPT","session_id":"fake-session-1","permission_denials":[]})";

class FakeAgentWords : public ::testing::TestWithParam<AgentCase> {};

TEST_P(FakeAgentWords, ThroughALoginShell) {
  const AgentCase& c = GetParam();
  FakeAgentHome home;
  home.set_scenario(Json{{"runs", Json::array({Json::parse(c.run)})}});
  std::string program = home.make_program(c.agent, "-x/it's $(a) `b`/中 文/" + c.agent);
  auto result = run(agent_shell(home, program, c.words, c.prompt_word, kHostilePrompt),
                    {{"HOME", home.dir().string()}});

  EXPECT_EQ(result.status, c.exit) << result.err;
  EXPECT_EQ(json_lines(result.out), expected_lines(c.out)) << result.out;
  if (c.exit == 64) EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
  else EXPECT_EQ(result.err, c.err);
  EXPECT_FALSE(std::filesystem::exists(home.dir() / "pwned"));

  auto records = home.records();
  ASSERT_EQ(records.size(), 1u);
  const Json& record = records[0];
  std::vector<std::string> argv = c.words;
  if (c.prompt_word == PromptWord::last) argv.push_back("-p=" + kHostilePrompt);
  EXPECT_EQ(record["argv"], Json(argv));
  EXPECT_EQ(record["agent"], c.agent);
  EXPECT_EQ(record["kind"], c.exit == 64 ? "rejected" : "run");
  EXPECT_EQ(record["cwd"], home.dir().string());
  EXPECT_EQ(record["home"], home.dir().string());
  EXPECT_EQ(record["signals"], Json::array());
  if (c.exit != 64) {
    EXPECT_EQ(record["prompt"], kHostilePrompt);
    EXPECT_EQ(record["stdin"], c.agent == "agy" ? "" : kHostilePrompt);
    EXPECT_EQ(record["run"], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FakeAgent, FakeAgentWords,
    ::testing::Values(
        AgentCase{"claude_echo",
                  "claude",
                  claude({"--permission-mode", "default", "--model", "sonnet", "--allowedTools", "Bash(git status)",
                          "Read", "--resume", "3f2b9c4e-8a71-4d0c-9b5e-2c6d1e7fa904"}),
                  R"({"models": ["sonnet"], "sessions": ["3f2b9c4e-8a71-4d0c-9b5e-2c6d1e7fa904"]})", 0, kClaudeEcho, ""},
        AgentCase{"claude_deny_bash", "claude",
                  claude({"--permission-mode", "acceptEdits", "--allowedTools", "Bash(npm test)", "Bash(git:*)"}),
                  R"({"deny_bash": ["npm test", "rm -rf build", "git log -1"], "session": "s-7"})", 0, R"(
{"type":"system","subtype":"init","session_id":"s-7"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_fake_1","name":"Bash","input":{"command":"npm test"}}]},"parent_tool_use_id":null,"session_id":"s-7"}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_fake_1","content":"ran: npm test","is_error":false}]},"parent_tool_use_id":null,"session_id":"s-7"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_fake_2","name":"Bash","input":{"command":"git log -1"}}]},"parent_tool_use_id":null,"session_id":"s-7"}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_fake_2","content":"ran: git log -1","is_error":false}]},"parent_tool_use_id":null,"session_id":"s-7"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"PROMPT"}},"parent_tool_use_id":null,"session_id":"s-7"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"PROMPT"}]},"parent_tool_use_id":null,"session_id":"s-7"}
{"type":"result","subtype":"success","is_error":false,"result":"PROMPT","session_id":"s-7","permission_denials":[{"tool_name":"Bash","tool_input":{"command":"rm -rf build"}}]})", ""},
        AgentCase{"claude_full_runs_every_command", "claude", claude({"--dangerously-skip-permissions"}),
                  R"({"deny_bash": ["rm -rf build"]})", 0, R"(
{"type":"system","subtype":"init","session_id":"fake-session-1"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_fake_1","name":"Bash","input":{"command":"rm -rf build"}}]},"parent_tool_use_id":null,"session_id":"fake-session-1"}
{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_fake_1","content":"ran: rm -rf build","is_error":false}]},"parent_tool_use_id":null,"session_id":"fake-session-1"}
{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"PROMPT"}},"parent_tool_use_id":null,"session_id":"fake-session-1"}
{"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"PROMPT"}]},"parent_tool_use_id":null,"session_id":"fake-session-1"}
{"type":"result","subtype":"success","is_error":false,"result":"PROMPT","session_id":"fake-session-1","permission_denials":[]})", ""},
        AgentCase{"codex_echo", "codex",
                  {"exec", "resume", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"workspace-write\"", "-m",
                   "gpt-5.2-codex", "0199a213-81c0-7800-8aa1-bbab2a035a53", "-"},
                  R"({"session": "0199a213-81c0-7800-8aa1-bbab2a035a53"})", 0, R"(
{"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"}
{"type":"turn.started"}
{"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"PROMPT"}}
{"type":"turn.completed","usage":{"input_tokens":0,"cached_input_tokens":0,"output_tokens":0}})", ""},
        AgentCase{"gemini_echo", "gemini", {"--output-format", "stream-json", "--approval-mode", "yolo"}, "{}", 0, R"(
{"type":"init","session_id":"fake-session-1"}
{"type":"message","role":"assistant","content":"PROMPT","delta":true}
{"type":"result","status":"success"})", ""},
        AgentCase{"agy_echo",
                  "agy",
                  {"--output-format", "stream-json", "--mode", "accept-edits", "--model", "gemini-3-pro-preview",
                   "--conversation", "c-1"},
                  "{}",
                  0,
                  R"(
{"type":"init","conversation_id":"fake-session-1"}
{"type":"step_update","step_update":{"step_index":0,"step_type":"agent_response","text_delta":"PROMPT"}}
{"type":"result","conversation_id":"fake-session-1","status":"SUCCESS"})",
                  "",
                  PromptWord::last},
        // One refusal per agent: the line each prints for a run that failed.
        AgentCase{"claude_unknown_model", "claude", claude({"--permission-mode", "default", "--model", "opus-9"}),
                  R"({"models": ["sonnet", "opus"]})", 1,
                  R"({"type":"result","subtype":"success","is_error":true,"result":"unknown model: opus-9","permission_denials":[]})",
                  "unknown model: opus-9\n"},
        AgentCase{"codex_unknown_session", "codex",
                  {"exec", "resume", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\"", "gone-1",
                   "-"},
                  R"({"sessions": ["t-1"]})", 1,
                  R"({"type":"turn.failed","error":{"message":"session not found: gone-1"}})",
                  "session not found: gone-1\n"},
        AgentCase{"gemini_unknown_model", "gemini",
                  {"--output-format", "stream-json", "--approval-mode", "default", "-m", "gemini-0"},
                  R"({"models": ["gemini-2.5-pro"]})", 1,
                  R"({"type":"result","status":"error","error":{"type":"Error","message":"unknown model: gemini-0"}})",
                  "unknown model: gemini-0\n"},
        AgentCase{"agy_unknown_session", "agy", {"--output-format", "stream-json", "--conversation", "gone-2"},
                  R"({"sessions": []})", 1,
                  R"({"type":"result","status":"ERROR","error":{"message":"session not found: gone-2"}})",
                  "session not found: gone-2\n", PromptWord::last},
        // Words that are not the agent's command line.
        AgentCase{"claude_without_verbose", "claude",
                  {"-p", "--output-format", "stream-json", "--include-partial-messages", "--permission-mode",
                   "default"},
                  "{}", 64, "", "fake-agent: unexpected words: "},
        AgentCase{"claude_allowed_tools_without_rules", "claude",
                  claude({"--permission-mode", "default", "--allowedTools", "--resume", "s-1"}), "{}", 64, "",
                  "fake-agent: unexpected words: "},
        AgentCase{"codex_unknown_sandbox", "codex",
                  {"exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"everything\"", "-"}, "{}", 64,
                  "", "fake-agent: unexpected words: "},
        AgentCase{"codex_prompt_not_from_stdin", "codex",
                  {"exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\""}, "{}", 64, "",
                  "fake-agent: unexpected words: "},
        AgentCase{"gemini_unknown_approval_mode", "gemini",
                  {"--output-format", "stream-json", "--approval-mode", "auto"}, "{}", 64, "",
                  "fake-agent: unexpected words: "},
        AgentCase{"agy_without_prompt_word", "agy", {"--output-format", "stream-json", "--model", "m"}, "{}", 64,
                  "", "fake-agent: unexpected words: "}),
    [](const auto& info) { return info.param.name; });

// The run played follows the records of kind "run"; listings and version
// checks are recorded without taking a run. Fixtures come out byte for byte.
TEST(FakeAgent, PlaysRunsInOrderAndListsModels) {
  FakeAgentHome home;
  Json codex_models = Json::parse(R"({"models":[{"slug":"gpt-5.2-codex","display_name":"GPT-5.2 Codex"}]})");
  home.set_scenario(Json{
      {"version", "codex-cli 0.80.0"},
      {"models", {"m-1", "m 2"}},
      {"codex_models", codex_models},
      {"runs", Json::array({Json{{"fixture", cli_fixture("codex").string()}},
                            Json::parse(R"({"lines": ["one", "", "{\"two\":2}"], "stderr": "warn\n", "exit": 3})")})}});
  const std::vector<std::string> codex_run = {"exec", "--json", "--skip-git-repo-check", "-c",
                                              "sandbox_mode=\"read-only\"", "-"};
  struct Step {
    std::string agent;
    std::vector<std::string> words;
    int exit;
    std::string out;  // "" for codex debug models, checked on its own
    std::string err;
  };
  for (const Step& step : std::vector<Step>{
           {"codex", {"--version"}, 0, "codex-cli 0.80.0\n", ""},
           {"codex", codex_run, 0, read_all(cli_fixture("codex")), ""},
           {"agy", {"models"}, 0, "m-1\nm 2\n", ""},
           {"codex", codex_run, 3, "one\n\n{\"two\":2}\n", "warn\n"},
           {"codex", {"debug", "models"}, 0, "", ""},
           {"codex", codex_run, 3, "one\n\n{\"two\":2}\n", "warn\n"},
       }) {
    auto result = run(agent_shell(home, home.program(step.agent), step.words, PromptWord::none, "p"), {});
    EXPECT_EQ(result.status, step.exit) << result.err;
    EXPECT_EQ(result.err, step.err);
    if (!step.out.empty()) {
      EXPECT_EQ(result.out, step.out);
    } else {
      size_t brace = result.out.find('{');
      ASSERT_NE(brace, std::string::npos) << result.out;
      EXPECT_NE(brace, 0u) << "log lines come before the catalogue";
      EXPECT_EQ(Json::parse(result.out.substr(brace)), codex_models);
    }
  }
  std::vector<Json> kinds;
  for (const auto& record : home.records()) kinds.push_back(Json::array({record["kind"], record["run"]}));
  EXPECT_EQ(Json(kinds), Json::parse(R"([["version", null], ["run", 0], ["models", null], ["run", 1],
                                         ["models", null], ["run", 2]])"));
}

// Every signal is recorded; SIGTERM ends the agent unless the run ignores it.
TEST(FakeAgent, RecordsSignalsAndEndsOnThem) {
  struct Case {
    std::string run;
    std::vector<int> signals;  // sent one after the other, each once the last is recorded
    Json recorded;
    int status;  // of the shell, which passes the agent's on
  };
  for (const Case& c : std::vector<Case>{
           {R"({"hang_ms": 30000})", {SIGTERM}, Json::array({"TERM"}), 128 + SIGTERM},
           {R"({"hang_ms": 30000})", {SIGINT}, Json::array({"INT"}), 128 + SIGINT},
           {R"({"hang_ms": 30000, "ignore_term": true})", {SIGTERM, SIGHUP}, Json::array({"TERM", "HUP"}), 128 + SIGHUP},
       }) {
    SCOPED_TRACE(c.run);
    FakeAgentHome home;
    home.set_scenario(Json{{"runs", Json::array({Json::parse(c.run)})}});
    Child shell(agent_shell(home, home.program("claude"), claude({"--permission-mode", "default"}),
                            PromptWord::none, "wait"));
    Json record = home.wait_record(0);
    ASSERT_TRUE(record.is_object());
    int pid = record["pid"].get<int>();
    ASSERT_TRUE(shell.wait_for_output("\"type\":\"result\"").has_value()) << "the echo is printed before the hang";
    Json recorded = Json::array();
    for (int number : c.signals) {
      ASSERT_TRUE(process_running(pid)) << "still running before " << number;
      ::kill(pid, number);
      recorded.push_back(c.recorded[recorded.size()]);
      EXPECT_FALSE(home.wait_record(0, [&](const Json& r) { return r["signals"] == recorded; }).is_null())
          << dump_compact(home.records()[0]);
      if (number == SIGTERM && c.signals.size() > 1) {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(process_running(pid)) << "an ignored TERM leaves the agent running";
      }
    }
    EXPECT_EQ(shell.wait_exit(), c.status);
  }
}

// With "orphan_ms" the agent exits at once, but a child of its process group
// keeps standard output open: the reader sees the end only later.
TEST(FakeAgent, OrphanKeepsStandardOutputOpenAfterTheAgentExits) {
  FakeAgentHome home;
  home.set_scenario(Json::parse(R"({"runs": [{"orphan_ms": 1500}]})"));
  auto start = Clock::now();
  Child shell(agent_shell(home, home.program("gemini"),
                          {"--output-format", "stream-json", "--approval-mode", "auto_edit"}, PromptWord::none, "hi"));
  Json record = home.wait_record(0);
  ASSERT_TRUE(record.is_object());
  EXPECT_TRUE(wait_for([&] { return !process_running(record["pid"].get<int>()); }, 1000ms));
  auto agent_gone = Clock::now() - start;
  EXPECT_EQ(shell.wait_exit(), 0);
  auto output_closed = Clock::now() - start;
  EXPECT_LT(agent_gone, 1000ms);
  EXPECT_GE(output_closed, 1500ms);
  EXPECT_EQ(json_lines(shell.out()), expected_lines(R"(
{"type":"init","session_id":"fake-session-1"}
{"type":"message","role":"assistant","content":"hi","delta":true}
{"type":"result","status":"success"})"));
}

}  // namespace
}  // namespace talvi::test
