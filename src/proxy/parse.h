// Pasted proxy nodes: share links (ss, trojan, socks5, naive/https), the
// proxy lines of a Surge configuration, or a Base64 subscription holding such
// links. Pure: text in, nodes and one error text per unusable line out.
//
//   ss://BASE64(method:password)@host:port/?plugin=…#name     (SIP002)
//   ss://method:password@host:port#name                        (plain user part)
//   ss://BASE64(method:password@host:port)#name                (whole-Base64)
//   trojan://password@host:port?sni=…&peer=…&allowInsecure=1&type=tcp#name
//   socks5://user:pass@host:port#name   (also socks5h, socks; user part may be Base64)
//   naive+https://user:pass@host:port?sni=…&insecure=1#name   (also naive, https)
//   Name = type, server, port, key=value, positional, …      (Surge)
//
// Only the fragment and query values turn "+" into a space; in user parts a
// "+" is a "+" (passwords and 2022 keys are Base64 and often contain one).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/config.h"

namespace talvi::proxy {

struct NodeKind {
  std::string_view id;
  std::string_view name;
};

// The node kinds in the order the settings page offers them.
inline constexpr std::array<NodeKind, 4> kNodeKinds = {{{"ss", "Shadowsocks"},
                                                        {"trojan", "Trojan"},
                                                        {"socks5", "SOCKS5"},
                                                        {"naive", "NaiveProxy / HTTPS"}}};

struct ParsedNodes {
  std::vector<Node> nodes;          // in line order, each with a fresh id
  std::vector<std::string> errors;  // "{first 40 characters}…：{message}", in line order
};

// Never fails as a whole. Bytes that are not UTF-8 are read as U+FFFD, so
// every name and error is valid UTF-8. Linear in the length of `text`.
ParsedNodes parse_nodes(std::string_view text);

// The pieces the parser is made of, for tests.

// "%XX" becomes the byte, a "%" without two hex digits stays; with
// kPlusIsSpace "+" becomes " ". Nothing when the bytes are not UTF-8.
enum class PlusSign { kKeep, kPlusIsSpace };
std::optional<std::string> percent_decode(std::string_view text, PlusSign plus);

// Trimmed; both alphabets ("+"/"-" are 62, "/"/"_" are 63); stops at the
// first "="; padding optional, leftover bits dropped. Nothing on any other
// character or when the bytes are not UTF-8.
std::optional<std::string> lenient_base64(std::string_view text);

}  // namespace talvi::proxy
