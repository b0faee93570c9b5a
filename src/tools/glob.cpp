#include "tools/glob.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace talvi {

namespace {

// One character of a name: a lead byte with its continuation bytes, or a
// stray continuation byte. Names need not be valid UTF-8, so the expression
// works on bytes.
constexpr std::string_view kOneCharacter = R"((?:[^/\x80-\xbf][\x80-\xbf]*|[\x80-\xbf]))";

void append_literal(std::string& out, unsigned char c) {
  bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (alphanumeric) {
    out += static_cast<char>(c);
  } else if (c > 0x20 && c < 0x7f) {
    // A backslash before ASCII punctuation always means the character itself.
    out += '\\';
    out += static_cast<char>(c);
  } else {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x{%02x}", c);
    out += escaped;
  }
}

// For each "{" the index of its closing "}", or npos when it has none; the
// same for each "}" back to its "{". Unpaired braces stay ordinary characters.
std::vector<size_t> pair_braces(std::string_view glob) {
  std::vector<size_t> partner(glob.size(), std::string_view::npos);
  std::vector<size_t> open;
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '{') {
      open.push_back(i);
    } else if (glob[i] == '}' && !open.empty()) {
      partner[open.back()] = i;
      partner[i] = open.back();
      open.pop_back();
    }
  }
  return partner;
}

}  // namespace

std::string glob_to_regex(std::string_view glob) {
  std::vector<size_t> partner = pair_braces(glob);
  std::string out;
  int depth = 0;  // paired braces open at this point
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      size_t stars = 1;
      while (i + stars < glob.size() && glob[i + stars] == '*') ++stars;
      i += stars - 1;
      if (stars == 1) {
        out += "[^/]*";
      } else if (i + 1 < glob.size() && glob[i + 1] == '/') {
        out += "(?:.*/)?";
        ++i;
      } else {
        out += ".*";
      }
    } else if (c == '?') {
      out += kOneCharacter;
    } else if (c == '{' && partner[i] != std::string_view::npos) {
      out += "(?:";
      ++depth;
    } else if (c == '}' && partner[i] != std::string_view::npos) {
      out += ')';
      --depth;
    } else if (c == ',' && depth > 0) {
      out += '|';
    } else {
      append_literal(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

Glob::Glob(std::string_view pattern) : matches_paths_(pattern.find('/') != std::string_view::npos) {
  if (!matches_paths_ && pattern.find_first_not_of('*') == std::string_view::npos && !pattern.empty()) {
    matches_everything_ = true;
    return;
  }
  std::string regex = glob_to_regex(pattern);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                        PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOTALL, &error_code, &error_offset, nullptr);
  // Only nesting deeper than PCRE2 allows can fail; such a pattern matches
  // nothing. Without JIT support the interpreter answers the same.
  if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Glob::~Glob() { pcre2_code_free(code_); }

bool Glob::matches(std::string_view text) const {
  if (matches_everything_) return true;
  if (!code_) return false;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(pcre2_match_data_create(1, nullptr),
                                                                          &pcre2_match_data_free);
  if (!data) return false;
  return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr) >= 0;
}

bool glob_match(std::string_view pattern, std::string_view text) { return Glob(pattern).matches(text); }

}  // namespace talvi
