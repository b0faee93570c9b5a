#include "support/decoy_page.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/socket.h"

namespace talvi::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxGathered = 64 * 1024;
constexpr size_t kMaxRecordedLine = 512;
// How long a connection may take to send its first line.
constexpr auto kFirstLineTimeout = std::chrono::seconds(5);
// Quiet time after the first line that ends a request without a blank line
// (a relayed trojan header need not be followed by anything).
constexpr int kQuietMilliseconds = 200;
// How long the client may take to close after the answer; closing earlier
// with unread bytes would reset the connection and lose the answer.
constexpr int kDrainMilliseconds = 1000;

std::string answer_text() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(DecoyPage::kBody.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(DecoyPage::kBody);
}

}  // namespace

struct DecoyPage::Impl {
  struct Connection {
    Fd fd;  // closed only after the thread is joined
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  Listener listener;
  Fd wake;  // eventfd the destructor writes to end the accept loop

  // Guards everything below. Never held across socket I/O.
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::list<std::unique_ptr<Connection>> open;

  std::thread accept_thread;  // started last, joined first

  void accept_loop();
  void serve(Connection& connection);
};

void DecoyPage::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int accepted = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) continue;
    std::list<std::unique_ptr<Connection>> done;
    {
      std::lock_guard lock(mu);
      for (auto it = open.begin(); it != open.end();) {
        auto next = std::next(it);
        if ((*it)->finished) done.splice(done.end(), open, it);
        it = next;
      }
      auto connection = std::make_unique<Connection>();
      connection->fd.reset(accepted);
      Connection& started = *connection;
      open.push_back(std::move(connection));
      started.thread = std::thread([this, &started] { serve(started); });
    }
    for (auto& connection : done) connection->thread.join();
  }
}

void DecoyPage::Impl::serve(Connection& connection) {
  int fd = connection.fd.get();
  std::string gathered;
  bool peer_closed = false;
  auto deadline = Clock::now() + kFirstLineTimeout;
  // Gathers until the end of an HTTP head, or the first line and a quiet
  // moment, or the peer's end.
  while (gathered.find("\r\n\r\n") == std::string::npos && gathered.size() < kMaxGathered) {
    bool have_line = gathered.find('\n') != std::string::npos;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (!have_line && left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    int count = ::poll(&ready, 1, have_line ? kQuietMilliseconds : static_cast<int>(left));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (have_line) break;
      continue;
    }
    char bytes[16384];
    ssize_t got = ::recv(fd, bytes, sizeof bytes, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      peer_closed = true;
      break;
    }
    gathered.append(bytes, static_cast<size_t>(got));
  }
  if (!gathered.empty()) {
    std::string line = gathered.substr(0, gathered.find('\n'));
    if (line.ends_with('\r')) line.pop_back();
    std::lock_guard lock(mu);
    requests.push_back(line.substr(0, kMaxRecordedLine));
  }
  if (!peer_closed && send_all(fd, answer_text())) {
    ::shutdown(fd, SHUT_WR);
    for (auto end = Clock::now() + std::chrono::milliseconds(kDrainMilliseconds); Clock::now() < end;) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, kQuietMilliseconds) <= 0) continue;
      char bytes[16384];
      if (::recv(fd, bytes, sizeof bytes, 0) <= 0) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  connection.finished = true;
}

DecoyPage::DecoyPage() : impl_(std::make_unique<Impl>()) {
  auto listener = listen_first_free("127.0.0.1", 0, 1);
  if (!listener) throw std::runtime_error("decoy page: " + listener.error());
  impl_->listener = std::move(*listener);
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl_->wake.valid()) throw std::runtime_error("decoy page: eventfd: " + errno_text(errno));
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

DecoyPage::~DecoyPage() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->listener.fd.reset();
  // The accept thread is gone, so the list can only shrink now; a shut-down
  // socket ends each connection's wait at once.
  std::list<std::unique_ptr<Impl::Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& connection : impl_->open) ::shutdown(connection->fd.get(), SHUT_RDWR);
    all.swap(impl_->open);
  }
  for (auto& connection : all) connection->thread.join();
}

unsigned short DecoyPage::port() const { return impl_->listener.port; }

std::vector<std::string> DecoyPage::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace talvi::test
