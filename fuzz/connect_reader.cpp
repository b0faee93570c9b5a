// The reader of a proxy's answer to CONNECT ("naive" nodes), driven as
// connect.cpp's read_connect_answer drives it: the answer arrives in pieces
// until kEstablished or kFailed. After kEstablished the later pieces are fed
// as well, as the tunnel's first bytes.
//
// Input: the proxy's bytes, cut into pieces as support.h describes (a seed is
// an answer followed by two zero bytes).
//
// Properties, beyond "no crash":
//   - kNeedMore only while no "\r\n\r\n" has come and at most kMaxHead bytes
//     are held; a head (with its empty line) longer than kMaxHead is refused
//     with "代理响应头过长", and only such a head;
//   - kEstablished exactly when the status line's second word is "200" (a
//     first line that begins with a blank is no status line: either outcome
//     holds there); the bytes handed on are then everything after the first
//     "\r\n\r\n";
//   - a refusal is the 407 text for status 407, otherwise "代理拒绝连接："
//     and the status line, in valid UTF-8;
//   - the same outcome however the bytes arrive.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "proxy/socks5.h"
#include "support.h"

namespace {

using talvi::fuzz::require;
using talvi::proxy::ConnectReader;
using Action = ConnectReader::Action;

constexpr std::string_view kTooLong = "代理响应头过长";

// The second word of the status line, words being split by spaces and tabs.
std::string status_of(std::string_view first_line) {
  int word = 0;
  size_t at = 0;
  while (at < first_line.size()) {
    while (at < first_line.size() && (first_line[at] == ' ' || first_line[at] == '\t')) ++at;
    size_t start = at;
    while (at < first_line.size() && first_line[at] != ' ' && first_line[at] != '\t') ++at;
    if (at > start && ++word == 2) return std::string(first_line.substr(start, at - start));
  }
  return {};
}

// The outcome for everything received so far, as the reader must give it.
void check_step(const ConnectReader::Step& step, std::string_view received) {
  size_t end = received.find("\r\n\r\n");
  if (step.action == Action::kNeedMore) {
    require(end == std::string_view::npos, "the reader waits only while no empty line has come");
    require(received.size() <= ConnectReader::kMaxHead, "the reader holds at most kMaxHead bytes of head");
    return;
  }
  if (step.action == Action::kFailed && step.error == kTooLong) {
    require(end == std::string_view::npos ? received.size() > ConnectReader::kMaxHead
                                          : end + 4 > ConnectReader::kMaxHead,
            "only a head longer than kMaxHead is too long");
    return;
  }
  require(end != std::string_view::npos && end + 4 <= ConnectReader::kMaxHead,
          "an answer is read only from a whole head of at most kMaxHead bytes");
  std::string_view head = received.substr(0, end);
  std::string_view first_line = head.substr(0, head.find("\r\n"));
  std::string status = status_of(first_line);
  if (first_line.starts_with(' ') || first_line.starts_with('\t')) {
    // Not a status line ("HTTP/1.1 200 …" has no blank before the version):
    // which word is taken for the status is left open; it is refused or
    // established, and a refusal quotes it.
    if (step.action == Action::kFailed)
      require(step.error == "NaiveProxy 用户名或密码错误（HTTP 407）" ||
                  step.error == "代理拒绝连接：" + talvi::lossy_utf8(first_line),
              "a refusal quotes the status line");
    return;
  }
  if (step.action == Action::kEstablished) {
    require(status == "200", "the tunnel is established on status 200 only");
    return;
  }
  require(status != "200", "status 200 establishes the tunnel");
  require(talvi::utf8_valid(step.error), "a refusal is valid UTF-8");
  if (status == "407")
    require(step.error == "NaiveProxy 用户名或密码错误（HTTP 407）", "status 407 is a wrong user name or password");
  else
    require(step.error == "代理拒绝连接：" + talvi::lossy_utf8(first_line), "a refusal quotes the status line");
}

}  // namespace

TALVI_FUZZ_TARGET(connect_reader) {
  talvi::fuzz::Pieces pieces(data, size);
  ConnectReader reader;
  ConnectReader::Step step;
  std::string received;
  std::string rest;
  while (!pieces.empty()) {
    std::string piece = pieces.next();
    received += piece;
    if (step.action == Action::kEstablished) {
      auto again = reader.feed(piece);
      require(again.action == Action::kEstablished, "an established tunnel stays established");
      rest += reader.take_rest();
      continue;
    }
    step = reader.feed(piece);
    check_step(step, received);
    if (step.action == Action::kFailed) break;  // the connection is given up
    if (step.action == Action::kEstablished) rest = reader.take_rest();
  }
  if (step.action == Action::kEstablished)
    require(rest == received.substr(received.find("\r\n\r\n") + 4),
            "the bytes after the head are everything after the first empty line");

  ConnectReader whole;
  auto whole_step = whole.feed(received);
  require(whole_step.action == step.action && whole_step.error == step.error,
          "the same outcome however the bytes arrive");
  if (step.action == Action::kEstablished) require(whole.take_rest() == rest, "the same bytes after the head");
  return 0;
}
