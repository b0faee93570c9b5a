// The real proxy peers of support/proxies.h that the proxy-node tests stand
// on (ss-server, trojan, stunnel in front of tinyproxy) and the test
// certificates: each starts, carries a request to a loopback page through a
// reference client (curl, ss-local, openssl s_client) and refuses what it
// should.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/process.h"
#include "support/certs.h"
#include "support/child.h"
#include "support/page_server.h"
#include "support/processes.h"
#include "support/proxies.h"
#include "support/temp_home.h"

namespace talvi::test {
namespace {

constexpr const char* kPageBody = "the page";

// The developer's proxy settings must not reach curl; -q skips ~/.curlrc.
const std::map<std::string, std::string> kNoProxyEnvironment = {
    {"http_proxy", ""}, {"https_proxy", ""}, {"HTTPS_PROXY", ""}, {"all_proxy", ""},
    {"ALL_PROXY", ""},  {"no_proxy", ""},    {"NO_PROXY", ""},    {"SSL_CERT_FILE", ""}};

struct CurlAnswer {
  int exit = -1;
  int connect_status = 0;  // the proxy's answer to CONNECT, 0 when none
  int status = 0;          // the page's status, 0 when none
  std::string body;
  std::string error;
};

CurlAnswer curl(std::vector<std::string> words) {
  words.insert(words.begin(), {"curl", "-q", "-sS", "--max-time", "10", "-w", "\n%{http_connect} %{http_code}"});
  RunResult result = run(words, kNoProxyEnvironment);
  CurlAnswer answer{result.status, 0, 0, result.out, result.err};
  size_t end = answer.body.rfind('\n');
  if (end != std::string::npos) {
    std::sscanf(answer.body.c_str() + end + 1, "%d %d", &answer.connect_status, &answer.status);
    answer.body.erase(end);
  }
  return answer;
}

struct PageFixture {
  PageFixture() { page.serve("/", Page{200, {}, kPageBody}); }
  std::string url() const { return page.url("/"); }
  std::string target() const { return "127.0.0.1:" + std::to_string(page.port()); }
  PageServer page;
};

// ss-local, the reference Shadowsocks client, as a SOCKS5 port in front of
// `server`.
struct SsLocal {
  SsLocal(const ShadowsocksServer& server, const std::string& method, const std::string& password)
      : dir("talvi-ss-local") {
    for (int attempt = 0; attempt < 5 && !process; ++attempt) {
      port = free_port();
      process = std::make_unique<ServerProcess>(
          std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server.port()), "-b",
                                   "127.0.0.1", "-l", std::to_string(port), "-k", password, "-m", method},
          dir.path() / "output.log");
      if (!process->wait_listening(port, std::chrono::seconds(5))) process.reset();
    }
    if (!process) throw std::runtime_error("ss-local did not start");
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(port); }

  ScratchDir dir;
  unsigned short port = 0;
  std::unique_ptr<ServerProcess> process;
};

TEST(ProxyPeers, ShadowsocksCarriesTheRightPasswordOnly) {
  PageFixture page;
  ShadowsocksServer server("aes-256-gcm", "ss-secret");
  SsLocal right(server, "aes-256-gcm", "ss-secret");
  CurlAnswer answer = curl({"--socks5-hostname", right.proxy(), page.url()});
  ASSERT_EQ(answer.exit, 0) << answer.error << server.log();
  EXPECT_EQ(answer.body, kPageBody);
  EXPECT_EQ(server.targets(), std::vector<std::string>{page.target()});
  EXPECT_EQ(server.log().find("ss-secret"), std::string::npos);

  // ss-server holds a connection it cannot decrypt open: the client times out.
  SsLocal wrong(server, "aes-256-gcm", "not-the-secret");
  EXPECT_NE(curl({"--max-time", "1", "--socks5-hostname", wrong.proxy(), page.url()}).exit, 0);
  EXPECT_TRUE(wait_for([&] { return server.authentication_errors() == 1; }, std::chrono::seconds(5)))
      << server.log();
  EXPECT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(page.page.requests().size(), 1u);
}

std::string sha224_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha224(), nullptr);
  return hex_encode(std::string(reinterpret_cast<const char*>(digest), length));
}

// One trojan request for GET / of 127.0.0.1:`target_port`, through openssl
// s_client checking the server's certificate against `ca` for "localhost":
//   hex(SHA224(password)) CRLF 01 01 <IPv4> <port> CRLF <payload>
// Answers what came back (an empty text when the handshake failed).
std::string trojan_get(const TrojanServer& server, const std::string& password, unsigned short target_port,
                       const std::filesystem::path& ca) {
  std::string request = sha224_hex(password) + "\r\n\x01\x01" + std::string("\x7f\x00\x00\x01", 4);
  request += static_cast<char>(target_port >> 8);
  request += static_cast<char>(target_port & 0xff);
  request += "\r\nGET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto output = run_capture({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(server.port()),
                             "-servername", "localhost", "-verify_hostname", "localhost", "-CAfile", ca.string(),
                             "-verify_return_error", "-alpn", "http/1.1"},
                            request, ErrorOutput::kDiscard);
  return output ? output->out : "";
}

TEST(ProxyPeers, TrojanCarriesTheRightPasswordAndRelaysAWrongOneToItsDecoy) {
  PageFixture page;
  const auto& certificates = TestCertificates::get();
  for (TestCertificate certificate : {TestCertificate::kSelfSigned, TestCertificate::kCaSigned}) {
    TrojanServer trojan("trojan-secret", certificate);
    auto trusted = certificate == TestCertificate::kCaSigned ? certificates.ca() : certificates.cert(certificate);
    EXPECT_TRUE(trojan_get(trojan, "trojan-secret", page.page.port(), trusted).ends_with(kPageBody)) << trojan.log();
    EXPECT_EQ(trojan.targets(), std::vector<std::string>{page.target()});

    EXPECT_TRUE(trojan_get(trojan, "wrong-secret", page.page.port(), trusted).ends_with("\r\n\r\ndecoy"));
    EXPECT_EQ(trojan.decoy().requests(), std::vector<std::string>{sha224_hex("wrong-secret")});
    EXPECT_EQ(trojan.relayed(), 1);
    EXPECT_EQ(trojan.targets().size(), 1u);

    std::string log = trojan.log();
    EXPECT_EQ(log.find("trojan-secret"), std::string::npos);
    EXPECT_NE(log.find("authenticated as ********"), std::string::npos) << log;
  }
  EXPECT_EQ(page.page.requests().size(), 2u);
}

TEST(ProxyPeers, DecoyPageAnswersAnyRequest) {
  DecoyPage decoy;
  CurlAnswer answer = curl({"http://127.0.0.1:" + std::to_string(decoy.port()) + "/anything"});
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(answer.body, "decoy");
  EXPECT_EQ(decoy.requests(), std::vector<std::string>{"GET /anything HTTP/1.1"});
}

TEST(ProxyPeers, HttpsConnectProxyChecksCredentialsAndCarriesTheTunnel) {
  PageFixture page;
  HttpsConnectProxy proxy(ProxyCredentials{"alice", "secret"}, TestCertificate::kCaSigned);
  std::string ca = TestCertificates::get().ca().string();
  struct Case {
    std::vector<std::string> user;
    int connect_status;
  };
  for (const Case& c : {Case{{}, 407}, Case{{"--proxy-user", "alice:wrong"}, 401},
                        Case{{"--proxy-user", "alice:secret"}, 200}}) {
    std::vector<std::string> words{"-p", "--proxy", proxy.url(), "--proxy-cacert", ca, page.url()};
    words.insert(words.end(), c.user.begin(), c.user.end());
    CurlAnswer answer = curl(words);
    EXPECT_EQ(answer.connect_status, c.connect_status) << answer.error << proxy.log();
    EXPECT_EQ(answer.body, c.connect_status == 200 ? kPageBody : "");
  }
  EXPECT_EQ(page.page.requests().size(), 1u);
  EXPECT_EQ(proxy.tinyproxy().requests().back(), "CONNECT " + page.target() + " HTTP/1.1");

  proxy.stop();
  EXPECT_EQ(curl({"-p", "--proxy", proxy.url(), "--proxy-cacert", ca, page.url()}).exit, 7);  // couldn't connect
}

TEST(ProxyPeers, TinyproxyLimitedTo443RefusesOtherConnectPorts) {
  PageFixture page;
  HttpsConnectProxy proxy(std::nullopt, TestCertificate::kSelfSigned, ConnectPorts::kOnly443);
  CurlAnswer answer = curl({"-p", "--proxy", proxy.url(), "--proxy-insecure", page.url()});
  EXPECT_EQ(answer.connect_status, 403) << answer.error << proxy.log();
  EXPECT_TRUE(page.page.requests().empty());
}

// The CA-signed leaf holds for "localhost" and 127.0.0.1 and no other name;
// the self-signed certificate is trusted as itself only.
TEST(ProxyPeers, TestCertificatesHoldForLocalhostAndLoopbackOnly) {
  PageFixture page;
  const auto& certificates = TestCertificates::get();
  HttpsConnectProxy leaf(std::nullopt, TestCertificate::kCaSigned);
  HttpsConnectProxy self(std::nullopt, TestCertificate::kSelfSigned);
  struct Case {
    const HttpsConnectProxy& proxy;
    std::string host;
    std::filesystem::path trusted;
    bool accepted;
  };
  for (const Case& c : {Case{leaf, "localhost", certificates.ca(), true},
                        Case{leaf, "127.0.0.1", certificates.ca(), true},
                        Case{leaf, "wrong.example", certificates.ca(), false},
                        Case{self, "localhost", certificates.ca(), false},
                        Case{self, "localhost", certificates.cert(TestCertificate::kSelfSigned), true},
                        Case{self, "127.0.0.1", certificates.cert(TestCertificate::kSelfSigned), true}}) {
    std::string address = c.host + ":" + std::to_string(c.proxy.port());
    CurlAnswer answer = curl({"-p", "--proxy", "https://" + address, "--resolve", address + ":127.0.0.1",
                              "--proxy-cacert", c.trusted.string(), page.url()});
    if (c.accepted) {
      EXPECT_EQ(answer.exit, 0) << c.host << " " << answer.error;
      EXPECT_EQ(answer.body, kPageBody) << c.host;
    } else {
      EXPECT_EQ(answer.exit, 60) << c.host << " " << answer.error;  // curl: the peer's certificate was refused
    }
  }
}

}  // namespace
}  // namespace talvi::test
