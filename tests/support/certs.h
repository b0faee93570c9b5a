// Certificates for the loopback TLS peers (trojan, stunnel), made with the
// `openssl` command line once per test process and shared by every test in
// it: a self-signed certificate, and a test CA with a leaf it signed. All
// keys are EC P-256 (fast to make); everything names "localhost" and
// 127.0.0.1 (subjectAltName DNS:localhost, IP:127.0.0.1), so a client that
// trusts the certificate accepts it for either name and refuses any other
// name, such as an SNI of "wrong.example".
//
// The files live in one folder under the temporary directory, removed when
// the test process exits. TestCertificates::get() may be called from any
// thread; the object it answers is never changed.
#pragma once

#include <filesystem>

namespace talvi::test {

// Which certificate a TLS peer presents.
enum class TestCertificate {
  // Self-signed, CN=localhost: a client must skip verification or trust this
  // very certificate (cert(kSelfSigned) as its CA file).
  kSelfSigned,
  // A leaf, CN=localhost, signed by the test CA (ca()): a client trusting
  // that CA, e.g. through SSL_CERT_FILE=ca(), accepts it.
  kCaSigned,
};

class TestCertificates {
 public:
  // Makes the files on the first call (throws std::runtime_error with
  // openssl's output when it fails; a later call tries again).
  static const TestCertificates& get();

  // PEM certificate and its unencrypted PEM private key.
  std::filesystem::path cert(TestCertificate which) const;
  std::filesystem::path key(TestCertificate which) const;
  // The test CA's certificate (PEM), the trust anchor for kCaSigned.
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_; }

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates();

 private:
  TestCertificates();

  std::filesystem::path dir_;
  int owner_pid_ = 0;  // a forked child that exits must not remove the folder
};

}  // namespace talvi::test
