// The bridge's side of a local client's SOCKS5 handshake, driven as
// bridge.cpp's serve drives it: the client's bytes arrive in pieces, each
// step's reply is "sent", a user check is answered at once and its answer's
// step handled in turn, and the handshake ends at kClose or kConnect.
//
// Input: the user check's answer (bit 0 of the last byte), then the client's
// bytes cut into pieces as support.h describes (a seed is the bytes, two zero
// bytes and the answer byte).
//
// Properties, beyond "no crash":
//   - after kClose or kConnect every further feed and authenticated() is
//     kClose with no reply;
//   - the replies, joined, are a prefix of one of the exchanges socks5.h
//     draws: 05 FF; 05 02 01 01; 05 02 01 00 then 05 07|08 00 01 0… (each
//     of them with kClose), or 05 02 01 00 before kConnect;
//   - a user check carries valid UTF-8; a target is an IPv4 or IPv6 literal
//     or a name of at most 255 bytes, and a name is the target exactly as
//     sent, byte for byte;
//   - the bytes left after kConnect are the client's bytes after its request
//     (greeting, credentials and request add up to the rest's offset);
//   - the same steps, replies, credentials, target and rest however the
//     bytes arrive (the handshake is run again with everything in one piece).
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
using Handshake = talvi::proxy::Socks5ServerHandshake;
using Action = Handshake::Action;

std::string bytes(std::initializer_list<std::uint8_t> values) { return std::string(values.begin(), values.end()); }

// What one run of the handshake came to, for comparing two runs.
struct Run {
  std::string replies;           // every reply, joined
  std::vector<Action> actions;   // every step but kNeedMore, in order
  std::vector<std::string> users;
  talvi::proxy::Target target;   // at kConnect
  std::string rest;              // at kConnect: take_rest() then later bytes
  bool ended = false;            // kClose or kConnect came
  bool operator==(const Run&) const = default;
};

// After the end: nothing else may happen.
void check_ended(Handshake& handshake, std::string_view more, bool accept) {
  Handshake::Step fed = handshake.feed(more);
  require(fed.action == Action::kClose && fed.reply.empty(), "after kClose or kConnect a feed is kClose");
  Handshake::Step answered = handshake.authenticated(accept);
  require(answered.action == Action::kClose && answered.reply.empty(),
          "after kClose or kConnect authenticated() is kClose");
}

bool is_ip_literal(const std::string& host) {
  std::array<unsigned char, 16> address{};
  return ::inet_pton(AF_INET, host.c_str(), address.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address.data()) == 1;
}

// Handles one step the way serve does; answers user checks at once.
void take_step(Handshake& handshake, Handshake::Step step, bool accept, Run& run) {
  for (;;) {
    run.replies += step.reply;
    if (step.action == Action::kNeedMore) return;
    run.actions.push_back(step.action);
    if (step.action == Action::kCheckUser) {
      require(talvi::utf8_valid(step.user) && talvi::utf8_valid(step.password),
              "user name and password are valid UTF-8");
      run.users.push_back(step.user + '\0' + step.password);
      step = handshake.authenticated(accept);
      continue;
    }
    run.ended = true;
    if (step.action == Action::kConnect) {
      const std::string& host = step.target.host;
      require(is_ip_literal(host) || host.size() <= 255,
              "a target is an address literal or a name of at most 255 bytes");
      run.target = step.target;
      run.rest = handshake.take_rest();
    }
    return;
  }
}

// The replies, joined, against the exchanges the bridge may have.
void check_replies(const Run& run) {
  const std::string accepted = bytes({5, 2, 1, 0});
  std::vector<std::string> closing = {bytes({5, 0xFF}), bytes({5, 2, 1, 1}),
                                      accepted + talvi::proxy::socks5_reply(7),
                                      accepted + talvi::proxy::socks5_reply(8)};
  bool closed = run.ended && run.actions.back() == Action::kClose;
  bool connected = run.ended && run.actions.back() == Action::kConnect;
  if (connected) {
    require(run.replies == accepted, "kConnect comes after 05 02 01 00 and nothing else");
  } else if (closed) {
    bool known = false;
    for (const auto& exchange : closing) known = known || run.replies == exchange;
    require(known, "kClose comes after 05 FF, 01 01 or a refusal of the request, never silently");
  } else {
    require(accepted.starts_with(run.replies), "before the end the replies are a prefix of 05 02 01 00");
  }
}

// Greeting, credentials and request lengths from the bytes themselves; the
// rest must start where they end.
void check_rest_offset(std::string_view sent, const Run& run) {
  size_t at = 2 + static_cast<std::uint8_t>(sent[1]);
  size_t user_length = static_cast<std::uint8_t>(sent[at + 1]);
  size_t password_length = static_cast<std::uint8_t>(sent[at + 2 + user_length]);
  at += 3 + user_length + password_length;
  std::uint8_t type = static_cast<std::uint8_t>(sent[at + 3]);
  size_t address = type == 1 ? 4 : type == 4 ? 16 : 1 + static_cast<std::uint8_t>(sent[at + 4]);
  if (type == 3) {
    std::string_view name = sent.substr(at + 5, address - 1);
    require(run.target.host == name, "a name is the target as sent, byte for byte");
  }
  at += 4 + address + 2;
  require(sent.substr(at) == run.rest, "the bytes after the request are handed on unchanged");
  std::uint16_t port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(sent[at - 2]) << 8 |
                                                  static_cast<std::uint8_t>(sent[at - 1]));
  require(run.target.port == port, "the port is the request's last two bytes, big end first");
}

}  // namespace

TALVI_FUZZ_TARGET(socks5_server) {
  talvi::fuzz::Input input(data, size);
  bool accept = input.flag();

  Handshake handshake;
  Run pieces;
  std::string sent;
  while (!input.empty()) {
    std::string piece = input.piece();
    sent += piece;
    if (pieces.ended) {
      check_ended(handshake, piece, accept);
      if (pieces.actions.back() == Action::kConnect) pieces.rest += piece;  // the relay's first bytes
      continue;
    }
    take_step(handshake, handshake.feed(piece), accept, pieces);
  }
  if (pieces.ended) check_ended(handshake, {}, accept);
  check_replies(pieces);
  if (pieces.ended && pieces.actions.back() == Action::kConnect) check_rest_offset(sent, pieces);

  Handshake whole_handshake;
  Run whole;
  take_step(whole_handshake, whole_handshake.feed(sent), accept, whole);
  require(whole == pieces, "the same steps, replies, credentials, target and rest however the bytes arrive");
  return 0;
}
