// The HTTP client against real servers on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "net/client.h"
#include "support/fake_model.h"
#include "support/proxies.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

Proxy direct() {
  Proxy proxy;
  proxy.mode = "none";
  return proxy;
}

TEST(HttpClientLive, ErrorStatusCarriesTheBody) {
  test::FakeModel model;
  auto missing = http_get(direct(), "http://127.0.0.1:" + std::to_string(model.port()) + "/nothing", {}, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("HTTP 404：")) << missing.error();
}

TEST(HttpClientLive, ProxyTestNamesTheRouteWithoutCredentials) {
  test::TinyProxy proxy(test::ProxyCredentials{"alice", "secret"});
  test::FakeModel model;
  Proxy settings;
  settings.mode = "custom";
  settings.no_proxy = "";
  std::string address = proxy.url().substr(7);
  settings.url = "http://alice:secret@" + address;
  auto outcome = test_proxy(settings, model.base_url() + "/models");
  EXPECT_EQ(outcome.http_status, 200) << outcome.body;
  EXPECT_EQ(outcome.body["via"], "http://***@" + address);
  EXPECT_EQ(outcome.body["status"], 200);
  EXPECT_TRUE(outcome.body["ms"].is_number_unsigned() || outcome.body["ms"].is_number_integer());

  settings.url = "http://alice:wrong@" + address;
  auto refused = test_proxy(settings, model.base_url() + "/models");
  EXPECT_EQ(refused.http_status, 500);
  std::string text = refused.body["error"];
  EXPECT_TRUE(text.ends_with("（线路：http://***@" + address + "）")) << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos) << "the password never shows";
}

// A TLS server whose certificate no public authority signed.
class SelfSignedServer {
 public:
  SelfSignedServer() : dir_("talvi-tls") {
    auto made = run_capture({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             (dir_.path() / "key.pem").string(), "-out", (dir_.path() / "cert.pem").string(), "-days",
                             "2", "-subj", "/CN=localhost"},
                            {}, ErrorOutput::kDiscard);
    if (!made || made->exit_status != 0) throw std::runtime_error("openssl req failed");
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
      port_ = test::free_port();
      auto server = std::make_unique<test::ServerProcess>(
          std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                                   (dir_.path() / "cert.pem").string(), "-key", (dir_.path() / "key.pem").string(),
                                   "-www", "-quiet"},
          dir_.path() / "server.log");
      if (server->wait_listening(port_, std::chrono::seconds(5))) server_ = std::move(server);
    }
    if (!server_) throw std::runtime_error("openssl s_server did not start");
  }
  unsigned short port() const { return port_; }

 private:
  test::ScratchDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST(HttpClientLive, CertificatesAreVerified) {
  SelfSignedServer server;
  auto answer = http_get(direct(), "https://localhost:" + std::to_string(server.port()) + "/", {}, 10);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("网络错误：")) << answer.error();
  EXPECT_NE(answer.error().find("certificate"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace talvi
