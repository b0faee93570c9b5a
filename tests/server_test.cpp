#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/socket.h"
#include "server/http_server.h"
#include "support/child.h"
#include "support/live_talvi.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

struct HeadCase {
  std::string name;
  std::string bytes;
  HeadParse state;
  std::string path;
  size_t content_length = 0;
};
void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class RequestHeadParse : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadParse, Cases) {
  RequestHead head;
  size_t consumed = 0;
  const auto& c = GetParam();
  ASSERT_EQ(parse_request_head(c.bytes, head, consumed), c.state);
  if (c.state != HeadParse::kComplete) return;
  EXPECT_EQ(head.path, c.path);
  EXPECT_EQ(head.content_length, c.content_length);
  EXPECT_EQ(c.bytes.substr(consumed), "BODY");
}

const std::string kHugeHeader = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
// A request line and one header line of `length` bytes together, then the
// empty line and "BODY".
std::string head_of(size_t length) {
  std::string line = "GET /h HTTP/1.1\r\n";
  std::string header = "X: ";
  header += std::string(length - line.size() - header.size() - 2, 'h') + "\r\n";
  return line + header + "\r\nBODY";
}
std::string hundred_header_lines() {
  std::string head = "GET /x HTTP/1.1\r\n";
  for (int n = 0; n < 100; ++n) head += "X-" + std::to_string(n) + ": y\r\n";
  return head + "BODY";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadParse,
    ::testing::Values(
        HeadCase{"simple", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\nBODY", HeadParse::kComplete, "/a"},
        HeadCase{"bare_newlines", "POST /api/chat HTTP/1.1\nContent-Length: 4\n\nBODY", HeadParse::kComplete, "/api/chat", 4},
        HeadCase{"empty_path", "GET ?x HTTP/1.1\r\n\r\nBODY", HeadParse::kComplete, "/"},
        HeadCase{"bad_length_is_zero", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\nBODY", HeadParse::kComplete, "/"},
        HeadCase{"partial", "GET / HTTP/1.1\r\nHost: x\r\n", HeadParse::kNeedMore, ""},
        HeadCase{"no_target", "GET\r\n\r\n", HeadParse::kBad, ""},
        HeadCase{"header_reading_stops_after_100_lines", hundred_header_lines(), HeadParse::kComplete, "/x"},
        HeadCase{"body_over_32_mib", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", HeadParse::kBad, ""},
        HeadCase{"length_beyond_64_bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                 HeadParse::kBad, ""},
        HeadCase{"head_over_64_kib", kHugeHeader, HeadParse::kBad, ""},
        HeadCase{"head_of_exactly_64_kib", head_of(65536), HeadParse::kComplete, "/h"},
        HeadCase{"head_one_byte_over", head_of(65537), HeadParse::kBad, ""}),
    [](const auto& info) { return info.param.name; });

TEST(RequestHeadParse, NamesAreLowercasedAndValuesTrimmed) {
  RequestHead head;
  size_t consumed = 0;
  ASSERT_EQ(parse_request_head("GET / HTTP/1.1\r\nX-Talvi-Token:  abc \r\nnot a header\r\n\r\n", head, consumed),
            HeadParse::kComplete);
  EXPECT_EQ(head.headers, (std::map<std::string, std::string>{{"x-talvi-token", "abc"}}));
}

using test::http_exchange;

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    talvi_ = std::make_unique<test::LiveTalvi>(TALVI_BINARY);
    port_ = talvi_->port();
  }
  std::string get(const std::string& path, const std::string& extra = {}) {
    return http_exchange(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra + "\r\n");
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  static constexpr const char* kToken = test::LiveTalvi::kToken;
  test::TempHome home_;
  std::unique_ptr<test::LiveTalvi> talvi_;
  unsigned port_ = 0;
};

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST_F(LiveServer, ServesTheManifestExactly) {
  std::string answer = get("/manifest.webmanifest");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/manifest+json\r\n")) << answer;
  EXPECT_NE(answer.find("Cache-Control: max-age=86400\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"),
            std::string::npos);
  EXPECT_EQ(body_of(answer), web_manifest());
  auto manifest = parse_json(body_of(answer));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["name"], "岚舟 Talvi");
  EXPECT_EQ((*manifest)["icons"][0]["src"], "/icon.svg");
  EXPECT_TRUE(probe_instance(static_cast<std::uint16_t>(port_)));
}

TEST_F(LiveServer, HostAndTokenRules) {
  EXPECT_EQ(http_exchange(port_, "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n"),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nForbidden");
  EXPECT_TRUE(get("/", "").starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(body_of(get("/api/sessions")), R"({"error":"无效令牌，请刷新页面"})");
  EXPECT_EQ(body_of(get("/api/sessions", "X-Talvi-Token: wrong-token-of-20ch\r\n")), R"({"error":"无效令牌，请刷新页面"})");
  EXPECT_EQ(body_of(get("/api/nothing", std::string("x-talvi-token: ") + kToken + "\r\n")), R"({"error":"not found"})");
  EXPECT_EQ(body_of(get("/api/show")), R"({"ok":false})");
  EXPECT_TRUE(get("/missing").starts_with("HTTP/1.1 404 Not Found"));
  EXPECT_EQ(http_exchange(port_, "GARBAGE\r\n\r\n"), "") << "a request line without a target gets no answer";
}

TEST_F(LiveServer, PageCarriesTheToken) {
  std::string page = body_of(get("/index.html"));
  EXPECT_NE(page.find(kToken), std::string::npos);
  EXPECT_EQ(page.find("__TALVI_TOKEN__"), std::string::npos);
  EXPECT_TRUE(body_of(get("/icon.svg")).starts_with("<svg"));
}

TEST_F(LiveServer, AccessRuleCases) {
  const std::string port = std::to_string(port_);
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nForbidden";
  struct HostCase {
    std::string host_line;
    bool allowed;
  };
  for (const auto& c : std::vector<HostCase>{
           {"Host: 127.0.0.1:" + port + "\r\n", true},
           {"Host: localhost:" + port + "\r\n", true},
           {"Host: LocalHost:" + port + "\r\n", true},
           {"Host: [::1]:" + port + "\r\n", true},
           {"Host: evil.example:" + port + "\r\n", false},
           {"Host: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n", false},
           {"Host: 127.0.0.1\r\n", false},
           {"Host: 127.0.0.1:" + port + ".evil.example\r\n", false},
           {"", false},
       }) {
    for (const char* path : {"/", "/api/show"}) {
      std::string answer = http_exchange(port_, std::string("GET ") + path + " HTTP/1.1\r\n" + c.host_line + "\r\n");
      if (c.allowed)
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << c.host_line << path;
      else
        EXPECT_EQ(answer, forbidden) << c.host_line << path;
    }
  }

  const std::string token = kToken;
  std::string one_off = token;
  one_off.back() = one_off.back() == '0' ? '1' : '0';
  const std::string refusal = R"({"error":"无效令牌，请刷新页面"})";
  const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                              std::to_string(refusal.size()) +
                              "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" +
                              refusal;
  for (const std::string& header : {std::string(), std::string("x-talvi-token:\r\n"), "x-talvi-token: " + one_off + "\r\n",
                                    "x-talvi-token: " + token.substr(1) + "\r\n", "x-talvi-token: " + token + "0\r\n",
                                    "x-talvi-token-2: " + token + "\r\n"}) {
    EXPECT_EQ(get("/api/config", header), refused) << header;
    EXPECT_EQ(http_exchange(port_, "POST /api/stop HTTP/1.1\r\n" + host() + header + "\r\n"), refused) << header;
  }
  EXPECT_EQ(body_of(get("/api/stop", "x-talvi-token: " + token + "\r\n")), R"({"error":"not found"})")
      << "the token opens the route table; GET /api/stop is not in it";
  EXPECT_EQ(body_of(http_exchange(port_, "POST /api/stop HTTP/1.1\r\n" + host() + "X-TALVI-TOKEN:  " + token + " \r\n\r\n")),
            R"({"ok":false})");
  EXPECT_EQ(body_of(get("/api/show")), R"({"ok":false})");
}

// Requests the server cannot take end their connection without an answer;
// the ones it can take are answered. Either way the next client is served.
TEST_F(LiveServer, BadRequestsNeverStopTheServer) {
  const std::string token = std::string("x-talvi-token: ") + kToken + "\r\n";
  std::string many_lines = "GET /manifest.webmanifest HTTP/1.1\r\n" + host();
  for (int n = 0; n < 150; ++n) many_lines += "X-Fill-" + std::to_string(n) + ": " + std::string(100, 'f') + "\r\n";
  many_lines += "\r\n";
  std::string big_head = "GET / HTTP/1.1\r\n" + host();
  for (int n = 0; n < 80; ++n) big_head += "X-Big-" + std::to_string(n) + ": " + std::string(1000, 'b') + "\r\n";
  big_head += "\r\n";
  auto post = [&](const std::string& body, const std::string& length) {
    return "POST /api/stop HTTP/1.1\r\n" + host() + token + "Content-Length: " + length + "\r\n\r\n" + body;
  };
  auto stop_with = [&](const std::string& body) { return post(body, std::to_string(body.size())); };
  const std::string not_running = R"({"ok":false})";
  const std::string too_deep = R"({"error":"请求内容的 JSON 嵌套过深（超过 256 层）"})";
  // 150,000 nested arrays and then another member: copying such a value
  // recursed once per level and ran out of stack.
  const std::string nested_member =
      "{\"session_id\":" + std::string(150000, '[') + std::string(150000, ']') + ",\"b\":1}";

  struct BadCase {
    std::string name;
    std::string request;
    std::string body;  // "" for no answer at all
  };
  for (const auto& c : std::vector<BadCase>{
           {"truncated_body", post(R"({"session_id":)", "100"), ""},
           {"body_over_32_mib", post("{}", "33554433"), ""},
           {"length_beyond_64_bits", post("{}", "99999999999999999999999"), ""},
           {"head_over_64_kib", big_head, ""},
           {"request_line_without_target", "GARBAGE\r\n\r\n", ""},
           {"empty_request_line", "\r\n\r\n", ""},
           {"150_header_lines", many_lines, std::string(web_manifest())},
           {"unparsable_length_is_zero", post("", "twelve"), not_running},
           {"not_json", stop_with("this is not json"), not_running},
           {"json_array", stop_with("[1,2,3]"), not_running},
           {"invalid_session_id", stop_with(R"({"session_id":"../../x"})"), not_running},
           {"session_id_object", stop_with(R"({"session_id":{"a":1}})"), not_running},
           {"deeply_nested_json", stop_with(std::string(1000000, '[') + std::string(1000000, ']')), too_deep},
           {"deeply_nested_member", stop_with(nested_member), too_deep},
           {"nesting_at_the_limit", stop_with("{\"a\":" + std::string(255, '[') + std::string(255, ']') + "}"), not_running},
       }) {
    std::string answer = http_exchange(port_, c.request, std::chrono::seconds(5), test::AfterSend::kShutWrite);
    if (c.body.empty())
      EXPECT_EQ(answer, "") << c.name;
    else
      EXPECT_EQ(body_of(answer), c.body) << c.name;
    EXPECT_EQ(body_of(get("/manifest.webmanifest")), web_manifest()) << "after " << c.name;
  }
  EXPECT_TRUE(talvi_->alive());
}

// What a hostile page can send without a token or with a foreign Host is
// answered from the head alone: never parsed, never buffered.
TEST_F(LiveServer, RefusedRequestsAreAnsweredFromTheHeadAlone) {
  const std::string nested = "{\"a\":" + std::string(150000, '[') + std::string(150000, ']') + ",\"b\":1}";
  const std::string token = std::string("x-talvi-token: ") + kToken + "\r\n";
  for (const std::string path : {"/api/chat", "/api/config", "/api/stop", "/", "/nothing"}) {
    for (const std::string& headers : std::vector<std::string>{"Host: evil.example\r\n", host(), "Host: evil.example\r\n" + token}) {
      std::string request = "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Type: text/plain\r\nContent-Length: " +
                            std::to_string(nested.size()) + "\r\n\r\n" + nested;
      std::string answer = http_exchange(port_, request, std::chrono::seconds(5), test::AfterSend::kShutWrite);
      EXPECT_FALSE(answer.empty()) << path << " " << headers;
      EXPECT_TRUE(talvi_->alive()) << path << " " << headers;
    }
  }

  // Four 30 MB bodies to a foreign Host at once: each is answered 403 while
  // the server keeps none of it.
  auto peak_kib = [&] {
    auto status = read_file("/proc/" + std::to_string(talvi_->pid()) + "/status");
    size_t at = status ? status->find("VmHWM:") : std::string::npos;
    return at == std::string::npos ? 0L : std::stol(status->substr(at + 6));
  };
  long before = peak_kib();
  ASSERT_GT(before, 0);
  std::vector<std::thread> senders;
  std::atomic<int> refused{0};
  for (int n = 0; n < 4; ++n)
    senders.emplace_back([&] {
      std::string body(30 * 1024 * 1024, 'x');
      std::string request = "POST /api/config HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
      std::string answer = http_exchange(port_, request, std::chrono::seconds(10), test::AfterSend::kShutWrite);
      if (answer.starts_with("HTTP/1.1 403 ")) ++refused;
    });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_LT(peak_kib() - before, 200L * 1024) << "peak memory grew by more than 200 MB";
  EXPECT_EQ(body_of(get("/manifest.webmanifest")), web_manifest());
}

// A client that trickles its head is closed like an idle one, so 64 of them
// lock nobody out for longer than the head's deadline.
TEST_F(LiveServer, TricklingClientsAreClosedAtTheHeadDeadline) {
  std::vector<Fd> slow;
  for (int n = 0; n < 64; ++n) {
    auto fd = connect_loopback(static_cast<std::uint16_t>(port_), std::chrono::seconds(2));
    ASSERT_TRUE(fd) << n;
    slow.push_back(std::move(*fd));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    std::string head = "GET /manifest.webmanifest HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
    for (size_t at = 0; !done && at < head.size(); ++at) {
      for (auto& fd : slow) (void)::send(fd.get(), &head[at], 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  auto started = std::chrono::steady_clock::now();
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() - started < std::chrono::seconds(45)) {
    answer = get("/manifest.webmanifest");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  done = true;
  trickle.join();
  EXPECT_EQ(body_of(answer), web_manifest());
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << "the 64 held the server until then";
}

TEST_F(LiveServer, SixtyFourIdleConnectionsLockNobodyOutOnceClosed) {
  std::vector<Fd> idle;
  for (int n = 0; n < 64; ++n) {
    auto fd = connect_loopback(static_cast<std::uint16_t>(port_), std::chrono::seconds(2));
    ASSERT_TRUE(fd) << n;
    idle.push_back(std::move(*fd));
  }
  // Connections are taken in order, so the 64 are being served when this one
  // is accepted: it is closed at once, without an answer.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/manifest.webmanifest"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  idle.clear();
  // Each serving thread notices its client's end on its own; give them a moment.
  std::string answer;
  for (int attempt = 0; attempt < 40 && answer.empty(); ++attempt) {
    answer = get("/manifest.webmanifest");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body_of(answer), web_manifest());
}

}  // namespace
}  // namespace talvi
