#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <set>

#include "base/hash.h"
#include "base/process.h"
#include "base/random.h"
#include "base/utf8.h"
#include "store/sessions.h"
#include "support/child.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;

// The official test-vector input: byte i is i mod 251.
std::string vector_input(size_t length) {
  std::string input(length, '\0');
  for (size_t i = 0; i < length; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

std::string b3sum(const std::vector<std::string>& flags, const fs::path& file, const std::string& stdin_bytes = {}) {
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(file.string());
  auto result = run_capture(argv, stdin_bytes);
  EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_status, 0);
  std::string out = result->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumInEveryModeAndLength) {
  test::TempHome home;
  const std::array<std::uint8_t, 32> key = {'w', 'h', 'a', 't', 's', ' ', 't', 'h', 'e', ' ', 'E', 'l', 'v', 'i', 's', 'h',
                                            ' ', 'w', 'o', 'r', 'd', ' ', 'f', 'o', 'r', ' ', 'f', 'r', 'i', 'e', 'n', 'd'};
  const std::string key_bytes(key.begin(), key.end());
  const std::string context = "talvi 2026-12-13 test context";
  for (size_t length : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 3073, 8193, 31745, 102400}) {
    SCOPED_TRACE(length);
    std::string input = vector_input(length);
    fs::path file = home.path() / "input.bin";
    test::write_text(file, input);
    EXPECT_EQ(hex_encode(blake3_hash(input)), b3sum({}, file));
    EXPECT_EQ(hex_encode(blake3_hash(input, 131)), b3sum({"--length", "131"}, file));
    EXPECT_EQ(hex_encode(blake3_keyed_hash(key, input)), b3sum({"--keyed"}, file, key_bytes));
    EXPECT_EQ(hex_encode(blake3_derive_key(context, input)), b3sum({"--derive-key", context}, file));
  }
}

TEST(RandomHex, HasTheAskedLengthAndOnlyLowercaseHex) {
  std::set<std::string> seen;
  for (size_t n : {0, 1, 8, 12, 16, 31, 32, 65}) {
    std::string text = random_hex(n);
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    if (n >= 8) {
      EXPECT_TRUE(seen.insert(text).second);
    }
  }
}

TEST(RandomHex, FallbackFillsEveryByteAndNeverRepeats) {
  std::string first = fallback_random_bytes(70);  // three rounds, the last one cut
  std::string second = fallback_random_bytes(70);
  EXPECT_EQ(first.size(), 70u);
  EXPECT_NE(first, second);
  EXPECT_NE(first.substr(0, 32), first.substr(32, 32));
}

TEST(Utf8, CountsAndCutsWholeCharacters) {
  struct Case {
    std::string text;
    size_t length;
    std::string first2;
    std::string last2;
  };
  for (const auto& c : std::vector<Case>{{"", 0, "", ""},
                                         {"abc", 3, "ab", "bc"},
                                         {"你好世界", 4, "你好", "世界"},
                                         {"a😀b", 3, "a😀", "😀b"},
                                         {"\xff\xfe" "x", 3, "\xff\xfe", "\xfe" "x"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_length(c.text), c.length);
    EXPECT_EQ(utf8_prefix(c.text, 2), c.first2);
    EXPECT_EQ(utf8_suffix(c.text, 2), c.last2);
  }
}

// A command that would redraw its own line on a terminal shows every control
// character as a sign; line ends, tabs and all other text stay as they are.
TEST(Utf8, VisibleControlsShowsWhatATerminalWouldActOn) {
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"ls -la\n\t你好 😀", "ls -la\n\t你好 😀"},
           {"touch x #\r\x1b[2Kls -la", "touch x #␍␛[2Kls -la"},
           {"a\r\nb", "a␍\nb"},
           {std::string("\0\x01\x07\x08\x0b\x0c\x1f", 7), "␀␁␇␈␋␌␟"},
           {"del\x7f", "del␡"},
           {" ~", " ~"},
           {"\xc2\x9b\xff" "caf\xe9", "\xc2\x9b\xff" "caf\xe9"},  // not ASCII controls: unchanged
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(visible_controls(c.text), c.shown);
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, ReplacesWholeFileWithPrivateModeAndLeavesNoTemporaryFile) {
  test::TempHome home;
  fs::path target = home.path() / "memory.md";
  test::write_text(target, "old contents that are longer than the new ones");
  ASSERT_TRUE(atomic_write(target, "new"));
  EXPECT_EQ(test::run({"cat", target.string()}).out, "new");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"memory.md"});
}

TEST(AtomicWrite, FailureKeepsTheOldEntryAndRemovesTheTemporaryFile) {
  test::TempHome home;
  fs::path target = home.path() / "busy";
  fs::create_directory(target);
  test::write_text(target / "keep.txt", "kept");
  auto written = atomic_write(target, "bytes");  // a non-empty directory cannot be renamed over
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find(target.string()), std::string::npos) << written.error();
  EXPECT_EQ(names_in(home.path()), std::vector<std::string>{"busy"});
  EXPECT_TRUE(fs::exists(target / "keep.txt"));

  auto missing_dir = atomic_write(home.path() / "no" / "such" / "file", "bytes");
  EXPECT_FALSE(missing_dir.has_value());
}

}  // namespace
}  // namespace talvi
