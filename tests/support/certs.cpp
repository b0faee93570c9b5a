#include "support/certs.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/child.h"
#include "support/temp_home.h"

namespace talvi::test {

namespace {

constexpr const char* kNames = "subjectAltName=DNS:localhost,IP:127.0.0.1";

// Runs one openssl command; a failure throws with its output. The
// developer's own OpenSSL configuration is left out (the system's default
// one is read).
void openssl(std::vector<std::string> words) {
  words.insert(words.begin(), "openssl");
  RunResult result = run(words, {{"OPENSSL_CONF", ""}});
  if (result.status != 0)
    throw std::runtime_error("openssl " + words[1] + " 失败（" + std::to_string(result.status) + "）：" + result.err +
                             result.out);
}

// The arguments of `openssl req` that make a new unencrypted P-256 key.
std::vector<std::string> new_key(const std::filesystem::path& key) {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string()};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

TestCertificates::TestCertificates() : dir_(make_temp_dir("talvi-certs")), owner_pid_(::getpid()) {
  try {
    openssl(joined({"req", "-x509", "-days", "30", "-subj", "/CN=localhost", "-addext", kNames, "-out",
                    (dir_ / "self.pem").string()},
                   new_key(dir_ / "self.key")));
    openssl(joined({"req", "-x509", "-days", "30", "-subj", "/CN=Talvi Test CA", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign", "-out", ca().string()},
                   new_key(dir_ / "ca.key")));
    openssl(joined({"req", "-new", "-subj", "/CN=localhost", "-out", (dir_ / "leaf.csr").string()},
                   new_key(dir_ / "leaf.key")));
    write_text(dir_ / "leaf.ext", std::string("basicConstraints=critical,CA:FALSE\n"
                                              "keyUsage=critical,digitalSignature\n"
                                              "extendedKeyUsage=serverAuth\n") +
                                      kNames + "\n");
    openssl({"x509", "-req", "-days", "30", "-in", (dir_ / "leaf.csr").string(), "-CA", ca().string(), "-CAkey",
             (dir_ / "ca.key").string(), "-set_serial", "2", "-extfile", (dir_ / "leaf.ext").string(), "-out",
             (dir_ / "leaf.pem").string()});
  } catch (...) {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
    throw;
  }
}

TestCertificates::~TestCertificates() {
  if (::getpid() != owner_pid_) return;
  std::error_code error;
  std::filesystem::remove_all(dir_, error);
}

const TestCertificates& TestCertificates::get() {
  // Made on first use, thread-safely, and destroyed (the folder removed) at exit.
  static const TestCertificates certificates;
  return certificates;
}

std::filesystem::path TestCertificates::cert(TestCertificate which) const {
  return dir_ / (which == TestCertificate::kSelfSigned ? "self.pem" : "leaf.pem");
}

std::filesystem::path TestCertificates::key(TestCertificate which) const {
  return dir_ / (which == TestCertificate::kSelfSigned ? "self.key" : "leaf.key");
}

}  // namespace talvi::test
