// The byte-level exchanges of the local bridge, without sockets: the SOCKS5
// server side (RFC 1928 with RFC 1929 user name and password) that the
// bridge speaks to local clients, the SOCKS5 client side it speaks to a
// "socks5" node, the CONNECT answer reader for "naive" nodes, and the target
// address encoding shared with Trojan and Shadowsocks.
//
// Server side, as the bridge reads it:
//   client: 05 n m1..mn            bridge: 05 02  (05 FF without method 2)
//   client: 01 ulen user plen pass bridge: 01 00  (01 01 refused)
//   client: 05 cmd 00 atyp addr port
//   bridge: 05 rep 00 01 00000000 0000   (rep 00 ok, 05 node failed,
//                                          07 command, 08 address type)
// Target address: 01 a.b.c.d | 04 16 bytes | 03 len name; then port (BE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvi::proxy {

struct Target {
  std::string host;  // IPv4 or IPv6 literal (no brackets) or a name
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

// The SOCKS5 address encoding of host (brackets removed from both ends;
// names cut to 255 bytes) and port.
std::string encode_target(std::string_view host, std::uint16_t port);

// "05 {code} 00 01 00 00 00 00 00 00".
std::string socks5_reply(std::uint8_t code);

// The bridge's side of one local client's handshake. Feed it what arrives;
// each step's `reply` is sent first (it may be empty), then its action done.
class Socks5ServerHandshake {
 public:
  enum class Action {
    kNeedMore,   // feed more bytes
    kCheckUser,  // look up `user` / `password`, then call authenticated()
    kConnect,    // `target` is known: open it, then send socks5_reply(0 or 5)
    kClose,      // close the connection
  };
  struct Step {
    Action action = Action::kNeedMore;
    std::string reply;
    std::string user;      // kCheckUser
    std::string password;  // kCheckUser
    Target target;         // kConnect
  };

  Step feed(std::string_view bytes);
  // After kCheckUser: sends 01 00 and goes on, or 01 01 and closes.
  Step authenticated(bool accepted);
  // Bytes the client sent after its request (to be relayed to the target).
  std::string take_rest();

 private:
  Step advance();
  enum class State { kGreeting, kAuth, kChecking, kRequest, kDone } state_ = State::kGreeting;
  std::string buffer_;
};

// The bridge's side of a "socks5" node: the client half of the handshake.
class Socks5ClientHandshake {
 public:
  // An empty user name offers "no authentication" only.
  Socks5ClientHandshake(std::string user, std::string password, Target target);

  enum class Action { kSend, kNeedMore, kDone, kFailed };
  struct Step {
    Action action = Action::kNeedMore;
    std::string bytes;  // kSend: to write, then read more
    std::string error;  // kFailed: "SOCKS5 …" as the node's error
  };
  // The greeting to send first.
  Step start();
  Step feed(std::string_view bytes);
  // Bytes received beyond the reply (already the target's).
  std::string take_rest();

 private:
  std::string user_, password_;
  Target target_;
  enum class State { kMethod, kAuth, kReply, kDone, kFailed } state_ = State::kMethod;
  std::string buffer_;
};

// "代理服务器内部错误" … "未知错误" for a SOCKS5 reply code.
std::string_view socks5_reply_reason(std::uint8_t code);

// The answer to an HTTP CONNECT, read up to its empty line.
class ConnectReader {
 public:
  static constexpr size_t kMaxHead = 16384;
  enum class Action { kNeedMore, kEstablished, kFailed };
  struct Step {
    Action action = Action::kNeedMore;
    std::string error;  // "NaiveProxy 用户名或密码错误（HTTP 407）", "代理拒绝连接：…", "代理响应头过长"
  };
  Step feed(std::string_view bytes);
  // Bytes after the head (already the tunnel's).
  std::string take_rest();

 private:
  std::string head_;
  std::string rest_;
  bool done_ = false;
};

// The CONNECT request for a target, with Basic credentials when either of
// user or password is non-empty.
std::string connect_request(const Target& target, std::string_view user, std::string_view password);

}  // namespace talvi::proxy
