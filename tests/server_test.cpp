#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/json.h"
#include "base/socket.h"
#include "server.h"
#include "support/child.h"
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

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadParse,
    ::testing::Values(
        HeadCase{"simple", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\nBODY", HeadParse::kComplete, "/a"},
        HeadCase{"bare_newlines", "POST /api/chat HTTP/1.1\nContent-Length: 4\n\nBODY", HeadParse::kComplete, "/api/chat", 4},
        HeadCase{"empty_path", "GET ?x HTTP/1.1\r\n\r\nBODY", HeadParse::kComplete, "/"},
        HeadCase{"bad_length_is_zero", "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\nBODY", HeadParse::kComplete, "/"},
        HeadCase{"partial", "GET / HTTP/1.1\r\nHost: x\r\n", HeadParse::kNeedMore, ""},
        HeadCase{"no_target", "GET\r\n\r\n", HeadParse::kBad, ""},
        HeadCase{"body_over_32_mib", "POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n", HeadParse::kBad, ""},
        HeadCase{"head_over_64_kib", kHugeHeader, HeadParse::kBad, ""}),
    [](const auto& info) { return info.param.name; });

TEST(RequestHeadParse, NamesAreLowercasedAndValuesTrimmed) {
  RequestHead head;
  size_t consumed = 0;
  ASSERT_EQ(parse_request_head("GET / HTTP/1.1\r\nX-Talvi-Token:  abc \r\nnot a header\r\n\r\n", head, consumed),
            HeadParse::kComplete);
  EXPECT_EQ(head.headers, (std::map<std::string, std::string>{{"x-talvi-token", "abc"}}));
}

// Sends raw bytes to 127.0.0.1:port and reads the whole answer.
std::string http_exchange(unsigned port, const std::string& request) {
  auto fd = connect_loopback(static_cast<std::uint16_t>(port), std::chrono::seconds(2));
  EXPECT_TRUE(fd);
  if (!fd) return {};
  set_socket_timeouts(fd->get(), std::chrono::seconds(5), std::chrono::seconds(5));
  EXPECT_TRUE(write_all(fd->get(), request));
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::recv(fd->get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  return answer;
}

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    child_ = std::make_unique<test::Child>(
        std::vector<std::string>{TALVI_BINARY, "--headless", "--port", std::to_string(port_)},
        std::map<std::string, std::string>{{"TALVI_TOKEN", kToken}});
    ASSERT_TRUE(child_->wait_for_output("按 Ctrl+C 退出\n")) << child_->err();
  }
  std::string get(const std::string& path, const std::string& extra = {}) {
    return http_exchange(port_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + extra + "\r\n");
  }

  static constexpr const char* kToken = "0123456789abcdef0123";
  test::TempHome home_;
  unsigned port_ = 0;
  std::unique_ptr<test::Child> child_;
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

}  // namespace
}  // namespace talvi
