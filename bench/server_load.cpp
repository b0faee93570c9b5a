// The local server under clients that misbehave: memory across 1,000
// sequential connections that each send a 60 KiB head, and how long 64
// clients that send one byte a second keep a new client waiting.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/socket.h"
#include "support/live_talvi.h"
#include "support/temp_home.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;

long status_kib(int pid, const char* field) {
  auto status = talvi::read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status ? status->find(field) : std::string::npos;
  return at == std::string::npos ? 0 : std::stol(status->substr(at + std::string(field).size()));
}

}  // namespace

int main() {
  talvi::test::TempHome home;
  talvi::test::LiveTalvi talvi(TALVI_BINARY);
  unsigned port = talvi.port();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // 1,000 heads of 60 KiB, one connection after the other.
  std::string big_head = "GET /manifest.webmanifest HTTP/1.1\r\n" + host;
  while (big_head.size() < 60 * 1024) big_head += "X-Fill: " + std::string(1000, 'f') + "\r\n";
  big_head += "\r\n";
  for (int n = 0; n < 50; ++n) talvi::test::http_exchange(port, big_head);  // warm up the allocator
  long before_kib = status_kib(talvi.pid(), "VmRSS:");
  int answered = 0;
  for (int n = 0; n < 1000; ++n)
    if (talvi::test::http_exchange(port, big_head).starts_with("HTTP/1.1 200")) ++answered;
  long after_kib = status_kib(talvi.pid(), "VmRSS:");
  double growth_mb = (after_kib - before_kib) / 1024.0;
  std::printf("1000 heads of 60 KiB: %d answered; VmRSS %.1f MB before, %.1f MB after (%+.2f MB)\n", answered,
              before_kib / 1024.0, after_kib / 1024.0, growth_mb);

  // 64 clients trickling one byte a second.
  std::vector<talvi::Fd> slow;
  for (int n = 0; n < 64; ++n)
    if (auto fd = talvi::connect_loopback(static_cast<std::uint16_t>(port), std::chrono::seconds(2)))
      slow.push_back(std::move(*fd));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    for (size_t at = 0; !done && at < head.size(); ++at) {
      for (auto& fd : slow) (void)::send(fd.get(), &head[at], 1, MSG_NOSIGNAL);
      for (int tick = 0; tick < 10 && !done; ++tick) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto start = Clock::now();
  std::string answer;
  while (answer.empty() && Clock::now() - start < std::chrono::seconds(90)) {
    answer = talvi::test::http_exchange(port, "GET /manifest.webmanifest HTTP/1.1\r\n" + host + "\r\n");
    if (answer.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  double waited = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  trickle.join();
  std::printf("64 clients sending a byte a second: a new client answered after %.1f s (head deadline 30 s)\n", waited);

  bool memory_holds = answered == 1000 && growth_mb < 2.0;
  bool slow_holds = !answer.empty() && waited < 35.0;
  talvi::bench::table_row("VmRSS growth over 1000 heads of 60 KiB (MB)", talvi::bench::number(growth_mb),
                          talvi::bench::number(before_kib / 1024.0, "%.1f MB before"), "-", "under 2 MB", memory_holds);
  talvi::bench::table_row("new client answered while 64 trickle (s)", talvi::bench::number(waited, "%.1f"), "30.0",
                          talvi::bench::number(waited / 30.0, "%.3f"), "under 35 s", slow_holds);
  return memory_holds && slow_holds ? 0 : 1;
}
