// The local SOCKS5 bridge carrying Shadowsocks against shadowsocks-libev's
// own client, ss-local, measured in the same run: for each of aes-256-gcm
// and chacha20-ietf-poly1305 one ss-server, one ss-local and the bridge
// (in this process, through bridge_url) sit in front of the same target
// server of the bench's own, and the same SOCKS5 client goes through either.
// - download (the target sends, the client reads) and upload (the client
//   sends, the target counts and answers one byte once it has everything):
//   MiB/s over 1 GiB each way, in rounds of 256 MiB that alternate between
//   the two sides (goal: the bridge at least 1.0× ss-local);
// - CONNECT latency: 1,000 connections per side, alternating in blocks of 50,
//   each timed from connect() to the bridge or ss-local until a one-byte echo
//   from the target came back through it; p50 and p99 (goals: the bridge at
//   most 1.2× and 1.5× ss-local).
// The bridge asks for a user name and password, ss-local for nothing: the
// client offers what each one takes, as curl would.
// Also printed, less disturbed by other work on the machine than the rates:
// the CPU time each relay used per GiB and per connection.
//
// Usage: bench_bridge [MiB per round (256)] [rounds (4)] [connections per side (1000)]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/socket.h"
#include "proxy/bridge.h"
#include "support/proxies.h"
#include "support/temp_home.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using talvi::Fd;
using talvi::bench::number;

constexpr size_t kBlock = 65536;  // every read and write of the client and the target
constexpr auto kSocketLimit = 60s;
constexpr int kLatencyBlock = 50;
constexpr int kWarmUpConnections = 20;
constexpr char kEcho = 'E';
constexpr char kDownload = 'D';
constexpr char kUpload = 'U';
constexpr char kAcknowledged = 'A';

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_bridge: %s\n", text.c_str());
  std::exit(2);
}

std::string load_average() {
  auto text = talvi::read_file("/proc/loadavg");
  if (!text) return "?";
  return text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1));
}

double cpu_clock(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of every thread of process `pid`, from the scheduler's own
// nanosecond count.
double process_cpu_seconds(int pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    auto text = talvi::read_file(task.path() / "schedstat");
    if (text) total += std::strtod(text->c_str(), nullptr) / 1e9;
  }
  return total;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool recv_exact(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void put_u64(char* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
}

std::uint64_t get_u64(const char* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// The far end of every tunnel, on 127.0.0.1. One connection at a time, served
// on its accept thread (the bench never opens two at once), so no thread
// start is measured here. Its first byte says what it wants:
//   'E'                 one byte 'E' back, then close
//   'D' count(8, BE)    count bytes sent, then close
//   'U' count(8, BE)    count bytes read, then 'A' sent, then close
class Target {
 public:
  Target() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), block_(kBlock, 'x') {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 2654435761u >> 24);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (!listener_.valid() || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), SOMAXCONN) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
      die("target: " + talvi::errno_text(errno));
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // CPU seconds its thread has used so far.
  double cpu_seconds() {
    clockid_t clock;
    return pthread_getcpuclockid(thread_.native_handle(), &clock) == 0 ? cpu_clock(clock) : 0;
  }

 private:
  void serve() {
    for (;;) {
      int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      Fd connection(accepted);
      set_no_delay(accepted);
      talvi::set_socket_timeouts(accepted, kSocketLimit, kSocketLimit);
      handle(accepted);
    }
  }

  void handle(int fd) {
    char head[9];
    if (!recv_exact(fd, head, 1)) return;
    if (head[0] == kEcho) {
      talvi::send_all(fd, std::string_view(head, 1));
      return;
    }
    if (!recv_exact(fd, head + 1, 8)) return;
    std::uint64_t count = get_u64(head + 1);
    if (head[0] == kDownload) {
      while (count > 0) {
        size_t size = static_cast<size_t>(std::min<std::uint64_t>(count, block_.size()));
        if (!talvi::send_all(fd, std::string_view(block_.data(), size))) return;
        count -= size;
      }
    } else if (head[0] == kUpload) {
      std::vector<char> input(kBlock);
      while (count > 0) {
        ssize_t got = ::recv(fd, input.data(), static_cast<size_t>(std::min<std::uint64_t>(count, input.size())), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        count -= static_cast<std::uint64_t>(got);
      }
      talvi::send_all(fd, std::string_view(&kAcknowledged, 1));
    }
  }

  Fd listener_;
  std::uint16_t port_ = 0;
  std::string block_;
  std::thread thread_;
};

// A SOCKS5 server to measure: the bridge (with a login) or ss-local (without).
struct Side {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::pair<std::string, std::string>> login;  // user, password
};

// The minimal SOCKS5 client, the same for both sides: greeting, the
// user/password exchange when the side has a login, CONNECT to
// 127.0.0.1:target; each step waits for its answer, as curl does.
void socks5_handshake(int fd, const Side& side, std::uint16_t target) {
  char greeting[3] = {5, 1, static_cast<char>(side.login ? 2 : 0)};
  char answer[22];
  if (!talvi::send_all(fd, std::string_view(greeting, 3)) || !recv_exact(fd, answer, 2) || answer[0] != 5 ||
      answer[1] != greeting[2])
    die(side.name + ": SOCKS5 greeting refused");
  if (side.login) {
    std::string request(1, '\1');
    request.push_back(static_cast<char>(side.login->first.size()));
    request += side.login->first;
    request.push_back(static_cast<char>(side.login->second.size()));
    request += side.login->second;
    if (!talvi::send_all(fd, request) || !recv_exact(fd, answer, 2) || answer[1] != 0)
      die(side.name + ": SOCKS5 login refused");
  }
  char request[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xFF)};
  if (!talvi::send_all(fd, std::string_view(request, sizeof request)) || !recv_exact(fd, answer, 4) ||
      answer[0] != 5 || answer[1] != 0)
    die(side.name + ": SOCKS5 CONNECT refused");
  size_t rest = answer[3] == 1 ? 4 + 2 : answer[3] == 4 ? 16 + 2 : 0;
  if (answer[3] == 3) {
    if (!recv_exact(fd, answer, 1)) die(side.name + ": SOCKS5 answer cut short");
    rest = static_cast<unsigned char>(answer[0]) + 2;
  }
  if (rest == 0 || !recv_exact(fd, answer, rest)) die(side.name + ": SOCKS5 answer cut short");
}

Fd new_socket() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) die("socket: " + talvi::errno_text(errno));
  return fd;
}

void connect_side(int fd, const Side& side) {
  sockaddr_in address = loopback(side.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    die(side.name + ": connect: " + talvi::errno_text(errno));
  set_no_delay(fd);
  talvi::set_socket_timeouts(fd, kSocketLimit, kSocketLimit);
}

Fd open_tunnel(const Side& side, std::uint16_t target) {
  Fd fd = new_socket();
  connect_side(fd.get(), side);
  socks5_handshake(fd.get(), side, target);
  return fd;
}

void send_command(int fd, char command, std::uint64_t count) {
  char head[9] = {command};
  put_u64(head + 1, count);
  if (!talvi::send_all(fd, std::string_view(head, sizeof head))) die("command not sent");
}

// Seconds from the request to the last byte read.
double download(const Side& side, std::uint16_t target, std::uint64_t bytes, std::vector<char>& buffer) {
  Fd fd = open_tunnel(side, target);
  auto start = Clock::now();
  send_command(fd.get(), kDownload, bytes);
  std::uint64_t left = bytes;
  while (left > 0) {
    ssize_t got = ::recv(fd.get(), buffer.data(), static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size())), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) die(side.name + ": download ended after " + std::to_string(bytes - left) + " bytes");
    left -= static_cast<std::uint64_t>(got);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds from the request to the target's acknowledgement of the last byte.
double upload(const Side& side, std::uint16_t target, std::uint64_t bytes, const std::vector<char>& buffer) {
  Fd fd = open_tunnel(side, target);
  auto start = Clock::now();
  send_command(fd.get(), kUpload, bytes);
  std::uint64_t left = bytes;
  while (left > 0) {
    size_t size = static_cast<size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (!talvi::send_all(fd.get(), std::string_view(buffer.data(), size))) die(side.name + ": upload cut");
    left -= size;
  }
  char acknowledged = 0;
  if (!recv_exact(fd.get(), &acknowledged, 1) || acknowledged != kAcknowledged) die(side.name + ": upload not acknowledged");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Microseconds from connect() until the target's echo came back.
double connect_echo(const Side& side, std::uint16_t target) {
  Fd fd = new_socket();
  auto start = Clock::now();
  connect_side(fd.get(), side);
  socks5_handshake(fd.get(), side, target);
  char byte = kEcho;
  if (!talvi::send_all(fd.get(), std::string_view(&byte, 1)) || !recv_exact(fd.get(), &byte, 1) || byte != kEcho)
    die(side.name + ": no echo");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

// ss-local on a free port, as the reference client.
std::unique_ptr<talvi::test::ServerProcess> start_ss_local(const std::string& method, const std::string& password,
                                                           std::uint16_t server_port, const std::filesystem::path& log,
                                                           std::uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = talvi::test::free_port();
    auto process = std::make_unique<talvi::test::ServerProcess>(
        std::vector<std::string>{"ss-local", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1",
                                 "-l", std::to_string(port), "-k", password, "-m", method},
        log);
    if (process->wait_listening(port, 5s)) return process;
  }
  die("ss-local did not start listening");
}

// "socks5://user:password@127.0.0.1:port" as a side.
Side bridge_side(const std::string& url) {
  constexpr std::string_view kScheme = "socks5://";
  size_t colon = url.find(':', kScheme.size());
  size_t at = url.find('@');
  size_t port_colon = url.rfind(':');
  if (!url.starts_with(kScheme) || colon == std::string::npos || at == std::string::npos || port_colon < at)
    die("unexpected bridge address " + url);
  Side side{"bridge", static_cast<std::uint16_t>(std::stoi(url.substr(port_colon + 1))), std::nullopt};
  side.login.emplace(url.substr(kScheme.size(), colon - kScheme.size()), url.substr(colon + 1, at - colon - 1));
  return side;
}

struct Settings {
  std::uint64_t round_bytes = 256ull << 20;
  int rounds = 4;
  int connections = 1000;
};

// CPU used so far by each party. The bridge's share is what this process
// used beyond the client (the main thread) and the target.
struct CpuSnapshot {
  double process = 0;
  double client = 0;
  double target = 0;
  double ss_local = 0;
};

CpuSnapshot cpu_snapshot(Target& target, int ss_local_pid) {
  return {cpu_clock(CLOCK_PROCESS_CPUTIME_ID), cpu_clock(CLOCK_THREAD_CPUTIME_ID), target.cpu_seconds(),
          process_cpu_seconds(ss_local_pid)};
}

// CPU seconds the side's relay used between two snapshots.
double relay_cpu(int which, const CpuSnapshot& before, const CpuSnapshot& after) {
  if (which == 1) return after.ss_local - before.ss_local;
  return (after.process - before.process) - (after.client - before.client) - (after.target - before.target);
}

// One method: prints its figures and table rows; true when every goal holds.
bool measure(const std::string& method, const Settings& settings) {
  const std::string password = "bench-password";
  talvi::test::ShadowsocksServer server(method, password);
  talvi::test::ScratchDir scratch("talvi-bench-bridge");
  Side reference{"ss-local", 0, std::nullopt};
  auto ss_local = start_ss_local(method, password, server.port(), scratch.path() / "ss-local.log", reference.port);

  talvi::Node node;
  node.id = "bench-" + method;
  node.name = "bench " + method;
  node.kind = "ss";
  node.server = "127.0.0.1";
  node.port = server.port();
  node.password = password;
  node.method = method;
  auto url = talvi::proxy::bridge_url(node);
  if (!url) die("bridge: " + url.error());
  Side bridge = bridge_side(*url);
  Target target;

  std::vector<char> buffer(kBlock);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 40503u >> 8);
  const Side* sides[2] = {&bridge, &reference};
  for (const Side* side : sides) {  // warm-up: first connection, caches
    download(*side, target.port(), 8 << 20, buffer);
    upload(*side, target.port(), 8 << 20, buffer);
  }

  std::printf("%s (load %s)\n", method.c_str(), load_average().c_str());
  double down_seconds[2] = {0, 0};
  double up_seconds[2] = {0, 0};
  double down_cpu[2] = {0, 0};
  double up_cpu[2] = {0, 0};
  for (int round = 0; round < settings.rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      int which = (round + turn) % 2;  // each side goes first in every other round
      CpuSnapshot start = cpu_snapshot(target, ss_local->pid());
      double down = download(*sides[which], target.port(), settings.round_bytes, buffer);
      CpuSnapshot middle = cpu_snapshot(target, ss_local->pid());
      double up = upload(*sides[which], target.port(), settings.round_bytes, buffer);
      CpuSnapshot end = cpu_snapshot(target, ss_local->pid());
      down_cpu[which] += relay_cpu(which, start, middle);
      up_cpu[which] += relay_cpu(which, middle, end);
      down_seconds[which] += down;
      up_seconds[which] += up;
      double mib = static_cast<double>(settings.round_bytes) / (1 << 20);
      std::printf("  round %d %-8s download %7.1f MiB/s  upload %7.1f MiB/s\n", round + 1, sides[which]->name.c_str(),
                  mib / down, mib / up);
    }
  }
  double total_mib = static_cast<double>(settings.round_bytes) * settings.rounds / (1 << 20);

  double gib = total_mib / 1024;
  std::printf("  relay CPU per GiB: download bridge %.3f s, ss-local %.3f s (%.2f×); upload bridge %.3f s, ss-local "
              "%.3f s (%.2f×)\n",
              down_cpu[0] / gib, down_cpu[1] / gib, down_cpu[0] / down_cpu[1], up_cpu[0] / gib, up_cpu[1] / gib,
              up_cpu[0] / up_cpu[1]);

  std::vector<double> latency[2];
  double connect_cpu[2] = {0, 0};
  for (const Side* side : sides)
    for (int i = 0; i < kWarmUpConnections; ++i) connect_echo(*side, target.port());
  for (int block = 0; latency[0].size() < static_cast<size_t>(settings.connections); ++block) {
    for (int turn = 0; turn < 2; ++turn) {
      int which = (block + turn) % 2;
      int count = std::min<int>(kLatencyBlock, settings.connections - static_cast<int>(latency[which].size()));
      CpuSnapshot start = cpu_snapshot(target, ss_local->pid());
      for (int i = 0; i < count; ++i) latency[which].push_back(connect_echo(*sides[which], target.port()));
      connect_cpu[which] += relay_cpu(which, start, cpu_snapshot(target, ss_local->pid()));
    }
  }
  std::printf("  relay CPU per connection: bridge %.1f µs, ss-local %.1f µs\n",
              connect_cpu[0] / static_cast<double>(latency[0].size()) * 1e6,
              connect_cpu[1] / static_cast<double>(latency[1].size()) * 1e6);
  std::printf("  load after %s\n", load_average().c_str());

  bool holds = true;
  auto row = [&](const std::string& figure, double value, double reference_value, double ratio, const char* format,
                 const char* goal, bool met) {
    std::printf("  %-44s %10s  ss-local %10s  %6.3f×  goal %s%s\n", figure.c_str(), number(value, format).c_str(),
                number(reference_value, format).c_str(), ratio, goal, met ? "" : "  MISSED");
    talvi::bench::table_row("bridge ss " + method + " " + figure, number(value, format), number(reference_value, format),
                            number(ratio, "%.3f×"), goal, met);
    holds = holds && met;
  };
  double down[2] = {total_mib / down_seconds[0], total_mib / down_seconds[1]};
  double up[2] = {total_mib / up_seconds[0], total_mib / up_seconds[1]};
  std::string size = number(total_mib / 1024, "%.3g") + " GiB";
  row("download " + size + " (MiB/s)", down[0], down[1], down[0] / down[1], "%.1f", "≥ 1.0×", down[0] / down[1] >= 1.0);
  row("upload " + size + " (MiB/s)", up[0], up[1], up[0] / up[1], "%.1f", "≥ 1.0×", up[0] / up[1] >= 1.0);
  std::string count = std::to_string(settings.connections);
  double p50[2] = {percentile(latency[0], 0.50), percentile(latency[1], 0.50)};
  double p99[2] = {percentile(latency[0], 0.99), percentile(latency[1], 0.99)};
  row("CONNECT+echo p50 of " + count + " (µs)", p50[0], p50[1], p50[0] / p50[1], "%.0f", "≤ 1.2×",
      p50[0] / p50[1] <= 1.2);
  row("CONNECT+echo p99 of " + count + " (µs)", p99[0], p99[1], p99[0] / p99[1], "%.0f", "≤ 1.5×",
      p99[0] / p99[1] <= 1.5);
  return holds;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  if (argc > 1) settings.round_bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  if (argc > 2) settings.rounds = std::atoi(argv[2]);
  if (argc > 3) settings.connections = std::atoi(argv[3]);
  if (settings.round_bytes == 0 || settings.rounds <= 0 || settings.connections <= 0)
    die("usage: bench_bridge [MiB per round] [rounds] [connections per side]");
  bool holds = true;
  for (const char* method : {"aes-256-gcm", "chacha20-ietf-poly1305"}) holds = measure(method, settings) && holds;
  std::printf("%s\n", holds ? "goal met" : "GOAL MISSED");
  return holds ? 0 : 1;
}
