// Self-update: the check against the signed manifest, the install that
// downloads, verifies, unpacks and swaps the new files into the install
// folder, the pending update, and the restart that starts the new version
// and falls back to the old one when it does not come up.
//
// The install folder is the running executable's folder, resolved once at
// start-up (after a swap /proc/self/exe names a deleted file). It can update
// itself only when it holds the marker "talvi.install" (shipped in every
// release archive) and no system package owns the executable.
//
// Order of an install; nothing from the archive is written into the install
// folder, or run, before the signature, platform, version and digest hold:
//   manifest → signature → version → download url/digest form
//   → {folder}/.talvi-update/ (fresh, 0700)
//   → {data home}/update/talvi.tar.gz (0600, exclusive) with SHA-256
//   → digest → unpack with the entry rules into .talvi-update/
//   → staged `talvi --version` prints the manifest's version
//   → swap: each file hard-linked to {name}.previous, the staged one renamed
//     over it, talvi last; a failure renames the old ones back.
// Every failure removes the download and the staging folder.
//
// Thread-safe: one install at a time (a try-lock); the pending update, the
// progress and the start-up markers each sit behind the module's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/version.h"
#include "store/config.h"
#include "update/manifest.h"

namespace talvi {

class HttpClient;

// Where users download a new version by hand.
inline constexpr const char* kDownloadPage = "https://talvi.app/download";
// The manifest endpoint, unless TALVI_UPDATE_URL names another.
inline constexpr const char* kUpdateManifestUrl = "https://talvi.app/update/manifest.json";
// The publisher's Ed25519 public key (its private half is kept off the
// repository); TALVI_UPDATE_KEY replaces it, for tests with a key of their own.
inline constexpr const char* kUpdatePublicKey = "401bceb587e8c654c56e4ca059f027810b2486a3149c90f6a881f5ce31c1a316";

// The just-updated marker: the value of TALVI_UPDATED read once at start-up.
void set_just_updated(std::string version);
std::optional<std::string> just_updated();
// The version a restart could not bring up: TALVI_UPDATE_FAILED read once at
// start-up. The status text "新版本 {version} 没有正常启动，已回到 {current}".
void set_update_failed(std::string version);
std::optional<std::string> update_failed_text();

// Resolves the install folder from the running executable; call once at
// start-up, before anything could replace the file. `folder` overrides it
// (tests).
void remember_install_folder(std::optional<std::filesystem::path> folder = std::nullopt);
std::filesystem::path install_folder();

// Whether a system package owns `file`: `dpkg_query -S file` succeeds. False
// when the program is missing.
bool owned_by_package(const std::filesystem::path& file, const std::string& dpkg_query = "dpkg-query");

enum class UpdateSupport { kSupported, kNoMarker, kPackage };
// Decided on the first call and kept.
UpdateSupport update_support();
bool update_supported();
// The text for an installation that cannot update itself: the manual
// download text, or the package manager's for a package install.
std::string update_unsupported_text();

// The manifest from TALVI_UPDATE_URL or the built-in endpoint, verified
// with TALVI_UPDATE_KEY or the built-in key.
Result<update::CheckResult> check_for_update(const Proxy& settings);

// The most an update download may bring.
inline constexpr std::uint64_t kMaxUpdateDownloadBytes = 200ull << 20;

// The install's download: `url` through `client` into `file` (created 0600,
// must not exist), at most `max_bytes`, each block written and fed to a
// SHA-256 digest as it arrives, the file synced at the end. Answers the
// digest in lowercase hexadecimal; the progress shows in update_progress().
Result<std::string> download_with_digest(const HttpClient& client, const std::string& url,
                                         const std::filesystem::path& file, std::uint64_t max_bytes);

// Download progress of the running install, for the status.
struct UpdateProgress {
  bool active = false;
  std::uint64_t received = 0;
  std::uint64_t total = 0;  // 0 while unknown
};
UpdateProgress update_progress();

// The new version swapped into place, waiting for a restart.
struct PendingUpdate {
  std::string version;
  std::filesystem::path executable;
  std::vector<std::string> swapped;  // names that have a {name}.previous
  std::vector<std::string> added;    // names the installation did not have before
};
std::optional<PendingUpdate> pending_update();

// Installs the newest version: {"version", "staged", "bundle", "exe"} on
// success (the pending update is then recorded). While an update is pending,
// answers that one and fetches nothing. Errors are the user's text; a second
// install while one runs gets "正在更新中，请稍候".
Result<Json> install_update(const Proxy& settings);
// Whether an install is running now.
bool install_running();

// Restarts into the pending update and ends this process with status 0.
// `stop_accepting` closes the listener, so that the new copy can bind the
// port; `new_copy_answers` is true once the new copy serves it. When the new
// copy dies or does not answer within 15 s, it is killed with its process
// group, the .previous files are put back, files the update added are
// removed, and the old version is started with TALVI_UPDATE_FAILED.
[[noreturn]] void restart_into_update(const PendingUpdate& pending, const std::function<void()>& stop_accepting,
                                      const std::function<bool()>& new_copy_answers);

// Starts the program again and ends this process with status 0: after
// 300 ms, `executable` (default: the running one) is started in a session of
// its own with this process's arguments, standard input on /dev/null, and
// the environment plus TALVI_RESTART_WAIT=1 (and TALVI_UPDATED={version}
// after an update), so that it waits for this process's port to fall
// silent. A start failure is reported on standard error; the process ends
// either way. Call it once the last answer has been written.
[[noreturn]] void restart_program(const std::optional<std::filesystem::path>& executable = std::nullopt,
                                  const std::optional<std::string>& updated_version = std::nullopt);

}  // namespace talvi
