#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.h"
#include "tools/builtin.h"
#include "tools/glob.h"
#include "tools/search.h"

namespace talvi {
namespace {

using test::ScopedEnv;
using test::make_temp_dir;

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Globs.

struct GlobCase {
  std::string name;
  std::string pattern;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

void PrintTo(const GlobCase& c, std::ostream* out) { *out << c.name; }

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesExactlyTheListedTexts) {
  const GlobCase& c = GetParam();
  Glob glob(c.pattern);
  for (const auto& text : c.matching) EXPECT_TRUE(glob.matches(text)) << c.pattern << " should match " << text;
  for (const auto& text : c.not_matching)
    EXPECT_FALSE(glob.matches(text)) << c.pattern << " should not match " << text;
}

INSTANTIATE_TEST_SUITE_P(
    Glob, GlobMatch,
    ::testing::Values(
        GlobCase{"star", "*", {"a.py", "x", ".hidden"}, {}},
        GlobCase{"star_suffix", "*.py", {"main.py", ".py"}, {"main.pyc", "main.PY", "src/main.py"}},
        GlobCase{"star_stays_in_component", "src/*.rs", {"src/a.rs"}, {"src/x/a.rs", "a.rs"}},
        GlobCase{"double_star_slash_may_be_empty", "src/**/*.rs",
                 {"src/a.rs", "src/x/a.rs", "src/x/y/z.rs"}, {"lib/a.rs", "src/a.rsx", "srca.rs"}},
        GlobCase{"leading_double_star", "**/*.rs", {"a.rs", "a/b.rs", "a/b/c.rs"}, {"a.rs/b"}},
        GlobCase{"trailing_double_star", "a/**", {"a/b", "a/b/c"}, {"b/c", "ab/c"}},
        GlobCase{"double_star_inside_name", "a**b", {"ab", "a/x/b", "axb"}, {"a/x/c"}},
        GlobCase{"three_stars_as_two", "***/x", {"x", "a/b/x"}, {"a/y"}},
        GlobCase{"question_one_character", "?.txt", {"a.txt", "中.txt", "\xff.txt"}, {"ab.txt", ".txt", "/.txt"}},
        GlobCase{"alternation", "*.{c,h}", {"x.c", "x.h"}, {"x.cpp", "x.", "x.{c,h}"}},
        GlobCase{"alternation_with_paths", "{src,lib}/**/*.{c,h}", {"src/a.c", "lib/a/b.h"}, {"test/a.c"}},
        GlobCase{"nested_alternation", "{a,b{c,d}}.txt", {"a.txt", "bc.txt", "bd.txt"}, {"b.txt", "ab.txt"}},
        GlobCase{"empty_alternative", "{,x}y", {"y", "xy"}, {"xxy"}},
        GlobCase{"unpaired_close_brace_is_a_character", "{a}b}", {"ab}"}, {"{a}b}", "ab"}},
        GlobCase{"open_brace_alone", "{a.txt", {"{a.txt"}, {"a.txt"}},
        GlobCase{"comma_outside_braces", "a,b", {"a,b"}, {"a", "b"}},
        GlobCase{"regex_characters_are_literal", "a+b(1).[x]$^|\\", {"a+b(1).[x]$^|\\"}, {"aab(1)x[x]"}},
        GlobCase{"dot_is_literal", "a.b", {"a.b"}, {"axb"}},
        GlobCase{"invalid_utf8_names", "*.txt", {"\xff\xfe.txt"}, {}},
        GlobCase{"newline_in_name", "a*b", {"a\nb"}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Glob, PathsOnlyWhenThePatternHasASlash) {
  EXPECT_TRUE(Glob("src/*.rs").matches_paths());
  EXPECT_TRUE(Glob("**/x").matches_paths());
  EXPECT_FALSE(Glob("*.rs").matches_paths());
  EXPECT_FALSE(Glob("**").matches_paths());
  EXPECT_TRUE(glob_match("*.{md,txt}", "notes.md"));
  EXPECT_FALSE(glob_match("", "x"));
}

// ---------------------------------------------------------------------------
// Line matching.

using Lines = std::vector<std::pair<std::uint64_t, std::string>>;

Lines matching_lines(const LineMatcher& matcher, std::string_view text, size_t keep = SIZE_MAX) {
  Lines lines;
  matcher.for_each_matching_line(text, [&](std::uint64_t number, std::string_view line) {
    lines.emplace_back(number, std::string(line));
    return lines.size() < keep;
  });
  return lines;
}

struct LineCase {
  std::string name;
  std::string query;
  std::string text;
  Lines expected;
  bool literal = false;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class LineMatch : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineMatch, FindsTheSameLinesAsMatchingEachLineAlone) {
  const LineCase& c = GetParam();
  LineMatcher matcher(c.query);
  EXPECT_EQ(matcher.literal(), c.literal);
  EXPECT_EQ(matching_lines(matcher, c.text), c.expected);

  // The reference: every line on its own.
  Lines reference;
  std::uint64_t number = 0;
  size_t start = 0;
  while (start < c.text.size()) {
    size_t end = c.text.find('\n', start);
    if (end == std::string::npos) end = c.text.size();
    std::string line = c.text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++number;
    if (matcher.matches(line)) reference.emplace_back(number, line);
    start = end + 1;
  }
  EXPECT_EQ(reference, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Query, LineMatch,
    ::testing::Values(
        LineCase{"any_case", "todo", "a\nTODO: x\nb\ntodo\n", {{2, "TODO: x"}, {4, "todo"}}},
        LineCase{"expression", "fo+ba[rz]", "fobaz\nfbar\nFOOOBAR", {{1, "fobaz"}, {3, "FOOOBAR"}}},
        LineCase{"numbers_after_skipped_lines", "hit", "x\nx\nx\nhit\nx\nx\nhit", {{4, "hit"}, {7, "hit"}}},
        LineCase{"last_line_without_end", "b", "a\nb", {{2, "b"}}},
        LineCase{"empty_text", "x", "", {}},
        LineCase{"empty_match_every_line", "x*", "a\n\nb\n", {{1, "a"}, {2, ""}, {3, "b"}}},
        LineCase{"anchors_per_line", "^abc$", "abc\nx abc\nabc", {{1, "abc"}, {3, "abc"}}},
        LineCase{"crlf_line_ends", "^abc$", "abc\r\nx abc\r\nabc\r\n", {{1, "abc"}, {3, "abc"}}},
        LineCase{"non_ascii_case", "äpfel", "ÄPFEL\nApfel\n", {{1, "ÄPFEL"}}},
        LineCase{"invalid_utf8_text", "hello", "\xff\xfe hello\nbye\xc3\n", {{1, "\xff\xfe hello"}}},
        LineCase{"no_match_across_lines", "foo\\sbar", "foo\nbar\nfoo bar", {{3, "foo bar"}}},
        LineCase{"match_starting_at_line_end", "c\\s", "abc\nd c x", {{2, "d c x"}}},
        LineCase{"newline_never_in_a_line", "\\n", "a\nb\n", {}},
        LineCase{"subject_start_means_line_start", "\\Aabc", "x\nabc\nxabc", {{2, "abc"}}},
        LineCase{"lookahead_sees_only_the_line", "abc(?!\\n)", "abc\nabcd", {{1, "abc"}, {2, "abcd"}}},
        LineCase{"possessive_stops_at_line_end", "a[^x]*+$", "ab\ncd x\n", {{1, "ab"}}},
        LineCase{"bad_expression_is_literal", "foo(", "call FOO(1)\nfoo\n", {{1, "call FOO(1)"}}, true},
        LineCase{"literal_dot_and_bracket", "(a.b[", "(A.B[\n(axb[\n", {{1, "(A.B["}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(LineMatcher, StopsWhenAsked) {
  LineMatcher matcher("a");
  EXPECT_EQ(matching_lines(matcher, "a1\na2\na3\n", 2), (Lines{{1, "a1"}, {2, "a2"}}));
}

TEST(LineMatcher, RunawayExpressionEndsWithoutMatch) {
  LineMatcher matcher("(a+)+$");
  std::string text(40, 'a');
  text += "b\n";
  EXPECT_EQ(matching_lines(matcher, text), Lines{});
}

TEST(LineMatcher, WhichExpressionsAreMatchedLineByLine) {
  for (const char* expression : {"\\Afoo", "foo\\z", "foo\\Z", "(?=x)", "(?!x)", "(?<=x)y", "(?<!x)y", "(?>ab)",
                                 "a*+", "a++", "a?+", "a{2}+", "(*FAIL)", "(?(1)a|b)"})
    EXPECT_TRUE(needs_line_by_line(expression)) << expression;
  for (const char* expression : {"foo", "(?i)foo", "(?:a|b)+", "^a.*b$", "\\bword\\b", "a{2,3}", "\\s+x"})
    EXPECT_FALSE(needs_line_by_line(expression)) << expression;
}

TEST(SizeText, Units) {
  EXPECT_EQ(size_text(0), "0 B");
  EXPECT_EQ(size_text(1023), "1023 B");
  EXPECT_EQ(size_text(1024), "1.0 KB");
  EXPECT_EQ(size_text(1536), "1.5 KB");
  EXPECT_EQ(size_text(1024 * 1024 - 1), "1024.0 KB");
  EXPECT_EQ(size_text(1024 * 1024), "1.0 MB");
  EXPECT_EQ(size_text(2000001), "1.9 MB");
  EXPECT_EQ(size_text(5ull * 1024 * 1024 * 1024), "5.0 GB");
}

// ---------------------------------------------------------------------------
// The tool on a real tree.

// The working directory is the home directory, so that its Library and
// cloud folders are met by the walk:
//   Z.txt, a.txt, b/c.py, b/d/e.txt, b/z.txt, b.txt, target (a file),
//   bin.dat (a zero byte), big.txt (2,000,001 bytes), link.txt -> a.txt,
//   and, all skipped, .git/, .hidden.txt, node_modules/, build/, dist/,
//   Foo.app/, Library/, Dropbox/, OneDrive - Work/, My.photoslibrary/.
class SearchFiles : public ::testing::Test {
 protected:
  SearchFiles() : root_(make_temp_dir("talvi-search")), work_(root_ / "home"), home_env_("HOME", work_.string()) {
    write("Z.txt", "upper case sorts first\n");
    write("a.txt", "hello world\nsecond line\nHELLO again\n");
    write("b/c.py", "print('hello')\n");
    write("b/d/e.txt", "nothing\n");
    write("b/z.txt", "hello z\r\n");
    write("b.txt", "say hello(1)\n");
    write("target", "hello from a file named like a skipped folder\n");
    write("bin.dat", std::string("hello\0world\n", 12));
    write("big.txt", "hello\n" + std::string(2000001 - 6, 'x'));
    fs::create_symlink(work_ / "a.txt", work_ / "link.txt");
    for (const char* skipped : {".git/config", ".hidden.txt", "node_modules/x.js", "build/out.txt", "dist/out.txt",
                                "Foo.app/Contents/x.txt", "Library/x.txt", "Dropbox/x.txt", "OneDrive - Work/x.txt",
                                "My.photoslibrary/x.txt"})
      write(skipped, "hello skipped\n");
  }
  ~SearchFiles() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  void write(const std::string& relative, const std::string& text) { test::write_text(work_ / relative, text); }

  ToolOutcome search(Json arguments) {
    RunContext context;
    context.workdir = work_;
    context.stop = &stop_;
    return make_search_files().run(context, arguments);
  }

  std::string expect_ok(Json arguments) {
    ToolOutcome outcome = search(std::move(arguments));
    EXPECT_EQ(outcome.status, ToolStatus::kOk) << outcome.text;
    return outcome.text;
  }

  test::TempHome data_home_;
  fs::path root_;
  fs::path work_;
  ScopedEnv home_env_;
  std::atomic<bool> stop_{false};
};

TEST_F(SearchFiles, Definition) {
  Json definition = make_search_files().definition;
  EXPECT_EQ(definition["function"]["name"], "search_files");
  Json properties = definition["function"]["parameters"]["properties"];
  EXPECT_EQ(dump_compact(properties),
            R"({"query":{"type":"string","description":"要搜索的内容（正则或普通文本），留空则只按文件名查找"},)"
            R"("glob":{"type":"string","description":"文件名通配符，如 *.py、src/**/*.rs，默认 *"},)"
            R"("path":{"type":"string","description":"搜索根目录，默认工作目录"},)"
            R"("largest":{"type":"integer","description":"列出体积最大的 N 个文件（1–100），此时忽略 query"}})");
  EXPECT_FALSE(definition["function"]["parameters"].contains("required"));
  EXPECT_TRUE(definition["function"]["description"].get<std::string>().starts_with("在目录中递归搜索："));
}

TEST_F(SearchFiles, NamesInWalkOrderWithSkips) {
  EXPECT_EQ(expect_ok(Json::object()), work_.string() +
                                           " 中找到 9 条结果：\nZ.txt\na.txt\nb/c.py\nb/d/e.txt\nb/z.txt\n"
                                           "b.txt\nbig.txt\nbin.dat\ntarget");
}

TEST_F(SearchFiles, GlobAgainstNamesOrPaths) {
  EXPECT_EQ(expect_ok({{"glob", "*.py"}}), work_.string() + " 中找到 1 条结果：\nb/c.py");
  EXPECT_EQ(expect_ok({{"glob", "b/**/*.txt"}}), work_.string() + " 中找到 2 条结果：\nb/d/e.txt\nb/z.txt");
  EXPECT_EQ(expect_ok({{"glob", "{Z,b}.txt"}}), work_.string() + " 中找到 2 条结果：\nZ.txt\nb.txt");
  EXPECT_EQ(expect_ok({{"glob", "*.md"}}), "在 " + work_.string() + " 中没有找到匹配（glob=*.md）");
  EXPECT_EQ(expect_ok({{"glob", "*.md"}, {"query", "zzz"}}),
            "在 " + work_.string() + " 中没有找到匹配（glob=*.md，query=zzz）");
}

TEST_F(SearchFiles, ContentsSkipBinaryAndLargeFiles) {
  EXPECT_EQ(expect_ok({{"query", "hello"}}), work_.string() +
                                                  " 中找到 6 条结果：\n"
                                                  "a.txt:1: hello world\n"
                                                  "a.txt:3: HELLO again\n"
                                                  "b/c.py:1: print('hello')\n"
                                                  "b/z.txt:1: hello z\n"
                                                  "b.txt:1: say hello(1)\n"
                                                  "target:1: hello from a file named like a skipped folder");
  EXPECT_EQ(expect_ok({{"query", "h.llo\\("}, {"glob", "*.txt"}}),
            work_.string() + " 中找到 1 条结果：\nb.txt:1: say hello(1)");
  // Not an expression: searched as text.
  EXPECT_EQ(expect_ok({{"query", "HELLO(1"}}), work_.string() + " 中找到 1 条结果：\nb.txt:1: say hello(1)");
}

TEST_F(SearchFiles, RootInsideSkippedPlacesIsSearched) {
  struct Case {
    std::string path;
    std::string result;
  };
  for (const Case& c : {Case{"node_modules", "x.js"}, Case{"Library", "x.txt"}, Case{"Dropbox", "x.txt"},
                        Case{"Foo.app", "Contents/x.txt"}, Case{".git", "config"}})
    EXPECT_EQ(expect_ok({{"path", c.path}, {"query", "skipped"}}),
              (work_ / c.path).string() + " 中找到 1 条结果：\n" + c.result + ":1: hello skipped")
        << c.path;
}

TEST_F(SearchFiles, NestedSkippedFoldersStaySkippedBelowTheRoot) {
  write("node_modules/pkg/node_modules/deep.js", "hello\n");
  write("node_modules/pkg/.cache/x.js", "hello\n");
  EXPECT_EQ(expect_ok({{"path", "node_modules"}}), (work_ / "node_modules").string() + " 中找到 1 条结果：\nx.js");

  write("Library/Mobile Documents/icloud.txt", "hello\n");
  write("Library/CloudStorage/GoogleDrive/g.txt", "hello\n");
  write("Library/Caches/c.txt", "hello\n");
  EXPECT_EQ(expect_ok({{"path", "Library"}}),
            (work_ / "Library").string() + " 中找到 2 条结果：\nCaches/c.txt\nx.txt");
}

// A data home kept inside the working directory (TALVI_HOME=./talvi-data) and
// a project's own key folder hold the same text as an ordinary file: no kind
// of search reads or names them.
TEST_F(SearchFiles, ProtectedPlacesInsideTheTreeAreLeftOut) {
  ScopedEnv data_home("TALVI_HOME", (work_ / "talvi-data").string());
  write("talvi-data/config.json", "{\"api_key\": \"marker-5e1f\"}\n");
  write("talvi-data/sessions/s.json", "marker-5e1f\n");
  write("project/.ssh/id_rsa", "marker-5e1f\n");
  write("project/notes.txt", "marker-5e1f\n");

  EXPECT_EQ(expect_ok({{"query", "marker-5e1f"}}), work_.string() + " 中找到 1 条结果：\nproject/notes.txt:1: marker-5e1f");
  EXPECT_EQ(expect_ok({{"glob", "**/*.json"}}), "在 " + work_.string() + " 中没有找到匹配（glob=**/*.json）");
  EXPECT_EQ(expect_ok({{"glob", "id_rsa"}}), "在 " + work_.string() + " 中没有找到匹配（glob=id_rsa）");
  EXPECT_EQ(expect_ok({{"largest", 100}, {"glob", "*.json"}}), "在 " + work_.string() + " 中没有找到文件");
  EXPECT_EQ(expect_ok({{"path", "project"}, {"query", "marker"}}),
            (work_ / "project").string() + " 中找到 1 条结果：\nnotes.txt:1: marker-5e1f");
}

TEST_F(SearchFiles, InvalidUtf8BecomesReplacementCharacters) {
  write("bytes/n\xff.txt", "hit \xfe\n");
  EXPECT_EQ(expect_ok({{"path", "bytes"}, {"query", "hit"}}),
            (work_ / "bytes").string() + " 中找到 1 条结果：\nn\uFFFD.txt:1: hit \uFFFD");
}

TEST_F(SearchFiles, LongLinesAreCutToTwoHundredCharacters) {
  std::string line;
  for (int i = 0; i < 300; ++i) line += "é";
  write("long/l.txt", "needle " + line + "\n");
  std::string text = expect_ok({{"path", "long"}, {"query", "needle"}});
  std::string expected_line = "needle ";
  for (int i = 0; i < 193; ++i) expected_line += "é";
  EXPECT_EQ(text, (work_ / "long").string() + " 中找到 1 条结果：\nl.txt:1: " + expected_line);
}

TEST_F(SearchFiles, ResultLimitsCutTheSearch) {
  for (int i = 0; i < 310; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d.txt", i);
    write(name, "x\n");
  }
  std::string names = expect_ok({{"path", "many"}});
  std::string head = (work_ / "many").string() + " 中找到 300 条结果（结果过多或搜索超时，已截断，请缩小范围）：\n";
  ASSERT_TRUE(names.starts_with(head)) << names.substr(0, 200);
  EXPECT_TRUE(names.ends_with("\nf298.txt\nf299.txt"));

  std::string lines;
  for (int i = 0; i < 250; ++i) lines += "match\n";
  write("lines/l.txt", lines);
  std::string found = expect_ok({{"path", "lines"}, {"query", "MATCH"}});
  head = (work_ / "lines").string() + " 中找到 200 条结果（结果过多或搜索超时，已截断，请缩小范围）：\n";
  ASSERT_TRUE(found.starts_with(head)) << found.substr(0, 200);
  EXPECT_TRUE(found.ends_with("\nl.txt:199: match\nl.txt:200: match"));
}

TEST_F(SearchFiles, LargestFiles) {
  // Sizes: big.txt 2,000,001, target 46, a.txt 36, Z.txt 23, ...
  std::string two = expect_ok({{"largest", 2}, {"query", "ignored"}});
  EXPECT_EQ(two, work_.string() +
                     " 中最大的 2 个文件（共检查 9 个；已跳过 ~/Library、云盘、外接盘和 App 包）：\n"
                     "  1.     1.9 MB  big.txt\n"
                     "  2.       46 B  target");

  struct Case {
    Json largest;
    size_t lines;
  };
  for (const Case& c : {Case{0, 1}, Case{-5, 1}, Case{"3", 3}, Case{500, 9}}) {
    std::string text = expect_ok({{"largest", c.largest}});
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << c.largest << "\n" << text;
  }
  EXPECT_TRUE(expect_ok({{"largest", 500}}).starts_with(work_.string() + " 中最大的 100 个文件（共检查 9 个；"));

  EXPECT_EQ(expect_ok({{"largest", 5}, {"glob", "*.py"}}),
            work_.string() + " 中最大的 5 个文件（共检查 1 个；已跳过 ~/Library、云盘、外接盘和 App 包）：\n"
                             "  1.       15 B  b/c.py");
  EXPECT_EQ(expect_ok({{"largest", 5}, {"glob", "*.md"}}), "在 " + work_.string() + " 中没有找到文件");
}

TEST_F(SearchFiles, StopFlagEndsTheWalk) {
  stop_ = true;
  EXPECT_EQ(expect_ok({{"query", "hello"}}), "在 " + work_.string() + " 中没有找到匹配（glob=*，query=hello）");
  EXPECT_EQ(expect_ok({{"largest", 3}}), "在 " + work_.string() + " 中没有找到文件");
}

TEST_F(SearchFiles, RefusedRoots) {
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{"a.txt", (work_ / "a.txt").string() + " 不是目录"},
                        Case{"missing", (work_ / "missing").string() + " 不是目录"},
                        Case{"..", "路径超出工作目录（" + work_.string() + "）：" + root_.string()},
                        Case{"/", "路径超出工作目录（" + work_.string() + "）：/"},
                        Case{".ssh", "该路径受保护，智能体不能读写：" + (work_ / ".ssh").string()}}) {
    ToolOutcome outcome = search({{"path", c.path}});
    EXPECT_EQ(outcome.status, ToolStatus::kFailed) << c.path;
    EXPECT_EQ(outcome.text, c.error);
  }
}

}  // namespace
}  // namespace talvi
