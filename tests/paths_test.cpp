#include "agent/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace talvi {
namespace {

using test::ScopedEnv;
using test::make_temp_dir;

namespace fs = std::filesystem;

// A home directory with a project in it and a separate data home:
//   {home}/project/src/a.txt, {home}/project/.ssh/key,
//   {home}/project/link_out -> {home}/secret, {home}/project/dangling -> {home}/outside/new.txt,
//   {home}/project/inner_link -> {home}/project/src, {home}/project/file.txt
//   {home}/.ssh/config, {home}/.aws/credentials, {home}/Documents/x
//   {data}/skills/s1/SKILL.md, {data}/config.json
class PathsTest : public ::testing::Test {
 protected:
  PathsTest()
      : root_(make_temp_dir("talvi-paths")),
        home_(root_ / "home"),
        project_(home_ / "project"),
        data_(fs::canonical(data_home_.path())),
        home_env_("HOME", home_.string()) {
    test::write_text(project_ / "src" / "a.txt", "a");
    test::write_text(project_ / "file.txt", "f");
    test::write_text(project_ / ".ssh" / "key", "k");
    test::write_text(home_ / "secret" / "file", "s");
    test::write_text(home_ / ".ssh" / "config", "c");
    test::write_text(home_ / ".aws" / "credentials", "c");
    test::write_text(home_ / "Documents" / "x", "x");
    test::write_text(data_ / "skills" / "s1" / "SKILL.md", "s");
    test::write_text(data_ / "config.json", "{}");
    fs::create_directory_symlink(home_ / "secret", project_ / "link_out");
    fs::create_symlink(home_ / "outside" / "new.txt", project_ / "dangling");
    fs::create_directory_symlink(project_ / "src", project_ / "inner_link");
  }
  ~PathsTest() override {
    std::error_code error;
    fs::remove_all(root_, error);
  }

  // Replaces {home}, {data} and {root} in `text`.
  std::string fill(std::string text) const {
    for (auto [mark, value] : {std::pair<std::string, std::string>{"{home}", home_.string()},
                               {"{data}", data_.string()},
                               {"{root}", root_.string()}}) {
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    }
    return text;
  }

  test::TempHome data_home_;  // TALVI_HOME
  fs::path root_, home_, project_, data_;
  ScopedEnv home_env_;
};

template <class T>
std::string render(const Result<T>& result) {
  return result ? result->string() : result.error();
}

struct ToolPathCase {
  std::string name;
  std::string workdir;   // with {home}/{data}
  std::string argument;  // with {home}/{data}
  std::string expected;  // the path, or the whole error text
};
void PrintTo(const ToolPathCase& c, std::ostream* out) { *out << c.name; }

class ToolPath : public PathsTest, public ::testing::WithParamInterface<ToolPathCase> {};

TEST_P(ToolPath, ResolvesOrRefuses) {
  const auto& c = GetParam();
  EXPECT_EQ(render(resolve_tool_path(fill(c.workdir), fill(c.argument))), fill(c.expected));
}

const std::string kOutside = "路径超出工作目录（{home}/project）：";
const std::string kProtected = "该路径受保护，智能体不能读写：";

INSTANTIATE_TEST_SUITE_P(
    Rules, ToolPath,
    ::testing::Values(
        ToolPathCase{"relative_inside", "{home}/project", "src/a.txt", "{home}/project/src/a.txt"},
        ToolPathCase{"empty_is_the_workdir", "{home}/project", "", "{home}/project"},
        ToolPathCase{"argument_is_trimmed", "{home}/project", "  src/a.txt\t", "{home}/project/src/a.txt"},
        ToolPathCase{"dot_components_resolved", "{home}/project", "./src/../src/./a.txt", "{home}/project/src/a.txt"},
        ToolPathCase{"missing_parents_kept", "{home}/project", "new/dir/f.txt", "{home}/project/new/dir/f.txt"},
        ToolPathCase{"missing_part_climbs_lexically", "{home}/project", "new/../file.txt", "{home}/project/file.txt"},
        ToolPathCase{"climbing_out_refused", "{home}/project", "../x", kOutside + "{home}/x"},
        ToolPathCase{"climbing_out_and_back_in", "{home}/project", "src/../../project/file.txt",
                     "{home}/project/file.txt"},
        ToolPathCase{"missing_part_climbs_out", "{home}/project", "nothing/../../x", kOutside + "{home}/x"},
        ToolPathCase{"climbing_past_root_stops_there", "{home}/project", "/../../etc", kOutside + "/etc"},
        ToolPathCase{"absolute_inside", "{home}/project", "{home}/project/src/a.txt", "{home}/project/src/a.txt"},
        ToolPathCase{"absolute_outside", "{home}/project", "/etc/passwd", kOutside + "/etc/passwd"},
        ToolPathCase{"tilde_path_outside", "{home}/project", "~/Documents/x", kOutside + "{home}/Documents/x"},
        ToolPathCase{"tilde_alone_outside", "{home}/project", "~", kOutside + "{home}"},
        ToolPathCase{"tilde_user_is_a_plain_name", "{home}/project", "~user/x", "{home}/project/~user/x"},
        ToolPathCase{"symlink_pointing_outside", "{home}/project", "link_out/file", kOutside + "{home}/secret/file"},
        ToolPathCase{"dangling_symlink_pointing_outside", "{home}/project", "dangling",
                     kOutside + "{home}/outside/new.txt"},
        ToolPathCase{"symlink_staying_inside", "{home}/project", "inner_link/a.txt", "{home}/project/src/a.txt"},
        ToolPathCase{"ssh_folder_inside_the_project", "{home}/project", ".ssh/key",
                     kProtected + "{home}/project/.ssh/key"},
        ToolPathCase{"gnupg_folder_any_case", "{home}/project", "sub/.GnuPG/x",
                     kProtected + "{home}/project/sub/.GnuPG/x"},
        ToolPathCase{"skill_file_allowed_from_anywhere", "{home}/project", "{data}/skills/s1/SKILL.md",
                     "{data}/skills/s1/SKILL.md"},
        ToolPathCase{"new_skill_file_allowed", "{home}/project", "{data}/skills/new.md", "{data}/skills/new.md"},
        ToolPathCase{"skills_folder_itself_outside", "{home}/project", "{data}/skills", kOutside + "{data}/skills"},
        ToolPathCase{"data_home_outside", "{home}/project", "{data}/config.json", kOutside + "{data}/config.json"},
        ToolPathCase{"home_ssh_from_home", "{home}", "~/.ssh/config", kProtected + "{home}/.ssh/config"},
        ToolPathCase{"home_aws_from_home", "{home}", ".aws/credentials", kProtected + "{home}/.aws/credentials"},
        ToolPathCase{"home_talvi_from_home", "{home}", "~/.talvi/config.json",
                     kProtected + "{home}/.talvi/config.json"},
        ToolPathCase{"home_kube_itself", "{home}", ".kube", kProtected + "{home}/.kube"},
        ToolPathCase{"similar_name_not_protected", "{home}", ".awsome/x", "{home}/.awsome/x"},
        ToolPathCase{"aws_below_home_top_not_protected", "{home}", "project/.aws/x", "{home}/project/.aws/x"},
        ToolPathCase{"documents_from_home", "{home}", "Documents/x", "{home}/Documents/x"},
        ToolPathCase{"data_home_as_workdir", "{data}", "config.json", kProtected + "{data}/config.json"},
        ToolPathCase{"data_home_itself", "{data}", "", kProtected + "{data}"},
        ToolPathCase{"skills_inside_data_home_workdir", "{data}", "skills/s1/SKILL.md", "{data}/skills/s1/SKILL.md"},
        ToolPathCase{"root_workdir_allows_etc", "/", "etc/nothing-here", "/etc/nothing-here"},
        ToolPathCase{"root_workdir_still_protects_ssh", "/", "{home}/.ssh/config", kProtected + "{home}/.ssh/config"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PathsTest, ProtectsTheDefaultDataHomeUnderHome) {
  // Without TALVI_HOME the data home is ~/.talvi; it stays protected even
  // when the working directory is the home directory.
  ScopedEnv no_data_home("TALVI_HOME", std::nullopt);
  EXPECT_EQ(render(resolve_tool_path(home_, ".talvi/skills")), kProtected + home_.string() + "/.talvi/skills");
  test::write_text(home_ / ".talvi" / "skills" / "s" / "SKILL.md", "s");
  EXPECT_EQ(render(resolve_tool_path(project_, "~/.talvi/skills/s/SKILL.md")),
            home_.string() + "/.talvi/skills/s/SKILL.md");
}

struct WorkdirCase {
  std::string name;
  std::optional<std::string> session;
  std::string setting;
  std::string expected;  // the directory, or the whole error text
  std::string notice;    // what the run says about it
};
void PrintTo(const WorkdirCase& c, std::ostream* out) { *out << c.name; }

class Workdir : public PathsTest, public ::testing::WithParamInterface<WorkdirCase> {};

TEST_P(Workdir, ResolvesOrFails) {
  const auto& c = GetParam();
  fs::create_directory_symlink(project_ / "src", home_ / "src_link");
  std::optional<std::string> session;
  if (c.session) session = fill(*c.session);
  EXPECT_EQ(render(resolve_workdir(session, fill(c.setting))), fill(c.expected));
  auto for_run = resolve_run_workdir(session, fill(c.setting));
  EXPECT_EQ(for_run ? for_run->notice : std::string(), fill(c.notice));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Workdir,
    ::testing::Values(
        WorkdirCase{"session_directory_with_tilde", "~/project", "", "{home}/project"},
        WorkdirCase{"session_tilde_alone", "~", "/tmp", "{home}"},
        WorkdirCase{"session_directory_wins_over_setting", "{home}/Documents", "~/project", "{home}/Documents"},
        WorkdirCase{"session_symlink_made_canonical", "~/src_link", "", "{home}/project/src"},
        WorkdirCase{"missing_session_directory_is_an_error", "~/nope", "~/project",
                    "工作目录不存在或不可访问：{home}/nope"},
        WorkdirCase{"session_file_is_an_error", "~/project/file.txt", "",
                    "工作目录不存在或不可访问：{home}/project/file.txt"},
        WorkdirCase{"empty_session_uses_setting", "", "  ~/project  ", "{home}/project"},
        WorkdirCase{"no_session_uses_trimmed_setting", std::nullopt, "\t{home}/project\n", "{home}/project"},
        WorkdirCase{"bad_setting_falls_back_to_home", std::nullopt, " ~/nope ", "{home}",
                    "工作目录 ~/nope 不存在，已改用 {home}"},
        WorkdirCase{"setting_naming_a_file_falls_back_to_home", std::nullopt, "~/project/file.txt", "{home}",
                    "工作目录 ~/project/file.txt 不存在，已改用 {home}"},
        WorkdirCase{"empty_setting_falls_back_to_home", std::nullopt, "   ", "{home}"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PathsTest, HomeFallsBackToUserProfileThenDot) {
  ScopedEnv no_home("HOME", std::nullopt);
  {
    ScopedEnv profile("USERPROFILE", project_.string());
    EXPECT_EQ(render(resolve_workdir(std::nullopt, "")), project_.string());
  }
  ScopedEnv empty_profile("USERPROFILE", "");
  EXPECT_EQ(render(resolve_workdir(std::nullopt, "")), ".");
}

struct CloudCase {
  std::string path;  // with {home}
  bool cloud;
};
void PrintTo(const CloudCase& c, std::ostream* out) { *out << c.path; }

class Cloud : public PathsTest, public ::testing::WithParamInterface<CloudCase> {};

TEST_P(Cloud, KnowsCloudAndPhotoPlaces) {
  EXPECT_EQ(in_cloud_storage(fill(GetParam().path)), GetParam().cloud);
  EXPECT_EQ(in_cloud_storage(fill(GetParam().path), home_), GetParam().cloud);
}

INSTANTIATE_TEST_SUITE_P(
    Places, Cloud,
    ::testing::Values(CloudCase{"{home}/Library/Mobile Documents", true},
                      CloudCase{"{home}/Library/Mobile Documents/com~apple~CloudDocs/a.txt", true},
                      CloudCase{"{home}/Library/CloudStorage/GoogleDrive-x/f", true},
                      CloudCase{"{home}/library/cloudstorage/x", true}, CloudCase{"{home}/Library/Caches/x", false},
                      CloudCase{"{home}/Library", false}, CloudCase{"{home}/Dropbox/a", true},
                      CloudCase{"{home}/Dropbox (Personal)/a", true}, CloudCase{"{home}/DropboxOld", false},
                      CloudCase{"{home}/OneDrive - Contoso/a", true}, CloudCase{"{home}/Google Drive", true},
                      CloudCase{"{home}/iCloud Drive/x", true}, CloudCase{"{home}/Box Sync/x", true},
                      CloudCase{"{home}/Creative Cloud Files/x", true}, CloudCase{"{home}/坚果云/x", true},
                      CloudCase{"{home}/BaiduNetdisk/x", true}, CloudCase{"{home}/Documents/Dropbox/x", false},
                      CloudCase{"{home}/Pictures/Photos Library.photoslibrary/originals/x", true},
                      CloudCase{"/Volumes/Disk/Old.PhotoLibrary", true}, CloudCase{"/tmp/Dropbox/x", false},
                      CloudCase{"{home}/project/notes.txt", false}, CloudCase{"{home}", false}));

}  // namespace
}  // namespace talvi
