#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/socket.h"
#include "startup/command_line.h"
#include "store/config.h"
#include "support/child.h"
#include "support/printers.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;

const std::string kUsageError = std::string("\n\n") + kHelpText + "\n";

struct ArgsCase {
  std::string name;
  std::vector<std::string> args;
  std::variant<LaunchOptions, EarlyExit> expected;
};
void PrintTo(const ArgsCase& c, std::ostream* out) { *out << c.name; }

LaunchOptions with(std::function<void(LaunchOptions&)> change) {
  LaunchOptions options;
  change(options);
  return options;
}

class Args : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(Args, ParseAsDocumented) { EXPECT_EQ(parse_args(GetParam().args), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Args,
    ::testing::Values(
        ArgsCase{"none", {}, LaunchOptions{}},
        ArgsCase{"cli_then_web_last_wins", {"cli", "web", "cli"}, with([](auto& o) { o.mode = "cli"; })},
        ArgsCase{"host_and_port", {"--host", "0.0.0.0", "--port", "9000"},
                 with([](auto& o) { o.host = "0.0.0.0"; o.port = 9000; })},
        ArgsCase{"bad_port_ignored", {"--port", "abc"}, LaunchOptions{}},
        ArgsCase{"port_over_16_bits_ignored", {"--port", "70000"}, LaunchOptions{}},
        ArgsCase{"negative_port_ignored", {"--port", "-1"}, LaunchOptions{}},
        ArgsCase{"host_last_keeps_default", {"--host"}, LaunchOptions{}},
        ArgsCase{"port_last_keeps_default", {"--port"}, LaunchOptions{}},
        ArgsCase{"headless", {"--headless"}, with([](auto& o) { o.open_ui = false; })},
        ArgsCase{"no_browser_browser_no_tray", {"--no-browser", "--browser", "--no-tray"},
                 with([](auto& o) { o.open_ui = false; o.use_browser = true; o.tray = false; })},
        ArgsCase{"version_stops_before_bogus", {"--version", "--bogus"}, EarlyExit{0, "talvi 0.3.25\n", ""}},
        ArgsCase{"short_version", {"web", "-V"}, EarlyExit{0, "talvi 0.3.25\n", ""}},
        ArgsCase{"help", {"-h"}, EarlyExit{0, std::string(kHelpText) + "\n", ""}},
        ArgsCase{"bogus_before_version", {"--bogus", "--version"}, EarlyExit{2, "", "未知参数：--bogus" + kUsageError}},
        ArgsCase{"unknown_word", {"serve"}, EarlyExit{2, "", "未知参数：serve" + kUsageError}}),
    [](const auto& info) { return info.param.name; });

TEST(Binary, VersionAndUnknownArguments) {
  auto version = test::run({TALVI_BINARY, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "talvi 0.3.25\n");

  auto bogus = test::run({TALVI_BINARY, "--bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "未知参数：--bogus" + kUsageError);
  EXPECT_NE(bogus.err.find("用法:\n  talvi [web|cli] [选项]"), std::string::npos);

  EXPECT_EQ(test::run({TALVI_BINARY, "--version", "--bogus"}).status, 0);
  EXPECT_EQ(test::run({TALVI_BINARY, "--help"}).out, std::string(kHelpText) + "\n");
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

std::string banner(const fs::path& home, unsigned port) {
  return "🌿 岚舟 Talvi v0.3.25 已启动：http://127.0.0.1:" + std::to_string(port) + "/\n   数据目录：" + home.string() +
         "   按 Ctrl+C 退出\n";
}

TEST(Binary, HeadlessStartCreatesTheDataHomeAndRefusesASecondInstance) {
  test::TempHome temp;
  fs::path home = temp.path() / "nested" / "home";
  unsigned port = test::free_port();
  std::map<std::string, std::string> env = {{"TALVI_HOME", home.string()}, {"TALVI_TOKEN", ""}};
  test::Child first({TALVI_BINARY, "web", "--headless", "--port", std::to_string(port)}, env);
  ASSERT_TRUE(first.wait_for_output("按 Ctrl+C 退出\n")) << first.out() << first.err();
  EXPECT_EQ(first.out(), banner(home, port));

  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "sessions"), 0700u);
  EXPECT_EQ(mode_of(home / "skills"), 0700u);
  EXPECT_EQ(mode_of(home / "config.json"), 0600u);
  Config config = load_config_from(home / "config.json");
  EXPECT_EQ(config, default_config());
  EXPECT_EQ(config.profiles.size(), 4u);

  auto second = test::run({TALVI_BINARY, "--headless", "--port", std::to_string(port)}, env);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "🌿 岚舟已在运行：http://127.0.0.1:" + std::to_string(port) + "/\n");
}

TEST(Binary, PortHeldByAnotherProgramMovesToTheNextOne) {
  test::TempHome home;
  unsigned port = test::free_port(2);
  // A listener that never answers: the probe times out and finds no Talvi.
  auto other = listen_first_free("127.0.0.1", static_cast<std::uint16_t>(port), 1);
  ASSERT_TRUE(other);
  test::Child child({TALVI_BINARY, "--headless", "--port", std::to_string(port)});
  ASSERT_TRUE(child.wait_for_output("按 Ctrl+C 退出\n", std::chrono::seconds(15))) << child.out() << child.err();
  EXPECT_EQ(child.out(), banner(home.path(), port + 1));
}

TEST(Binary, WarnsWhenListeningBeyondLoopback) {
  test::TempHome home;
  unsigned port = test::free_port();
  test::Child child({TALVI_BINARY, "--headless", "--host", "0.0.0.0", "--port", std::to_string(port)});
  ASSERT_TRUE(child.wait_for_output("的 API。\n")) << child.out() << child.err();
  EXPECT_EQ(child.out(), banner(home.path(), port) + "⚠ 当前监听 0.0.0.0，局域网内的其他人也能访问并操控你的电脑，请谨慎！\n"
                         "⚠ 监听非本机地址时不检查 Host 头：任何网站都能借 DNS 重绑定打开本页、读到令牌并操控岚舟的 API。\n");
}

TEST(Binary, NoFreePortFails) {
  test::TempHome home;
  auto result = test::run({TALVI_BINARY, "--headless", "--port", "65535"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "无法监听端口 65535-65554\n");
}

TEST(Binary, DataHomeThatCannotBeCreated) {
  test::TempHome home;
  test::write_text(home.path() / "file", "x");
  auto result = test::run({TALVI_BINARY, "--headless"}, {{"TALVI_HOME", (home.path() / "file" / "sub").string()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("无法创建数据目录 " + (home.path() / "file" / "sub").string() + "：")) << result.err;
}

TEST(Binary, RestartWaitsForTheOldInstanceToGo) {
  test::TempHome home;
  unsigned port = test::free_port(2);
  auto old_instance = std::make_unique<test::Child>(
      std::vector<std::string>{TALVI_BINARY, "--headless", "--port", std::to_string(port)});
  ASSERT_TRUE(old_instance->wait_for_output("按 Ctrl+C 退出\n"));
  test::Child restarted({TALVI_BINARY, "--headless", "--port", std::to_string(port)},
                        {{"TALVI_RESTART_WAIT", "1"}, {"TALVI_UPDATED", "0.3.26"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(restarted.out(), "") << "still waiting while the old copy answers";
  old_instance.reset();  // killed
  ASSERT_TRUE(restarted.wait_for_output("按 Ctrl+C 退出\n")) << restarted.out() << restarted.err();
  EXPECT_EQ(restarted.out(), banner(home.path(), port));
}

TEST(Binary, ExitsWithItsParentWhenAsked) {
  test::TempHome home;
  unsigned port = test::free_port();
  // sh starts talvi in the background, stays while it starts up, then ends;
  // talvi notices its new parent.
  std::string command = std::string("'") + TALVI_BINARY + "' --headless --port " + std::to_string(port) +
                        " >/dev/null 2>&1 & echo $!; sleep 1";
  auto result = test::run({"sh", "-c", command}, {{"TALVI_EXIT_WITH_PARENT", "1"}});
  ASSERT_EQ(result.status, 0);
  int pid = std::stoi(result.out);
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    gone = !stat || stat->find(") Z ") != std::string::npos;  // ended (a zombie awaits its reaper)
  }
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace talvi
