// A loopback HTTP/1.1 server of fixed pages, for tests of code that fetches
// arbitrary addresses (web search, page fetching, a browser): each path
// answers a page given in advance or made from the request, whatever the
// method, and every request is recorded. One request per connection; each
// answer says "Connection: close".
//
// Owns a listening socket on 127.0.0.1 (port chosen by the kernel), one
// accept thread and one thread per connection; the destructor wakes stalled
// answers and joins every thread. Every public member may be called from any
// thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_model.h"

namespace talvi::test {

struct Page {
  int status = 200;
  // Written as given; Content-Length and Connection are added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Read the request, then answer nothing until the server is destroyed.
  bool stall = false;
  // Send only this many bytes of the body, then close (a cut-short
  // transfer); the Content-Length still announces the whole body.
  size_t cut_after = static_cast<size_t>(-1);
  // Leave Content-Length out: the end of the connection ends the body.
  bool no_length = false;
};

class PageServer {
 public:
  // Throws std::runtime_error when it cannot listen. With a certificate and
  // its key the server speaks HTTPS only (OpenSSL, TLS 1.2 or later), and
  // url() answers "https://127.0.0.1:{port}…".
  PageServer();
  PageServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Answers `page` for `path` (the request target up to "?"); replaces an
  // earlier page for the same path. Unknown paths answer 404.
  void serve(std::string path, Page page);
  // Answers what `make` makes of each request for `path` (called on the
  // connection's thread, outside the server's lock).
  void serve(std::string path, std::function<Page(const RecordedRequest&)> make);

  // Two HTML pages about one lasting cookie, "talvi_visit":
  // - kCookieSetPath "?set=VALUE" answers "Set-Cookie: talvi_visit=VALUE;
  //   Max-Age=86400; Path=/" (VALUE keeps letters, digits, "-" and "_") and a
  //   page titled "Cookie set" that reads "Cookie set: talvi_visit=VALUE";
  // - kCookieShowPath answers a page titled "Cookie check" that reads
  //   "Cookie header: {the Cookie header it got}", or "Cookie header: none".
  static constexpr const char* kCookieSetPath = "/cookie/set";
  static constexpr const char* kCookieShowPath = "/cookie/show";
  void serve_cookie_pages();
  // The Cookie header of each request for `path` (the target up to "?") so
  // far, in arrival order; "" for a request that sent none.
  std::vector<std::string> cookie_headers(std::string_view path) const;

  unsigned short port() const;
  // "http://127.0.0.1:{port}{path}" (https in TLS mode).
  std::string url(std::string_view path) const;

  // Every request so far, in arrival order (`path` is the whole target).
  std::vector<RecordedRequest> requests() const;
  // Connections whose first byte opened a TLS handshake (someone spoke
  // HTTPS to this plain-HTTP server); they are closed without an answer.
  int tls_attempts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvi::test
