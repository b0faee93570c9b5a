#include "update/self_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/child.h"
#include "base/executable.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/text.h"
#include "net/client.h"
#include "store/data_home.h"
#include "update/archive.h"

extern char** environ;

namespace talvi {

namespace fs = std::filesystem;

namespace {

// The time limits of the update's requests.
constexpr long kManifestTimeoutSeconds = 15;
constexpr long kDownloadTimeoutSeconds = 600;
constexpr size_t kManifestByteLimit = 262144;
// How long the staged program may take to print its version.
constexpr auto kVersionCheckLimit = std::chrono::seconds(10);
// How long a restarted new version has to start answering.
constexpr auto kNewCopyLimit = std::chrono::seconds(15);
constexpr const char* kStagingName = ".talvi-update";
constexpr const char* kMarkerName = "talvi.install";
constexpr const char* kDownloadName = "talvi.tar.gz";

// Guards every variable below. Never held across a download, a child or a
// file operation.
std::mutex g_mutex;
std::optional<std::string> g_just_updated;
std::optional<std::string> g_update_failed;
std::optional<fs::path> g_install_folder;
std::optional<UpdateSupport> g_support;
std::optional<PendingUpdate> g_pending;
UpdateProgress g_progress;

// Held for the whole of an install (try-locked).
std::mutex g_install_mutex;

// The running executable and the arguments after the program name.
struct Invocation {
  std::string executable;
  std::string argv0;
  std::vector<std::string> arguments;
};

Invocation current_invocation() {
  Invocation invocation;
  // The file the link names while it is still there, so the new copy is
  // called "talvi" in the process list rather than "exe"; the link itself
  // once the file has been replaced or deleted, since it still starts this
  // program.
  invocation.executable = "/proc/self/exe";
  std::error_code error;
  fs::path named = fs::read_symlink("/proc/self/exe", error);
  if (!error && fs::is_regular_file(named, error)) invocation.executable = named.string();
  auto line = read_file("/proc/self/cmdline");
  if (line) {
    size_t index = 0;
    for (size_t at = 0; at < line->size(); ++index) {
      size_t end = line->find('\0', at);
      if (end == std::string::npos) end = line->size();
      std::string word = line->substr(at, end - at);
      if (index == 0) invocation.argv0 = std::move(word);
      else invocation.arguments.push_back(std::move(word));
      at = end + 1;
    }
  }
  if (invocation.argv0.empty()) invocation.argv0 = "talvi";
  return invocation;
}

// Starts `program` with this process's arguments in a session of its own,
// standard input on /dev/null, our environment without `drop` names plus
// `add`. The pid, or the system's error text.
Result<pid_t> spawn_copy(const std::string& program, const std::vector<std::string>& drop,
                         const std::vector<std::string>& add) {
  Invocation invocation = current_invocation();
  std::vector<std::string> words = {invocation.argv0};
  words.insert(words.end(), invocation.arguments.begin(), invocation.arguments.end());
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item = *entry;
    bool dropped = false;
    for (const auto& name : drop) dropped = dropped || item.starts_with(name + "=");
    if (!dropped) environment.emplace_back(item);
  }
  environment.insert(environment.end(), add.begin(), add.end());

  std::vector<char*> argv, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& item : environment) envp.push_back(item.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the new copy must outlive this one and whatever
  // terminal or group it belonged to.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(errno_text(error));
  return pid;
}

void set_progress(UpdateProgress progress) {
  std::lock_guard lock(g_mutex);
  g_progress = progress;
}

// Removes what an install left: the download and the staging folder.
void clean_up(const fs::path& download, const fs::path& staging) {
  std::error_code ignored;
  fs::remove(download, ignored);
  fs::remove_all(staging, ignored);
}

// Direct first, then through the proxy the settings give; a second try
// starts the file and the digest afresh.
Result<std::string> download(const Proxy& settings, const std::string& url, const fs::path& file) {
  Proxy direct = settings;
  direct.mode = "none";
  auto direct_client = client_for(direct, url);
  if (!direct_client) return std::unexpected(direct_client.error());
  auto first = download_with_digest(**direct_client, url, file, kMaxUpdateDownloadBytes);
  if (first || !first.error().starts_with("下载中断：")) return first;
  auto proxy = resolve_proxy(settings, url);
  if (!proxy || !*proxy) return first;
  auto proxied_client = client_for(settings, url);
  if (!proxied_client) return first;
  std::error_code ignored;
  fs::remove(file, ignored);
  return download_with_digest(**proxied_client, url, file, kMaxUpdateDownloadBytes);
}

// Runs `program --version` with no TALVI_ variables, standard input on
// /dev/null and a 10-second limit; answers what it printed.
std::string staged_version_output(const fs::path& program) {
  ChildOptions options;
  options.argv = {program.string(), "--version"};
  options.directory = program.parent_path();
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item = *entry;
    if (item.starts_with("TALVI_")) options.unset.emplace_back(item.substr(0, item.find('=')));
  }
  auto child = ChildProcess::start(options);
  if (!child) return {};
  Fd out = child->take_stdout();
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + kVersionCheckLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd watch{out.get(), POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[4096];
    ssize_t got = ::read(out.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (text.size() < 4096) text.append(buffer, static_cast<size_t>(got));
  }
  ChildExit exit = child->end_group();
  if (exit.signaled || exit.code != 0) return {};
  return text;
}

// The swap of one file, for undoing it.
struct Swapped {
  std::string name;
  bool had_previous = false;
};

void undo_swaps(const fs::path& folder, const std::vector<Swapped>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    fs::path target = folder / it->name;
    if (it->had_previous) ::rename((folder / (it->name + ".previous")).c_str(), target.c_str());
    else ::unlink(target.c_str());
  }
}

// Moves the staged files over the installed ones, talvi last. Each old file
// stays as {name}.previous (a hard link, so the installed name is never
// missing). On failure the renames already made are undone. Answers what
// was swapped, in order.
Result<std::vector<Swapped>> swap_into_place(const fs::path& staging, const fs::path& folder) {
  std::vector<std::string> order;
  for (const char* name : {"talvi-computer", "talvi.install", "talvi"})
    if (::access((staging / name).c_str(), F_OK) == 0) order.push_back(name);
  std::vector<Swapped> done;
  for (const auto& name : order) {
    fs::path target = folder / name;
    fs::path previous = folder / (name + ".previous");
    Swapped swap{name, false};
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
      if (::unlink(previous.c_str()) != 0 && errno != ENOENT) {
        int error = errno;
        undo_swaps(folder, done);
        return fail("无法替换 " + previous.string() + "：" + errno_text(error));
      }
      if (::link(target.c_str(), previous.c_str()) != 0) {
        int error = errno;
        undo_swaps(folder, done);
        return fail("无法替换 " + target.string() + "：" + errno_text(error));
      }
      swap.had_previous = true;
    }
    if (::rename((staging / name).c_str(), target.c_str()) != 0) {
      int error = errno;
      if (swap.had_previous) ::unlink(previous.c_str());
      undo_swaps(folder, done);
      return fail("无法替换 " + target.string() + "：" + errno_text(error));
    }
    done.push_back(swap);
  }
  return done;
}

Result<Json> install_locked(const Proxy& settings) {
  if (!update_supported()) return fail(update_unsupported_text());
  // A version swapped into place already waits for its restart: it is the
  // answer. Installing again would make its files the .previous ones, and a
  // fallback could no longer go back to the version that runs now.
  if (auto waiting = pending_update()) {
    fs::path folder = waiting->executable.parent_path();
    return Json{{"version", waiting->version},
                {"staged", waiting->executable.string()},
                {"bundle", folder.string()},
                {"exe", waiting->executable.string()}};
  }
  auto checked = check_for_update(settings);
  if (!checked) return std::unexpected(checked.error());
  if (!update::version_newer(checked->version, kVersion))
    return fail(std::string("已是最新版本（") + kVersion + "）");
  if (auto usable = update::check_download(*checked); !usable) return std::unexpected(usable.error());

  fs::path folder = install_folder();
  if (folder.empty()) return fail("找不到岚舟 App 的位置");
  fs::path staging = folder / kStagingName;
  fs::path work = data_home() / "update";
  fs::path file = work / kDownloadName;

  // The staging folder first: a folder we cannot write to is found before
  // anything is downloaded.
  std::error_code error;
  fs::remove_all(staging, error);
  if (::mkdir(staging.c_str(), 0700) != 0) return fail("无法写入 " + folder.string() + "：" + errno_text(errno));
  fs::remove_all(work, error);
  if (auto made = make_private_dir(work); !made) {
    clean_up(file, staging);
    return fail("无法写入 " + work.string() + "：" + made.error());
  }

  auto failed = [&](std::string text) -> Result<Json> {
    clean_up(file, staging);
    return fail(std::move(text));
  };
  auto digest = download(settings, checked->url, file);
  if (!digest) return failed(digest.error());
  if (*digest != checked->sha256) return failed("下载的安装包校验不通过（文件不完整或被篡改），已丢弃");
  if (auto unpacked = update::unpack_archive(file, staging); !unpacked) return failed(unpacked.error());
  fs::remove(file, error);

  std::string printed = staged_version_output(staging / "talvi");
  if (trim_view(printed) != "talvi " + checked->version) return failed("新版本无法在这台电脑上运行，已放弃更新");

  auto swapped = swap_into_place(staging, folder);
  if (!swapped) return failed(swapped.error());
  fs::remove_all(staging, error);

  fs::path executable = folder / "talvi";
  {
    std::lock_guard lock(g_mutex);
    g_pending = PendingUpdate{checked->version, executable, {}, {}};
    for (const auto& swap : *swapped) (swap.had_previous ? g_pending->swapped : g_pending->added).push_back(swap.name);
  }
  return Json{{"version", checked->version},
              {"staged", (staging / "talvi").string()},
              {"bundle", folder.string()},
              {"exe", executable.string()}};
}

}  // namespace

void set_just_updated(std::string version) {
  std::lock_guard lock(g_mutex);
  g_just_updated = std::move(version);
}

std::optional<std::string> just_updated() {
  std::lock_guard lock(g_mutex);
  return g_just_updated;
}

void set_update_failed(std::string version) {
  std::lock_guard lock(g_mutex);
  g_update_failed = std::move(version);
}

std::optional<std::string> update_failed_text() {
  std::lock_guard lock(g_mutex);
  if (!g_update_failed) return std::nullopt;
  return "新版本 " + *g_update_failed + " 没有正常启动，已回到 " + kVersion;
}

void remember_install_folder(std::optional<fs::path> folder) {
  if (!folder) {
    fs::path executable = executable_path();
    folder = executable.empty() ? fs::path() : executable.parent_path();
  }
  std::lock_guard lock(g_mutex);
  g_install_folder = std::move(folder);
  g_support.reset();
}

fs::path install_folder() {
  std::lock_guard lock(g_mutex);
  return g_install_folder.value_or(fs::path());
}

bool owned_by_package(const fs::path& file, const std::string& dpkg_query) {
  auto output = run_capture({dpkg_query, "-S", file.string()}, {}, ErrorOutput::kDiscard);
  return output && output->exit_status == 0;
}

UpdateSupport update_support() {
  {
    std::lock_guard lock(g_mutex);
    if (g_support) return *g_support;
  }
  fs::path folder = install_folder();
  UpdateSupport support = UpdateSupport::kNoMarker;
  std::error_code error;
  if (!folder.empty() && fs::is_regular_file(folder / kMarkerName, error))
    support = owned_by_package(folder / "talvi") ? UpdateSupport::kPackage : UpdateSupport::kSupported;
  std::lock_guard lock(g_mutex);
  g_support = support;
  return support;
}

bool update_supported() { return update_support() == UpdateSupport::kSupported; }

std::string update_unsupported_text() {
  if (update_support() == UpdateSupport::kPackage) return "岚舟是通过系统软件包安装的，请用软件包管理器更新";
  return std::string("这种运行方式不支持自动更新，请到 ") + kDownloadPage + " 下载新版";
}

Result<update::CheckResult> check_for_update(const Proxy& settings) {
  std::string url = kUpdateManifestUrl;
  if (const char* value = std::getenv("TALVI_UPDATE_URL"); value && *value) url = value;
  std::string key = kUpdatePublicKey;
  if (const char* value = std::getenv("TALVI_UPDATE_KEY"); value && *value) key = value;
  auto response = get_direct_then_proxy(settings, url, {{"Cache-Control", "no-cache"}}, kManifestTimeoutSeconds);
  if (!response) return std::unexpected(response.error());
  return update::read_manifest(body_text(*response, kManifestByteLimit), key);
}

Result<std::string> download_with_digest(const HttpClient& client, const std::string& url, const fs::path& file,
                                         std::uint64_t max_bytes) {
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail("无法写入 " + file.string() + "：" + errno_text(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) return fail("写入失败：无法计算校验值");

  std::optional<std::string> write_error;
  bool too_large = false;
  UpdateProgress progress{true, 0, 0};
  set_progress(progress);
  HttpRequest request;
  request.url = url;
  request.headers = {{"Cache-Control", "no-cache"}};
  request.timeout_seconds = kDownloadTimeoutSeconds;
  request.https_only = true;
  auto on_status = [&](long, const std::map<std::string, std::string>& headers) {
    auto length = headers.find("content-length");
    if (length != headers.end()) progress.total = std::strtoull(length->second.c_str(), nullptr, 10);
    set_progress(progress);
  };
  auto on_body = [&](std::string_view bytes) {
    if (progress.received + bytes.size() > max_bytes) {
      too_large = true;
      return false;
    }
    if (auto written = write_all(out.get(), bytes); !written) {
      write_error = written.error();
      return false;
    }
    EVP_DigestUpdate(digest.get(), bytes.data(), bytes.size());
    progress.received += bytes.size();
    set_progress(progress);
    return true;
  };
  auto status = client.stream(request, on_status, on_body);
  if (write_error) return fail("写入失败：" + *write_error);
  if (too_large) return fail("下载的安装包校验不通过（文件不完整或被篡改），已丢弃");
  if (!status) return fail("下载中断：" + status.error().text);
  if (::fsync(out.get()) != 0) return fail("写入失败：" + errno_text(errno));

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &size);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(sum), size));
}

UpdateProgress update_progress() {
  std::lock_guard lock(g_mutex);
  return g_progress;
}

std::optional<PendingUpdate> pending_update() {
  std::lock_guard lock(g_mutex);
  return g_pending;
}

bool install_running() {
  std::unique_lock lock(g_install_mutex, std::try_to_lock);
  return !lock.owns_lock();
}

Result<Json> install_update(const Proxy& settings) {
  std::unique_lock lock(g_install_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return fail("正在更新中，请稍候");
  auto result = install_locked(settings);
  set_progress(UpdateProgress{});
  return result;
}

void restart_into_update(const PendingUpdate& pending, const std::function<void()>& stop_accepting,
                         const std::function<bool()>& new_copy_answers) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_accepting();
  const std::vector<std::string> contract = {"TALVI_RESTART_WAIT", "TALVI_UPDATED", "TALVI_UPDATE_FAILED"};
  auto started = spawn_copy(pending.executable.string(), contract,
                            {"TALVI_RESTART_WAIT=1", "TALVI_UPDATED=" + pending.version});
  if (started) {
    pid_t pid = *started;
    auto deadline = std::chrono::steady_clock::now() + kNewCopyLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it ended: fall back
      if (new_copy_answers()) {
        std::fflush(nullptr);
        std::_Exit(0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Its whole group: it leads one of its own, and whatever it started
    // (a shell command, an MCP server) must not outlive it.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  } else {
    std::fprintf(stderr, "⚠ 无法重新启动岚舟：%s\n", started.error().c_str());
  }

  // Back to the old files, and the old version started with the news.
  fs::path folder = pending.executable.parent_path();
  for (const auto& name : pending.swapped)
    ::rename((folder / (name + ".previous")).c_str(), (folder / name).c_str());
  for (const auto& name : pending.added) ::unlink((folder / name).c_str());
  auto old = spawn_copy(pending.executable.string(), contract,
                        {"TALVI_RESTART_WAIT=1", "TALVI_UPDATE_FAILED=" + pending.version});
  if (!old) std::fprintf(stderr, "⚠ 无法重新启动岚舟：%s\n", old.error().c_str());
  std::fflush(nullptr);
  std::_Exit(0);
}

void restart_program(const std::optional<fs::path>& executable, const std::optional<std::string>& updated_version) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Invocation invocation = current_invocation();
  std::string program = executable ? executable->string() : invocation.executable;
  std::vector<std::string> add = {"TALVI_RESTART_WAIT=1"};
  if (updated_version) add.push_back("TALVI_UPDATED=" + *updated_version);
  auto started = spawn_copy(program, {"TALVI_RESTART_WAIT", "TALVI_UPDATED"}, add);
  if (!started) std::fprintf(stderr, "⚠ 无法重新启动岚舟：%s\n", started.error().c_str());
  std::fflush(nullptr);
  // Not exit(): other threads are still serving, and static objects must not
  // be destroyed under them.
  std::_Exit(0);
}

}  // namespace talvi
