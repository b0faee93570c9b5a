#include "proxy/connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/socket.h"
#include "base/text.h"
#include "proxy/socks5.h"
#include "proxy/ss.h"

namespace talvi::proxy {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 10s;
constexpr auto kNodeSocketLimit = 15s;
// Shadowsocks input is read from the socket in blocks of this size. A whole
// AEAD chunk takes 16,417 bytes (2 + 16 + 16,383 + 16): with 16 KiB reads
// every chunk was first copied into the receiver's partial message and each
// read gave the relay at most one chunk to pass on.
constexpr size_t kSsReadBlock = 65536;
// Plain (SOCKS5 node) input; the read grows the caller's string by this much.
constexpr size_t kPlainReadBlock = 16384;
constexpr size_t kTlsReadBlock = 16384;

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sends all of `bytes` on a blocking socket with a send time limit.
Status send_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("发送超时");
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return {};
}

// One address, within the connect limit: a non-blocking connect waited on
// with poll, then the socket back in blocking mode.
Result<Fd> connect_address(const addrinfo& address) {
  Fd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (!fd.valid()) return fail(errno_text(errno));
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready;
    auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail("连接超时");
    if (ready < 0) return fail(errno_text(errno));
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return fail(errno_text(error));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// --- streams --------------------------------------------------------------------

// Bytes that arrived with a handshake's answer are handed out first.
class PlainStream : public NodeStream {
 public:
  PlainStream(Fd socket, std::string already_read) : socket_(std::move(socket)), early_(std::move(already_read)) {}

  int fd() const override { return socket_.get(); }
  bool pending() const override { return !early_.empty(); }

  ReadOutcome read(std::string& bytes, std::string& error) override {
    if (!early_.empty()) {
      bytes.append(early_);
      early_.clear();
      return ReadOutcome::kData;
    }
    size_t start = bytes.size();
    bytes.resize(start + kPlainReadBlock);
    ssize_t got;
    do got = ::recv(socket_.get(), bytes.data() + start, kPlainReadBlock, 0);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
      bytes.resize(start + static_cast<size_t>(got));
      return ReadOutcome::kData;
    }
    bytes.resize(start);
    if (got == 0) return ReadOutcome::kEnd;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::kNothing;
    error = errno_text(errno);
    return ReadOutcome::kError;
  }

  Status write(std::string_view bytes) override { return send_bytes(socket_.get(), bytes); }

 private:
  Fd socket_;
  std::string early_;
};

class SsStream : public NodeStream {
 public:
  SsStream(Fd socket, SsSender sender, SsReceiver receiver)
      : socket_(std::move(socket)), sender_(std::move(sender)), receiver_(std::move(receiver)) {}

  int fd() const override { return socket_.get(); }
  bool pending() const override { return false; }

  ReadOutcome read(std::string& bytes, std::string& error) override {
    ssize_t got;
    do got = ::recv(socket_.get(), block_, sizeof block_, 0);
    while (got < 0 && errno == EINTR);
    if (got == 0) {
      if (auto end = receiver_.finish(); !end) {
        error = end.error();
        return ReadOutcome::kBroken;
      }
      return ReadOutcome::kEnd;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::kNothing;
      error = errno_text(errno);
      return ReadOutcome::kError;
    }
    size_t before = bytes.size();
    if (auto fed = receiver_.feed(std::string_view(block_, static_cast<size_t>(got)), bytes); !fed) {
      error = fed.error();
      return ReadOutcome::kBroken;
    }
    return bytes.size() > before ? ReadOutcome::kData : ReadOutcome::kNothing;
  }

  Status write(std::string_view bytes) override {
    sealed_.clear();
    sender_.seal(bytes, sealed_);
    return send_bytes(socket_.get(), sealed_);
  }

 private:
  Fd socket_;
  SsSender sender_;
  SsReceiver receiver_;
  std::string sealed_;  // reused between writes
  char block_[kSsReadBlock];
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The OpenSSL error queue as one line (emptied).
std::string openssl_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason ? reason : ("error " + std::to_string(code));
  }
  return text;
}

class TlsStream : public NodeStream {
 public:
  TlsStream(Fd socket, std::unique_ptr<SSL, SslDeleter> ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
  ~TlsStream() override {
    // A close_notify for a peer that still listens; never waits for its own.
    if (ssl_) SSL_shutdown(ssl_.get());
  }

  int fd() const override { return socket_.get(); }
  bool pending() const override { return !early_.empty() || SSL_pending(ssl_.get()) > 0; }
  void set_early(std::string bytes) { early_ = std::move(bytes); }

  ReadOutcome read(std::string& bytes, std::string& error) override {
    if (!early_.empty()) {
      bytes.append(early_);
      early_.clear();
      return ReadOutcome::kData;
    }
    size_t start = bytes.size();
    bytes.resize(start + kTlsReadBlock);
    size_t got = 0;
    ERR_clear_error();
    int status = SSL_read_ex(ssl_.get(), bytes.data() + start, kTlsReadBlock, &got);
    if (status == 1) {
      bytes.resize(start + got);
      return ReadOutcome::kData;
    }
    bytes.resize(start);
    switch (SSL_get_error(ssl_.get(), status)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE: return ReadOutcome::kNothing;
      case SSL_ERROR_ZERO_RETURN: return ReadOutcome::kEnd;
      case SSL_ERROR_SYSCALL:
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::kNothing;
        if (errno == 0) return ReadOutcome::kEnd;
        error = errno_text(errno);
        return ReadOutcome::kError;
      default: error = openssl_errors(); return ReadOutcome::kError;
    }
  }

  Status write(std::string_view bytes) override {
    while (!bytes.empty()) {
      size_t written = 0;
      ERR_clear_error();
      int status = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
      if (status != 1) {
        int code = SSL_get_error(ssl_.get(), status);
        if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) return fail("发送超时");
        if (code == SSL_ERROR_SYSCALL && errno != 0) return fail(errno_text(errno));
        std::string reason = openssl_errors();
        return fail(reason.empty() ? "连接已关闭" : reason);
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  // Reads the answer to a CONNECT request; bytes beyond its head stay for
  // the first read of the tunnel.
  Status read_connect_answer() {
    ConnectReader reader;
    std::string bytes;
    std::string error;
    for (;;) {
      bytes.clear();
      ReadOutcome outcome = read(bytes, error);
      if (outcome == ReadOutcome::kEnd) return fail("代理服务器关闭了连接（用户名或密码可能错误）");
      if (outcome == ReadOutcome::kNothing) return fail("读取代理响应失败：读取超时");
      if (outcome != ReadOutcome::kData) return fail("读取代理响应失败：" + error);
      auto step = reader.feed(bytes);
      if (step.action == ConnectReader::Action::kFailed) return fail(step.error);
      if (step.action == ConnectReader::Action::kEstablished) {
        early_ = reader.take_rest();
        return {};
      }
    }
  }

 private:
  Fd socket_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  std::string early_;
};

// --- TLS configuration ---------------------------------------------------------------

// Client contexts by (skip flag, ALPN list), built once and kept for the
// life of the process. Guards `contexts`; held only to look up or build one.
SSL_CTX* tls_context(bool skip_verify, const std::vector<std::string>& alpn, std::string& error) {
  static std::mutex mutex;
  static std::map<std::pair<bool, std::vector<std::string>>, SSL_CTX*> contexts;
  std::lock_guard lock(mutex);
  auto key = std::pair(skip_verify, alpn);
  if (auto found = contexts.find(key); found != contexts.end()) return found->second;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    error = openssl_errors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  // A peer that closes without close_notify simply ends the stream.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (skip_verify) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  } else {
    // The system's root store (SSL_CERT_FILE / SSL_CERT_DIR when set).
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  }
  std::string wire;
  for (const auto& protocol : alpn) {
    wire.push_back(static_cast<char>(protocol.size()));
    wire += protocol;
  }
  if (!wire.empty())
    SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  contexts.emplace(std::move(key), context);
  return context;
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool numeric = true;
  for (char c : last) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
  return !numeric;
}

std::string handshake_error(SSL* ssl) {
  std::string text = openssl_errors();
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    std::string detail = X509_verify_cert_error_string(verify);
    text = text.empty() ? detail : text + "（" + detail + "）";
  }
  if (text.empty()) text = errno != 0 ? errno_text(errno) : "连接被关闭";
  return text;
}

Result<std::unique_ptr<TlsStream>> open_tls(Fd socket, const Node& node, const std::vector<std::string>& alpn) {
  if (node.skip_cert_verify)
    std::fprintf(stderr, "⚠ 节点「%s」跳过 TLS 证书验证，存在中间人攻击风险\n", node.name.c_str());
  std::string name(strip_brackets(trim(node.sni.empty() || trim(node.sni).empty() ? node.server : node.sni)));
  enum class NameKind { kDns, kIp } kind;
  if (is_dns_name(name.ends_with('.') ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name))) {
    if (name.ends_with('.')) name.pop_back();
    kind = NameKind::kDns;
  } else {
    unsigned char address[16];
    if (::inet_pton(AF_INET, name.c_str(), address) != 1 && ::inet_pton(AF_INET6, name.c_str(), address) != 1)
      return fail("无效的 SNI：" + name);
    kind = NameKind::kIp;
  }

  std::string error;
  SSL_CTX* context = tls_context(node.skip_cert_verify, alpn, error);
  if (!context) return fail("TLS 初始化失败：" + error);
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return fail("TLS 初始化失败：" + openssl_errors());
  if (kind == NameKind::kDns) {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    if (!node.skip_cert_verify) SSL_set1_host(ssl.get(), name.c_str());
  } else if (!node.skip_cert_verify) {
    // An IP address is checked against the certificate; it is never sent
    // as a server name.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  }
  ERR_clear_error();
  errno = 0;
  if (SSL_connect(ssl.get()) != 1) {
    std::string text = handshake_error(ssl.get());
    std::string hint = text.find("certificate") != std::string::npos || text.find("Certificate") != std::string::npos
                           ? "（服务器使用自签名证书时，可以开启「跳过证书验证」）"
                           : "";
    return fail("TLS 握手失败：" + text + hint);
  }
  return std::make_unique<TlsStream>(std::move(socket), std::move(ssl));
}

std::string sha224_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The client half of a SOCKS5 handshake on a blocking socket.
Result<std::unique_ptr<NodeStream>> open_socks5(Fd socket, const Node& node, const Target& target) {
  Socks5ClientHandshake handshake(node.username, node.password, target);
  auto step = handshake.start();
  char block[512];
  for (;;) {
    if (step.action == Socks5ClientHandshake::Action::kFailed) return fail(step.error);
    if (step.action == Socks5ClientHandshake::Action::kDone)
      return plain_stream(std::move(socket), handshake.take_rest());
    if (step.action == Socks5ClientHandshake::Action::kSend) {
      if (auto sent = send_bytes(socket.get(), step.bytes); !sent) return fail("SOCKS5 握手失败：" + sent.error());
    }
    ssize_t got;
    do got = ::recv(socket.get(), block, sizeof block, 0);
    while (got < 0 && errno == EINTR);
    if (got == 0) return fail("SOCKS5 握手失败：连接已关闭");
    if (got < 0)
      return fail("SOCKS5 握手失败：" +
                  (errno == EAGAIN || errno == EWOULDBLOCK ? std::string("读取超时") : errno_text(errno)));
    step = handshake.feed(std::string_view(block, static_cast<size_t>(got)));
  }
}

}  // namespace

std::unique_ptr<NodeStream> plain_stream(Fd socket, std::string already_read) {
  return std::make_unique<PlainStream>(std::move(socket), std::move(already_read));
}

Result<std::unique_ptr<NodeStream>> tls_connect(Fd socket, const Node& node, const std::vector<std::string>& alpn) {
  auto tls = open_tls(std::move(socket), node, alpn);
  if (!tls) return fail(tls.error());
  return std::unique_ptr<NodeStream>(std::move(*tls));
}

Result<std::unique_ptr<NodeStream>> connect_via_node(const Node& node, const std::string& host, std::uint16_t port) {
  std::string server(strip_brackets(trim(node.server)));
  if (server.empty() || node.port == 0) return fail("节点「" + node.name + "」缺少服务器地址或端口");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(node.port);
  if (int code = ::getaddrinfo(server.c_str(), service.c_str(), &hints, &found); code != 0)
    return fail("无法解析服务器地址 " + server + "：" + (code == EAI_SYSTEM ? errno_text(errno) : gai_strerror(code)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  std::string last_error = "无可用地址";
  Fd socket;
  for (addrinfo* address = found; address; address = address->ai_next) {
    auto connected = connect_address(*address);
    if (connected) {
      socket = std::move(*connected);
      break;
    }
    last_error = connected.error();
  }
  if (!socket.valid())
    return fail("无法连接服务器 " + server + ":" + std::to_string(node.port) + "：" + last_error);
  set_no_delay(socket.get());
  set_socket_timeouts(socket.get(), kNodeSocketLimit, kNodeSocketLimit);

  Target target{std::string(strip_brackets(host)), port};
  if (node.kind == "ss") {
    auto keys = ss_keys(node.method, node.password);
    if (!keys) return fail(keys.error());
    std::string header;
    auto sender = SsSender::open(*keys, target.host, target.port, header);
    if (!sender) return fail(sender.error());
    if (auto sent = send_bytes(socket.get(), header); !sent) return fail("发送 Shadowsocks 请求失败：" + sent.error());
    SsReceiver receiver(std::move(*keys), sender->salt());
    return std::unique_ptr<NodeStream>(
        std::make_unique<SsStream>(std::move(socket), std::move(*sender), std::move(receiver)));
  }
  if (node.kind == "socks5") return open_socks5(std::move(socket), node, target);
  if (node.kind == "trojan") {
    auto tls = open_tls(std::move(socket), node, {"h2", "http/1.1"});
    if (!tls) return fail(tls.error());
    std::string request = sha224_hex(node.password) + "\r\n";
    request.push_back(1);  // CONNECT
    request += encode_target(target.host, target.port);
    request += "\r\n";
    if (auto sent = (*tls)->write(request); !sent) return fail("发送 Trojan 请求失败：" + sent.error());
    return std::unique_ptr<NodeStream>(std::move(*tls));
  }
  if (node.kind != "naive") return fail("不支持的节点类型：" + node.kind);
  auto tls = open_tls(std::move(socket), node, {"http/1.1"});
  if (!tls) return fail(tls.error());
  if (auto sent = (*tls)->write(connect_request(target, node.username, node.password)); !sent)
    return fail("发送 CONNECT 请求失败：" + sent.error());
  if (auto answered = (*tls)->read_connect_answer(); !answered) return fail(answered.error());
  return std::unique_ptr<NodeStream>(std::move(*tls));
}

}  // namespace talvi::proxy
