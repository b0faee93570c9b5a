// The web tools' readers of fetched pages: body_text (charset from the
// Content-Type header or an HTML meta tag, decoded by decode_with_label), then
// html_to_text and fragment_text on the result, as web_fetch and web_search
// use them; html_to_text and fragment_text also on the raw bytes.
//
// Input: the first line is the Content-Type header's value (and, after
// "charset=" or as a whole, the label for decode_with_label), the rest the
// body.
//
// Properties, beyond "no crash": every text these functions give is valid
// UTF-8, whatever the bytes and whatever the cut of the byte limit (the body
// is also read with limits that cut its last characters).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "net/client.h"
#include "tools/html_text.h"
#include "support.h"

namespace {

using talvi::fuzz::require;

void check_page(const talvi::HttpResponse& response, size_t byte_limit) {
  std::string text = talvi::body_text(response, byte_limit);
  require(talvi::utf8_valid(text), "body_text gives valid UTF-8");
  if (talvi::looks_like_html(response.header("content-type"), text))
    require(talvi::utf8_valid(talvi::html_to_text(text)), "html_to_text gives valid UTF-8");
  require(talvi::utf8_valid(talvi::fragment_text(text)), "fragment_text gives valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  std::string_view content_type = line_end == std::string_view::npos ? std::string_view() : input.substr(0, line_end);
  std::string_view body = line_end == std::string_view::npos ? input : input.substr(line_end + 1);

  talvi::HttpResponse response;
  response.status = 200;
  if (!content_type.empty()) response.headers["content-type"] = std::string(content_type);
  response.body = std::string(body);
  for (size_t cut = 0; cut <= 3 && cut <= body.size(); ++cut) check_page(response, body.size() - cut);

  // The label alone: what follows "charset=", or the whole first line.
  std::string_view label = content_type;
  if (size_t at = label.find("charset="); at != std::string_view::npos) label.remove_prefix(at + 8);
  if (auto decoded = talvi::decode_with_label(body, label))
    require(talvi::utf8_valid(*decoded), "decode_with_label gives valid UTF-8");
  require(talvi::utf8_valid(talvi::html_to_text(input)), "html_to_text gives valid UTF-8 for any bytes");
  require(talvi::utf8_valid(talvi::fragment_text(input)), "fragment_text gives valid UTF-8 for any bytes");
  return 0;
}
