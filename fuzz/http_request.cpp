// The local server's request framing, read the way serve_connection reads a
// connection: the head is parsed again each time a piece arrives, the body is
// then taken by Content-Length (later pieces are cut to what is still owed),
// and a JSON body is parsed as the routes receive it.
//
// Input: the bytes of one connection, cut into pieces as support.h describes
// (a seed is a request followed by two zero bytes).
//
// Properties, beyond "no crash":
//   - a complete head ends with its empty line (or with its 100th header
//     line, when a line that is not empty follows: header reading stops
//     there and the body begins), and its other lines take at most 64 KiB
//     and 100 header lines;
//   - the head does not depend on how the bytes arrived: parsing everything
//     the client sent in one go gives the same head and length;
//   - path, header names and Content-Length have the forms exchange.h states.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "server/exchange.h"
#include "server/http_server.h"
#include "support.h"

namespace {

using talvi::fuzz::require;

constexpr size_t kMaxHeadBytes = 65536;
constexpr size_t kMaxHeaderLines = 100;
constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;

bool same_head(const talvi::RequestHead& a, const talvi::RequestHead& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.headers == b.headers &&
         a.content_length == b.content_length;
}

void check_complete_head(std::string_view buffer, const talvi::RequestHead& head, size_t consumed) {
  require(consumed > 0 && consumed <= buffer.size(), "the head lies inside the bytes read");
  std::string_view text = buffer.substr(0, consumed);
  require(text.ends_with('\n'), "a complete head ends with a line end");
  std::string_view without_end = text.substr(0, text.size() - 1);
  size_t last_line = without_end.rfind('\n');
  last_line = last_line == std::string_view::npos ? 0 : last_line + 1;
  size_t lines = 0;  // request line and header lines
  if (talvi::trim(without_end.substr(last_line)).empty()) {
    require(last_line > 0, "a complete head has a request line before its empty line");
    for (char c : text.substr(0, last_line)) lines += c == '\n';
    require(last_line <= kMaxHeadBytes, "the head's lines take at most 64 KiB");
  } else {
    // Header reading stops after 100 lines; the body then begins with a line
    // that is not empty.
    for (char c : text) lines += c == '\n';
    std::string_view after = std::string_view(buffer).substr(consumed);
    require(lines == kMaxHeaderLines + 1 && !talvi::trim(after.substr(0, after.find('\n'))).empty(),
            "a complete head ends with its empty line, or with its 100th header line before a body line");
    require(consumed <= kMaxHeadBytes, "the head's lines take at most 64 KiB");
  }
  require(lines <= kMaxHeaderLines + 1, "at most 100 header lines follow the request line");

  require(!head.method.empty() && !head.target.empty(), "a request line has a method and a target");
  require(!head.path.empty() && head.path.find('?') == std::string::npos, "the path is the target up to \"?\"");
  require(head.target.starts_with(head.path) || (head.path == "/" && head.target.starts_with('?')),
          "the path is the target up to \"?\"");
  for (const auto& [name, value] : head.headers) {
    require(name == talvi::lowercase(name), "header names are lowercased");
    require(value == talvi::trim(value), "header values are trimmed");
  }
  require(head.content_length <= kMaxBodyBytes, "Content-Length stays within the body limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  talvi::fuzz::Pieces pieces(data, size);
  std::string buffer;
  talvi::RequestHead head;
  size_t consumed = 0;
  for (;;) {
    talvi::HeadParse state = talvi::parse_request_head(buffer, head, consumed);
    if (state == talvi::HeadParse::kBad) return 0;  // the server closes the connection
    if (state == talvi::HeadParse::kComplete) break;
    if (pieces.empty()) return 0;  // the client went away first
    buffer += pieces.next();
  }
  check_complete_head(buffer, head, consumed);

  // Everything the client sent, parsed at once, frames the same head.
  std::vector<std::string> later = pieces.all();
  std::string everything = buffer;
  for (const auto& piece : later) everything += piece;
  talvi::RequestHead whole_head;
  size_t whole_consumed = 0;
  require(talvi::parse_request_head(everything, whole_head, whole_consumed) == talvi::HeadParse::kComplete &&
              whole_consumed == consumed && same_head(whole_head, head),
          "the head does not depend on how the bytes arrived");

  std::string body = buffer.substr(consumed);
  for (size_t next = 0; body.size() < head.content_length; ++next) {
    if (next == later.size()) return 0;  // the client went away before the body was whole
    body += std::string_view(later[next]).substr(0, head.content_length - body.size());
  }
  body.resize(head.content_length);
  talvi::ServerRequest request{std::move(head), std::move(body), talvi::Json::object(), -1};
  auto parsed = talvi::parse_json(request.body);
  if (parsed && parsed->is_object()) request.json = std::move(*parsed);
  require(parsed || !parsed.error().empty(), "a body that is not JSON gets an error text");
  return 0;
}
