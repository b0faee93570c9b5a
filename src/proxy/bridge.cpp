#include "proxy/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/socket.h"
#include "proxy/connect.h"
#include "proxy/socks5.h"
#include "proxy/ss.h"

namespace talvi::proxy {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxNodes = 128;
constexpr int kMaxConnections = 128;
constexpr auto kHandshakeLimit = 15s;
constexpr auto kRelayWriteLimit = 60s;
constexpr auto kNodeReadAfterPoll = 5ms;
constexpr auto kDefaultIdleLimit = 600s;
// Bytes taken from the client per read: four Shadowsocks chunks.
constexpr size_t kRelayBuffer = 65536;
constexpr auto kIdleWorkerLimit = 30s;

struct Registration {
  std::uint64_t last_use = 0;  // a tick of Bridge::clock, not a time: ties cannot happen
  Node node;
};

struct Bridge {
  Fd listener;
  std::uint16_t port = 0;
  std::string password;
  std::atomic<long> idle_limit_ms{kDefaultIdleLimit.count() * 1000};

  // Guards `nodes` and `clock`. Never held during network traffic.
  std::mutex mutex;
  std::map<std::string, Registration> nodes;
  std::uint64_t clock = 0;

  std::atomic<int> active{0};   // connections being served
  std::atomic<int> waiting{0};  // workers in accept() or on their way there

  std::optional<Node> use(const std::string& key) {
    std::lock_guard lock(mutex);
    auto found = nodes.find(key);
    if (found == nodes.end()) return std::nullopt;
    found->second.last_use = ++clock;
    return found->second.node;
  }
};

struct Failure {
  std::string text;
  Clock::time_point when;
};

// The last failure of each node key, so that a request is explained only by
// a failure of the node it went through, also while several nodes are tested
// at once. Entries older than a minute are dropped at the next failure.
// Guards failures().
std::mutex g_failure_mutex;
std::map<std::string, Failure>& failures() {
  static std::map<std::string, Failure> table;
  return table;
}

void record_failure(const std::string& key, const Node& node, const std::string& error) {
  auto now = Clock::now();
  std::lock_guard lock(g_failure_mutex);
  auto& table = failures();
  std::erase_if(table, [&](const auto& entry) { return now - entry.second.when > 60s; });
  table[key] = Failure{"代理节点「" + node.name + "」：" + error, now};
}

// The per-run key of the node hash: node keys travel in ALL_PROXY, so they
// must not let anyone who sees one test guesses about a node's password.
const std::array<std::uint8_t, 32>& hash_key() {
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> bytes{};
    std::string random = ss_random_bytes(bytes.size());
    std::copy(random.begin(), random.end(), bytes.begin());
    return bytes;
  }();
  return key;
}

std::chrono::milliseconds idle_limit_from_environment() {
  // TALVI_BRIDGE_IDLE_SECONDS shortens the idle close (for tests).
  if (const char* text = std::getenv("TALVI_BRIDGE_IDLE_SECONDS")) {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end != text && seconds > 0 && seconds < 1e6)
      return std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  }
  return kDefaultIdleLimit;
}

Status send_reply(int fd, std::string_view bytes) {
  if (bytes.empty() || send_all(fd, bytes)) return {};
  return fail("发送失败");
}

bool same_password(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Moves bytes both ways until either side ends, fails or both stay silent
// for the idle limit; waits on both sockets at once, after handing out what
// the node stream already holds decrypted.
void relay(int client, NodeStream& node, const std::string& key, const Node& settings,
           std::chrono::milliseconds idle_limit) {
  std::string buffer;
  buffer.reserve(kRelayBuffer * 2);
  std::string error;
  auto last_activity = Clock::now();
  auto drain_node = [&]() -> bool {
    do {
      buffer.clear();
      switch (node.read(buffer, error)) {
        case ReadOutcome::kData:
          if (!send_all(client, buffer)) return false;
          last_activity = Clock::now();
          break;
        case ReadOutcome::kNothing: break;
        case ReadOutcome::kEnd: return false;
        case ReadOutcome::kError: return false;
        case ReadOutcome::kBroken: record_failure(key, settings, error); return false;
      }
    } while (node.pending());
    return true;
  };
  char upload[kRelayBuffer];
  for (;;) {
    if (node.pending() && !drain_node()) return;
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity);
    if (idle >= idle_limit) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {node.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, static_cast<int>((idle_limit - idle).count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;  // the idle check above ends it
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got;
      do got = ::recv(client, upload, sizeof upload, 0);
      while (got < 0 && errno == EINTR);
      if (got <= 0 && !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
      if (got > 0) {
        if (!node.write(std::string_view(upload, static_cast<size_t>(got)))) return;
        last_activity = Clock::now();
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !drain_node()) return;
  }
}

void serve(Bridge& bridge, Fd client) {
  int fd = client.get();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  set_socket_timeouts(fd, kHandshakeLimit, kHandshakeLimit);

  Socks5ServerHandshake handshake;
  std::string key;
  Node node;
  char block[1024];
  Socks5ServerHandshake::Step step;
  for (;;) {
    ssize_t got;
    do got = ::recv(fd, block, sizeof block, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return;
    step = handshake.feed(std::string_view(block, static_cast<size_t>(got)));
    for (;;) {
      if (!send_reply(fd, step.reply)) return;
      if (step.action != Socks5ServerHandshake::Action::kCheckUser) break;
      auto found = bridge.use(step.user);
      bool accepted = found && same_password(step.password, bridge.password);
      if (accepted) {
        key = step.user;
        node = std::move(*found);
      }
      step = handshake.authenticated(accepted);
    }
    if (step.action == Socks5ServerHandshake::Action::kClose) return;
    if (step.action == Socks5ServerHandshake::Action::kConnect) break;
  }

  auto stream = connect_via_node(node, step.target.host, step.target.port);
  if (!stream) {
    record_failure(key, node, stream.error());
    send_reply(fd, socks5_reply(5));
    return;
  }
  if (!send_reply(fd, socks5_reply(0))) return;
  std::string early = handshake.take_rest();
  if (!early.empty() && !(*stream)->write(early)) return;
  set_socket_timeouts(fd, kHandshakeLimit, kRelayWriteLimit);
  // The node socket is read only once poll finds it readable, but a TLS
  // read may find only a record without data (a TLS 1.3 session ticket) and
  // then wait for more: a short limit hands control back to the poll.
  set_socket_timeouts((*stream)->fd(), kNodeReadAfterPoll, kRelayWriteLimit);
  relay(fd, **stream, key, node, std::chrono::milliseconds(bridge.idle_limit_ms.load()));
}

// Each worker waits in accept() and serves the connection it takes itself,
// so that a new connection costs neither a thread start nor a hand-over
// between threads (starting and ending a thread per connection took more
// CPU than the rest of a CONNECT through a Shadowsocks node). The worker that takes the last waiting place starts another
// first, so that one always waits, also to close at once what comes beyond
// kMaxConnections. A worker that waited kIdleWorkerLimit for nothing leaves,
// unless it is the last one waiting.
void start_worker(Bridge& bridge);

void work(Bridge& bridge) {
  bridge.waiting.fetch_add(1);
  for (;;) {
    int accepted = ::accept4(bridge.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // the listener's receive time limit
        for (int now = bridge.waiting.load(); now > 1;)
          if (bridge.waiting.compare_exchange_weak(now, now - 1)) return;
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(10ms);
      }
      continue;
    }
    bridge.waiting.fetch_sub(1);
    Fd client(accepted);
    if (bridge.active.fetch_add(1) < kMaxConnections) {
      if (bridge.waiting.load() == 0) start_worker(bridge);
      serve(bridge, std::move(client));
    }  // else closed at once, no reply
    bridge.active.fetch_sub(1);
    bridge.waiting.fetch_add(1);
  }
}

// When no thread can be started, new connections wait in the listen queue
// until a worker is free.
void start_worker(Bridge& bridge) {
  try {
    std::thread(work, std::ref(bridge)).detach();
  } catch (const std::system_error&) {
  }
}

Result<Bridge*> start_bridge() {
  auto bridge = std::make_unique<Bridge>();
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return fail("无法启动本机代理中转：" + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return fail("无法启动本机代理中转：" + errno_text(errno));
  socklen_t size = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail("无法启动本机代理中转：" + errno_text(errno));
  // accept() gives up after this long, so that idle workers can leave.
  set_socket_timeouts(listener.get(), kIdleWorkerLimit, kIdleWorkerLimit);
  bridge->listener = std::move(listener);
  bridge->port = ntohs(address.sin_port);
  bridge->password = random_hex(24);
  bridge->idle_limit_ms = idle_limit_from_environment().count();
  Bridge* started = bridge.release();  // lives until the process ends
  try {
    std::thread(work, std::ref(*started)).detach();
  } catch (const std::system_error& error) {
    return fail(std::string("无法启动本机代理中转：") + error.what());
  }
  return started;
}

// The bridge, started by the first caller; a failed start stays failed.
const Result<Bridge*>& the_bridge() {
  static const Result<Bridge*> bridge = start_bridge();
  return bridge;
}

}  // namespace

std::string node_key(const Node& node) {
  return "n" + hex_encode(blake3_keyed_hash(hash_key(), node_to_json(node).dump(), 8));
}

Result<std::string> bridge_url(const Node& node) {
  const auto& started = the_bridge();
  if (!started) return fail(started.error());
  Bridge& bridge = **started;
  std::string key = node_key(node);
  {
    std::lock_guard lock(bridge.mutex);
    auto found = bridge.nodes.find(key);
    if (found != bridge.nodes.end()) {
      found->second.last_use = ++bridge.clock;
    } else {
      if (bridge.nodes.size() >= kMaxNodes) {
        auto oldest = bridge.nodes.begin();
        for (auto entry = bridge.nodes.begin(); entry != bridge.nodes.end(); ++entry)
          if (entry->second.last_use < oldest->second.last_use) oldest = entry;
        bridge.nodes.erase(oldest);
      }
      bridge.nodes.emplace(key, Registration{++bridge.clock, node});
    }
  }
  return "socks5://" + key + ":" + bridge.password + "@127.0.0.1:" + std::to_string(bridge.port);
}

void set_bridge_idle_limit(std::chrono::milliseconds limit) {
  if (const auto& started = the_bridge(); started) (*started)->idle_limit_ms = limit.count();
}

std::optional<BridgeFailure> recent_bridge_failure(const std::string& key) {
  std::lock_guard lock(g_failure_mutex);
  const auto& table = failures();
  auto found = table.find(key);
  if (found == table.end()) return std::nullopt;
  return BridgeFailure{found->second.text, Clock::now() - found->second.when};
}

}  // namespace talvi::proxy
