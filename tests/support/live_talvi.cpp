#include "support/live_talvi.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/socket.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace talvi::test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or the deadline passes; false on time-out.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

talvi::Fd connect_to(unsigned port) {
  auto fd = talvi::connect_loopback(static_cast<std::uint16_t>(port), std::chrono::seconds(2));
  if (!fd) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + fd.error());
  return std::move(*fd);
}

}  // namespace

std::string http_exchange(unsigned port, std::string_view request, std::chrono::milliseconds timeout,
                          AfterSend after) {
  talvi::Fd fd = connect_to(port);
  if (!send_all(fd.get(), request)) return {};
  if (after == AfterSend::kShutWrite) ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[16384];
  for (;;) {
    if (!wait_readable(fd.get(), Clock::now() + timeout)) break;
    ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

talvi::Json HttpAnswer::json() const {
  auto parsed = talvi::parse_json(body);
  return parsed ? *parsed : talvi::Json(nullptr);
}

HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  answer.head = raw.substr(0, end + 4);
  answer.body = raw.substr(end + 4);
  return answer;
}

LiveTalvi::LiveTalvi(const std::string& binary, const std::map<std::string, std::string>& env,
                     const LiveTalviOptions& options) {
  std::map<std::string, std::string> environment = {{"TALVI_EXIT_WITH_PARENT", "1"}};
  for (const auto& [name, value] : env) environment[name] = value;
  environment["TALVI_TOKEN"] = kToken;
  unsigned first = free_port(20);
  std::vector<std::string> words = {binary, "web", "--headless", "--port", std::to_string(first)};
  for (const auto& word : words) command_line_ += (command_line_.empty() ? "" : " ") + word;
  std::vector<std::string> argv = options.wrapper;
  argv.insert(argv.end(), words.begin(), words.end());
  child_ = std::make_unique<Child>(argv, environment, options.log);
  auto banner = child_->wait_for_output("按 Ctrl+C 退出\n");
  if (!banner) throw std::runtime_error("talvi did not start: " + child_->out() + child_->err());
  std::smatch match;
  static const std::regex kAddress(R"(http://127\.0\.0\.1:(\d+)/)");
  if (!std::regex_search(*banner, match, kAddress)) throw std::runtime_error("no address in the banner: " + *banner);
  port_ = static_cast<unsigned>(std::stoul(match[1]));
}

LiveTalvi::~LiveTalvi() {
  child_.reset();
  // Copies a restart started; a copy being started by one we kill may show
  // up a moment later, so look again until none is left.
  for (int round = 0; round < 100; ++round) {
    std::set<int> left = copies();
    if (left.empty()) break;
    for (int pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::set<int> LiveTalvi::copies() const {
  // Exact command lines only: another word after ours is another program.
  std::set<int> found;
  for (int pid : processes_with(command_line_)) {
    std::string line;
    for (const auto& word : argv_of(pid)) line += (line.empty() ? "" : " ") + word;
    if (line == command_line_) found.insert(pid);
  }
  return found;
}

bool LiveTalvi::alive() const { return ::kill(child_->pid(), 0) == 0; }

std::string LiveTalvi::request_bytes(std::string_view method, std::string_view path, std::string_view body,
                                     std::string_view extra_headers) const {
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port_) + "\r\nx-talvi-token: " + kToken + "\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += extra_headers;
  request += "\r\n";
  request += body;
  return request;
}

HttpAnswer LiveTalvi::get(std::string_view path) const {
  return parse_answer(http_exchange(port_, request_bytes("GET", path)));
}

HttpAnswer LiveTalvi::post(std::string_view path, const talvi::Json& body) const {
  return parse_answer(http_exchange(port_, request_bytes("POST", path, talvi::dump_compact(body))));
}

EventStream::EventStream(unsigned port, std::string_view request) : fd_(connect_to(port)) {
  if (!send_all(fd_.get(), request)) ended_ = true;
}

bool EventStream::fill(Clock::time_point deadline) {
  if (ended_ || !fd_.valid()) return false;
  if (!wait_readable(fd_.get(), deadline)) return false;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(buffer, static_cast<size_t>(got));
    return true;
  }
}

int EventStream::read_head(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return 0;
  head_ = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  return parse_answer(head_ + "x").status;
}

std::string EventStream::rest_of_body(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
  }
  return std::exchange(buffer_, {});
}

std::optional<talvi::Json> EventStream::next(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\n\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::string record = buffer_.substr(0, end);
  buffer_.erase(0, end + 2);
  if (!record.starts_with("data: ")) throw std::runtime_error("not a stream record: " + record);
  auto parsed = talvi::parse_json(std::string_view(record).substr(6));
  if (!parsed) throw std::runtime_error("record is not JSON: " + record);
  return std::move(*parsed);
}

std::vector<talvi::Json> EventStream::until(std::string_view type, std::chrono::milliseconds timeout) {
  std::vector<talvi::Json> events;
  while (auto event = next(timeout)) {
    events.push_back(std::move(*event));
    if (events.back()["type"] == type) break;
  }
  return events;
}

std::vector<talvi::Json> EventStream::rest(std::chrono::milliseconds timeout) {
  std::vector<talvi::Json> events;
  while (auto event = next(timeout)) events.push_back(std::move(*event));
  return events;
}

}  // namespace talvi::test
