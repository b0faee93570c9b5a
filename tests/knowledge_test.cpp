// Attachments, memory and skills: storing images and reading them back, the
// memory tool's changes (also from two threads and two processes at once),
// and saving, finding and reading skills, with every way out of the skills
// folder refused. Each test runs in a fresh data home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/attachments.h"
#include "base/files.h"
#include "base/hash.h"
#include "store/knowledge.h"
#include "store/sessions.h"
#include "support/temp_home.h"
#include "tools/builtin.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += unit;
  return text;
}

std::string read_text(const fs::path& path) {
  auto text = read_file(path);
  return text ? *text : "(unreadable: " + text.error() + ")";
}

unsigned permissions(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Every entry of a folder by name; empty when it does not exist.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A tool's outcome as {status word, text}, for whole-value comparisons.
using Seen = std::pair<std::string, std::string>;
Seen ok(std::string text) { return {"ok", std::move(text)}; }
Seen failed(std::string text) { return {"failed", std::move(text)}; }

Seen run(const BuiltinTool& tool, const Json& arguments) {
  RunContext context;
  ToolOutcome outcome = tool.run(context, arguments);
  return {status_word(outcome.status), outcome.text};
}

// ---- Attachments ------------------------------------------------------------

const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kJpgBytes = "\xFF\xD8\xFF\xE0jpeg body";
const std::string kGif87Bytes = "GIF87a gif body";
const std::string kGif89Bytes = "GIF89a gif body";
const std::string kWebpBytes = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp body";

std::string digest_name(const std::string& bytes, const std::string& extension) {
  return blake3_hex(bytes).substr(0, 32) + "." + extension;
}

TEST(AttachmentStore, EveryTypeRoundTripsThroughAPrivateFile) {
  test::TempHome home;
  struct Case {
    std::string bytes, extension, media_type;
  };
  for (const auto& c : std::vector<Case>{{kPngBytes, "png", "image/png"},
                                         {kJpgBytes, "jpg", "image/jpeg"},
                                         {kGif87Bytes, "gif", "image/gif"},
                                         {kGif89Bytes, "gif", "image/gif"},
                                         {kWebpBytes, "webp", "image/webp"}}) {
    auto name = store_attachment(c.bytes);
    ASSERT_TRUE(name.has_value()) << c.extension << ": " << name.error();
    EXPECT_EQ(*name, digest_name(c.bytes, c.extension));
    EXPECT_EQ(attachment_media_type(*name), c.media_type);
    EXPECT_EQ(load_attachment(*name), (EncodedImage{c.media_type, base64_encode(c.bytes)})) << *name;
    EXPECT_EQ(read_text(attachments_dir() / *name), c.bytes);
    EXPECT_EQ(permissions(attachments_dir() / *name), 0600u) << *name;
  }
  EXPECT_EQ(permissions(attachments_dir()), 0700u);
  EXPECT_EQ(entries(attachments_dir()).size(), 5u);  // no temporary file left behind
}

TEST(AttachmentStore, TheSameImageIsStoredOnce) {
  test::TempHome home;
  auto first = store_attachment(kPngBytes);
  ASSERT_TRUE(first.has_value()) << first.error();
  // A regular file of that name is taken as the image, whatever it holds, and
  // never rewritten: the second store writes nothing.
  test::write_text(attachments_dir() / *first, "already here");
  EXPECT_EQ(store_attachment(kPngBytes), *first);
  EXPECT_EQ(read_text(attachments_dir() / *first), "already here");
  EXPECT_EQ(entries(attachments_dir()), std::vector<std::string>{*first});
}

TEST(AttachmentStore, ALinkInThePlaceOfTheNameIsReplacedNotFollowed) {
  test::TempHome home;
  std::string name = digest_name(kJpgBytes, "jpg");
  test::write_text(home.path() / "elsewhere.jpg", "the user's file");
  fs::create_directories(attachments_dir());
  fs::create_symlink(home.path() / "elsewhere.jpg", attachments_dir() / name);
  EXPECT_EQ(store_attachment(kJpgBytes), name);
  EXPECT_EQ(read_text(home.path() / "elsewhere.jpg"), "the user's file");
  EXPECT_EQ(load_attachment(name), (EncodedImage{"image/jpeg", base64_encode(kJpgBytes)}));
}

TEST(AttachmentStore, RefusesWhatIsNoImageOrTooLarge) {
  test::TempHome home;
  std::string largest = kPngBytes + std::string(kMaxImageBytes - kPngBytes.size(), 'x');
  struct Case {
    std::string name, bytes, error;  // error empty: stored
  };
  for (const auto& c : std::vector<Case>{
           {"empty", "", "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"bmp", "BM\x36\0\0\0 bitmap", "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"png_signature_cut", kPngBytes.substr(0, 7), "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"jpeg_start_cut", "\xFF\xD8", "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"gif88", "GIF88a body", "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"riff_wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"riff_webp_short", "RIFFxxxxWEB", "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"exactly_5_mib", largest, ""},
           {"one_byte_over", largest + "x", "图片太大（超过 5MB）"},
       }) {
    auto name = store_attachment(c.bytes);
    if (c.error.empty())
      EXPECT_TRUE(name.has_value()) << c.name << ": " << name.error();
    else
      EXPECT_EQ(name ? "(stored " + *name + ")" : name.error(), c.error) << c.name;
  }
  EXPECT_EQ(entries(attachments_dir()), std::vector<std::string>{digest_name(largest, "png")});
}

TEST(AttachmentStore, FolderOrFileThatCannotBeWritten) {
  test::TempHome home;
  test::write_text(attachments_dir(), "a file where the folder belongs");
  auto refused = store_attachment(kPngBytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("无法创建附件目录：")) << refused.error();

  fs::remove(attachments_dir());
  fs::create_directories(attachments_dir() / digest_name(kGif89Bytes, "gif") / "inside");
  auto failed = store_attachment(kGif89Bytes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("保存图片失败：")) << failed.error();
  EXPECT_EQ(entries(attachments_dir()), std::vector<std::string>{digest_name(kGif89Bytes, "gif")});
}

TEST(ImageData, Base64AndDataUrlsDecodeAndAnythingElseIsInvalid) {
  struct Case {
    std::string data;
    std::optional<std::string> bytes;  // nothing: "图片数据无效"
  };
  for (const auto& c : std::vector<Case>{
           {"iVBORw0KGgpJTUcx", std::string("\x89PNG\r\n\x1a\nIMG1", 12)},
           {"Zm9vYg==", "foob"},
           {"Zm9vYg", "foob"},  // padding left out
           {"Zm9vYmE=", "fooba"},
           {"Zm9vYmE", "fooba"},
           {"Zm9v\r\nYmFy\n", "foobar"},
           {" +/+/ ", "\xFB\xFF\xBF"},
           {"", ""},
           {"data:image/png;base64,Zm9vYmFy", "foobar"},
           {"data:;base64,Zg==", "f"},
           {"Zm9v!mFy", std::nullopt},
           {"Zm9vYmFy-_", std::nullopt},  // the URL-safe alphabet is not what the page sends
           {"Zg==Zg==", std::nullopt},    // padding in the middle
           {"Zg=", std::nullopt},
           {"Zm8==", std::nullopt},
           {"Zm9vY", std::nullopt},  // one character left over holds no byte
           {"=", std::nullopt},
           {"data:image/png,Zm9v", std::nullopt},  // a data URL that is not base64
           {"data:image/png;base64", std::nullopt},
       }) {
    auto bytes = decode_image_data(c.data);
    if (c.bytes)
      EXPECT_EQ(bytes.value_or("(invalid)"), *c.bytes) << c.data;
    else
      EXPECT_EQ(bytes ? "(decoded)" : bytes.error(), "图片数据无效") << c.data;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t length = 0; length <= all.size(); length += 37)
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, length))), all.substr(0, length)) << length;
}

Json image_data(const std::string& bytes) { return Json{{"mime", "image/png"}, {"data", base64_encode(bytes)}}; }

TEST(MessageImages, AllAreCheckedBeforeAnyIsStored) {
  test::TempHome home;
  struct Case {
    std::string name;
    Json images;
    std::string error;
  };
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(image_data(kPngBytes + std::to_string(i)));
  for (const auto& c : std::vector<Case>{
           {"five_images", five, "一次最多附加 4 张图片"},
           {"second_not_base64", Json::array({image_data(kPngBytes), {{"data", "@@@"}}}), "图片数据无效"},
           {"second_without_data", Json::array({image_data(kPngBytes), {{"mime", "image/png"}}}), "图片数据无效"},
           {"second_not_an_object", Json::array({image_data(kPngBytes), "Zm9v"}), "图片数据无效"},
           {"not_an_array", Json{{"data", "Zm9v"}}, "图片数据无效"},
           {"second_not_an_image", Json::array({image_data(kPngBytes), image_data("BMP")}),
            "只支持 PNG、JPEG、GIF、WebP 图片"},
           {"second_too_large",
            Json::array({image_data(kPngBytes), image_data(kPngBytes + std::string(kMaxImageBytes, 'x'))}),
            "图片太大（超过 5MB）"},
       }) {
    auto names = store_message_images(c.images);
    EXPECT_EQ(names ? std::string("(stored)") : names.error(), c.error) << c.name;
  }
  EXPECT_EQ(entries(attachments_dir()), std::vector<std::string>{}) << "a refused message stored an image";

  EXPECT_EQ(store_message_images(nullptr), std::vector<std::string>{});
  Json four = Json::array({image_data(kJpgBytes), image_data(kPngBytes), image_data(kJpgBytes),
                           Json{{"data", "data:image/webp;base64," + base64_encode(kWebpBytes)}}});
  EXPECT_EQ(store_message_images(four),
            (std::vector<std::string>{digest_name(kJpgBytes, "jpg"), digest_name(kPngBytes, "png"),
                                      digest_name(kJpgBytes, "jpg"), digest_name(kWebpBytes, "webp")}));
  EXPECT_EQ(entries(attachments_dir()).size(), 3u);
}

// ---- Memory -----------------------------------------------------------------

TEST(MemoryTool, AddsRefusesDuplicatesAndRemoves) {
  test::TempHome home;
  BuiltinTool memory = make_memory();
  struct Step {
    std::string action, text;
    Seen expected;
    std::string file;  // memory.md afterwards; "-" for no file
  };
  const std::vector<Step> steps = {
      {"remove", "什么", ok("已删除 0 条记忆"), "-"},
      {"add", "喜欢简洁的回答", ok("已记住：喜欢简洁的回答"), "- 喜欢简洁的回答\n"},
      {"add", "  喜欢简洁的回答\n", ok("这条记忆已经存在：喜欢简洁的回答"), "- 喜欢简洁的回答\n"},
      {"add", "住在\n赫尔辛基\r\n附近", ok("已记住：住在 赫尔辛基 附近"), "- 喜欢简洁的回答\n- 住在 赫尔辛基 附近\n"},
      {"add", " \n\t", failed("text 不能为空"), "- 喜欢简洁的回答\n- 住在 赫尔辛基 附近\n"},
      {"remove", "", failed("text 不能为空"), "- 喜欢简洁的回答\n- 住在 赫尔辛基 附近\n"},
      {"forget", "简洁", failed("action 只能是 add 或 remove"), "- 喜欢简洁的回答\n- 住在 赫尔辛基 附近\n"},
      {"", "简洁", failed("action 只能是 add 或 remove"), "- 喜欢简洁的回答\n- 住在 赫尔辛基 附近\n"},
      {"add", "偏好简洁的代码", ok("已记住：偏好简洁的代码"),
       "- 喜欢简洁的回答\n- 住在 赫尔辛基 附近\n- 偏好简洁的代码\n"},
      {"remove", "简洁", ok("已删除 2 条记忆"), "- 住在 赫尔辛基 附近\n"},
      {"remove", "赫尔辛基", ok("已删除 1 条记忆"), "\n"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(run(memory, {{"action", step.action}, {"text", step.text}}), step.expected)
        << step.action << " " << step.text;
    EXPECT_EQ(fs::exists(memory_path()) ? read_text(memory_path()) : "-", step.file) << step.action << " " << step.text;
  }
  EXPECT_EQ(run(memory, Json::object()), failed("text 不能为空"));
  EXPECT_EQ(run(memory, {{"action", "add"}, {"text", 42}}), failed("text 不能为空"));
}

TEST(MemoryTool, HandEditedLinesAreKeptAndRecognised) {
  test::TempHome home;
  const std::string edited = "# 关于我\n-   喜欢猫\n  - 用 zsh  \r\n记得备份\n\n- 最后一行没有换行";
  test::write_text(memory_path(), edited);
  for (const char* existing : {"喜欢猫", "用 zsh", "记得备份", "最后一行没有换行"})
    EXPECT_EQ(change_memory(MemoryAction::kAdd, existing), std::string("这条记忆已经存在：") + existing);
  EXPECT_EQ(read_text(memory_path()), edited);

  EXPECT_EQ(change_memory(MemoryAction::kAdd, "新的"), "已记住：新的");
  EXPECT_EQ(read_text(memory_path()), edited + "\n- 新的\n");
  EXPECT_EQ(change_memory(MemoryAction::kRemove, "zsh"), "已删除 1 条记忆");
  EXPECT_EQ(read_text(memory_path()), "# 关于我\n-   喜欢猫\n记得备份\n\n- 最后一行没有换行\n- 新的\n");
  EXPECT_EQ(read_memory(), read_text(memory_path()));
}

TEST(MemoryTool, AFileThatCannotBeReadOrWrittenIsNeverLost) {
  test::TempHome home;
  // Unreadable: taking it for empty would replace everything remembered.
  fs::create_directories(memory_path());
  auto unreadable = change_memory(MemoryAction::kAdd, "x");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("无法读取 " + memory_path().string() + "：")) << unreadable.error();
  EXPECT_TRUE(fs::is_directory(memory_path()));

  // Unwritable: the data home is gone.
  ::setenv("TALVI_HOME", (home.path() / "missing").c_str(), 1);
  auto unwritable = change_memory(MemoryAction::kAdd, "x");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().starts_with("保存记忆失败：")) << unwritable.error();
  ::setenv("TALVI_HOME", home.path().c_str(), 1);
}

TEST(MemoryTool, SettingsEditReplacesTheWholeFile) {
  test::TempHome home;
  ASSERT_EQ(change_memory(MemoryAction::kAdd, "旧的"), "已记住：旧的");
  ASSERT_TRUE(write_memory("- 用户改过的\n").has_value());
  EXPECT_EQ(read_memory(), "- 用户改过的\n");
  EXPECT_EQ(permissions(memory_path()), 0600u);
}

// The lines of memory.md as a set, with how many there were.
std::pair<std::set<std::string>, size_t> memory_lines() {
  std::set<std::string> lines;
  size_t count = 0;
  std::string text = read_memory();
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.insert(text.substr(start, end - start));
    ++count;
  }
  return {lines, count};
}

std::set<std::string> expected_entries(std::initializer_list<const char*> writers, int each) {
  std::set<std::string> lines;
  for (const char* writer : writers)
    for (int i = 0; i < each; ++i) lines.insert("- " + std::string(writer) + " " + std::to_string(i));
  return lines;
}

TEST(MemoryTool, TwoRunsAddingAtOnceLoseNothing) {
  test::TempHome home;
  BuiltinTool memory = make_memory();
  auto writer = [&](std::string name) {
    for (int i = 0; i < 100; ++i) {
      std::string text = name + " " + std::to_string(i);
      Seen seen = run(memory, {{"action", "add"}, {"text", text}});
      EXPECT_EQ(seen, ok("已记住：" + text));
    }
  };
  std::thread a(writer, "甲"), b(writer, "乙");
  a.join();
  b.join();
  auto [lines, count] = memory_lines();
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(lines, expected_entries({"甲", "乙"}, 100));
}

TEST(MemoryTool, TwoProgramsOnOneDataHomeLoseNothing) {
  test::TempHome home;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < 100; ++i)
      if (!change_memory(MemoryAction::kAdd, "子 " + std::to_string(i))) ++failures;
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(change_memory(MemoryAction::kAdd, "父 " + std::to_string(i)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto [lines, count] = memory_lines();
  EXPECT_EQ(count, 200u);
  EXPECT_EQ(lines, expected_entries({"父", "子"}, 100));
}

// ---- Saving skills ----------------------------------------------------------

TEST(SaveSkill, FileStemKeepsLettersDigitsUnderscoresAndHyphens) {
  struct Case {
    std::string name, stem;
  };
  for (const auto& c : std::vector<Case>{
           {"Deploy Blog!", "Deploy-Blog"},
           {"deploy-blog", "deploy-blog"},
           {"--x__y--", "x__y"},
           {"a  b!?c", "a-b-c"},
           {"a -- b", "a----b"},  // "-" is kept; each run of spaces beside it becomes one more
           {"v1.2.3", "v1-2-3"},
           {"部署博客 v2", "部署博客-v2"},
           {"整理，笔记", "整理-笔记"},
           {"Ünïcödé", "Ünïcödé"},
           {"!!!", "skill"},
           {"", "skill"},
           {repeat("a", 59) + "-bcd", repeat("a", 59) + "-"},
           {repeat("技", 70), repeat("技", 60)},
       })
    EXPECT_EQ(skill_file_stem(c.name), c.stem) << c.name;
}

TEST(SaveSkill, WritesFrontMatterThatListingAndUseReadBack) {
  test::TempHome home;
  BuiltinTool save = make_save_skill();
  fs::path path = skills_dir() / "Deploy-Blog.md";
  EXPECT_EQ(run(save, {{"name", " Deploy Blog! "},
                       {"description", "发布博客时\n使用"},
                       {"content", "1. 构建\n2. 上传"}}),
            ok("技能已保存到 " + path.string()));
  const std::string text = "---\nname: Deploy Blog!\ndescription: 发布博客时 使用\n---\n\n1. 构建\n2. 上传\n";
  EXPECT_EQ(read_text(path), text);
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(skills_dir()), 0700u);

  std::vector<SkillInfo> skills = list_skills();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0], (SkillInfo{"Deploy Blog!", "发布博客时 使用", path, {}}));

  BuiltinTool use = make_use_skill();
  for (const char* name : {"Deploy Blog!", "deploy blog!", " DEPLOY BLOG! ", "Deploy-Blog"})
    EXPECT_EQ(run(use, {{"name", name}}), ok("# 技能：Deploy Blog!\n来源：" + path.string() + "\n\n" + text)) << name;

  // A later save of the same name replaces the file.
  EXPECT_EQ(run(save, {{"name", "Deploy Blog!"}, {"description", "新"}, {"content", "新步骤"}}).first, "ok");
  EXPECT_EQ(read_text(path), "---\nname: Deploy Blog!\ndescription: 新\n---\n\n新步骤\n");
  EXPECT_EQ(entries(skills_dir()), std::vector<std::string>{"Deploy-Blog.md"});
}

TEST(SaveSkill, RefusesNamesThatCouldNotBeOneFileName) {
  test::TempHome home;
  BuiltinTool save = make_save_skill();
  const std::string invalid_end =
      "」无效：不能包含「/」「\\」、换行等控制字符，也不能是「.」或「..」。请用一个英文短名，如 deploy-blog";
  for (const std::string& name : std::vector<std::string>{"../../escaped", "a/b", "/etc/passwd", "a\\b", ".", "..",
                                                          "x\nname: y", "tab\there", std::string("nul\0x", 5)}) {
    EXPECT_EQ(run(save, {{"name", name}, {"description", "d"}, {"content", "c"}}),
              failed("技能名称「" + name + invalid_end))
        << name;
  }
  for (const char* name : {"", "   "})
    EXPECT_EQ(run(save, {{"name", name}, {"description", "d"}, {"content", "c"}}), failed("name 不能为空"));
  EXPECT_EQ(entries(skills_dir()), std::vector<std::string>{});
  EXPECT_EQ(entries(home.path()), std::vector<std::string>{});
}

// ---- Using skills -----------------------------------------------------------

// A skills folder with a folder skill, a single-file skill and a few traps.
class UseSkill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path pdf = skills_dir() / "pdf-tools";
    test::write_text(pdf / "SKILL.md", "---\nname: PDF 工具\ndescription: 处理 PDF\n---\n\n运行 scripts/run.py\n");
    test::write_text(pdf / "scripts" / "run.py", "print('hi')\n");
    test::write_text(pdf / "reference.md", "参考资料\n");
    test::write_text(pdf / "z dir" / "b.txt", "b\n");
    test::write_text(pdf / "logo.png", std::string("\x89PNG\0\0\0", 8));
    test::write_text(pdf / ".hidden", "h\n");
    test::write_text(pdf / ".git" / "config", "g\n");
    test::write_text(pdf / "node_modules" / "x.js", "x\n");
    test::write_text(pdf / "scripts" / "__pycache__" / "run.pyc", "c\n");
    test::write_text(home_.path() / "secret.txt", "密钥\n");
    fs::create_symlink(home_.path() / "secret.txt", pdf / "link-out");
    fs::create_symlink("reference.md", pdf / "link-in");
    fs::create_directory_symlink(home_.path(), pdf / "home-link");
    test::write_text(skills_dir() / "notes.md", "---\nname: notes-skill\n---\n记笔记\n");
    test::write_text(skills_dir() / "other" / "README.md", "另一个\n");
    test::write_text(skills_dir() / "other" / "x.md", "别的技能的文件\n");
    skills_ = fs::canonical(skills_dir());
  }

  test::TempHome home_;
  fs::path skills_;
  BuiltinTool tool_ = make_use_skill();
};

TEST_F(UseSkill, FolderSkillListsItsCompanionFiles) {
  fs::path folder = skills_dir() / "pdf-tools";
  EXPECT_EQ(run(tool_, {{"name", "pdf 工具"}}),
            ok("# 技能：PDF 工具\n来源：" + (folder / "SKILL.md").string() +
               "\n\n---\nname: PDF 工具\ndescription: 处理 PDF\n---\n\n运行 scripts/run.py\n"
               "\n\n## 附带文件（技能目录：" +
               folder.string() +
               "）\n- logo.png\n- reference.md\n- scripts/run.py\n- z dir/b.txt\n"
               "用 use_skill 的 file 参数读取；脚本用 run_shell 以「技能目录/相对路径」的绝对路径运行。"));
}

TEST_F(UseSkill, FindsByNameThenByFolderOrFileName) {
  struct Case {
    std::string name, heading;  // heading empty: not found
  };
  for (const auto& c : std::vector<Case>{{"PDF 工具", "# 技能：PDF 工具\n"},
                                         {"pdf-tools", "# 技能：PDF 工具\n"},
                                         {"NOTES-SKILL", "# 技能：notes-skill\n"},
                                         {"notes", "# 技能：notes-skill\n"},
                                         {"other", "# 技能：other\n"},
                                         {"NOTES", ""},
                                         {"notes.md", ""},
                                         {"", ""}}) {
    Seen seen = run(tool_, {{"name", c.name}});
    if (c.heading.empty())
      EXPECT_EQ(seen, failed("没有名为「" + c.name + "」的技能。已安装：PDF 工具、notes-skill、other")) << c.name;
    else
      EXPECT_TRUE(seen.first == "ok" && seen.second.starts_with(c.heading)) << c.name << ": " << seen.second;
  }

  // A name match anywhere wins over a folder-name match before it.
  std::vector<SkillInfo> skills = {{"beta", "", "/s/alpha/SKILL.md", "/s/alpha"}, {"Alpha", "", "/s/a.md", {}}};
  EXPECT_EQ(find_skill(skills, "alpha"), &skills[1]);
  EXPECT_EQ(find_skill(skills, "beta"), &skills[0]);
  EXPECT_EQ(find_skill(skills, "gamma"), nullptr);
}

TEST_F(UseSkill, FileParameterReadsOnlyInsideThatSkillsFolder) {
  fs::path folder = skills_ / "pdf-tools";
  const Seen outside = failed("只能读取该技能文件夹内的文件");
  struct Case {
    std::string file;
    Seen expected;
  };
  for (const auto& c : std::vector<Case>{
           {"scripts/run.py", ok((folder / "scripts/run.py").string() + "\n\nprint('hi')\n")},
           {" ./scripts/../reference.md ", ok((folder / "reference.md").string() + "\n\n参考资料\n")},
           {"../pdf-tools/reference.md", ok((folder / "reference.md").string() + "\n\n参考资料\n")},
           {(folder / "reference.md").string(), ok((folder / "reference.md").string() + "\n\n参考资料\n")},
           {"link-in", ok((folder / "reference.md").string() + "\n\n参考资料\n")},
           {"logo.png", failed((folder / "logo.png").string() + " 是二进制文件（8 字节），无法按文本读取")},
           {"../other/x.md", outside},
           {"../notes.md", outside},
           {"..", outside},
           {".", outside},
           {"../../secret.txt", outside},
           {(home_.path() / "secret.txt").string(), outside},
           {"/etc/passwd", outside},
           {"link-out", outside},
           {"home-link/secret.txt", outside},
           {"missing.txt", outside},
           {"scripts", outside},
       })
    EXPECT_EQ(run(tool_, {{"name", "PDF 工具"}, {"file", c.file}}), c.expected) << c.file;

  EXPECT_EQ(run(tool_, {{"name", "notes"}, {"file", "notes.md"}}), failed("这是单文件技能，没有附带文件"));
  // Without a file (or with only white space) the main text is read.
  EXPECT_EQ(run(tool_, {{"name", "notes"}, {"file", "  "}}).first, "ok");
}

TEST_F(UseSkill, SkillsLinkedFromOutsideAreNotRead) {
  test::write_text(home_.path() / "outside.md", "---\nname: outside-file\n---\n外面\n");
  fs::create_symlink(home_.path() / "outside.md", skills_dir() / "linked.md");
  test::write_text(home_.path() / "elsewhere" / "SKILL.md", "---\nname: outside-folder\n---\n外面\n");
  test::write_text(home_.path() / "elsewhere" / "data.txt", "外面的数据\n");
  fs::create_directory_symlink(home_.path() / "elsewhere", skills_dir() / "linked-folder");

  EXPECT_EQ(run(tool_, {{"name", "outside-file"}}), failed("技能文件指向技能目录以外，已拒绝读取"));
  EXPECT_EQ(run(tool_, {{"name", "outside-folder"}}), failed("技能文件指向技能目录以外，已拒绝读取"));
  EXPECT_EQ(run(tool_, {{"name", "outside-folder"}, {"file", "data.txt"}}),
            failed("只能读取该技能文件夹内的文件"));
  // A folder linked from inside the skills folder is fine.
  fs::create_directory_symlink(skills_dir() / "pdf-tools", skills_dir() / "pdf-alias");
  EXPECT_EQ(run(tool_, {{"name", "pdf-alias"}, {"file", "reference.md"}}),
            ok((skills_ / "pdf-tools" / "reference.md").string() + "\n\n参考资料\n"));
}

TEST_F(UseSkill, LongTextsAreCutAtSixtyThousandCharacters) {
  fs::path folder = skills_ / "pdf-tools";
  const std::string cut = "\n…（内容过长，已截断）";
  struct Case {
    std::string name, text, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"exactly_the_limit", repeat("汉", 60000), repeat("汉", 60000)},
           {"one_over", repeat("汉", 60001), repeat("汉", 60000) + cut},
           {"invalid_bytes_count_one_each", repeat("\xFF", 60001), repeat("\xEF\xBF\xBD", 60000) + cut},
           {"far_larger_than_read", repeat("abcd", 300000), repeat("abcd", 15000) + cut},
       }) {
    test::write_text(folder / "long.txt", c.text);
    EXPECT_EQ(run(tool_, {{"name", "pdf-tools"}, {"file", "long.txt"}}),
              ok((folder / "long.txt").string() + "\n\n" + c.shown))
        << c.name;
  }
}

TEST(CompanionFiles, AtMostTwoHundredSortedByPath) {
  test::TempHome home;
  fs::path folder = skills_dir() / "many";
  test::write_text(folder / "SKILL.md", "many\n");
  for (int i = 0; i < 230; ++i) test::write_text(folder / ("d" + std::to_string(i % 3)) / std::to_string(i), "");
  std::vector<std::string> files = companion_files(folder, folder / "SKILL.md");
  EXPECT_EQ(files.size(), kCompanionFileLimit);
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), files.size());

  fs::path few = skills_dir() / "few";
  test::write_text(few / "README.md", "few\n");
  test::write_text(few / "b" / "README.md", "nested main-file names are companions\n");
  test::write_text(few / "a.txt", "");
  EXPECT_EQ(companion_files(few, few / "README.md"), (std::vector<std::string>{"a.txt", "b/README.md"}));
}

TEST(UseSkillWithoutSkills, SaysNoneAreInstalled) {
  test::TempHome home;
  EXPECT_EQ(run(make_use_skill(), {{"name", "x"}}), failed("没有名为「x」的技能。已安装：（无）"));
}

// ---- Definitions ------------------------------------------------------------

TEST(KnowledgeTools, DefinitionsAsTheModelSeesThem) {
  auto definition = [](const char* name, const char* description, Json properties, Json required) {
    return Json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters", {{"type", "object"}, {"properties", properties}, {"required", required}}}}}};
  };
  std::vector<BuiltinTool> tools = {make_memory(), make_use_skill(), make_save_skill()};
  std::vector<Json> expected = {
      definition("memory", "管理长期记忆。记忆会出现在以后每次对话的系统提示中，适合保存用户偏好、身份信息、重要事实。",
                 {{"action", {{"type", "string"}, {"enum", Json::array({"add", "remove"})}}},
                  {"text", {{"type", "string"}, {"description", "add：要记住的内容；remove：要删除条目中包含的关键词"}}}},
                 Json::array({"action", "text"})),
      definition("use_skill",
                 "读取一个已安装技能的完整说明（系统提示的「技能」列表里有名称）。文件夹式技能会同时列出附带的文件及其绝对"
                 "路径；用 file 参数读取其中某个文件（如 scripts/run.py、reference.md）。",
                 {{"name", {{"type", "string"}, {"description", "技能名称"}}},
                  {"file", {{"type", "string"}, {"description", "可选：技能文件夹内的相对路径"}}}},
                 Json::array({"name"})),
      definition("save_skill",
                 "把一套可复用的操作流程保存为技能（Markdown）。以后遇到类似任务时可用 use_skill 读取并照做。",
                 {{"name", {{"type", "string"}, {"description", "英文短名，如 deploy-blog"}}},
                  {"description", {{"type", "string"}, {"description", "一句话说明何时使用"}}},
                  {"content", {{"type", "string"}, {"description", "详细步骤"}}}},
                 Json::array({"name", "description", "content"})),
  };
  ASSERT_EQ(tools.size(), expected.size());
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, expected[i]["function"]["name"]);
    EXPECT_EQ(tools[i].definition, expected[i]) << dump_pretty(tools[i].definition);
  }
}

}  // namespace
}  // namespace talvi
