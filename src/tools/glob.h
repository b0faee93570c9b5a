// File-name patterns of search_files ("*.py", "src/**/*.rs", "*.{c,h}").
//
//   **      any characters, "/" included; "**/" may also match nothing
//   *       any characters except "/"
//   ?       one character except "/" (a UTF-8 sequence, or one stray byte)
//   {a,b}   one of the alternatives; braces nest; a brace without its
//           partner is an ordinary character
//   other   itself, byte for byte (case matters)
//
// A pattern is matched against the whole text: a file name, or, when the
// pattern holds a "/", the path relative to the search root.
//
// Thread-safe: a Glob is only read after construction and every match makes
// its own match data.
#pragma once

#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace talvi {

// The regular expression (PCRE2 syntax, for byte subjects, to be matched
// whole with dot-all) that `glob` stands for.
std::string glob_to_regex(std::string_view glob);

class Glob {
 public:
  explicit Glob(std::string_view pattern);
  ~Glob();
  Glob(const Glob&) = delete;
  Glob& operator=(const Glob&) = delete;

  bool matches(std::string_view text) const;
  // Whether the pattern is matched against relative paths rather than names.
  bool matches_paths() const { return matches_paths_; }

 private:
  pcre2_real_code_8* code_ = nullptr;
  bool matches_everything_ = false;  // "*" and "**" against a name: no need to ask PCRE2
  bool matches_paths_ = false;
};

// Glob(pattern).matches(text), for single uses.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace talvi
