// HTML to plain text for the web tools: whole pages for web_fetch, title and
// snippet fragments of search result pages for web_search. Pure functions
// over text; nothing here touches the network.
//
// Thread-safe: the compiled expressions are built once, on first use, and are
// only read afterwards; every match makes its own match data.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace talvi {

// A PCRE2 expression compiled once and shared read-only between threads.
// Compiled for UTF-8 text with ECMAScript-style escapes, so that a code point
// is written "\u{a0}" and "\x" takes exactly two hexadecimal digits.
// Subjects are checked for valid UTF-8 once per call: replace_all works on a
// copy with U+FFFD in place of bad bytes, find finds nothing in them.
class Regex {
 public:
  // A bad pattern is a programming error: throws std::logic_error naming it.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  struct Match {
    size_t begin = 0;  // byte offsets of the whole match in the subject
    size_t end = 0;
    // Group 0 is the whole match; an unset group is empty.
    std::vector<std::optional<std::string_view>> groups;

    // The group's text, or "" when it did not take part in the match.
    std::string_view group(size_t index) const {
      return index < groups.size() && groups[index] ? *groups[index] : std::string_view();
    }
  };

  // The first match that begins at or after `offset`. Checks all of `text`
  // each time: for many matches in one text use replace_all.
  std::optional<Match> find(std::string_view text, size_t offset = 0) const;
  // Every non-overlapping match, left to right, replaced by what `replace`
  // gives for it.
  std::string replace_all(std::string_view text, const std::function<std::string(const Match&)>& replace) const;
  // Every non-overlapping match replaced by the literal `replacement`.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  std::optional<Match> find_with(pcre2_real_match_data_8* data, std::string_view text, size_t offset) const;

  pcre2_real_code_8* code_ = nullptr;
};

// Character references: "&#x…;" and "&#…;" become the character with that
// code when it is a Unicode scalar value; amp, lt, gt, quot, apos, nbsp (a
// plain space), middot, hellip, mdash, ndash and copy become their
// characters; anything else is left as written. One pass: "&amp;lt;" gives
// "&lt;".
std::string decode_entities(std::string_view text);

// A title or snippet: tags removed, entities decoded, runs of white space
// made one space, trimmed.
std::string fragment_text(std::string_view html);

// A whole page as readable text: invisible blocks (scripts, styles, the head,
// comments, …) dropped, block ends and <br> made line breaks, the other tags
// made spaces, entities decoded, horizontal space collapsed, runs of blank
// lines made one blank line, trimmed.
std::string html_to_text(std::string_view html);

// Whether a fetched document is HTML: the Content-Type says "html", or the
// text starts with "<!doctype" or "<html" (any case).
bool looks_like_html(std::string_view content_type, std::string_view text);

}  // namespace talvi
