// Self-update end to end: the real talvi in a temporary install folder,
// a loopback HTTPS server with the test CA, releases built by
// scripts/make-release.sh with a key made for this test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/certs.h"
#include "support/live_talvi.h"
#include "support/page_server.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::HttpAnswer;
using test::LiveTalvi;
using test::Page;
using test::PageServer;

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

const Releases& releases() {
  static const Releases made = [] {
    Releases r;
    r.dir = test::make_temp_dir("talvi-releases");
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
    talvi_.reset();
    server_.reset();
    fs::remove_all(folder_);
    fs::remove_all(root_);
  }

  std::map<std::string, std::string> env() const {
    return {{"TALVI_UPDATE_URL", server_->url("/manifest.json")},
            {"TALVI_UPDATE_KEY", releases().public_hex},
            {"TALVI_CA_FILE", test::TestCertificates::get().ca().string()},
            {"TALVI_EXIT_WITH_PARENT", ""}};
  }
  void start() { talvi_ = std::make_unique<LiveTalvi>((folder_ / "talvi").string(), env()); }

  // Serves `archive` and a manifest naming it; `version` and others as given.
  void publish(const fs::path& archive, const std::string& version = "0.3.26",
               const std::string& platform = "linux-x86_64") {
    server_->serve("/talvi.tar.gz", Page{200, {}, *read_file(archive)});
    server_->serve("/manifest.json",
                   Page{200, {{"Content-Type", "application/json"}},
                        release_manifest(archive, version, server_->url("/talvi.tar.gz"), platform)});
  }

  // A "talvi" that leaves the mark wherever it is run.
  std::string marking_program(const std::string& version = "0.3.26") const {
    return "#!/bin/sh\ntouch '" + mark_.string() + "'\necho 'talvi " + version + "'\n";
  }

  // Nothing moved: the installed files, no staging, no download, no mark.
  void expect_untouched(const std::string& name) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"talvi", "talvi.install"})) << name;
    EXPECT_TRUE(fs::equivalent(folder_ / "talvi", TALVI_BINARY)) << name;
    EXPECT_FALSE(fs::exists(mark_)) << name;
    fs::path work = fs::path(std::getenv("TALVI_HOME")) / "update";
    EXPECT_TRUE(!fs::exists(work) || fs::is_empty(work)) << name;
    HttpAnswer status = talvi_->get("/api/update/status");
    EXPECT_EQ(status.json()["current"], "0.3.25") << name;
    EXPECT_EQ(status.json()["pending"], nullptr) << name;
  }

  test::TempHome home_;
  fs::path root_;
  fs::path folder_;
  fs::path mark_;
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

}  // namespace
}  // namespace talvi
