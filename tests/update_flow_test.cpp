// Self-update end to end: the real talvi in a temporary install folder,
// a loopback HTTPS server with the test CA, releases built by
// scripts/make-release.sh with a key made for this test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/process.h"
#include "support/certs.h"
#include "support/live_talvi.h"
#include "support/page_server.h"
#include "support/processes.h"
#include "support/tar_archive.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::HttpAnswer;
using test::LiveTalvi;
using test::Page;
using test::PageServer;
using test::TarEntry;
using namespace std::chrono_literals;

// One key and the prepared inputs, shared by every test of this file.
struct Releases {
  fs::path dir;
  fs::path key;
  std::string public_hex;
  fs::path next_archive;  // talvi-next as "talvi" plus the marker
};

std::string run(const std::vector<std::string>& argv) {
  auto output = run_capture(argv);
  if (!output || output->exit_status != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
  return output->out;
}

// Removed when the test process ends: it holds a copy of talvi-next.
fs::path g_releases_dir;

const Releases& releases() {
  static const Releases made = [] {
    Releases r;
    r.dir = test::make_temp_dir("talvi-releases");
    g_releases_dir = r.dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(g_releases_dir, ignored);
    });
    r.key = r.dir / "key.pem";
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", r.key.string()});
    std::string der = run({"sh", "-c", "openssl pkey -in '" + r.key.string() + "' -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n'"});
    r.public_hex = der;
    fs::create_directories(r.dir / "next");
    fs::copy_file(TALVI_NEXT_BINARY, r.dir / "next" / "talvi");
    run({MAKE_RELEASE_SCRIPT, "--key", r.key.string(), "--version", "0.3.26", "--url", "https://unused/", "--out",
         (r.dir / "next-release").string(), "--files", (r.dir / "next").string()});
    r.next_archive = r.dir / "next-release" / "talvi.tar.gz";
    return r;
  }();
  return made;
}

// The manifest for `archive` served at `url`, built by the release script.
std::string release_manifest(const fs::path& archive, const std::string& version, const std::string& url,
                             const std::string& platform = "linux-x86_64") {
  fs::path out = test::make_temp_dir("talvi-release");
  run({MAKE_RELEASE_SCRIPT, "--key", releases().key.string(), "--version", version, "--url", url, "--out",
       out.string(), "--notes", "更快了", "--platform", platform, "--archive", archive.string()});
  std::string text = *read_file(out / "manifest.json");
  fs::remove_all(out);
  return text;
}

// {"signed": {"payload", "signature"}} for any payload text, signed with the
// run's key the way the release script signs.
std::string signed_manifest(const std::string& payload) {
  fs::path dir = test::make_temp_dir("talvi-sign");
  test::write_text(dir / "payload", payload);
  run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", releases().key.string(), "-in", (dir / "payload").string(),
       "-out", (dir / "signature").string()});
  std::string signature = hex_encode(*read_file(dir / "signature"));
  fs::remove_all(dir);
  return dump_compact(Json{{"signed", {{"payload", payload}, {"signature", signature}}}});
}

// A gate that holds answers of the page server until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    releases();
    root_ = test::make_temp_dir("talvi-update");
    // Same file system as the build, so that the binary can be hard-linked in.
    folder_ = fs::path(TALVI_BINARY).parent_path() / ("update-test-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::create_hard_link(TALVI_BINARY, folder_ / "talvi");
    std::ofstream(folder_ / "talvi.install") << "";
    mark_ = root_ / "mark";
    const auto& certs = test::TestCertificates::get();
    server_ = std::make_unique<PageServer>(certs.cert(test::TestCertificate::kCaSigned),
                                           certs.key(test::TestCertificate::kCaSigned));
  }
  void TearDown() override {
    gate_.open();  // a held answer must not keep the server from closing
    talvi_.reset();  // every copy of it, restarted ones included
    server_.reset();
    fs::remove_all(folder_);
    fs::remove_all(root_);
    // Nothing this test started may outlive it.
    EXPECT_EQ(test::processes_with(folder_.string()), std::set<int>{});
  }

  // `watch_parent`: TALVI_EXIT_WITH_PARENT=1, so that the program ends with
  // this process should it die. The program counts the variable as set
  // whatever its value, even empty, and refuses to restart itself then;
  // Child drops a variable given as "", so "" leaves it unset.
  std::map<std::string, std::string> env(bool watch_parent = true) const {
    return {{"TALVI_UPDATE_URL", server_->url("/manifest.json")},
            {"TALVI_UPDATE_KEY", releases().public_hex},
            {"TALVI_CA_FILE", test::TestCertificates::get().ca().string()},
            {"TALVI_EXIT_WITH_PARENT", watch_parent ? "1" : ""}};
  }
  // Output into a file: a restarted copy inherits it, and pipes would stay
  // open for as long as that copy lives.
  void start(bool watch_parent = true) {
    talvi_.reset();
    fs::remove(root_ / "talvi.log");  // its banner is read from the start
    talvi_ = std::make_unique<LiveTalvi>((folder_ / "talvi").string(), env(watch_parent),
                                         test::LiveTalviOptions{.log = root_ / "talvi.log", .wrapper = {}});
  }
  std::string log() const { return test::read_all(root_ / "talvi.log"); }

  // Serves `archive` and a manifest naming it; `version` and others as given.
  void publish(const fs::path& archive, const std::string& version = "0.3.26",
               const std::string& platform = "linux-x86_64") {
    server_->serve("/talvi.tar.gz", Page{200, {}, *read_file(archive)});
    serve_manifest(release_manifest(archive, version, server_->url("/talvi.tar.gz"), platform));
  }
  void serve_manifest(const std::string& text) {
    server_->serve("/manifest.json", Page{200, {{"Content-Type", "application/json"}}, text});
  }
  // An archive of `entries` in the test's folder.
  fs::path archive_of(const std::string& name, const std::vector<TarEntry>& entries) const {
    fs::path file = root_ / (name + ".tar.gz");
    test::write_tar_gz(file, entries);
    return file;
  }

  // A "talvi" that notes how it was run in the mark file and prints
  // `version`; in web mode it ends at once.
  std::string marking_program(const std::string& version = "0.3.26") const {
    return "#!/bin/sh\necho \"$0 $*\" >>'" + mark_.string() + "'\necho 'talvi " + version + "'\n";
  }
  std::string mark() const { return fs::exists(mark_) ? test::read_all(mark_) : ""; }

  // Requests for the download the page server has seen.
  size_t downloads() const {
    size_t count = 0;
    for (const auto& request : server_->requests()) count += request.path == "/talvi.tar.gz";
    return count;
  }

  // An install, given time for a large download under the sanitizers.
  HttpAnswer install(const LiveTalvi& talvi, bool restart) const {
    std::string body = dump_compact(Json{{"restart", restart}});
    std::string request = talvi.request_bytes("POST", "/api/update/install", body);
    return test::parse_answer(test::http_exchange(talvi.port(), request, 60s));
  }
  HttpAnswer install(bool restart = false) const { return install(*talvi_, restart); }

  // The status from whatever copy answers the port, once `done` holds it;
  // null after `limit`.
  Json status_once(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit = 30s) const {
    Json last;
    test::wait_for(
        [&] {
          try {
            last = talvi_->get("/api/update/status").json();
          } catch (const std::runtime_error&) {
            last = nullptr;  // between two copies nobody listens
          }
          return last.is_object() && done(last);
        },
        limit);
    return last.is_object() && done(last) ? last : Json();
  }

  // Nothing moved: the installed files, no staging, no download, nothing
  // pending.
  void expect_untouched(const std::string& name, const LiveTalvi& talvi, const fs::path& home) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"talvi", "talvi.install"})) << name;
    EXPECT_TRUE(fs::equivalent(folder_ / "talvi", TALVI_BINARY)) << name;
    fs::path work = home / "update";
    EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work)) << name;
    HttpAnswer status = talvi.get("/api/update/status");
    EXPECT_EQ(status.json()["current"], "0.3.25") << name;
    EXPECT_EQ(status.json()["pending"], nullptr) << name;
    EXPECT_EQ(status.json()["progress"], nullptr) << name;
  }
  void expect_untouched(const std::string& name) { expect_untouched(name, *talvi_, home_.path()); }

  test::TempHome home_;
  fs::path root_;
  fs::path folder_;
  fs::path mark_;
  Gate gate_;
  std::unique_ptr<PageServer> server_;
  std::unique_ptr<LiveTalvi> talvi_;
};

TEST_F(UpdateFlow, ABareBuildCannotUpdateItself) {
  fs::remove(folder_ / "talvi.install");
  publish(releases().next_archive);
  start();
  HttpAnswer status = talvi_->get("/api/update/status");
  EXPECT_EQ(status.json()["supported"], false);
  HttpAnswer check = talvi_->get("/api/update/check");
  EXPECT_EQ(check.json()["latest"], "0.3.26");  // the check runs all the same
  HttpAnswer answer = talvi_->post("/api/update/install", Json{{"restart", true}});
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.json()["error"], "这种运行方式不支持自动更新，请到 https://talvi.app/download 下载新版");
  HttpAnswer restart = talvi_->post("/api/update/restart", Json::object());
  EXPECT_EQ(restart.status, 400);
  EXPECT_EQ(restart.json()["error"], "没有待安装的新版本");
}


// The whole way: check, install with a restart, the new version on the same
// port, the old files kept beside it.
TEST_F(UpdateFlow, InstallsAndRestartsIntoTheNewVersion) {
  publish(releases().next_archive);
  start(/*watch_parent=*/false);
  const int old_pid = talvi_->pid();

  HttpAnswer check = talvi_->get("/api/update/check");
  EXPECT_EQ(check.json()["latest"], "0.3.26");
  EXPECT_EQ(check.json()["notes"], "更快了");
  EXPECT_EQ(check.json()["available"], true);
  EXPECT_EQ(check.json()["supported"], true);

  HttpAnswer answer = install(/*restart=*/true);
  ASSERT_EQ(answer.status, 200) << answer.body << log();
  EXPECT_EQ(answer.json()["ok"], true);
  EXPECT_EQ(answer.json()["version"], "0.3.26");
  EXPECT_EQ(answer.json()["restarting"], true);

  EXPECT_EQ(talvi_->child().wait_exit(30s), 0) << log();
  Json status = status_once([](const Json& s) { return s["current"] == "0.3.26"; });
  ASSERT_TRUE(status.is_object()) << log();
  EXPECT_EQ(status["just_updated"], "0.3.26");
  EXPECT_EQ(status["update_failed"], nullptr);
  EXPECT_EQ(status["pending"], nullptr);
  std::set<int> copies = talvi_->copies();
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies.contains(old_pid));

  auto version = run_capture({(folder_ / "talvi").string(), "--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out, "talvi 0.3.26\n");
  EXPECT_TRUE(fs::equivalent(folder_ / "talvi.previous", TALVI_BINARY));
  EXPECT_TRUE(fs::exists(folder_ / "talvi.install.previous"));
  EXPECT_FALSE(fs::exists(folder_ / ".talvi-update"));
}

// The update bar's way: installed without a restart, the new version waits
// (the old one still runs, its file already replaced) until the restart
// route starts it.
TEST_F(UpdateFlow, ThePendingVersionStartsWithTheRestartRoute) {
  publish(releases().next_archive);
  start(/*watch_parent=*/false);
  const int old_pid = talvi_->pid();

  HttpAnswer answer = install(/*restart=*/false);
  ASSERT_EQ(answer.status, 200) << answer.body << log();
  EXPECT_EQ(answer.json()["restarting"], false);
  HttpAnswer waiting = talvi_->get("/api/update/status");
  EXPECT_EQ(waiting.json()["current"], "0.3.25");
  EXPECT_EQ(waiting.json()["pending"], "0.3.26");
  EXPECT_EQ(talvi_->copies(), std::set<int>{old_pid});

  // Asked again meanwhile: the waiting version is the answer, and the old
  // files kept for a fallback stay those of the running version.
  HttpAnswer again = install(/*restart=*/false);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["version"], "0.3.26");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(fs::equivalent(folder_ / "talvi.previous", TALVI_BINARY));

  HttpAnswer restart = talvi_->post("/api/update/restart", Json::object());
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.json(), (Json{{"ok", true}, {"version", "0.3.26"}}));
  EXPECT_EQ(talvi_->child().wait_exit(30s), 0) << log();
  Json status = status_once([](const Json& s) { return s["current"] == "0.3.26"; });
  ASSERT_TRUE(status.is_object()) << log();
  EXPECT_EQ(status["just_updated"], "0.3.26");
  EXPECT_EQ(status["pending"], nullptr);
}

// A new version that passes its version check but does not come up, by
// ending at once or by never answering (given up after 15 s, with whatever
// it started): the old files come back and the old version answers on the
// port with the news.
TEST_F(UpdateFlow, RollsBackWhenTheNewVersionDoesNotStart) {
  const std::string version_check = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'talvi 0.3.26'; exit 0; fi\n";
  const fs::path helper_pid = root_ / "helper.pid";
  struct Case {
    std::string name;
    std::string web_mode;  // what the new talvi does when started as the program
  };
  const std::vector<Case> cases = {
      {"ends_at_once", "exit 3\n"},
      {"never_answers", "sh -c 'echo $$ >\"$0\"; exec sleep 600' '" + helper_pid.string() + "' &\nwait\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a helper the installation did not have: it must go again too.
    publish(archive_of(c.name, {{"talvi", version_check + c.web_mode},
                                {"talvi.install", "0.3.26\n"},
                                {"talvi-computer", "#!/bin/sh\n"}}));
    start(/*watch_parent=*/false);
    const int old_pid = talvi_->pid();

    HttpAnswer answer = install(/*restart=*/true);
    ASSERT_EQ(answer.status, 200) << answer.body << log();
    EXPECT_EQ(answer.json()["restarting"], true);
    EXPECT_EQ(talvi_->child().wait_exit(40s), 0) << log();

    Json status = status_once([](const Json& s) { return !s["update_failed"].is_null(); });
    ASSERT_TRUE(status.is_object()) << log();
    EXPECT_EQ(status["update_failed"], "新版本 0.3.26 没有正常启动，已回到 0.3.25");
    EXPECT_EQ(status["current"], "0.3.25");
    EXPECT_EQ(status["just_updated"], nullptr);
    EXPECT_EQ(status["pending"], nullptr);
    std::set<int> copies = talvi_->copies();
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_FALSE(copies.contains(old_pid));
    EXPECT_TRUE(fs::equivalent(folder_ / "talvi", TALVI_BINARY));
    EXPECT_EQ(*read_file(folder_ / "talvi.install"), "");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"talvi", "talvi.install"}));
    if (fs::exists(helper_pid)) {
      int helper = std::stoi(test::read_all(helper_pid));
      EXPECT_TRUE(test::wait_for([&] { return !test::process_running(helper); }, 2s))
          << "what the new version started outlives it";
      ::kill(helper, SIGKILL);
    }
    talvi_.reset();
  }
}

// Every way an install is refused before anything of the new version is
// kept: the answer's text, the files as they were, nothing pending, no work
// left behind, and no program from an archive ever run (the one exception
// is the staged version check, which runs it in the staging folder).
TEST_F(UpdateFlow, RefusesWithoutTouchingTheInstallation) {
  start();
  const std::string marking = marking_program();
  const fs::path good = archive_of("good", {{"talvi", marking}, {"talvi.install", ""}});
  const std::string good_bytes = *read_file(good);
  const std::string download_url = server_->url("/talvi.tar.gz");
  auto manifest = [&](const std::string& version = "0.3.26", const std::string& url = "") {
    return release_manifest(good, version, url.empty() ? download_url : url);
  };
  auto serve_download = [&](Page page) { server_->serve("/talvi.tar.gz", std::move(page)); };

  struct Refusal {
    std::string name;
    std::function<void()> publish;
    int status;
    std::string error;  // a text ending in "…" is compared up to there
    bool downloads;     // whether the download is fetched before the refusal
    std::string mark = {};
  };
  const fs::path staged = folder_ / ".talvi-update" / "talvi";
  const std::vector<Refusal> cases = {
      {"tampered_payload",
       [&] {
         Json signed_manifest = *parse_json(manifest());
         std::string payload = signed_manifest["signed"]["payload"];
         payload.replace(payload.find("/talvi.tar.gz"), 13, "/other.tar.gz");
         signed_manifest["signed"]["payload"] = payload;
         serve_manifest(dump_compact(signed_manifest));
         serve_download(Page{200, {}, good_bytes});
       },
       500, "版本信息的签名校验不通过（可能被篡改），已忽略", false},
      {"no_signature",
       [&] {
         Json signed_manifest = *parse_json(manifest());
         signed_manifest["signed"].erase("signature");
         serve_manifest(dump_compact(signed_manifest));
       },
       500, "版本信息没有发布者签名，已忽略", false},
      {"payload_not_json", [&] { serve_manifest(signed_manifest("version 0.3.26, trust me")); }, 500,
       "版本信息格式不对", false},
      {"other_platform_only",
       [&] { serve_manifest(release_manifest(good, "0.3.26", download_url, "linux-aarch64")); }, 500,
       "版本信息里没有这个系统的下载地址或校验值", false},
      {"older", [&] { serve_manifest(manifest("0.3.24")); }, 500, "已是最新版本（0.3.25）", false},
      {"prerelease_of_current", [&] { serve_manifest(manifest("0.3.25-rc1")); }, 500, "已是最新版本（0.3.25）", false},
      {"plain_http",
       [&] {
         std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/talvi.tar.gz";
         serve_manifest(manifest("0.3.26", plain));
       },
       500, "更新下载地址必须使用 HTTPS", false},
      {"digest_mismatch",
       [&] {
         serve_manifest(manifest());
         serve_download(Page{200, {}, *read_file(archive_of("other", {{"talvi", marking}}))});
       },
       500, "下载的安装包校验不通过（文件不完整或被篡改），已丢弃", true},
      // Content-Length announces more than comes: the transfer fails.
      {"cut_short",
       [&] {
         serve_manifest(manifest());
         serve_download(Page{200, {}, good_bytes, false, good_bytes.size() / 2});
       },
       500, "下载中断：网络错误：…", true},
      // Nothing announced: the early end looks like the end, and the digest
      // finds the difference.
      {"cut_short_without_length",
       [&] {
         serve_manifest(manifest());
         serve_download(Page{200, {}, good_bytes, false, good_bytes.size() / 2, true});
       },
       500, "下载的安装包校验不通过（文件不完整或被篡改），已丢弃", true},
      {"parent_path",
       [&] {
         fs::path archive = archive_of("parent", {{"talvi", marking}, {"talvi.install", ""}, {"../talvi", marking}});
         publish(archive);
       },
       500, "安装包内容异常（../talvi），已放弃更新", true},
      {"absolute_path",
       [&] { publish(archive_of("absolute", {{(root_ / "talvi").string(), marking}, {"talvi.install", ""}})); }, 500,
       "安装包内容异常（" + (root_ / "talvi").string() + "），已放弃更新", true},
      {"symlink",
       [&] {
         publish(archive_of("symlink",
                            {{"talvi", marking}, {"talvi.install", ""}, {"talvi-computer", "", AE_IFLNK, "/bin/sh"}}));
       },
       500, "安装包内容异常（talvi-computer），已放弃更新", true},
      {"extra_entry",
       [&] { publish(archive_of("extra", {{"talvi", marking}, {"talvi.install", ""}, {"README", marking}})); }, 500,
       "安装包内容异常（README），已放弃更新", true},
      {"wrong_version",
       [&] { publish(archive_of("wrong", {{"talvi", marking_program("0.3.27")}, {"talvi.install", ""}})); }, 500,
       "新版本无法在这台电脑上运行，已放弃更新", true, staged.string() + " --version\n"},
      {"bare_executable",
       [&] {
         test::write_text(root_ / "bare", marking);
         publish(root_ / "bare");
       },
       500, "无法打开下载的安装包", true},
  };
  for (const auto& c : cases) {
    fs::remove(mark_);
    c.publish();
    size_t before = downloads();
    HttpAnswer answer = install();
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    Json body = answer.json();
    std::string error = body.is_object() ? body.value("error", "") : "";
    // A cut detected by the transfer itself ends in the library's own words.
    if (c.error.ends_with("…"))
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << error;
    else
      EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(downloads() - before, c.downloads ? 1u : 0u) << c.name;
    EXPECT_EQ(mark(), c.mark) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "talvi")) << c.name;
    expect_untouched(c.name);
  }

  // Held: the download waits for the gate; a second install meanwhile is
  // refused, and the file being written is the owner's only.
  server_->serve("/talvi.tar.gz", [&](const test::RecordedRequest&) {
    gate_.wait();
    return Page{200, {}, good_bytes.substr(0, good_bytes.size() - 1) + "x"};
  });
  serve_manifest(manifest());
  auto first = std::async(std::launch::async, [&] { return install(); });
  ASSERT_TRUE(test::wait_for([&] { return downloads() > 0 && fs::exists(home_.path() / "update" / "talvi.tar.gz"); },
                             30s));
  struct stat info {};
  ASSERT_EQ(::stat((home_.path() / "update" / "talvi.tar.gz").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(talvi_->get("/api/update/status").json()["progress"].is_object(), true);
  HttpAnswer second = install();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json()["error"], "正在更新中，请稍候");
  gate_.open();
  HttpAnswer held = first.get();
  EXPECT_EQ(held.json()["error"], "下载的安装包校验不通过（文件不完整或被篡改），已丢弃");
  EXPECT_EQ(mark(), "");
  expect_untouched("held");

  // A folder this user cannot write to: refused before anything is fetched.
  fs::path home = test::make_temp_dir("talvi-nobody-home");
  fs::copy_file(test::TestCertificates::get().ca(), home / "ca.pem");
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((home / "ca.pem").c_str(), 65534, 65534), 0);
  {
    auto nobody_env = env();
    nobody_env["TALVI_HOME"] = home.string();
    nobody_env["TALVI_CA_FILE"] = (home / "ca.pem").string();
    LiveTalvi nobody((folder_ / "talvi").string(), nobody_env,
                     test::LiveTalviOptions{.log = root_ / "nobody.log",
                                            .wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
    publish(good);
    size_t before = downloads();
    HttpAnswer answer = install(nobody, false);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json()["error"], "无法写入 " + folder_.string() + "：Permission denied");
    EXPECT_EQ(downloads(), before);
    EXPECT_EQ(mark(), "");
    expect_untouched("unwritable", nobody, home);
  }
  fs::remove_all(home);
}

// The automatic updates, with the first check moved to a second after the
// start: the program checks and installs by itself, and keeps running the
// old version until a restart.
TEST_F(UpdateFlow, ChecksAndInstallsByItself) {
  publish(releases().next_archive);
  auto environment = env();
  environment["TALVI_AUTO_UPDATE_DELAY"] = "1";
  talvi_ = std::make_unique<LiveTalvi>((folder_ / "talvi").string(), environment,
                                       test::LiveTalviOptions{.log = root_ / "talvi.log", .wrapper = {}});
  Json status = status_once([](const Json& s) { return s["pending"] == "0.3.26"; });
  ASSERT_TRUE(status.is_object()) << log();
  EXPECT_EQ(status["current"], "0.3.25");
  EXPECT_EQ(status["just_updated"], nullptr);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(talvi_->copies(), std::set<int>{talvi_->pid()});
  auto version = run_capture({(folder_ / "talvi").string(), "--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out, "talvi 0.3.26\n");
  EXPECT_TRUE(fs::equivalent(folder_ / "talvi.previous", TALVI_BINARY));
  // Started by another program (the parent watcher is on), it leaves the
  // restart to that program.
  HttpAnswer restart = talvi_->post("/api/update/restart", Json::object());
  EXPECT_EQ(restart.status, 409);
  EXPECT_EQ(restart.json()["error"], "岚舟由其他程序启动，请从那里重新打开以完成更新");
  EXPECT_TRUE(talvi_->alive());
}

}  // namespace
}  // namespace talvi
