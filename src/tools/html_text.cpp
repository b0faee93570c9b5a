#include "tools/html_text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/utf8.h"

namespace talvi {

// --- Regex --------------------------------------------------------------------

Regex::Regex(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  // "\u{hh}" is recognised only with both ALT_BSUX options.
  pcre2_set_compile_extra_options(context.get(), PCRE2_EXTRA_ALT_BSUX);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_ALT_BSUX,
                        &error_code, &error_offset, context.get());
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw std::logic_error("bad expression " + std::string(pattern) + " at " + std::to_string(error_offset) + ": " +
                           reinterpret_cast<const char*>(message));
  }
}

Regex::~Regex() { pcre2_code_free(code_); }

namespace {
using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;
}  // namespace

std::optional<Regex::Match> Regex::find(std::string_view text, size_t offset) const {
  if (!utf8_valid(text)) return std::nullopt;
  // Start on a character boundary: the matcher trusts the offset.
  while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
  MatchData data(pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  if (!data) return std::nullopt;
  return find_with(data.get(), text, offset);
}

// `text` must be valid UTF-8 and `offset` on a character boundary: the
// subject is checked once by the caller, not again for every match (PCRE2
// would check the whole rest of the subject on each call).
std::optional<Regex::Match> Regex::find_with(pcre2_match_data* data, std::string_view text, size_t offset) const {
  if (offset > text.size()) return std::nullopt;
  // Errors (a match limit reached on a pathological page) count as no match:
  // the rest of the text is then left as it is.
  int found = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset, PCRE2_NO_UTF_CHECK,
                          data, nullptr);
  if (found <= 0) return std::nullopt;
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
  uint32_t group_count = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &group_count);
  Match match;
  match.begin = vector[0];
  match.end = vector[1];
  match.groups.resize(group_count + 1);
  for (size_t index = 0; index < match.groups.size() && index < static_cast<size_t>(found); ++index) {
    PCRE2_SIZE begin = vector[2 * index];
    PCRE2_SIZE end = vector[2 * index + 1];
    if (begin != PCRE2_UNSET) match.groups[index] = text.substr(begin, end - begin);
  }
  return match;
}

std::string Regex::replace_all(std::string_view text, const std::function<std::string(const Match&)>& replace) const {
  if (!utf8_valid(text)) return replace_all(lossy_utf8(text), replace);
  MatchData data(pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  if (!data) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t offset = 0;
  while (offset <= text.size()) {
    auto match = find_with(data.get(), text, offset);
    if (!match) break;
    out.append(text.substr(copied, match->begin - copied));
    out += replace(*match);
    copied = match->end;
    offset = match->end;
    if (match->end == match->begin) {
      // An empty match: step over one whole character so that the next
      // search starts on a character boundary.
      if (offset >= text.size()) break;
      size_t step = 1;
      while (offset + step < text.size() && (static_cast<unsigned char>(text[offset + step]) & 0xC0) == 0x80) ++step;
      out.append(text.substr(offset, step));
      offset += step;
      copied = offset;
    }
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [&](const Match&) { return std::string(replacement); });
}

// --- pages to text ------------------------------------------------------------

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

// The page-level expressions, exactly as the web tools document them.
const Regex& invisible_blocks() {
  static const Regex regex(R"re((?is)<script\b.*?</script>|<style\b.*?</style>|<noscript\b.*?</noscript>)re"
                           R"re(|<svg\b.*?</svg>|<head\b.*?</head>|<!--.*?-->)re");
  return regex;
}
const Regex& line_breaks() {
  static const Regex regex(R"re((?i)<br\s*/?>|</(p|div|li|h[1-6]|tr|section|article|header|footer|blockquote|pre)>)re");
  return regex;
}
const Regex& any_tag() {
  static const Regex regex(R"re((?s)<[^>]+>)re");
  return regex;
}
const Regex& entity() {
  static const Regex regex(R"re(&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);)re");
  return regex;
}
const Regex& horizontal_space() {
  static const Regex regex(R"re([ \t\r\x0c\x0b\u{a0}]+)re");
  return regex;
}
const Regex& blank_lines() {
  static const Regex regex(R"re(\n\s*\n+)re");
  return regex;
}
// Any white space of a fragment, the no-break space included.
const Regex& any_space() {
  static const Regex regex(R"re([\s\u{a0}]+)re");
  return regex;
}

std::string trim(std::string_view text) {
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(kSpace) - begin + 1));
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The replacement for one entity's name ("#x41", "#65", "amp"), or nothing.
std::optional<std::string> entity_value(std::string_view name) {
  if (name.starts_with('#')) {
    bool hex = name.starts_with("#x");
    std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // Too large for 32 bits, past U+10FFFF or a surrogate: not a character.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    std::string out;
    append_utf8(out, code);
    return out;
  }
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"},         {"lt", "<"},          {"gt", ">"},          {"quot", "\""},
      {"apos", "'"},        {"nbsp", " "},        {"middot", "\u00B7"}, {"hellip", "\u2026"},
      {"mdash", "\u2014"},  {"ndash", "\u2013"},  {"copy", "\u00A9"},
  };
  for (const auto& [known, value] : kNamed)
    if (name == known) return std::string(value);
  return std::nullopt;
}

}  // namespace

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  return entity().replace_all(text, [](const Regex::Match& match) {
    return entity_value(match.group(1)).value_or(std::string(match.group(0)));
  });
}

std::string fragment_text(std::string_view html) {
  std::string text = any_tag().replace_all(html, "");
  text = decode_entities(text);
  return trim(any_space().replace_all(text, " "));
}

std::string html_to_text(std::string_view html) {
  std::string text = invisible_blocks().replace_all(html, " ");
  text = line_breaks().replace_all(text, "\n");
  text = any_tag().replace_all(text, " ");
  text = decode_entities(text);
  text = horizontal_space().replace_all(text, " ");
  text = blank_lines().replace_all(text, "\n\n");
  return trim(text);
}

bool looks_like_html(std::string_view content_type, std::string_view text) {
  std::string type(content_type);
  for (char& c : type)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (type.find("html") != std::string::npos) return true;
  std::string start = utf8_prefix(text, 15);
  for (char& c : start)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return start.starts_with("<!doctype") || start.starts_with("<html");
}

}  // namespace talvi
