#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "store/sessions.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) ::setenv(name.c_str(), value, 1);
      else ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DataHome, FollowsTheEnvironment) {
  struct Case {
    const char* talvi_home;
    const char* home;
    const char* user_profile;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"/data/t", "/home/u", nullptr, "/data/t"},
                                         {"", "/home/u", nullptr, "/home/u/.talvi"},
                                         {nullptr, "/home/u", "/win/u", "/home/u/.talvi"},
                                         {nullptr, "", "/win/u", "/win/u/.talvi"},
                                         {nullptr, nullptr, nullptr, "./.talvi"}}) {
    ScopedEnv env({{"TALVI_HOME", c.talvi_home}, {"HOME", c.home}, {"USERPROFILE", c.user_profile}});
    EXPECT_EQ(data_home().string(), c.expected);
    EXPECT_EQ(config_path().string(), c.expected + "/config.json");
    EXPECT_EQ(sessions_dir().string(), c.expected + "/sessions");
  }
}

TEST(SessionId, OnlyEightToThirtyTwoLowercaseHexDigits) {
  for (std::string id : std::vector<std::string>{"abcdef01", "0123456789abcdef", std::string(32, 'f')}) EXPECT_TRUE(is_valid_session_id(id)) << id;
  for (std::string id : std::vector<std::string>{"", "abc", "abcdef0", "ABCDEF01", "abcdefg1", "../../etc", "abcdef01.json", std::string(33, 'a')})
    EXPECT_FALSE(is_valid_session_id(id)) << id;
}

TEST(Session, NewSessionDefaults) {
  Json session = new_session(std::string(50, 'x'));
  EXPECT_EQ(session["title"], std::string(40, 'x'));
  EXPECT_TRUE(is_valid_session_id(session["id"].get<std::string>()));
  EXPECT_EQ(session["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(session["created"], session["updated"]);
  EXPECT_EQ(session["messages"], Json::array());
  EXPECT_EQ(session["auto_allow"], Json::array());
  EXPECT_TRUE(session["workdir"].is_null());
  EXPECT_EQ(session["computer_confirm"], true);
  EXPECT_EQ(new_session()["title"], "新对话");
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "你";
  EXPECT_EQ(new_session(wide)["title"], wide.substr(0, 40 * 3));
}

TEST(Session, SaveLoadKeepsUnknownKeysAndTouchMovesUpdated) {
  test::TempHome home;
  fs::create_directories(sessions_dir());
  Json session = new_session("hi");
  session["cli_sessions"] = {{"claude", "abc"}};
  session["future_key"] = {1, 2, 3};
  ASSERT_TRUE(save_session(session));
  EXPECT_EQ(load_session(session["id"].get<std::string>()), session);

  double before = session["updated"].get<double>();
  ASSERT_TRUE(touch_and_save(session));
  auto loaded = load_session(session["id"].get<std::string>());
  ASSERT_TRUE(loaded);
  EXPECT_GE((*loaded)["updated"].get<double>(), before);
  EXPECT_EQ((*loaded)["future_key"], Json({1, 2, 3}));
  struct stat info {};
  ASSERT_EQ(::stat((sessions_dir() / (session["id"].get<std::string>() + ".json")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Session, InvalidOrMismatchedIdsAreNotFound) {
  test::TempHome home;
  test::write_text(sessions_dir() / "abcdef0123456789.json", R"({"id": "0000000000000000", "title": "x"})");
  test::write_text(sessions_dir() / "ABCDEF01.json", R"({"id": "ABCDEF01"})");
  test::write_text(sessions_dir() / "bad00bad.json", "not json");
  test::write_text(sessions_dir() / "dee9dee9.json",
                   "{\"id\":\"dee9dee9\",\"messages\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_FALSE(load_session("dee9dee9"));
  test::write_text(home.path() / "secret.json", R"({"id": "../secret"})");
  EXPECT_FALSE(load_session("abcdef0123456789"));
  EXPECT_FALSE(load_session("ABCDEF01"));
  EXPECT_FALSE(load_session("bad00bad"));
  EXPECT_FALSE(load_session("../secret"));
  EXPECT_FALSE(load_session("0123456789abcdef"));
  Json bad = new_session();
  bad["id"] = "../../x";
  EXPECT_FALSE(save_session(bad));
}

std::vector<std::string> listed_ids(const std::vector<SessionSummary>& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item.id);
  return ids;
}

void write_session(const std::string& id, const std::string& title, double updated) {
  test::write_text(sessions_dir() / (id + ".json"),
                   dump_compact(Json{{"id", id}, {"title", title}, {"updated", updated}, {"messages", Json::array()}}));
}

TEST(ListSessions, IgnoresBadNamesAndSortsNewestFirst) {
  test::TempHome home;
  write_session("aaaaaaaa", "old", 100);
  write_session("bbbbbbbb", "new", 300);
  write_session("cccccccc", "middle", 200);
  test::write_text(sessions_dir() / "ABCDEF01.json", R"({"id": "ABCDEF01", "updated": 999})");
  test::write_text(sessions_dir() / "abc.json", R"({"id": "abc", "updated": 999})");
  test::write_text(sessions_dir() / "dddddddd.json", R"({"id": "eeeeeeee", "updated": 999})");
  test::write_text(sessions_dir() / "ffffffff.json", "{broken");
  test::write_text(sessions_dir() / "ffffffff.txt", R"({"id": "ffffffff"})");
  test::write_text(sessions_dir() / "99999999.json", R"({"id": "99999999"})");  // no updated: counts as 0

  auto list = list_sessions();
  EXPECT_EQ(listed_ids(list), (std::vector<std::string>{"bbbbbbbb", "cccccccc", "aaaaaaaa", "99999999"}));
  EXPECT_EQ(sessions_to_json(list)[0], Json({{"id", "bbbbbbbb"}, {"title", "new"}, {"updated", 300.0}}));
  EXPECT_TRUE(fs::exists(sessions_dir() / ".index.json"));
  EXPECT_EQ(list_sessions(), list) << "a warm listing answers the same";
}

TEST(ListSessions, EqualTimesKeepTheDirectoryOrder) {
  test::TempHome home;
  for (std::string id : {"11111111", "22222222", "33333333", "44444444", "55555555", "66666666"})
    write_session(id, id, 42);
  write_session("77777777", "newest", 43);
  std::vector<std::string> walk;
  for (const auto& entry : fs::directory_iterator(sessions_dir())) {
    std::string name = entry.path().filename().string();
    if (name != "77777777.json" && name.ends_with(".json") && name != ".index.json") walk.push_back(name.substr(0, 8));
  }
  walk.insert(walk.begin(), "77777777");
  EXPECT_EQ(listed_ids(list_sessions()), walk);
  EXPECT_EQ(listed_ids(list_sessions()), walk);
}

TEST(ListSessions, RereadsOnlyChangedFiles) {
  test::TempHome home;
  write_session("aaaaaaaa", "first", 1);
  write_session("bbbbbbbb", "second", 2);
  ASSERT_EQ(list_sessions().size(), 2u);

  // Same size and time: the listing trusts the index and never opens the file.
  fs::path a = sessions_dir() / "aaaaaaaa.json";
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  std::string text = *read_file(a);
  std::string same_size = text;
  same_size.replace(same_size.find("first"), 5, "FIRST");
  test::write_text(a, same_size);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  EXPECT_EQ(list_sessions()[1].title, "first");

  // A hand edit that changes the size shows up at once.
  write_session("aaaaaaaa", "edited by hand", 5);
  EXPECT_EQ(list_sessions()[0], (SessionSummary{"aaaaaaaa", "edited by hand", 5.0}));

  // Removed files leave the index.
  fs::remove(sessions_dir() / "bbbbbbbb.json");
  EXPECT_EQ(listed_ids(list_sessions()), std::vector<std::string>{"aaaaaaaa"});
  auto index = *parse_json(*read_file(sessions_dir() / ".index.json"));
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index["aaaaaaaa"]["mtime"].is_string());
}

TEST(ListSessions, DamagedIndexCountsAsEmpty) {
  test::TempHome home;
  write_session("aaaaaaaa", "first", 1);
  test::write_text(sessions_dir() / ".index.json", "garbage");
  EXPECT_EQ(listed_ids(list_sessions()), std::vector<std::string>{"aaaaaaaa"});
  EXPECT_TRUE(parse_json(*read_file(sessions_dir() / ".index.json")).has_value());
}

}  // namespace
}  // namespace talvi
