#include "proxy/parse.h"

#include <unordered_set>
#include <utility>

#include "base/random.h"
#include "base/result.h"
#include "base/text.h"
#include "base/utf8.h"
#include "proxy/ss.h"

namespace talvi::proxy {

namespace {

constexpr size_t kErrorLineCharacters = 40;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Both ends without any of `characters`.
std::string_view strip(std::string_view text, std::string_view characters) {
  size_t begin = text.find_first_not_of(characters);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(characters) - begin + 1);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The decoding of a user part, or the text as written when it is not UTF-8.
std::string decoded_or_written(std::string_view text) {
  auto decoded = percent_decode(text, PlusSign::kKeep);
  return decoded ? std::move(*decoded) : std::string(text);
}

bool is_true(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string lowered = lowercase(*value);
  return lowered == "1" || lowered == "true" || lowered == "yes";
}

// The first "key=value" piece of a query whose value decodes to UTF-8.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  for (size_t start = 0; start <= query.size();) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == key)
      if (auto value = percent_decode(piece.substr(eq + 1), PlusSign::kPlusIsSpace)) return value;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

// The first value that is there and not empty.
std::string first_set(std::initializer_list<std::optional<std::string>> values) {
  for (const auto& value : values)
    if (value && !value->empty()) return *value;
  return {};
}

struct Address {
  std::string_view host;
  std::string_view port;
};

Result<Address> split_address(std::string_view host_part) {
  std::string_view text = without_trailing_slashes(trim_view(host_part));
  if (text.starts_with('[')) {
    size_t close = text.find("]:", 1);
    if (close == std::string_view::npos) return fail("地址格式错误");
    return Address{text.substr(1, close - 1), text.substr(close + 2)};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("缺少端口：" + std::string(text));
  return Address{text.substr(0, colon), text.substr(colon + 1)};
}

// A decimal port from 0 to 65535 with an optional "+"; digits are counted
// against the limit as they come, so no length of digits can wrap around.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

Result<Node> build_node(std::string_view kind, std::string_view name, std::string_view server_text,
                        std::string_view port_text) {
  std::string_view port_trimmed = trim_view(port_text);
  auto port = parse_port(port_trimmed);
  if (!port) return fail("端口无效：" + std::string(port_trimmed));
  std::string_view server = strip(trim_view(server_text), "[]");
  if (server.empty()) return fail("缺少服务器地址");
  Node node;
  node.id = "n" + random_hex(10);
  node.kind = std::string(kind);
  node.server = std::string(server);
  node.port = *port;
  node.name = trim(name);
  if (node.name.empty()) node.name = node.server + ":" + std::to_string(node.port);
  return node;
}

Result<Node> build_from_host_part(std::string_view kind, std::string_view name, std::string_view host_part) {
  auto address = split_address(host_part);
  if (!address) return std::unexpected(address.error());
  return build_node(kind, name, address->host, address->port);
}

// Surge: "Name = type, server, port, key=value, positional, …".
Result<Node> parse_surge_line(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return fail("不是 Surge 配置行");
  std::string_view name = line.substr(0, eq);
  std::string_view rest = line.substr(eq + 1);

  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t comma = rest.find(',', start);
    fields.push_back(trim_view(rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 3) return fail("Surge 配置行字段不足");

  std::vector<std::pair<std::string, std::string_view>> parameters;
  std::vector<std::string_view> positional;
  for (size_t i = 3; i < fields.size(); ++i) {
    size_t sign = fields[i].find('=');
    if (sign == std::string_view::npos) {
      positional.push_back(fields[i]);
      continue;
    }
    parameters.emplace_back(lowercase(trim_view(fields[i].substr(0, sign))), strip(trim_view(fields[i].substr(sign + 1)), "\""));
  }
  auto parameter = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : parameters)
      if (k == key) return std::string(v);
    return std::nullopt;
  };

  std::string type = lowercase(fields[0]);
  std::string_view kind;
  if (type == "ss" || type == "shadowsocks") kind = "ss";
  else if (type == "trojan") kind = "trojan";
  else if (type == "socks5") kind = "socks5";
  else if (type == "https") kind = "naive";
  else if (type == "socks5-tls") return fail("暂不支持 socks5-tls");
  else return fail("暂不支持 Surge 的 " + type + " 类型");

  auto node = build_node(kind, name, fields[1], fields[2]);
  if (!node) return node;
  if (kind == "ss") {
    if (!parameter("obfs").value_or("").empty()) return fail("暂不支持 Shadowsocks obfs 混淆");
    node->method = lowercase(parameter("encrypt-method").value_or(""));
    if (auto method = find_ss_method(node->method); !method) return std::unexpected(method.error());
    node->password = parameter("password").value_or("");
  } else if (kind == "trojan") {
    if (is_true(parameter("ws"))) return fail("暂不支持 Trojan over WebSocket");
    node->password = parameter("password").value_or("");
  } else {
    node->username = positional.size() > 0 ? std::string(positional[0]) : parameter("username").value_or("");
    node->password = positional.size() > 1 ? std::string(positional[1]) : parameter("password").value_or("");
  }
  // Only the kinds that speak TLS keep a server name and the check switch.
  if (kind == "trojan" || kind == "naive") {
    node->sni = parameter("sni").value_or("");
    node->skip_cert_verify = is_true(parameter("skip-cert-verify"));
  }
  return node;
}

// The method and password of an ss link's user part: written plainly
// (percent-encoded where needed) or as Base64, sometimes URL-safe with its
// padding percent-encoded ("%3D").
Result<std::pair<std::string, std::string>> ss_credentials(std::string_view user) {
  std::string decoded = decoded_or_written(user);
  std::string text;
  if (decoded.find(':') != std::string::npos) {
    text = std::move(decoded);
  } else if (auto raw = lenient_base64(user)) {
    text = std::move(*raw);
  } else if (auto unescaped = lenient_base64(decoded)) {
    text = std::move(*unescaped);
  } else {
    return fail("ss 链接用户信息无法解码");
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return fail("ss 链接缺少加密方式或密码");
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

Result<Node> parse_ss_link(std::string_view name, std::string_view user, std::string_view host_part,
                           std::string_view query) {
  std::string method;
  std::string password;
  std::string whole_host;  // the host part of a whole-Base64 link lives in its decoding
  if (!user.empty()) {
    auto credentials = ss_credentials(user);
    if (!credentials) return std::unexpected(credentials.error());
    method = std::move(credentials->first);
    password = std::move(credentials->second);
  } else {
    auto decoded = lenient_base64(host_part);
    if (!decoded) return fail("ss 链接无法解码");
    size_t at = decoded->rfind('@');
    size_t colon = at == std::string::npos ? std::string::npos : decoded->find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return fail("ss 链接格式错误");
    method = decoded->substr(0, colon);
    password = decoded->substr(colon + 1, at - colon - 1);
    whole_host = decoded->substr(at + 1);
    host_part = whole_host;
  }
  if (auto plugin = query_value(query, "plugin"); plugin && !plugin->empty())
    return fail("暂不支持 Shadowsocks 插件（" + plugin->substr(0, plugin->find(';')) + "）");
  if (auto checked = find_ss_method(method); !checked) return std::unexpected(checked.error());
  auto node = build_from_host_part("ss", name, host_part);
  if (!node) return node;
  node->method = lowercase(method);
  node->password = std::move(password);
  return node;
}

Result<Node> parse_link(std::string_view line) {
  size_t separator = line.find("://");
  std::string scheme = lowercase(line.substr(0, separator));
  std::string_view rest = line.substr(separator + 3);

  std::string name;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    name = percent_decode(rest.substr(hash + 1), PlusSign::kPlusIsSpace).value_or("");
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  rest = without_trailing_slashes(rest);
  std::string_view user;
  std::string_view host_part = rest;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    user = rest.substr(0, at);
    host_part = rest.substr(at + 1);
  }

  if (scheme == "ss") return parse_ss_link(name, user, host_part, query);

  if (scheme == "trojan") {
    if (auto type = query_value(query, "type"); type && !type->empty() && *type != "tcp")
      return fail("暂不支持 Trojan 的 " + *type + " 传输方式（仅支持 TCP+TLS）");
    auto node = build_from_host_part("trojan", name, host_part);
    if (!node) return node;
    node->password = decoded_or_written(user);
    node->sni = first_set({query_value(query, "sni"), query_value(query, "peer")});
    node->skip_cert_verify = is_true(query_value(query, "allowInsecure")) || is_true(query_value(query, "insecure")) ||
                             is_true(query_value(query, "skip-cert-verify"));
    return node;
  }

  if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") {
    auto node = build_from_host_part("socks5", name, host_part);
    if (!node) return node;
    std::string credentials(user);
    if (credentials.find(':') == std::string::npos)
      if (auto decoded = lenient_base64(user); decoded && decoded->find(':') != std::string::npos)
        credentials = std::move(*decoded);
    if (size_t colon = credentials.find(':'); colon != std::string::npos) {
      node->username = decoded_or_written(std::string_view(credentials).substr(0, colon));
      node->password = decoded_or_written(std::string_view(credentials).substr(colon + 1));
    }
    return node;
  }

  if (scheme == "naive+https" || scheme == "naive" || scheme == "https") {
    auto node = build_from_host_part("naive", name, host_part);
    if (!node) return node;
    if (size_t colon = user.find(':'); colon != std::string_view::npos) {
      node->username = decoded_or_written(user.substr(0, colon));
      node->password = decoded_or_written(user.substr(colon + 1));
    }
    node->sni = query_value(query, "sni").value_or("");
    node->skip_cert_verify = is_true(query_value(query, "insecure")) || is_true(query_value(query, "allowInsecure"));
    return node;
  }

  if (scheme == "naive+quic") return fail("暂不支持 NaiveProxy 的 QUIC 模式，请改用 naive+https");
  return fail("暂不支持 " + scheme + ":// 链接");
}

// A subscription: the whole paste is one Base64 blob of links (it holds
// neither "://" nor "," as written).
std::optional<std::string> subscription_text(std::string_view text) {
  if (text.find("://") != std::string_view::npos || text.find(',') != std::string_view::npos) return std::nullopt;
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (!is_space(c)) compact += c;
  auto decoded = lenient_base64(compact);
  if (!decoded || decoded->find("://") == std::string::npos) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += (c == '+' && plus == PlusSign::kPlusIsSpace) ? ' ' : c;
  }
  if (!utf8_valid(out)) return std::nullopt;
  return out;
}

std::optional<std::string> lenient_base64(std::string_view text) {
  text = trim_view(text);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    int value = base64_digit(c);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (!utf8_valid(out)) return std::nullopt;
  return out;
}

ParsedNodes parse_nodes(std::string_view given) {
  std::string repaired;
  if (!utf8_valid(given)) {
    repaired = lossy_utf8(given);
    given = repaired;
  }
  std::optional<std::string> subscription = subscription_text(given);
  std::string_view text = subscription ? std::string_view(*subscription) : given;

  ParsedNodes result;
  // Ids are 40 random bits: a paste of hundreds of thousands of nodes could
  // draw one twice, and the page tells nodes apart by id.
  std::unordered_set<std::string> ids;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_view(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#') || line.starts_with(';') || line.starts_with('[') ||
        line.starts_with("//"))
      continue;
    bool surge = line.find("://") == std::string_view::npos || line.find(" = ") != std::string_view::npos;
    auto node = surge ? parse_surge_line(line) : parse_link(line);
    if (node) {
      while (!ids.insert(node->id).second) node->id = "n" + random_hex(10);
      result.nodes.push_back(std::move(*node));
    } else {
      result.errors.push_back(utf8_prefix(line, kErrorLineCharacters) + "…：" + node.error());
    }
  }
  return result;
}

}  // namespace talvi::proxy
