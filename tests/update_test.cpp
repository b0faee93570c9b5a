#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "support/tar_archive.h"
#include "update/archive.h"
#include "update/auto_update.h"
#include "update/manifest.h"
#include "update/self_update.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using namespace update;

// ---- Version order ---------------------------------------------------------

TEST(VersionOrder, ReadsThreeNumbersOfAnyTag) {
  struct Case {
    std::string text;
    VersionKey key;
  };
  const std::vector<Case> cases = {
      {"0.3.25", {0, 3, 25}},      {"v0.3.26", {0, 3, 26}},       {"V1.2.3", {1, 2, 3}},
      {"  0.3.26 \n", {0, 3, 26}}, {"0.3.25-rc1", {0, 3, 25}},    {"0.3.25+build.7", {0, 3, 25}},
      {"1.2", {1, 2, 0}},          {"7", {7, 0, 0}},              {"", {0, 0, 0}},
      {"x.4.5", {0, 4, 5}},        {"1.2b.3", {1, 0, 3}},         {"1.-.3", {1, 0, 0}},
      {"2.0.0.9", {2, 0, 0}},      {"99999999999999999999999.1.1", {0, 1, 1}}};
  for (const auto& c : cases) EXPECT_EQ(version_key(c.text), c.key) << c.text;
}

TEST(VersionOrder, NewerComparesMajorMinorPatch) {
  struct Case {
    std::string candidate;
    bool newer;
  };
  const std::vector<Case> cases = {{"v0.3.26", true},   {"0.3.25", false},    {"0.3.25-rc1", false},
                                   {"0.3.25+1", false}, {"0.4", true},        {"1", true},
                                   {"0.3.24", false},   {"0.2.99", false},    {"banana", false},
                                   {"0.3.100", true}};
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.candidate, "0.3.25"), c.newer) << c.candidate;
}

// ---- Signatures and the manifest -------------------------------------------

// An Ed25519 key made for one test, signing like `openssl pkeyutl -sign -rawin`.
class TestKey {
 public:
  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
      throw std::runtime_error("no Ed25519 key");
    key_.reset(made);
  }
  std::string public_hex() const {
    unsigned char bytes[32];
    size_t size = sizeof bytes;
    EVP_PKEY_get_raw_public_key(key_.get(), bytes, &size);
    return hex_encode(std::string_view(reinterpret_cast<char*>(bytes), size));
  }
  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return hex_encode(std::string_view(reinterpret_cast<char*>(signature), size));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

std::string manifest(const std::string& payload, const std::string& signature) {
  return Json{{"signed", {{"payload", payload}, {"signature", signature}}}}.dump();
}

const std::string kDigest(64, 'a');

std::string good_payload() {
  return Json{{"version", " v0.3.26 "},
              {"notes", "修好了更新"},
              {"linux-x86_64", {{"url", "https://example.test/talvi.tar.gz"}, {"sha256", std::string(64, 'A')}}},
              {"macos", {{"url", "https://example.test/talvi.dmg"}, {"sha256", kDigest}}}}
      .dump();
}

TEST(Signature, VerifiesOnlyTheSignedBytesWithTheMatchingKey) {
  TestKey key, other;
  std::string payload = good_payload();
  std::string signature = key.sign_hex(payload);
  EXPECT_TRUE(verify_signature(key.public_hex(), signature, payload));
  std::string changed = payload;
  changed[changed.size() / 2] ^= 1;
  std::string flipped = signature;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  const std::string bad = "版本信息的签名校验不通过（可能被篡改），已忽略";
  EXPECT_EQ(verify_signature(key.public_hex(), signature, changed).error(), bad);
  EXPECT_EQ(verify_signature(key.public_hex(), flipped, payload).error(), bad);
  EXPECT_EQ(verify_signature(other.public_hex(), signature, payload).error(), bad);
  EXPECT_EQ(verify_signature("zz" + key.public_hex().substr(2), signature, payload).error(), "内置公钥格式不对");
  EXPECT_EQ(verify_signature(key.public_hex().substr(2), signature, payload).error(), "内置公钥格式不对");
  EXPECT_EQ(verify_signature(key.public_hex(), signature.substr(1), payload).error(), "版本信息的签名格式不对");
  EXPECT_EQ(verify_signature(key.public_hex(), "xy" + signature.substr(2), payload).error(), "版本信息的签名格式不对");
}

TEST(Manifest, ReadsTheSignedPayloadForThisSystem) {
  TestKey key;
  std::string payload = good_payload();
  auto result = read_manifest(manifest(payload, key.sign_hex(payload)), key.public_hex());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->version, "v0.3.26");
  EXPECT_EQ(result->notes, "修好了更新");
  EXPECT_EQ(result->url, "https://example.test/talvi.tar.gz");
  EXPECT_EQ(result->sha256, kDigest);
  EXPECT_TRUE(check_download(*result));
}

TEST(Manifest, RefusalsCarryTheirTexts) {
  TestKey key;
  auto signed_manifest = [&](const std::string& payload) { return manifest(payload, key.sign_hex(payload)); };
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  std::string payload = good_payload();
  const std::vector<Case> cases = {
      {"not_json", "<html>", "版本信息格式不对"},
      {"no_signed", R"({"version":"9.9.9"})", "版本信息没有发布者签名，已忽略"},
      {"no_signature", Json{{"signed", {{"payload", payload}}}}.dump(), "版本信息没有发布者签名，已忽略"},
      {"signature_not_text", Json{{"signed", {{"payload", payload}, {"signature", 5}}}}.dump(),
       "版本信息没有发布者签名，已忽略"},
      {"signed_by_another_key", manifest(payload, TestKey().sign_hex(payload)),
       "版本信息的签名校验不通过（可能被篡改），已忽略"},
      {"payload_not_json", signed_manifest("not json"), "版本信息格式不对"},
      {"payload_not_object", signed_manifest("[1]"), "版本信息格式不对"},
      {"no_version", signed_manifest(R"({"notes":"x"})"), "版本信息里没有版本号"},
      {"blank_version", signed_manifest(R"({"version":"  "})"), "版本信息里没有版本号"}};
  for (const auto& c : cases) {
    auto result = read_manifest(c.body, key.public_hex());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(Manifest, DownloadMustBeHttpsWithAFullDigest) {
  struct Case {
    std::string name;
    CheckResult result;
    std::string error;  // "" = usable
  };
  const std::string missing = "版本信息里没有这个系统的下载地址或校验值";
  const std::vector<Case> cases = {
      {"usable", {"0.3.26", "", "https://a.test/t.tar.gz", kDigest}, ""},
      {"other_platform_only", {"0.3.26", "", "", ""}, missing},
      {"short_digest", {"0.3.26", "", "https://a.test/t.tar.gz", kDigest.substr(1)}, missing},
      {"digest_not_hex", {"0.3.26", "", "https://a.test/t.tar.gz", std::string(64, 'g')}, missing},
      {"plain_http", {"0.3.26", "", "http://a.test/t.tar.gz", kDigest}, "更新下载地址必须使用 HTTPS"},
      {"other_scheme", {"0.3.26", "", "file:///etc/passwd", kDigest}, "更新下载地址必须使用 HTTPS"}};
  for (const auto& c : cases) {
    auto usable = check_download(c.result);
    EXPECT_EQ(usable ? "" : usable.error(), c.error) << c.name;
  }
}

// ---- Archive entries -------------------------------------------------------

TEST(ArchiveEntry, OnlyTheThreeRegularFilesOnceAtTheTop) {
  struct Case {
    std::string path;
    EntryKind kind;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"talvi", EntryKind::kRegular, true},         {"talvi-computer", EntryKind::kRegular, true},
      {"talvi.install", EntryKind::kRegular, true}, {"./talvi", EntryKind::kRegular, false},
      {"../talvi", EntryKind::kRegular, false},     {"/usr/bin/talvi", EntryKind::kRegular, false},
      {"bin/talvi", EntryKind::kRegular, false},    {"talvi", EntryKind::kSymlink, false},
      {"talvi", EntryKind::kHardlink, false},       {"talvi", EntryKind::kDirectory, false},
      {"talvi", EntryKind::kOther, false},          {"README", EntryKind::kRegular, false},
      {"", EntryKind::kRegular, false}};
  for (const auto& c : cases) {
    std::set<std::string> seen;
    auto checked = check_entry(c.path, c.kind, seen);
    EXPECT_EQ(bool(checked), c.allowed) << c.path;
    if (!checked) {
      EXPECT_EQ(checked.error(), "安装包内容异常（" + c.path + "），已放弃更新");
    }
  }
  std::set<std::string> seen;
  EXPECT_TRUE(check_entry("talvi", EntryKind::kRegular, seen));
  EXPECT_EQ(check_entry("talvi", EntryKind::kRegular, seen).error(), "安装包内容异常（talvi），已放弃更新");
}

using Entry = test::TarEntry;

void write_archive(const fs::path& file, const std::vector<Entry>& entries) { test::write_tar_gz(file, entries); }

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvi-unpack-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "into");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Unpack, WritesTheAllowedFilesWithOurModes) {
  write_archive(dir_ / "a.tar.gz", {{"talvi", "#!/bin/sh\necho new\n"}, {"talvi.install", "x"}});
  ASSERT_TRUE(unpack_archive(dir_ / "a.tar.gz", dir_ / "into"));
  EXPECT_EQ(*read_file(dir_ / "into" / "talvi"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(fs::status(dir_ / "into" / "talvi").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir_ / "into" / "talvi.install").permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Unpack, RefusesAnythingElse) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent", {{"../talvi", "x"}}, "安装包内容异常（../talvi），已放弃更新"},
      {"absolute", {{"/tmp/talvi", "x"}}, "安装包内容异常（/tmp/talvi），已放弃更新"},
      {"symlink", {{"talvi", "", AE_IFLNK, "/bin/sh"}}, "安装包内容异常（talvi），已放弃更新"},
      {"hardlink", {{"talvi.install", "x"}, {"talvi", "", AE_IFREG, "talvi.install"}},
       "安装包内容异常（talvi），已放弃更新"},
      {"directory", {{"talvi", "", AE_IFDIR}}, "安装包内容异常（talvi/），已放弃更新"},
      {"extra", {{"talvi", "x"}, {"run-me.sh", "x"}}, "安装包内容异常（run-me.sh），已放弃更新"},
      {"duplicate", {{"talvi", "x"}, {"talvi", "y"}}, "安装包内容异常（talvi），已放弃更新"},
      {"no_talvi", {{"talvi.install", "x"}}, "安装包里没有找到岚舟 App"}};
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "into");
    fs::create_directories(dir_ / "into");
    write_archive(dir_ / (c.name + ".tar.gz"), c.entries);
    auto unpacked = unpack_archive(dir_ / (c.name + ".tar.gz"), dir_ / "into");
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error(), c.error) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "tmp")) << c.name;
  }
}

TEST_F(Unpack, ABareExecutableIsNoArchive) {
  std::ofstream(dir_ / "bare") << "\x7f" "ELF not an archive";
  EXPECT_EQ(unpack_archive(dir_ / "bare", dir_ / "into").error(), "无法打开下载的安装包");
}

// ---- Automatic updates -----------------------------------------------------

TEST(AutoUpdate, ChecksOnScheduleAndRestartsWhenIdle) {
  using std::chrono::minutes;
  using std::chrono::hours;
  const Clock::time_point start{};
  auto state = [&](auto change) {
    AutoUpdateState s;
    s.started = start;
    s.last_activity = start;
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    AutoUpdateState state;
    Clock::duration at;
    AutoUpdateAction action;
  };
  const std::vector<Case> cases = {
      {"too_early", state([](auto&) {}), minutes(9), AutoUpdateAction::kNothing},
      {"first_check", state([](auto&) {}), minutes(10), AutoUpdateAction::kCheckAndInstall},
      {"first_check_moved", state([](auto& s) { s.first_check = std::chrono::seconds(2); }), std::chrono::seconds(2),
       AutoUpdateAction::kCheckAndInstall},
      {"first_check_moved_not_yet", state([](auto& s) { s.first_check = std::chrono::seconds(2); }),
       std::chrono::seconds(1), AutoUpdateAction::kNothing},
      {"switched_off", state([](auto& s) { s.enabled = false; }), hours(30), AutoUpdateAction::kNothing},
      {"checked_recently", state([&](auto& s) { s.last_check = start + minutes(10); }), hours(12),
       AutoUpdateAction::kNothing},
      {"twelve_hours_on", state([&](auto& s) { s.last_check = start + minutes(10); }), hours(12) + minutes(10),
       AutoUpdateAction::kCheckAndInstall},
      {"installing", state([](auto& s) { s.installing = true; }), hours(1), AutoUpdateAction::kNothing},
      {"pending_idle", state([&](auto& s) { s.pending = true; s.last_activity = start + minutes(20); }),
       minutes(23), AutoUpdateAction::kRestart},
      {"pending_not_idle_yet", state([&](auto& s) { s.pending = true; s.last_activity = start + minutes(20); }),
       minutes(22), AutoUpdateAction::kNothing},
      {"pending_run_active", state([](auto& s) { s.pending = true; s.running = 1; }), hours(2),
       AutoUpdateAction::kNothing},
      {"pending_embedded", state([](auto& s) { s.pending = true; s.may_restart = false; }), hours(2),
       AutoUpdateAction::kNothing},
      {"pending_no_more_checks", state([](auto& s) { s.pending = true; s.running = 2; }), hours(40),
       AutoUpdateAction::kNothing}};
  for (const auto& c : cases) EXPECT_EQ(decide_auto_update(c.state, start + c.at), c.action) << c.name;
}

// ---- Package ownership -----------------------------------------------------

TEST(PackageOwnership, AskedOfDpkg) {
  EXPECT_TRUE(owned_by_package("/usr/bin/dpkg-query"));
  fs::path loose = fs::temp_directory_path() / ("talvi-loose-" + std::to_string(::getpid()));
  std::ofstream(loose) << "x";
  EXPECT_FALSE(owned_by_package(loose));
  EXPECT_FALSE(owned_by_package(loose, "/nonexistent/dpkg-query"));
  fs::remove(loose);
}

}  // namespace
}  // namespace talvi
