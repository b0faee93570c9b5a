// The page a trojan server shows to whoever does not give its password: a
// loopback server that answers every connection with an HTTP page reading
// "decoy", whatever arrived, and records the first line each connection
// sent. Trojan relays a connection with a wrong password here unchanged, so
// that first line is then the hex hash of the wrong password rather than an
// HTTP request line; nothing is parsed, so that both are seen.
//
// Owns a listening socket on 127.0.0.1 (port chosen by the kernel), one
// accept thread and one thread per connection; the destructor ends and joins
// them all. Every public member may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvi::test {

class DecoyPage {
 public:
  static constexpr std::string_view kBody = "decoy";

  // Throws std::runtime_error when it cannot listen.
  DecoyPage();
  ~DecoyPage();
  DecoyPage(const DecoyPage&) = delete;
  DecoyPage& operator=(const DecoyPage&) = delete;

  unsigned short port() const;
  // The first line of each connection that sent something, in arrival order,
  // without its line end: "GET / HTTP/1.1", or the 56 hex digits of a
  // trojan client's password hash.
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvi::test
