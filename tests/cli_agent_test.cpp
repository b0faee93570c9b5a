// Command-line agents: the failure texts; the short commands (version check,
// model list) through the login shell here and through a real sshd, with
// hostile program paths and working directories; and the real Claude Code,
// Codex and Gemini CLI (tests/cli_peers) through the running binary's
// settings routes.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_agent/runner.h"
#include "store/config.h"
#include "support/child.h"
#include "support/live_talvi.h"
#include "support/printers.h"
#include "support/processes.h"
#include "support/ssh_server.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::LiveTalvi;
using test::PasswordLogin;
using test::SshServer;
using namespace std::chrono_literals;

const fs::path kCliPeers = CLI_PEERS_DIR;

const std::string kSshAdvice = "失败。请确认主机名、网络，以及已经配置好 SSH 密钥（岚舟不会输入密码）。";

std::string repeated(const std::string& piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

void write_script(const fs::path& path, const std::string& text) {
  test::write_text(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Results as readable text: "ok …" or "error …"; models as "id=name" lines.
std::string outcome(const Result<std::string>& result) { return result ? "ok " + *result : "error " + result.error(); }
std::string outcome(const Result<std::vector<CliModel>>& result) {
  if (!result) return "error " + result.error();
  std::string text = "ok";
  for (const CliModel& model : *result) text += "\n" + model.id + "=" + model.name;
  return text;
}

// ----- failure texts

struct FailureCase {
  std::string name;
  std::string cli;
  std::string command;
  std::string host;
  std::string error_output;
  bool exited;
  int code;
  std::string expected;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureText : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureText, NamesTheCauseAndKeepsTheErrorOutput) {
  const FailureCase& c = GetParam();
  Profile profile;
  profile.kind = "cli";
  profile.cli = c.cli;
  profile.command = c.command;
  profile.host = c.host;
  EXPECT_EQ(agent_failure_text(profile, c.error_output, c.exited, c.code), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    CliAgent, FailureText,
    ::testing::Values(
        FailureCase{"exit_127_here", "claude", "", "", "", true, 127,
                    "找不到程序「claude」。请先在本机安装并登录 Claude Code，或在「程序路径」里填写完整路径。"},
        FailureCase{"command_not_found_here", "codex", "  /opt/codex/bin/codex \t", "",
                    "zsh:1: command not found: /opt/codex/bin/codex\n", true, 1,
                    "找不到程序「/opt/codex/bin/codex」。请先在本机安装并登录 Codex，或在「程序路径」里填写完整路径。"
                    "zsh:1: command not found: /opt/codex/bin/codex"},
        FailureCase{"not_found_on_the_host", "gemini", "", " dev@build-box ", "/bin/sh: 1: exec: gemini: not found\n",
                    true, 127,
                    "找不到程序「gemini」。请先在「dev@build-box」上安装并登录 Gemini，或在「程序路径」里填写完整路径。"
                    "/bin/sh: 1: exec: gemini: not found"},
        FailureCase{"unknown_agent_runs_claude", "aider", "", "", "", true, 127,
                    "找不到程序「claude」。请先在本机安装并登录 命令行智能体，或在「程序路径」里填写完整路径。"},
        FailureCase{"ssh_255_with_the_key_refusal", "agy", "", "-p 2222 dev@build-box",
                    "Warning: Permanently added '[build-box]:2222' (ED25519) to the list of known hosts.\n\n  \n"
                    "dev@build-box: Permission denied (publickey).\n",
                    true, 255,
                    "SSH 连接「-p 2222 dev@build-box」" + kSshAdvice +
                        "Warning: Permanently added '[build-box]:2222' (ED25519) to the list of known hosts.\n"
                        "dev@build-box: Permission denied (publickey)."},
        FailureCase{"ssh_255_comes_before_not_found", "claude", "", "box",
                    "ssh: connect to host box port 22: Connection refused\nbox: not found in ~/.ssh/config\n", true, 255,
                    "SSH 连接「box」" + kSshAdvice +
                        "ssh: connect to host box port 22: Connection refused\nbox: not found in ~/.ssh/config"},
        FailureCase{"exit_255_here_is_the_agents_own", "claude", "", "", "", true, 255, "运行失败（退出码 255）"},
        FailureCase{"exit_255_here_with_output", "claude", "", "", "Error: unknown option '--verbosee'\n", true, 255,
                    "运行失败：Error: unknown option '--verbosee'"},
        FailureCase{"error_output_only", "codex", "", "",
                    "\n  Error: stream disconnected before completion\n\n   \nretrying failed  \n", true, 1,
                    "运行失败：Error: stream disconnected before completion\nretrying failed"},
        FailureCase{"nothing_but_the_code", "gemini", "", "", "\n \n", true, 2, "运行失败（退出码 2）"},
        FailureCase{"ended_by_a_signal", "codex", "", "", "", false, 15, "运行失败（退出码 未知）"},
        FailureCase{"long_output_keeps_both_ends", "claude", "", "", repeated("错", 350) + "\n" + repeated("误", 350) + "\n",
                    true, 1, "运行失败：" + repeated("错", 300) + "\n…[已省略 101 字符]…\n" + repeated("误", 300)}),
    [](const auto& info) { return info.param.name; });

// ----- short commands here and over ssh

enum class Transport { kHere, kSsh };

// Where the short commands run: this machine's login shell with $HOME set to
// a folder of the test's, or a real sshd whose sessions have a $HOME of their
// own. Either way the programs and folders are made on this machine (ssh
// reaches 127.0.0.1), in a scratch folder.
class ShortCommands : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    scratch_ = test::make_temp_dir("talvi-cli-agent");
    sentinel_ = scratch_ / "substituted";
    if (GetParam() == Transport::kSsh) {
      if (auto why = SshServer::missing()) GTEST_SKIP() << *why;
      server_ = std::make_unique<SshServer>();
      home_ = server_->home();
    } else {
      home_ = scratch_ / "home here";
      fs::create_directories(home_);
      local_home_ = std::make_unique<test::ScopedEnv>("HOME", home_.string());
    }
  }
  void TearDown() override {
    server_.reset();
    local_home_.reset();
    std::error_code error;
    fs::remove_all(scratch_, error);
  }

  Profile profile(const std::string& cli, const fs::path& program, const std::string& workdir = "") const {
    Profile p;
    p.kind = "cli";
    p.cli = cli;
    p.command = program.string();
    p.workdir = workdir;
    if (server_) p.host = server_->host_words();
    return p;
  }
  std::string host() const { return server_ ? server_->host_words() : ""; }

  // A name that a shell would run or split if it reached one unquoted: every
  // substitution in it creates the sentinel file.
  std::string hostile(const std::string& tail) const {
    std::string touch = "touch " + sentinel_.string();
    return "it's \"$(" + touch + ")\" `" + touch + "` $(" + touch + ") 中文 " + tail;
  }

  fs::path scratch_;
  fs::path sentinel_;
  fs::path home_;
  std::unique_ptr<SshServer> server_;
  std::unique_ptr<test::ScopedEnv> local_home_;
};

INSTANTIATE_TEST_SUITE_P(CliAgent, ShortCommands, ::testing::Values(Transport::kHere, Transport::kSsh),
                         [](const auto& info) { return info.param == Transport::kHere ? "here" : "ssh"; });

// The working directory is changed to on the side where the agent runs: "~"
// is that side's $HOME, other paths arrive as they were written, and a
// missing one is reported by the script itself.
TEST_P(ShortCommands, WorkdirIsTheRunningSidesAndArrivesIntact) {
  fs::path where = scratch_ / "bin" / "where";
  write_script(where, "#!/bin/sh\npwd\n");
  fs::path hostile_dir = scratch_ / hostile("-d");
  fs::create_directories(hostile_dir);
  fs::create_directories(home_ / "工作 目录");
  // Without a workdir the agent starts wherever the shell starts: the real
  // home over ssh (sshd changes there), this process's folder here.
  std::string start = GetParam() == Transport::kSsh ? ::getpwuid(::getuid())->pw_dir : fs::current_path().string();

  struct Case {
    std::string workdir;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "ok " + start},
      {"~", "ok " + home_.string()},
      {"~/工作 目录", "ok " + (home_ / "工作 目录").string()},
      {hostile_dir.string(), "ok " + hostile_dir.string()},
      {"~/没有 这个", "error 找不到工作目录 ~/没有 这个"},
      {"/nowhere/" + hostile("\\ -d"), "error 找不到工作目录 /nowhere/" + hostile("\\ -d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workdir);
    EXPECT_EQ(outcome(agent_version(profile("claude", where, c.workdir))), c.expected);
  }
  EXPECT_FALSE(fs::exists(sentinel_));
}

// The version check and the model lists run the program named by its full
// path, however hostile, with exactly the words of the command; the lists
// are read from what the program printed.
TEST_P(ShortCommands, VersionAndModelsFromHostilePrograms) {
  fs::path bin = scratch_ / hostile("-n 程序");
  // Each program prints what it was asked for, or its words and a failure.
  const std::string refuse = "*) printf 'unexpected words: %s\\n' \"$*\" >&2; exit 9;;\n";
  write_script(bin / "claude", "#!/bin/sh\ncase \"$*\" in\n--version) echo '9.9.9 (Claude Code)';;\n" + refuse + "esac\n");
  write_script(bin / "agy",
               "#!/bin/sh\ncase \"$*\" in\n"
               "models) printf 'gemini-3-pro\\n\\n  claude-sonnet-4.5  \\n模型 甲\\n';;\n" +
                   refuse + "esac\n");
  write_script(bin / "codex",
               "#!/bin/sh\ncase \"$*\" in\n"
               "--version) echo 'codex-cli 0.0.9';;\n"
               "'debug models') echo 'WARNING: proceeding without PATH aliases' >&2; echo 'loading catalog';\n"
               "  printf '%s\\n' '{\"models\":[{\"slug\":\"z-model\",\"display_name\":\"Z 模型\",\"visibility\":\"list\"},"
               "{\"slug\":\"a-model\"},{\"slug\":\"hidden\",\"display_name\":\"H\",\"visibility\":\"hide\"},"
               "{\"slug\":7},\"odd\"]}';;\n" +
                   refuse + "esac\n");

  EXPECT_EQ(outcome(agent_version(profile("claude", bin / "claude"))), "ok 9.9.9 (Claude Code)");
  EXPECT_EQ(outcome(agent_version(profile("codex", bin / "codex"))), "ok codex-cli 0.0.9");
  EXPECT_EQ(outcome(list_cli_models(profile("agy", bin / "agy"))),
            "ok\ngemini-3-pro=gemini-3-pro\nclaude-sonnet-4.5=claude-sonnet-4.5\n模型 甲=模型 甲");
  EXPECT_EQ(outcome(list_cli_models(profile("codex", bin / "codex"))), "ok\na-model=a-model\nz-model=Z 模型");
  // A program that refuses its words: its error output is the text.
  EXPECT_EQ(outcome(list_cli_models(profile("agy", bin / "claude"))), "error 运行失败：unexpected words: models");

  // A program that is not there, named in the text with the side it is
  // missing on; the shell's own line about it follows.
  fs::path absent = bin / "gemini";
  std::string missing = outcome(agent_version(profile("gemini", absent)));
  std::string advice = "error 找不到程序「" + absent.string() + "」。请先在" + (server_ ? "「" + host() + "」上" : "本机") +
                       "安装并登录 Gemini，或在「程序路径」里填写完整路径。";
  EXPECT_TRUE(missing.starts_with(advice)) << missing;
  EXPECT_NE(missing.find(absent.string(), advice.size()), std::string::npos) << missing;

  EXPECT_FALSE(fs::exists(sentinel_));
}

// ----- ssh failures

// Nothing listens on the port: ssh itself fails with 255 at once.
TEST(CliAgentSsh, UnreachableHostGivesTheSshText) {
  unsigned port = test::free_port();
  std::string host = "-F /dev/null -p " + std::to_string(port) +
                     " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null nobody@127.0.0.1";
  Profile codex;
  codex.kind = "cli";
  codex.cli = "codex";
  codex.host = host;
  std::string expected = "SSH 连接「" + host + "」" + kSshAdvice + "ssh: connect to host 127.0.0.1 port " +
                         std::to_string(port) + ": Connection refused";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(agent_version(codex)), "error " + expected);
  EXPECT_EQ(outcome(list_cli_models(codex)), "error " + expected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A key the server does not know fails at once even where the server would
// take a password: talvi never lets ssh ask for one, not even through an
// askpass program that would answer without a terminal.
TEST(CliAgentSsh, UnknownKeyFailsWithoutAskingForAPassword) {
  if (auto why = SshServer::missing()) GTEST_SKIP() << *why;
  SshServer server(PasswordLogin::kOn);
  fs::path asked = server.dir() / "askpass-ran";
  fs::path askpass = server.dir() / "askpass";
  write_script(askpass, "#!/bin/sh\ntouch '" + asked.string() + "'\necho wrong-password\n");
  test::ScopedEnv program("SSH_ASKPASS", askpass.string());
  test::ScopedEnv force("SSH_ASKPASS_REQUIRE", "force");

  Profile profile;
  profile.kind = "cli";
  profile.cli = "claude";
  profile.host = server.host_words(server.stranger_key());
  auto start = std::chrono::steady_clock::now();
  auto version = agent_version(profile);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(outcome(version), "error SSH 连接「" + profile.host + "」" + kSshAdvice + server.user() +
                                  "@127.0.0.1: Permission denied (publickey,password).");
  EXPECT_FALSE(fs::exists(asked));
  EXPECT_EQ(server.log().find("Failed password"), std::string::npos) << server.log();
}

// The test server takes down with it what its sessions still run, so that no
// test leaves a remote agent behind.
TEST(CliAgentSsh, TestServerEndsItsSessions) {
  if (auto why = SshServer::missing()) GTEST_SKIP() << *why;
  auto server = std::make_unique<SshServer>();
  std::string marker = "sleep 321.5";
  std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes"};
  std::istringstream words(server->host_words());
  for (std::string word; words >> word;) argv.push_back(word);
  argv.push_back(marker);
  test::Child client(argv);
  std::set<int> remote;
  ASSERT_TRUE(test::wait_for(
      [&] {
        remote = test::processes_with(marker);
        remote.erase(client.pid());
        return !remote.empty();
      },
      10s))
      << client.err();
  server.reset();
  EXPECT_TRUE(test::wait_for(
      [&] { return std::none_of(remote.begin(), remote.end(), [](int pid) { return test::process_running(pid); }); },
      5s));
  EXPECT_EQ(client.wait_exit(10s), 255) << client.err();
}

// ----- the real agents through the running binary

struct Peer {
  std::string cli;
  std::string package;
  std::function<std::string(const std::string& version)> version_line;
};

class CliPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"claude", "codex", "gemini"})
      if (!fs::exists(kCliPeers / ".bin" / program))
        GTEST_SKIP() << "the real command-line agents are not installed in tests/cli_peers: run scripts/install-deps.sh";
    // The agents write caches and settings into $HOME; /bin/sh as the login
    // shell makes its "not found" line the same on every machine.
    home_dir_ = test::make_temp_dir("talvi-cli-peers");
    talvi_ = std::make_unique<LiveTalvi>(TALVI_BINARY, std::map<std::string, std::string>{
                                                           {"HOME", home_dir_.string()}, {"SHELL", "/bin/sh"}});
  }
  void TearDown() override {
    talvi_.reset();
    std::error_code error;
    if (!home_dir_.empty()) fs::remove_all(home_dir_, error);
  }

  // The agents are big Node programs: Gemini CLI alone takes about 5 s to
  // print its version.
  test::HttpAnswer post(std::string_view path, const Json& body) const {
    return test::parse_answer(
        test::http_exchange(talvi_->port(), talvi_->request_bytes("POST", path, dump_compact(body)), 60s));
  }

  static Json profile(const std::string& cli, const fs::path& program) {
    return {{"id", "agent"}, {"name", "Agent"}, {"kind", "cli"}, {"cli", cli}, {"command", program.string()}};
  }
  static std::string signature(const std::string& cli, const fs::path& program) {
    Profile p;
    p.id = "agent";
    p.kind = "cli";
    p.cli = cli;
    p.command = program.string();
    return profile_signature(p);
  }

  test::TempHome home_;
  fs::path home_dir_;
  std::unique_ptr<LiveTalvi> talvi_;
};

TEST_F(CliPeers, ConnectionTestAnswersTheInstalledVersion) {
  const std::vector<Peer> peers = {
      {"claude", "@anthropic-ai/claude-code", [](const std::string& v) { return v + " (Claude Code)"; }},
      {"codex", "@openai/codex", [](const std::string& v) { return "codex-cli " + v; }},
      {"gemini", "@google/gemini-cli", [](const std::string& v) { return v; }},
  };
  for (const Peer& peer : peers) {
    SCOPED_TRACE(peer.cli);
    auto package = parse_json(test::read_all(kCliPeers / peer.package / "package.json"));
    ASSERT_TRUE(package && (*package)["version"].is_string());
    fs::path program = kCliPeers / ".bin" / peer.cli;
    auto tested = post("/api/test_model", {{"profile", profile(peer.cli, program)}});
    ASSERT_EQ(tested.status, 200) << tested.body;
    Json answer = tested.json();
    EXPECT_EQ(answer, Json({{"ok", true},
                            {"ms", answer["ms"]},
                            {"version", peer.version_line((*package)["version"])},
                            {"tested_signature", signature(peer.cli, program)}}));
  }

  fs::path absent = kCliPeers / ".bin" / "no-such-agent";
  auto failed = post("/api/test_model", {{"profile", profile("gemini", absent)}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json(), Json({{"error", "找不到程序「" + absent.string() +
                                               "」。请先在本机安装并登录 Gemini，或在「程序路径」里填写完整路径。"
                                               "/bin/sh: 1: exec: " +
                                               absent.string() + ": not found"}}));
}

TEST_F(CliPeers, ModelLists) {
  // Codex's own catalog, without its hidden models, in order of id.
  auto codex = post("/api/models", {{"profile", profile("codex", kCliPeers / ".bin" / "codex")}});
  EXPECT_EQ(codex.status, 200);
  EXPECT_EQ(codex.json(),
            Json({{"models",
                   {"gpt-5.5", "gpt-5.6-luna", "gpt-5.6-sol", "gpt-5.6-terra", "gpt-6-astra", "gpt-6-luna", "gpt-6-sol",
                    "gpt-6.1-sol", "gpt-6.1-terra", "gpt-6.2-astra", "gpt-6.2-sol"}},
                  {"names",
                   {"GPT-5.5", "GPT-5.6-Luna", "GPT-5.6-Sol", "GPT-5.6-Terra", "GPT-6-Astra", "GPT-6-Luna", "GPT-6-Sol",
                    "GPT-6.1-Sol", "GPT-6.1 Terra", "GPT-6.2-Astra", "GPT-6.2-Sol"}}}));

  auto claude = post("/api/models", {{"profile", profile("claude", kCliPeers / ".bin" / "claude")}});
  EXPECT_EQ(claude.status, 200);
  EXPECT_EQ(claude.json(), Json({{"models", {"fable", "opus", "sonnet"}},
                                 {"names", {"Fable（最新 Fable 模型）", "Opus（最新 Opus 模型）", "Sonnet（最新 Sonnet 模型）"}}}));

  auto gemini = post("/api/models", {{"profile", profile("gemini", kCliPeers / ".bin" / "gemini")}});
  EXPECT_EQ(gemini.status, 400);
  EXPECT_EQ(gemini.json(), Json({{"error", "Gemini CLI 不能列出模型，请手动填写模型名称"}}));
}

}  // namespace
}  // namespace talvi
