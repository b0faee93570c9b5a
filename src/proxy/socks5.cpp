#include "proxy/socks5.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"

namespace talvi::proxy {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodPassword = 2;
constexpr std::uint8_t kRefused = 0xFF;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kAddressIpv4 = 1;
constexpr std::uint8_t kAddressName = 3;
constexpr std::uint8_t kAddressIpv6 = 4;

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

std::uint8_t byte_at(std::string_view bytes, size_t index) { return static_cast<std::uint8_t>(bytes[index]); }

std::uint16_t port_at(std::string_view bytes, size_t index) {
  return static_cast<std::uint16_t>(byte_at(bytes, index) << 8 | byte_at(bytes, index + 1));
}

std::string bytes(std::initializer_list<std::uint8_t> values) { return std::string(values.begin(), values.end()); }

std::string base64(std::string_view input) {
  std::string out(4 * ((input.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(input.data()), static_cast<int>(input.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

std::string encode_target(std::string_view host, std::uint16_t port) {
  host = strip_brackets(host);
  std::string text(host);
  std::string out;
  std::array<unsigned char, 16> address{};
  if (::inet_pton(AF_INET, text.c_str(), address.data()) == 1) {
    out.push_back(static_cast<char>(kAddressIpv4));
    out.append(reinterpret_cast<const char*>(address.data()), 4);
  } else if (::inet_pton(AF_INET6, text.c_str(), address.data()) == 1) {
    out.push_back(static_cast<char>(kAddressIpv6));
    out.append(reinterpret_cast<const char*>(address.data()), 16);
  } else {
    std::string_view name = host.substr(0, std::min<size_t>(host.size(), 255));
    out.push_back(static_cast<char>(kAddressName));
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

std::string socks5_reply(std::uint8_t code) { return bytes({kVersion, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

std::string_view socks5_reply_reason(std::uint8_t code) {
  switch (code) {
    case 1: return "代理服务器内部错误";
    case 2: return "规则不允许连接";
    case 3: return "网络不可达";
    case 4: return "目标主机不可达";
    case 5: return "目标拒绝连接";
    case 6: return "TTL 过期";
    case 7: return "不支持的命令";
    case 8: return "不支持的地址类型";
    default: return "未知错误";
  }
}

// --- the bridge's server side -------------------------------------------------

Socks5ServerHandshake::Step Socks5ServerHandshake::feed(std::string_view bytes) {
  if (state_ == State::kDone) return {Action::kClose, {}, {}, {}, {}};
  buffer_.append(bytes);
  return advance();
}

Socks5ServerHandshake::Step Socks5ServerHandshake::advance() {
  Step step;
  std::string_view in = buffer_;
  switch (state_) {
    case State::kGreeting: {
      if (in.size() < 2) return step;
      size_t count = byte_at(in, 1);
      if (byte_at(in, 0) != kVersion) {
        state_ = State::kDone;
        return {Action::kClose, bytes({kVersion, kRefused}), {}, {}, {}};
      }
      if (in.size() < 2 + count) return step;
      std::string_view methods = in.substr(2, count);
      bool password = methods.find(static_cast<char>(kMethodPassword)) != std::string_view::npos;
      if (!password) {
        state_ = State::kDone;
        return {Action::kClose, bytes({kVersion, kRefused}), {}, {}, {}};
      }
      buffer_.erase(0, 2 + count);
      state_ = State::kAuth;
      Step next = advance();
      next.reply.insert(0, bytes({kVersion, kMethodPassword}));
      return next;
    }
    case State::kAuth: {
      // 01 ulen user plen password; any version byte is taken as the
      // sub-negotiation's (clients send 01).
      if (in.size() < 2) return step;
      size_t user_length = byte_at(in, 1);
      if (in.size() < 2 + user_length + 1) return step;
      size_t password_length = byte_at(in, 2 + user_length);
      size_t total = 3 + user_length + password_length;
      if (in.size() < total) return step;
      step.action = Action::kCheckUser;
      step.user = lossy_utf8(in.substr(2, user_length));
      step.password = lossy_utf8(in.substr(3 + user_length, password_length));
      buffer_.erase(0, total);
      state_ = State::kChecking;
      return step;
    }
    case State::kChecking: return step;
    case State::kRequest: {
      if (in.size() < 4) return step;
      if (byte_at(in, 1) != kCommandConnect) {
        state_ = State::kDone;
        return {Action::kClose, socks5_reply(7), {}, {}, {}};
      }
      std::uint8_t type = byte_at(in, 3);
      size_t address_end = 0;
      if (type == kAddressIpv4) {
        address_end = 4 + 4;
      } else if (type == kAddressIpv6) {
        address_end = 4 + 16;
      } else if (type == kAddressName) {
        if (in.size() < 5) return step;
        address_end = 5 + byte_at(in, 4);
      } else {
        state_ = State::kDone;
        return {Action::kClose, socks5_reply(8), {}, {}, {}};
      }
      if (in.size() < address_end + 2) return step;
      Target target;
      if (type == kAddressName) {
        // Passed on byte for byte: a name rewritten here would be another
        // name (and could outgrow its length byte).
        target.host = std::string(in.substr(5, address_end - 5));
      } else {
        std::array<char, INET6_ADDRSTRLEN> text{};
        ::inet_ntop(type == kAddressIpv4 ? AF_INET : AF_INET6, in.data() + 4, text.data(), text.size());
        target.host = text.data();
      }
      target.port = port_at(in, address_end);
      buffer_.erase(0, address_end + 2);
      state_ = State::kDone;
      step.action = Action::kConnect;
      step.target = std::move(target);
      return step;
    }
    case State::kDone: return {Action::kClose, {}, {}, {}, {}};
  }
  return step;
}

Socks5ServerHandshake::Step Socks5ServerHandshake::authenticated(bool accepted) {
  if (state_ != State::kChecking) {
    state_ = State::kDone;
    return {Action::kClose, {}, {}, {}, {}};
  }
  if (!accepted) {
    state_ = State::kDone;
    return {Action::kClose, bytes({1, 1}), {}, {}, {}};
  }
  state_ = State::kRequest;
  Step next = advance();
  next.reply.insert(0, bytes({1, 0}));
  return next;
}

std::string Socks5ServerHandshake::take_rest() { return std::exchange(buffer_, {}); }

// --- the client side towards a "socks5" node ------------------------------------

Socks5ClientHandshake::Socks5ClientHandshake(std::string user, std::string password, Target target)
    : user_(std::move(user)), password_(std::move(password)), target_(std::move(target)) {}

Socks5ClientHandshake::Step Socks5ClientHandshake::start() {
  if (user_.empty()) return {Action::kSend, bytes({kVersion, 1, kMethodNone}), {}};
  return {Action::kSend, bytes({kVersion, 2, kMethodNone, kMethodPassword}), {}};
}

Socks5ClientHandshake::Step Socks5ClientHandshake::feed(std::string_view more) {
  auto failed = [this](std::string error) {
    state_ = State::kFailed;
    return Step{Action::kFailed, {}, std::move(error)};
  };
  buffer_.append(more);
  std::string_view in = buffer_;
  auto request = [this] {
    std::string out = bytes({kVersion, kCommandConnect, 0});
    out += encode_target(target_.host, target_.port);
    return out;
  };
  switch (state_) {
    case State::kMethod: {
      if (in.size() < 2) return {};
      if (byte_at(in, 0) != kVersion) return failed("对方不是 SOCKS5 服务器");
      std::uint8_t method = byte_at(in, 1);
      buffer_.erase(0, 2);
      if (method == kMethodNone) {
        state_ = State::kReply;
        return {Action::kSend, request(), {}};
      }
      if (method == kMethodPassword) {
        if (user_.size() > 255 || password_.size() > 255)
          return failed("SOCKS5 用户名或密码过长（最多 255 字节）");
        std::string out = bytes({1, static_cast<std::uint8_t>(user_.size())});
        out += user_;
        out.push_back(static_cast<char>(password_.size()));
        out += password_;
        state_ = State::kAuth;
        return {Action::kSend, std::move(out), {}};
      }
      return failed("SOCKS5 服务器要求的认证方式不受支持（请检查是否需要用户名密码）");
    }
    case State::kAuth: {
      if (in.size() < 2) return {};
      if (byte_at(in, 1) != 0) return failed("SOCKS5 用户名或密码错误");
      buffer_.erase(0, 2);
      state_ = State::kReply;
      return {Action::kSend, request(), {}};
    }
    case State::kReply: {
      if (in.size() < 4) return {};
      std::uint8_t code = byte_at(in, 1);
      if (code != 0) return failed("SOCKS5 连接目标失败：" + std::string(socks5_reply_reason(code)));
      size_t total = 0;
      switch (byte_at(in, 3)) {
        case kAddressIpv4: total = 4 + 6; break;
        case kAddressIpv6: total = 4 + 18; break;
        case kAddressName:
          if (in.size() < 5) return {};
          total = 5 + byte_at(in, 4) + 2;
          break;
        default: return failed("SOCKS5 响应格式错误");
      }
      if (in.size() < total) return {};
      buffer_.erase(0, total);
      state_ = State::kDone;
      return {Action::kDone, {}, {}};
    }
    case State::kDone: return {Action::kDone, {}, {}};
    case State::kFailed: return {Action::kFailed, {}, "SOCKS5 响应格式错误"};
  }
  return {};
}

std::string Socks5ClientHandshake::take_rest() { return std::exchange(buffer_, {}); }

// --- CONNECT ------------------------------------------------------------------

std::string connect_request(const Target& target, std::string_view user, std::string_view password) {
  std::string authority = target.host.find(':') != std::string::npos
                              ? "[" + target.host + "]:" + std::to_string(target.port)
                              : target.host + ":" + std::to_string(target.port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!user.empty() || !password.empty()) {
    std::string credentials(user);
    credentials += ':';
    credentials += password;
    out += "Proxy-Authorization: Basic " + base64(credentials) + "\r\n";
  }
  out += "\r\n";
  return out;
}

ConnectReader::Step ConnectReader::feed(std::string_view bytes) {
  if (done_) {
    rest_.append(bytes);
    return {Action::kEstablished, {}};
  }
  size_t before = head_.size();
  head_.append(bytes);
  // The empty line may straddle the previous piece.
  size_t from = before >= 3 ? before - 3 : 0;
  size_t end = head_.find("\r\n\r\n", from);
  if (end == std::string::npos) {
    if (head_.size() > kMaxHead) return {Action::kFailed, "代理响应头过长"};
    return {};
  }
  if (end + 4 > kMaxHead) return {Action::kFailed, "代理响应头过长"};
  rest_ = head_.substr(end + 4);
  head_.resize(end);
  std::string first_line = head_.substr(0, head_.find("\r\n"));
  // The status is the second white-space-separated word.
  std::string status;
  size_t word = first_line.find_first_of(" \t");
  if (word != std::string::npos) {
    size_t start = first_line.find_first_not_of(" \t", word);
    if (start != std::string::npos) status = first_line.substr(start, first_line.find_first_of(" \t", start) - start);
  }
  if (status == "200") {
    done_ = true;
    return {Action::kEstablished, {}};
  }
  if (status == "407") return {Action::kFailed, "NaiveProxy 用户名或密码错误（HTTP 407）"};
  return {Action::kFailed, "代理拒绝连接：" + lossy_utf8(first_line)};
}

std::string ConnectReader::take_rest() { return std::exchange(rest_, {}); }

}  // namespace talvi::proxy
