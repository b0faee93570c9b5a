// The client half of a SOCKS5 handshake towards a "socks5" node, driven as
// connect.cpp's open_socks5 drives it: start() is sent, then the node's
// replies arrive in pieces and each kSend is written before reading on.
// After a kSend the handshake is fed nothing once more, so that a reply
// already received is read at once (a real node answers only after each
// message, so there it is the next read that brings it).
//
// Input: from the back, the lengths of user name, password and target host
// (0 to 300 bytes each, so that names over 255 bytes come up) and the port;
// from the front those three strings; then the node's reply bytes cut into
// pieces as support.h describes.
//
// Properties, beyond "no crash":
//   - the greeting offers 00, or 00 and 02 with a user name; credentials are
//     sent only when the node chose 02, as 01 ulen user plen password; the
//     request is 05 01 00 and the target's address encoding;
//   - an error is one of the texts socks5.cpp gives, and names the reply
//     code's reason; user name or password over 255 bytes fail only there;
//   - after kDone or kFailed every feed says the same again, and the bytes
//     after the node's reply are handed on unchanged;
//   - the same messages and outcome however the bytes arrive;
//   - what the client sent reads back through the bridge's own server side
//     as the same user, password and target.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "proxy/socks5.h"
#include "support.h"

namespace {

using talvi::fuzz::require;
using talvi::proxy::Socks5ClientHandshake;
using talvi::proxy::Socks5ServerHandshake;
using Action = Socks5ClientHandshake::Action;

std::string bytes(std::initializer_list<std::uint8_t> values) { return std::string(values.begin(), values.end()); }

struct Run {
  std::vector<std::string> sent;  // start() and every kSend
  Action outcome = Action::kNeedMore;
  std::string error;
  std::string rest;
  bool operator==(const Run&) const = default;
};

bool ended(Action action) { return action == Action::kDone || action == Action::kFailed; }

// Feeds one piece and every step it leads to.
void take_piece(Socks5ClientHandshake& handshake, std::string_view piece, Run& run) {
  Socks5ClientHandshake::Step step = handshake.feed(piece);
  while (step.action == Action::kSend) {
    require(!step.bytes.empty(), "kSend has bytes to send");
    run.sent.push_back(step.bytes);
    step = handshake.feed({});
  }
  if (!ended(step.action)) return;
  run.outcome = step.action;
  run.error = step.error;
  if (step.action == Action::kDone) run.rest = handshake.take_rest();
}

void check_error(const std::string& error, std::string_view received) {
  if (error == "对方不是 SOCKS5 服务器") {
    require(received[0] != 5, "only a reply that is not version 5 is \"not a SOCKS5 server\"");
    return;
  }
  static const std::vector<std::string> fixed = {
      "SOCKS5 用户名或密码过长（最多 255 字节）",
      "SOCKS5 服务器要求的认证方式不受支持（请检查是否需要用户名密码）",
      "SOCKS5 用户名或密码错误",
      "SOCKS5 响应格式错误",
  };
  for (const auto& text : fixed)
    if (error == text) return;
  const std::string prefix = "SOCKS5 连接目标失败：";
  require(error.starts_with(prefix), "a failure has one of the handshake's texts");
  bool named = false;
  for (int code = 1; code < 256; ++code)
    named = named || error.substr(prefix.size()) == talvi::proxy::socks5_reply_reason(static_cast<std::uint8_t>(code));
  require(named, "a refused connection names the reply code's reason");
}

// The bytes the client sent, read by the bridge's server side.
void check_read_back(const Run& run, const std::string& user, const std::string& password,
                     const talvi::proxy::Target& target) {
  // Greeting, credentials, request; with no user name the bridge would
  // refuse the greeting, which offers no 02.
  if (run.sent.size() != 3 || user.empty()) return;
  Socks5ServerHandshake server;
  auto step = server.feed(run.sent[0]);
  require(step.action == Socks5ServerHandshake::Action::kNeedMore && step.reply == bytes({5, 2}),
          "the bridge takes the greeting that offers 02");
  step = server.feed(run.sent[1]);
  require(step.action == Socks5ServerHandshake::Action::kCheckUser, "the bridge reads the credentials");
  if (talvi::utf8_valid(user) && talvi::utf8_valid(password))
    require(step.user == user && step.password == password, "user name and password read back the same");
  step = server.authenticated(true);
  step = server.feed(run.sent[2]);
  require(step.action == Socks5ServerHandshake::Action::kConnect, "the bridge reads the request");
  require(step.target.port == target.port, "the port reads back the same");
  require(server.take_rest().empty(), "the request is read whole and no further");

  std::string_view host = target.host;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string plain(host);
  std::array<unsigned char, 16> sent_address{}, read_address{};
  for (int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, plain.c_str(), sent_address.data()) != 1) continue;
    require(::inet_pton(family, step.target.host.c_str(), read_address.data()) == 1 && sent_address == read_address,
            "an address literal reads back as the same address");
    return;
  }
  if (plain.size() <= 255 && talvi::utf8_valid(plain)) require(step.target.host == plain, "a name reads back the same");
}

}  // namespace

TALVI_FUZZ_TARGET(socks5_client) {
  talvi::fuzz::Input input(data, size);
  size_t user_length = input.number<size_t>(0, 300);
  size_t password_length = input.number<size_t>(0, 300);
  size_t host_length = input.number<size_t>(0, 300);
  std::uint16_t port = input.number<std::uint16_t>();
  std::string user = input.bytes(user_length);
  std::string password = input.bytes(password_length);
  talvi::proxy::Target target{input.bytes(host_length), port};

  Socks5ClientHandshake handshake(user, password, target);
  Run pieces;
  auto first = handshake.start();
  require(first.action == Action::kSend, "start() sends the greeting");
  require(first.bytes == (user.empty() ? bytes({5, 1, 0}) : bytes({5, 2, 0, 2})),
          "the greeting offers 00, and 02 only with a user name");
  pieces.sent.push_back(first.bytes);

  std::string received;
  while (!input.empty()) {
    std::string piece = input.piece();
    received += piece;
    if (ended(pieces.outcome)) {
      auto again = handshake.feed(piece);
      require(again.action == pieces.outcome, "after kDone or kFailed every feed says the same");
      if (pieces.outcome == Action::kDone) pieces.rest += handshake.take_rest();
      continue;
    }
    take_piece(handshake, piece, pieces);
  }

  // The messages sent, against the node's choices in `received`.
  const std::string request = bytes({5, 1, 0}) + talvi::proxy::encode_target(target.host, target.port);
  std::string credentials = bytes({1, static_cast<std::uint8_t>(user.size())}) + user;
  credentials += static_cast<char>(password.size());
  credentials += password;
  bool chose_password = received.size() >= 2 && received[0] == 5 && received[1] == 2;
  bool too_long = user.size() > 255 || password.size() > 255;
  if (pieces.sent.size() >= 2) {
    require(received.size() >= 2 && received[0] == 5, "nothing is sent before the node's method choice");
    if (chose_password) {
      require(!too_long && pieces.sent[1] == credentials, "credentials are 01 ulen user plen password");
      if (pieces.sent.size() >= 3) {
        require(received.size() >= 4 && received[3] == 0, "the request follows accepted credentials only");
        require(pieces.sent[2] == request, "the request is 05 01 00 and the target's encoding");
      }
    } else {
      require(received[1] == 0 && pieces.sent[1] == request, "without credentials the request comes next");
    }
    require(pieces.sent.size() <= (chose_password ? 3u : 2u), "no message beyond the request");
  }
  if (pieces.outcome == Action::kFailed) {
    check_error(pieces.error, received);
    if (pieces.error == "SOCKS5 用户名或密码过长（最多 255 字节）")
      require(chose_password && too_long, "credentials are too long only over 255 bytes, when asked for");
  }
  if (pieces.outcome == Action::kDone) {
    size_t reply_at = chose_password ? 4 : 2;
    std::string_view reply = std::string_view(received).substr(reply_at);
    require(reply.size() >= 4 && reply[1] == 0, "kDone only after reply code 00");
    std::uint8_t type = static_cast<std::uint8_t>(reply[3]);
    size_t length = type == 1 ? 10 : type == 4 ? 22 : 7 + static_cast<std::uint8_t>(reply[4]);
    require(type == 1 || type == 3 || type == 4, "kDone only after a known address type");
    require(reply.substr(length) == pieces.rest, "the bytes after the node's reply are handed on unchanged");
  }

  Socks5ClientHandshake whole_handshake(user, password, target);
  Run whole;
  whole.sent.push_back(whole_handshake.start().bytes);
  take_piece(whole_handshake, received, whole);
  require(whole == pieces, "the same messages and outcome however the bytes arrive");

  check_read_back(pieces, user, password, target);
  return 0;
}
