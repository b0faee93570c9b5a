// The file tools (read_file, write_file, edit_file, list_dir) on real files,
// the unified diff they show, and the path refusal every tool shares.
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/types.h"
#include "base/utf8.h"
#include "store/config.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"
#include "tools/builtin.h"
#include "tools/diff.h"

namespace talvi {
namespace {

using test::make_temp_dir;

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "<" + bytes.error() + ">";
}

unsigned permissions(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

BuiltinTool tool_named(const std::string& name) {
  for (auto make : {make_run_shell, make_read_file, make_write_file, make_edit_file, make_list_dir}) {
    BuiltinTool tool = make();
    if (tool.name == name) return tool;
  }
  ADD_FAILURE() << "no tool " << name;
  return {};
}

// A working directory {root}/work beside a file {root}/outside.txt, and a
// run context that asks nobody unless a test says so.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : root_(make_temp_dir("talvi-files")), workdir_(root_ / "work") {
    fs::create_directory(workdir_);
    test::write_text(root_ / "outside.txt", "outside\n");
    config_.agent.confirm_mode = "never";
    context_.config = &config_;
    context_.workdir = workdir_;
    context_.sink = &sink_;
    context_.call_id = "call_1";
  }
  ~FilesTest() override {
    std::error_code error;
    fs::permissions(workdir_ / "locked", fs::perms::owner_all, error);
    fs::remove_all(root_, error);
  }

  ToolOutcome call(const std::string& tool, const Json& arguments) { return tool_named(tool).run(context_, arguments); }

  // Every question is answered with `answer` and recorded as [kind, title, detail].
  void ask_always(bool answer) {
    config_.agent.confirm_mode = "always";
    context_.approve = [this, answer](const std::string& kind, const std::string& title, const std::string& detail) {
      asked_.push_back({kind, title, detail});
      return ApprovalDecision{answer, false, false, answer ? "" : "不要"};
    };
  }

  // Replaces {w} (working directory), {root} and {p} (the path `path` in it).
  std::string fill(std::string text, const std::string& path = "f.txt") const {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{w}", workdir_.string()},
                               {"{root}", root_.string()},
                               {"{p}", (workdir_ / path).string()}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    }
    return text;
  }

  test::TempHome data_home_;
  fs::path root_, workdir_;
  Config config_;
  test::RecordingSink sink_;
  RunContext context_;
  std::vector<Json> asked_;
};

// ---------------------------------------------------------------------------
// read_file

struct ReadCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  Json arguments;                      // "path" is f.txt
  std::string expected;                // with {p}
  ToolStatus status = ToolStatus::kOk;
};
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadFile : public FilesTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFile, Lines) {
  const auto& c = GetParam();
  if (c.content) test::write_text(workdir_ / "f.txt", *c.content);
  Json arguments = c.arguments;
  arguments["path"] = "f.txt";
  ToolOutcome outcome = call("read_file", arguments);
  EXPECT_EQ(outcome.text, fill(c.expected));
  EXPECT_EQ(outcome.status, c.status);
}

const std::string kTen = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";
const std::string kTenShown =
    "    1  l1\n    2  l2\n    3  l3\n    4  l4\n    5  l5\n    6  l6\n    7  l7\n    8  l8\n    9  l9\n   10  l10\n";

std::string times(const std::string& part, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += part;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadFile,
    ::testing::Values(
        ReadCase{"whole", kTen, Json::object(), kTenShown},
        ReadCase{"offset_zero_starts_at_one",
                 kTen,
                 {{"offset", 0}, {"limit", 2}},
                 "    1  l1\n    2  l2\n…（共 10 行，已显示 1-2 行，可用 offset=3 继续读取）"},
        ReadCase{"numbers_as_text",
                 kTen,
                 {{"offset", "+4"}, {"limit", " 2 "}},
                 "    4  l4\n    5  l5\n…（共 10 行，已显示 4-5 行，可用 offset=6 继续读取）"},
        ReadCase{"limit_zero_reads_one",
                 kTen,
                 {{"limit", 0}},
                 "    1  l1\n…（共 10 行，已显示 1-1 行，可用 offset=2 继续读取）"},
        ReadCase{"to_the_end", kTen, {{"offset", 9}}, "    9  l9\n   10  l10\n"},
        ReadCase{"offset_past_end", kTen, {{"offset", 11}}, "offset 超出范围：文件共 10 行", ToolStatus::kFailed},
        ReadCase{"no_final_line_end", "a\nb", Json::object(), "    1  a\n    2  b\n"},
        ReadCase{"crlf_line_ends", "a\r\nb\r\n", Json::object(), "    1  a\n    2  b\n"},
        ReadCase{"blank_lines", "\n\n", Json::object(), "    1  \n    2  \n"},
        ReadCase{"empty", "", Json::object(), "{p}（空文件）"},
        ReadCase{"binary", std::string("ab\0cd", 5), Json::object(), "{p} 是二进制文件（5 字节），无法按文本读取",
                 ToolStatus::kFailed},
        // A zero byte past the first 8192 bytes does not make it binary; the
        // one line is cut to 2000 characters.
        ReadCase{"zero_after_probe", std::string(8192, 'a') + std::string(1, '\0'), Json::object(),
                 "    1  " + std::string(2000, 'a') + "\n"},
        ReadCase{"line_cut_in_characters", times("é", 2500), Json::object(), "    1  " + times("é", 2000) + "\n"},
        ReadCase{"invalid_utf8_replaced", "caf\xE9\n", Json::object(), "    1  caf\xEF\xBF\xBD\n"},
        ReadCase{"missing", std::nullopt, Json::object(), "无法读取 {p}：No such file or directory",
                 ToolStatus::kFailed}),
    [](const auto& info) { return info.param.name; });

TEST_F(FilesTest, ReadLimitsAtMostFiveThousandLinesAndFortyThousandCharacters) {
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += "line" + std::to_string(i) + "\n";
  test::write_text(workdir_ / "big.txt", text);
  ToolOutcome outcome = call("read_file", {{"path", "big.txt"}, {"limit", 10000}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_TRUE(outcome.text.starts_with("    1  line1\n    2  line2\n"));
  EXPECT_TRUE(outcome.text.ends_with(
      " 4999  line4999\n 5000  line5000\n…（共 6000 行，已显示 1-5000 行，可用 offset=5001 继续读取）"))
      << outcome.text.substr(outcome.text.size() - 200);
  size_t mark = outcome.text.find("\n…[已省略 ");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(utf8_length(outcome.text.substr(0, mark)), 20000u);
}

// ---------------------------------------------------------------------------
// What is not a regular file, and files too large to read whole

// Long enough for a blocked call to show, short against a normal answer.
constexpr auto kPromptly = std::chrono::seconds(10);

struct NotFileCase {
  std::string name;
  std::string tool;
  Json arguments;  // "path" is the FIFO or the folder
};
void PrintTo(const NotFileCase& c, std::ostream* out) { *out << c.name; }

class NotAFile : public FilesTest, public ::testing::WithParamInterface<NotFileCase> {
 protected:
  // Calls the tool on another thread. One that has not answered promptly
  // waits on the FIFO: a writer then opens and closes it, so that the call
  // reaches the FIFO's end and the test can go on to fail.
  ToolOutcome call_beside(const fs::path& fifo, const std::string& tool, const Json& arguments) {
    std::promise<ToolOutcome> answered;
    auto answer = answered.get_future();
    std::thread worker([&] { answered.set_value(call(tool, arguments)); });
    if (answer.wait_for(kPromptly) != std::future_status::ready) {
      ADD_FAILURE() << tool << " waits on the FIFO";
      while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
    worker.join();
    return answer.get();
  }
};

TEST_P(NotAFile, IsRefusedWithoutWaitingOrAsking) {
  const auto& c = GetParam();
  ASSERT_EQ(::mkfifo((workdir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(workdir_ / "folder");
  ask_always(true);
  for (const char* name : {"pipe", "folder"}) {
    SCOPED_TRACE(name);
    Json arguments = c.arguments;
    arguments["path"] = name;
    ToolOutcome outcome = call_beside(workdir_ / "pipe", c.tool, arguments);
    EXPECT_EQ(outcome.text, fill("不是文件：{p}", name));
    EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  }
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(fs::symlink_status(workdir_ / "pipe").type(), fs::file_type::fifo);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, NotAFile,
    ::testing::Values(NotFileCase{"read_file", "read_file", Json::object()},
                      NotFileCase{"edit_file", "edit_file", {{"old_string", "a"}, {"new_string", "b"}}},
                      NotFileCase{"write_file", "write_file", {{"content", "x\n"}}}),
    [](const auto& info) { return info.param.name; });

// A sparse file of 3 GB whose first 2000 lines are text: read_file shows the
// lines it reads from the beginning and says how far that reaches; edit_file
// refuses it; write_file asks without a diff. None of them reads it whole.
TEST_F(FilesTest, HugeFileIsReadOnlyAsFarAsTheToolsShow) {
  std::string text;
  for (int i = 1; i <= 2000; ++i) text += "line" + std::to_string(i) + "\n";  // past the 8192-byte binary probe
  const fs::path huge = workdir_ / "huge.log";
  test::write_text(huge, text);
  ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
  ask_always(false);

  const auto started = std::chrono::steady_clock::now();
  ToolOutcome head = call("read_file", {{"path", "huge.log"}, {"limit", 2}});
  ToolOutcome tail = call("read_file", {{"path", "huge.log"}, {"offset", 1999}});
  ToolOutcome past = call("read_file", {{"path", "huge.log"}, {"offset", 2001}});
  ToolOutcome edit = call("edit_file", {{"path", "huge.log"}, {"old_string", "line1\n"}, {"new_string", "x\n"}});
  ToolOutcome write = call("write_file", {{"path", "huge.log"}, {"content", "small\n"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);

  EXPECT_EQ(head.text, "    1  line1\n    2  line2\n"
                       "…（文件有 3.0 GB，只读取了开头的 2000 行；已显示 1-2 行，可用 offset=3 继续读取）");
  EXPECT_EQ(head.status, ToolStatus::kOk);
  EXPECT_EQ(tail.text, " 1999  line1999\n 2000  line2000\n"
                       "…（文件有 3.0 GB，只读取了开头的 2000 行；已显示 1999-2000 行，更后面的内容超出了 read_file 的读取范围）");
  EXPECT_EQ(past.text, "offset 超出范围：文件有 3.0 GB，只能读取开头的 2000 行");
  EXPECT_EQ(past.status, ToolStatus::kFailed);
  EXPECT_EQ(edit.text, fill("{p} 太大（3.0 GB），edit_file 只能修改不超过 10 MB 的文件", "huge.log"));
  EXPECT_EQ(edit.status, ToolStatus::kFailed);
  EXPECT_EQ(write.status, ToolStatus::kRejected);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], Json({"write", "写入文件",
                             fill("覆盖已有文件 {p}（原文件有 3.0 GB，太大，不显示差异；新内容 1 行）\n\nsmall\n",
                                  "huge.log")}));
  EXPECT_EQ(fs::file_size(huge), 3ull << 30);
}

// ---------------------------------------------------------------------------
// write_file

TEST_F(FilesTest, WriteCreatesFileAndParents) {
  ask_always(true);
  ToolOutcome outcome = call("write_file", {{"path", "sub/dir/new.txt"}, {"content", "a\nb\n"}});
  EXPECT_EQ(outcome.text, fill("已写入 {p}（2 行，4 字节）", "sub/dir/new.txt"));
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(contents(workdir_ / "sub/dir/new.txt"), "a\nb\n");
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(permissions(workdir_ / "sub/dir/new.txt"), 0666u & ~mask);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], Json({"write", "写入文件", fill("新建文件 {p}（2 行）\n\na\nb\n", "sub/dir/new.txt")}));
}

TEST_F(FilesTest, WriteOverwritesAtomicallyKeepingTheMode) {
  test::write_text(workdir_ / "f.txt", "a\nb\nc\n");
  ::chmod((workdir_ / "f.txt").c_str(), 0754);
  ask_always(true);
  ToolOutcome outcome = call("write_file", {{"path", "f.txt"}, {"content", "a\nB\nc\n"}});
  EXPECT_EQ(outcome.text, fill("已写入 {p}（3 行，6 字节）"));
  EXPECT_EQ(contents(workdir_ / "f.txt"), "a\nB\nc\n");
  EXPECT_EQ(permissions(workdir_ / "f.txt"), 0754u);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], Json({"write", "写入文件",
                             fill("覆盖已有文件 {p}\n\n--- {p}\n+++ {p}\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n")}));
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(workdir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
}

TEST_F(FilesTest, WriteThroughLinkReplacesTheTarget) {
  test::write_text(workdir_ / "target.txt", "old\n");
  fs::create_symlink("target.txt", workdir_ / "link.txt");
  ToolOutcome outcome = call("write_file", {{"path", "link.txt"}, {"content", "new\n"}});
  EXPECT_EQ(outcome.text, fill("已写入 {p}（1 行，4 字节）", "target.txt"));
  EXPECT_TRUE(fs::is_symlink(workdir_ / "link.txt"));
  EXPECT_EQ(contents(workdir_ / "target.txt"), "new\n");
}

TEST_F(FilesTest, WriteShowsTheStartAndEndOfLongNewContent) {
  ask_always(false);
  std::string content = std::string(2500, 'x') + std::string(2500, 'y');
  ToolOutcome outcome = call("write_file", {{"path", "long.txt"}, {"content", content}});
  EXPECT_EQ(outcome.status, ToolStatus::kRejected);
  EXPECT_EQ(outcome.text, "用户拒绝了此操作，理由：不要。请根据用户意见调整方案，不要原样重复同一个请求。");
  EXPECT_FALSE(fs::exists(workdir_ / "long.txt"));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0][2], fill("新建文件 {p}（1 行）\n\n", "long.txt") + std::string(1500, 'x') +
                              "\n…[已省略 2000 字符]…\n" + std::string(1500, 'y'));
}

TEST_F(FilesTest, WriteRefusedLeavesTheFile) {
  test::write_text(workdir_ / "f.txt", "keep\n");
  ask_always(false);
  ToolOutcome outcome = call("write_file", {{"path", "f.txt"}, {"content", "lost\n"}});
  EXPECT_EQ(outcome.status, ToolStatus::kRejected);
  EXPECT_EQ(contents(workdir_ / "f.txt"), "keep\n");
}

TEST_F(FilesTest, WriteFailureIsReported) {
  test::write_text(workdir_ / "plain.txt", "p\n");
  ToolOutcome outcome = call("write_file", {{"path", "plain.txt/new.txt"}, {"content", "x"}});
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_TRUE(outcome.text.starts_with("写入失败：")) << outcome.text;
  EXPECT_EQ(contents(workdir_ / "plain.txt"), "p\n");
}

// ---------------------------------------------------------------------------
// edit_file

struct EditCase {
  std::string name;
  std::optional<std::string> content;  // nullopt: no file
  Json arguments;                      // "path" is f.txt
  std::string expected;                // with {p}
  ToolStatus status;
  std::optional<std::string> after;  // the file afterwards; nullopt: unchanged
};
void PrintTo(const EditCase& c, std::ostream* out) { *out << c.name; }

class EditFile : public FilesTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditFile, ReplacesOrExplains) {
  const auto& c = GetParam();
  if (c.content) test::write_text(workdir_ / "f.txt", *c.content);
  Json arguments = c.arguments;
  arguments["path"] = "f.txt";
  ToolOutcome outcome = call("edit_file", arguments);
  EXPECT_EQ(outcome.text, fill(c.expected));
  EXPECT_EQ(outcome.status, c.status);
  if (c.content) {
    EXPECT_EQ(contents(workdir_ / "f.txt"), c.after.value_or(*c.content));
  }
}

const std::string kNotFound =
    "在 {p} 中没有找到 old_string。请先用 read_file 查看原文，注意缩进、空格和换行必须完全一致。";

INSTANTIATE_TEST_SUITE_P(
    Edits, EditFile,
    ::testing::Values(
        EditCase{"unique",
                 "alpha\nbeta\ngamma\n",
                 {{"old_string", "beta"}, {"new_string", "BETA"}},
                 "已修改 {p}（替换 1 处）\n--- {p}\n+++ {p}\n@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n gamma\n",
                 ToolStatus::kOk,
                 "alpha\nBETA\ngamma\n"},
        EditCase{"crlf_file_lf_old_string",
                 "a\r\nb\r\nc\r\n",
                 {{"old_string", "a\nb"}, {"new_string", "x\ny"}},
                 "已修改 {p}（替换 1 处）\n--- {p}\n+++ {p}\n@@ -1,3 +1,3 @@\n-a\r\n-b\r\n+x\r\n+y\r\n c\r\n",
                 ToolStatus::kOk,
                 "x\r\ny\r\nc\r\n"},
        EditCase{"ambiguous",
                 "x\nx\n",
                 {{"old_string", "x"}, {"new_string", "y"}},
                 "old_string 在文件中出现了 2 次，请包含更多上下文使其唯一，或设置 replace_all=true",
                 ToolStatus::kFailed,
                 std::nullopt},
        EditCase{"replace_all",
                 "x\nx\n",
                 {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", true}},
                 "已修改 {p}（替换 2 处）\n--- {p}\n+++ {p}\n@@ -1,2 +1,2 @@\n-x\n-x\n+y\n+y\n",
                 ToolStatus::kOk,
                 "y\ny\n"},
        EditCase{"replace_all_as_text",
                 "x\nx\n",
                 {{"old_string", "x"}, {"new_string", "y"}, {"replace_all", "true"}},
                 "已修改 {p}（替换 2 处）\n--- {p}\n+++ {p}\n@@ -1,2 +1,2 @@\n-x\n-x\n+y\n+y\n",
                 ToolStatus::kOk,
                 "y\ny\n"},
        EditCase{"not_found_with_similar_lines",
                 "def run():\n    return 1\n\ndef stop():\n    return 1\nreturn 1\nreturn 1\n",
                 {{"old_string", "\n  return 1\n}"}, {"new_string", "y"}},
                 kNotFound + "\n相似的行：\n  第 2 行：return 1\n  第 5 行：return 1\n  第 6 行：return 1",
                 ToolStatus::kFailed,
                 std::nullopt},
        EditCase{"not_found",
                 "a\n",
                 {{"old_string", "zzz"}, {"new_string", "y"}},
                 kNotFound,
                 ToolStatus::kFailed,
                 std::nullopt},
        EditCase{"empty_old_string",
                 "a\n",
                 {{"old_string", ""}, {"new_string", "y"}},
                 "old_string 不能为空；新建文件请用 write_file",
                 ToolStatus::kFailed,
                 std::nullopt},
        EditCase{"unchanged",
                 "a\n",
                 {{"old_string", "a"}, {"new_string", "a"}},
                 "old_string 与 new_string 相同，无需修改",
                 ToolStatus::kFailed,
                 std::nullopt},
        EditCase{"binary",
                 std::string("a\0b", 3),
                 {{"old_string", "a"}, {"new_string", "b"}},
                 "{p} 是二进制文件（3 字节），无法按文本读取",
                 ToolStatus::kFailed,
                 std::nullopt},
        // A Latin-1 file keeps its other bytes; only the diff shows U+FFFD.
        EditCase{"bytes_outside_the_edit_kept",
                 "caf\xE9\nold\n",
                 {{"old_string", "old"}, {"new_string", "new"}},
                 "已修改 {p}（替换 1 处）\n--- {p}\n+++ {p}\n@@ -1,2 +1,2 @@\n caf\xEF\xBF\xBD\n-old\n+new\n",
                 ToolStatus::kOk,
                 "caf\xE9\nnew\n"},
        EditCase{"missing",
                 std::nullopt,
                 {{"old_string", "a"}, {"new_string", "b"}},
                 "无法读取 {p}：No such file or directory",
                 ToolStatus::kFailed,
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(FilesTest, EditAsksWithTheDiffAndKeepsTheMode) {
  test::write_text(workdir_ / "f.txt", "one\ntwo\n");
  ::chmod((workdir_ / "f.txt").c_str(), 0640);
  ask_always(true);
  ToolOutcome outcome = call("edit_file", {{"path", "f.txt"}, {"old_string", "two"}, {"new_string", "2"}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(permissions(workdir_ / "f.txt"), 0640u);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], Json({"write", "修改文件", fill("{p}\n\n--- {p}\n+++ {p}\n@@ -1,2 +1,2 @@\n one\n-two\n+2\n")}));
}

TEST_F(FilesTest, EditRefusedLeavesTheFile) {
  test::write_text(workdir_ / "f.txt", "one\n");
  ask_always(false);
  ToolOutcome outcome = call("edit_file", {{"path", "f.txt"}, {"old_string", "one"}, {"new_string", "1"}});
  EXPECT_EQ(outcome.status, ToolStatus::kRejected);
  EXPECT_EQ(contents(workdir_ / "f.txt"), "one\n");
}

// ---------------------------------------------------------------------------
// list_dir

TEST_F(FilesTest, ListShowsDirectoriesFirstWithSizes) {
  fs::create_directory(workdir_ / "b_dir");
  fs::create_directory(workdir_ / "a_dir");
  fs::create_directory_symlink("a_dir", workdir_ / "link_dir");
  test::write_text(workdir_ / "z.txt", "0123456789");
  test::write_text(workdir_ / "k1023", std::string(1023, 'k'));
  test::write_text(workdir_ / "k1024", std::string(1024, 'k'));
  test::write_text(workdir_ / "m.bin", "");
  fs::resize_file(workdir_ / "m.bin", 1536 * 1024);  // sparse
  test::write_text(workdir_ / "g.bin", "");
  fs::resize_file(workdir_ / "g.bin", 3ull << 30);
  ToolOutcome outcome = call("list_dir", Json::object());
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(outcome.text, fill("{w}（共 8 项）\na_dir/\nb_dir/\nlink_dir/\ng.bin  (3.0 GB)\nk1023  (1023 B)\n"
                               "k1024  (1.0 KB)\nm.bin  (1.5 MB)\nz.txt  (10 B)"));
}

TEST_F(FilesTest, ListShowsThreeHundredEntries) {
  fs::create_directory(workdir_ / "many");
  for (int i = 0; i < 305; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "f%03d", i);
    test::write_text(workdir_ / "many" / name, "");
  }
  ToolOutcome outcome = call("list_dir", {{"path", "many"}});
  std::string expected = fill("{w}/many（共 305 项）\n");
  for (int i = 0; i < 300; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%sf%03d  (0 B)", i ? "\n" : "", i);
    expected += line;
  }
  EXPECT_EQ(outcome.text, expected + "\n…");
}

TEST_F(FilesTest, ListRefusesWhatIsNoDirectory) {
  test::write_text(workdir_ / "f.txt", "f");
  fs::create_directory(workdir_ / "empty");
  EXPECT_EQ(call("list_dir", {{"path", "f.txt"}}).text, fill("{p} 不是目录"));
  EXPECT_EQ(call("list_dir", {{"path", "nope"}}).text, fill("{p} 不是目录", "nope"));
  EXPECT_EQ(call("list_dir", {{"path", "empty"}}).text, fill("{w}/empty（共 0 项）\n"));
  if (::geteuid() != 0) {  // root reads any directory
    fs::create_directory(workdir_ / "locked");
    fs::permissions(workdir_ / "locked", fs::perms::none);
    ToolOutcome outcome = call("list_dir", {{"path", "locked"}});
    EXPECT_EQ(outcome.text, fill("无法读取目录 {w}/locked：Permission denied"));
    EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  }
}

// ---------------------------------------------------------------------------
// Every tool refuses paths outside the working directory and protected ones

struct RefuseCase {
  std::string name;
  std::string tool;
  Json arguments;
  std::string expected;  // with {w} and {root}
};
void PrintTo(const RefuseCase& c, std::ostream* out) { *out << c.name; }

class RefusePath : public FilesTest, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(RefusePath, BeforeAskingOrTouchingAnything) {
  const auto& c = GetParam();
  test::write_text(workdir_ / ".ssh" / "key", "secret\n");
  ask_always(true);
  ToolOutcome outcome = call(c.tool, c.arguments);
  EXPECT_EQ(outcome.text, fill(c.expected));
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(contents(root_ / "outside.txt"), "outside\n");
  EXPECT_EQ(contents(workdir_ / ".ssh" / "key"), "secret\n");
}

const std::string kOutside = "路径超出工作目录（{w}）：";
const std::string kProtected = "该路径受保护，智能体不能读写：";

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusePath,
    ::testing::Values(
        RefuseCase{"read_outside", "read_file", {{"path", "../outside.txt"}}, kOutside + "{root}/outside.txt"},
        RefuseCase{"read_absolute", "read_file", {{"path", "/etc/passwd"}}, kOutside + "/etc/passwd"},
        RefuseCase{"read_protected", "read_file", {{"path", ".ssh/key"}}, kProtected + "{w}/.ssh/key"},
        RefuseCase{"write_outside",
                   "write_file",
                   {{"path", "../outside.txt"}, {"content", "x"}},
                   kOutside + "{root}/outside.txt"},
        RefuseCase{
            "write_protected", "write_file", {{"path", ".ssh/key"}, {"content", "x"}}, kProtected + "{w}/.ssh/key"},
        RefuseCase{"edit_outside",
                   "edit_file",
                   {{"path", "../outside.txt"}, {"old_string", "outside"}, {"new_string", "x"}},
                   kOutside + "{root}/outside.txt"},
        RefuseCase{"edit_protected",
                   "edit_file",
                   {{"path", ".ssh/key"}, {"old_string", "secret"}, {"new_string", "x"}},
                   kProtected + "{w}/.ssh/key"},
        RefuseCase{"list_outside", "list_dir", {{"path", ".."}}, kOutside + "{root}"},
        RefuseCase{"list_protected", "list_dir", {{"path", ".ssh"}}, kProtected + "{w}/.ssh"},
        RefuseCase{"shell_cwd_outside",
                   "run_shell",
                   {{"command", "echo x > outside.txt"}, {"cwd", ".."}},
                   kOutside + "{root}"},
        RefuseCase{"shell_cwd_protected",
                   "run_shell",
                   {{"command", "echo x > key"}, {"cwd", ".ssh"}},
                   kProtected + "{w}/.ssh"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Unified diff

struct DiffCase {
  std::string name;
  std::string old_text;
  std::string new_text;
  std::string expected;  // without the two header lines
};
void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.name; }

class UnifiedDiff : public ::testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiff, Hunks) {
  const auto& c = GetParam();
  std::string header = "--- f\n+++ f\n";
  EXPECT_EQ(unified_diff(c.old_text, c.new_text, "f"), c.expected.empty() ? "" : header + c.expected);
}

const std::string kOneToTen = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";

INSTANTIATE_TEST_SUITE_P(
    Diffs, UnifiedDiff,
    ::testing::Values(
        DiffCase{"identical", kOneToTen, kOneToTen, ""}, DiffCase{"both_empty", "", "", ""},
        DiffCase{"two_lines_of_context", kOneToTen, "1\n2\n3\n4\nfive\n6\n7\n8\n9\n10\n",
                 "@@ -3,5 +3,5 @@\n 3\n 4\n-5\n+five\n 6\n 7\n"},
        DiffCase{"far_changes_make_two_hunks", kOneToTen, "1\ntwo\n3\n4\n5\n6\n7\n8\nnine\n10\n",
                 "@@ -1,4 +1,4 @@\n 1\n-2\n+two\n 3\n 4\n@@ -7,4 +7,4 @@\n 7\n 8\n-9\n+nine\n 10\n"},
        DiffCase{"four_equal_lines_join_hunks", kOneToTen, "1\ntwo\n3\n4\n5\n6\nseven\n8\n9\n10\n",
                 "@@ -1,9 +1,9 @@\n 1\n-2\n+two\n 3\n 4\n 5\n 6\n-7\n+seven\n 8\n 9\n"},
        DiffCase{"into_empty", "", "a\n", "@@ -0,0 +1 @@\n+a\n"},
        DiffCase{"everything_removed", "a\nb\n", "", "@@ -1,2 +0,0 @@\n-a\n-b\n"},
        DiffCase{"inserted_in_the_middle", "1\n2\n3\n4\n5\n6\n", "1\n2\n3\nx\n4\n5\n6\n",
                 "@@ -2,4 +2,5 @@\n 2\n 3\n+x\n 4\n 5\n"},
        DiffCase{"inserted_at_start", "b\nc\n", "a\nb\nc\n", "@@ -1,2 +1,3 @@\n+a\n b\n c\n"},
        DiffCase{"no_line_end_at_the_end", "a\nb", "a\nc",
                 "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
        DiffCase{"line_end_added", "a", "a\n", "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
        DiffCase{"removed_before_added", "a\nb\nc\n", "x\ny\nz\n", "@@ -1,3 +1,3 @@\n-a\n-b\n-c\n+x\n+y\n+z\n"}),
    [](const auto& info) { return info.param.name; });

// Applies a unified diff (as produced above) to `old_text`.
std::string apply_diff(const std::string& old_text, const std::string& diff) {
  std::vector<std::string> old_lines, diff_lines;
  for (size_t at = 0; at < old_text.size();) {
    size_t end = old_text.find('\n', at);
    size_t next = end == std::string::npos ? old_text.size() : end + 1;
    old_lines.push_back(old_text.substr(at, next - at));
    at = next;
  }
  std::istringstream in(diff);
  for (std::string line; std::getline(in, line);) {
    if (line == "\\ No newline at end of file") {
      diff_lines.back().pop_back();
      continue;
    }
    diff_lines.push_back(line + "\n");
  }
  std::string out;
  size_t old_at = 0;
  for (size_t i = 2; i < diff_lines.size(); ++i) {
    const std::string& line = diff_lines[i];
    if (line.starts_with("@@")) {
      size_t start = 0, count = 1;
      std::sscanf(line.c_str(), "@@ -%zu,%zu", &start, &count);
      size_t begin = count == 0 ? start : start - 1;
      for (; old_at < begin; ++old_at) out += old_lines[old_at];
      continue;
    }
    std::string text = line.substr(1);
    if (line[0] == '+') {
      out += text;
    } else {
      EXPECT_EQ(old_lines.at(old_at), text);
      if (line[0] == ' ') out += text;
      ++old_at;
    }
  }
  for (; old_at < old_lines.size(); ++old_at) out += old_lines[old_at];
  return out;
}

// The smallest number of removed plus added lines, by the textbook table.
size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<size_t>> common(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      common[i][j] = a[i - 1] == b[j - 1] ? common[i - 1][j - 1] + 1 : std::max(common[i - 1][j], common[i][j - 1]);
  return a.size() + b.size() - 2 * common[a.size()][b.size()];
}

TEST(UnifiedDiffTest, RandomTextsAreRebuiltWithTheFewestChanges) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> lines[2];
    std::string texts[2];
    for (int side = 0; side < 2; ++side) {
      int count = static_cast<int>(random() % 25);
      for (int i = 0; i < count; ++i) {
        std::string line(1, static_cast<char>('a' + random() % 4));
        bool last = i + 1 == count;
        if (!(last && random() % 4 == 0)) line += "\n";
        lines[side].push_back(line);
        texts[side] += line;
      }
    }
    std::string diff = unified_diff(texts[0], texts[1], "f");
    SCOPED_TRACE("old:\n" + texts[0] + "\nnew:\n" + texts[1] + "\ndiff:\n" + diff);
    if (texts[0] == texts[1]) {
      EXPECT_EQ(diff, "");
      continue;
    }
    EXPECT_EQ(apply_diff(texts[0], diff), texts[1]);
    size_t changes = 0;
    std::istringstream in(diff);
    for (std::string line; std::getline(in, line);)
      if ((line.starts_with("-") && !line.starts_with("---")) || (line.starts_with("+") && !line.starts_with("+++")))
        ++changes;
    ASSERT_EQ(changes, edit_distance(lines[0], lines[1]));
  }
}

TEST(UnifiedDiffTest, LargeUnrelatedTextsStayQuickAndCorrect) {
  std::string old_text, new_text;
  for (int i = 0; i < 30000; ++i) {
    old_text += "old " + std::to_string(i) + "\n";
    new_text += "new " + std::to_string(i) + "\n";
    if (i % 1000 == 0)
      old_text += "shared " + std::to_string(i) + "\n", new_text += "shared " + std::to_string(i) + "\n";
  }
  auto started = std::chrono::steady_clock::now();
  std::string diff = unified_diff(old_text, new_text, "f");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(apply_diff(old_text, diff), new_text);
}

}  // namespace
}  // namespace talvi
