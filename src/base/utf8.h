// UTF-8 helpers. Characters are Unicode scalar values; invalid bytes count as
// one character each so that no input is ever dropped or split further.
#pragma once

#include <string>
#include <string_view>

namespace talvi {

size_t utf8_length(std::string_view text);
// The first / last `count` characters of `text`.
std::string utf8_prefix(std::string_view text, size_t count);
std::string utf8_suffix(std::string_view text, size_t count);

// Strict validity (no overlong forms, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view bytes);
// UTF-8 with every invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` when it has at most `limit` characters; otherwise its first limit/2
// and last limit/2 characters around "\n…[已省略 {n} 字符]…\n".
std::string middle_cut(std::string_view text, size_t limit);

// `text` with the control characters that a terminal would act on shown as
// signs instead: every C0 control but "\n" and "\t" becomes its Unicode
// control picture, U+2400 plus its code ("\r" → "␍", ESC → "␛"), and DEL
// becomes "␡" (U+2421). Everything else, invalid bytes included, is kept, so
// a command shown for approval cannot draw over or hide part of itself.
std::string visible_controls(std::string_view text);

}  // namespace talvi
