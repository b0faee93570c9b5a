#include "support/page_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/socket.h"
#include "server/http_server.h"

namespace talvi::test {

namespace {

std::string answer_text(const Page& page) {
  std::string text = "HTTP/1.1 " + std::to_string(page.status) + (page.status < 400 ? " OK" : " Error") + "\r\n";
  for (const auto& [name, value] : page.headers) text += name + ": " + value + "\r\n";
  if (!page.no_length) text += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  return text + page.body.substr(0, std::min(page.cut_after, page.body.size()));
}

}  // namespace

struct PageServer::Impl {
  struct Connection {
    Fd fd;  // closed only after the thread is joined
    int number = 0;
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  Listener listener;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls{nullptr, &SSL_CTX_free};  // set in TLS mode
  Fd wake;  // eventfd the destructor writes to end the accept loop
  std::atomic<bool> stopping{false};
  std::condition_variable stop_cv;  // waited on by stalled answers, with mu

  // Guards everything below. Never held across socket I/O.
  mutable std::mutex mu;
  std::map<std::string, std::function<Page(const RecordedRequest&)>> pages;
  std::vector<RecordedRequest> requests;
  int tls_attempts = 0;
  int connections = 0;
  std::list<std::unique_ptr<Connection>> open;

  std::thread accept_thread;  // started last, joined first

  void accept_loop();
  void serve(Connection& connection);
};

void PageServer::Impl::accept_loop() {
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
      connection->number = ++connections;
      Connection& started = *connection;
      open.push_back(std::move(connection));
      started.thread = std::thread([this, &started] { serve(started); });
    }
    for (auto& connection : done) connection->thread.join();
  }
}

void PageServer::Impl::serve(Connection& connection) {
  int fd = connection.fd.get();
  std::string buffer;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
  auto receive_more = [&] {
    char bytes[65536];
    for (;;) {
      ssize_t got = ssl ? SSL_read(ssl.get(), bytes, sizeof bytes) : ::recv(fd, bytes, sizeof bytes, 0);
      if (got < 0 && !ssl && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer.append(bytes, static_cast<size_t>(got));
      return true;
    }
  };
  auto send_text = [&](std::string_view text) {
    if (!ssl) return (void)send_all(fd, text);
    while (!text.empty()) {
      int sent = SSL_write(ssl.get(), text.data(), static_cast<int>(std::min<size_t>(text.size(), 1 << 20)));
      if (sent <= 0) return;
      text.remove_prefix(static_cast<size_t>(sent));
    }
  };
  auto finish = [&] {
    if (ssl) SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_RDWR);
    connection.finished = true;
  };
  if (tls) {
    ssl.reset(SSL_new(tls.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      ssl.reset();
      ::shutdown(fd, SHUT_RDWR);
      connection.finished = true;
      return;
    }
  }

  RequestHead head;
  size_t consumed = 0;
  HeadParse state = HeadParse::kNeedMore;
  while (state == HeadParse::kNeedMore) {
    if (!receive_more()) return finish();
    if (!ssl && static_cast<unsigned char>(buffer[0]) == 0x16) {  // a TLS record of type handshake
      std::lock_guard lock(mu);
      ++tls_attempts;
      return finish();
    }
    state = parse_request_head(buffer, head, consumed);
  }
  if (state == HeadParse::kBad) {
    send_text(answer_text(Page{400, {}, "bad request"}));
    return finish();
  }
  buffer.erase(0, consumed);
  while (buffer.size() < head.content_length)
    if (!receive_more()) return finish();

  Page page{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "no page at " + head.path};
  RecordedRequest request{head.method, head.target, head.headers, buffer.substr(0, head.content_length),
                          connection.number};
  std::function<Page(const RecordedRequest&)> make;
  {
    std::lock_guard lock(mu);
    requests.push_back(request);
    if (auto found = pages.find(head.path); found != pages.end()) make = found->second;
  }
  if (make) page = make(request);
  if (page.stall) {
    std::unique_lock lock(mu);
    stop_cv.wait(lock, [&] { return stopping.load(); });
    lock.unlock();
    return finish();
  }
  send_text(answer_text(page));
  if (page.cut_after < page.body.size()) {
    // Cut short: no TLS close_notify either, as when the line drops.
    ssl.reset();
    ::shutdown(fd, SHUT_RDWR);
    connection.finished = true;
    return;
  }
  finish();
}

PageServer::PageServer() : impl_(std::make_unique<Impl>()) {
  auto listener = listen_first_free("127.0.0.1", 0, 1);
  if (!listener) throw std::runtime_error("page server: " + listener.error());
  impl_->listener = std::move(*listener);
  impl_->wake.reset(::eventfd(0, EFD_CLOEXEC));
  if (!impl_->wake.valid()) throw std::runtime_error("page server: eventfd: " + errno_text(errno));
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

PageServer::PageServer(const std::filesystem::path& certificate, const std::filesystem::path& key) : PageServer() {
  impl_->tls.reset(SSL_CTX_new(TLS_server_method()));
  if (!impl_->tls || SSL_CTX_use_certificate_chain_file(impl_->tls.get(), certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->tls.get(), key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("page server: cannot load " + certificate.string());
  SSL_CTX_set_min_proto_version(impl_->tls.get(), TLS1_2_VERSION);
}

PageServer::~PageServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(impl_->wake.get(), &one, sizeof one);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  impl_->listener.fd.reset();

  // The accept thread is gone, so the list can only shrink now.
  std::list<std::unique_ptr<Impl::Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& connection : impl_->open) ::shutdown(connection->fd.get(), SHUT_RDWR);
    all.swap(impl_->open);
  }
  for (auto& connection : all) connection->thread.join();
}

void PageServer::serve(std::string path, Page page) {
  serve(std::move(path), [page = std::move(page)](const RecordedRequest&) { return page; });
}

void PageServer::serve(std::string path, std::function<Page(const RecordedRequest&)> make) {
  std::lock_guard lock(impl_->mu);
  impl_->pages[std::move(path)] = std::move(make);
}

void PageServer::serve_cookie_pages() {
  auto html = [](const std::string& title, const std::string& text) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><p>" + text +
           "</p></body></html>";
  };
  serve(kCookieSetPath, [html](const RecordedRequest& request) {
    std::string value;
    if (size_t query = request.path.find('?'); query != std::string::npos) {
      std::string_view rest = std::string_view(request.path).substr(query + 1);
      for (size_t at = 0; at < rest.size();) {
        size_t end = std::min(rest.find('&', at), rest.size());
        if (std::string_view pair = rest.substr(at, end - at); pair.starts_with("set=")) {
          for (char c : pair.substr(4))
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') value += c;
        }
        at = end + 1;
      }
    }
    std::string cookie = "talvi_visit=" + value;
    return Page{200,
                {{"Content-Type", "text/html; charset=utf-8"}, {"Set-Cookie", cookie + "; Max-Age=86400; Path=/"}},
                html("Cookie set", "Cookie set: " + cookie)};
  });
  serve(kCookieShowPath, [html](const RecordedRequest& request) {
    auto cookie = request.headers.find("cookie");
    std::string text = cookie != request.headers.end() && !cookie->second.empty() ? cookie->second : "none";
    return Page{200, {{"Content-Type", "text/html; charset=utf-8"}}, html("Cookie check", "Cookie header: " + text)};
  });
}

std::vector<std::string> PageServer::cookie_headers(std::string_view path) const {
  std::vector<std::string> cookies;
  std::lock_guard lock(impl_->mu);
  for (const RecordedRequest& request : impl_->requests) {
    std::string_view target = request.path;
    if (target.substr(0, target.find('?')) != path) continue;
    auto cookie = request.headers.find("cookie");
    cookies.push_back(cookie != request.headers.end() ? cookie->second : std::string());
  }
  return cookies;
}

unsigned short PageServer::port() const { return impl_->listener.port; }

std::string PageServer::url(std::string_view path) const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port()) + std::string(path);
}

std::vector<RecordedRequest> PageServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int PageServer::tls_attempts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_attempts;
}

}  // namespace talvi::test
