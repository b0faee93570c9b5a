// The parts of search_files that work on text alone: the query's line
// matcher and the size notation of the largest-files listing. The tool itself
// is make_search_files() in tools/builtin.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace talvi {

// A query of search_files: a case-insensitive regular expression, or, when it
// does not compile as one, literal text compared without regard to case.
// Lines end at "\n"; a "\r" before it is not part of the line. Text need not
// be valid UTF-8: a bad byte matches nothing but does not stop the search.
//
// Matching is per line, as if every line were searched on its own. To be fast
// the matcher searches a whole text at once and then confirms each line that
// holds a match; expressions whose meaning could change when they see beyond
// the line (lookarounds, \A and \z, possessive and atomic parts) are run line
// by line instead.
//
// Not thread-safe: the match data is reused between calls. One matcher per
// thread.
class LineMatcher {
 public:
  explicit LineMatcher(std::string_view query);
  ~LineMatcher();
  LineMatcher(const LineMatcher&) = delete;
  LineMatcher& operator=(const LineMatcher&) = delete;

  // True when the query did not compile and is searched as literal text.
  bool literal() const { return literal_; }

  // Whether `line` (no line end) holds a match.
  bool matches(std::string_view line) const;

  // Calls on_line(line number from 1, line) for each matching line of
  // `text`, in order, until on_line answers false. A final line without a
  // line end counts; an empty text has no lines.
  void for_each_matching_line(std::string_view text,
                              const std::function<bool(std::uint64_t, std::string_view)>& on_line) const;

 private:
  int match(std::string_view subject, size_t offset) const;
  void each_line_alone(std::string_view text,
                       const std::function<bool(std::uint64_t, std::string_view)>& on_line) const;

  pcre2_real_code_8* code_ = nullptr;
  pcre2_real_match_data_8* data_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
  pcre2_real_jit_stack_8* jit_stack_ = nullptr;
  bool jit_ = false;
  bool literal_ = false;
  bool line_by_line_ = false;  // the whole-text search could miss or misjudge lines
};

// Whether the meaning of `expression` could change when it sees text beyond
// the line it is matched in (see LineMatcher). May answer yes for harmless
// text such as an escaped "\\A"; that only costs speed.
bool needs_line_by_line(std::string_view expression);

// "{n} B" below 1024 bytes, else one decimal and " KB", " MB" or " GB"
// (1 KB = 1024 bytes).
std::string size_text(std::uint64_t bytes);

}  // namespace talvi
