#include "update/self_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace talvi {

namespace {
std::mutex g_mutex;  // guards g_just_updated
std::optional<std::string> g_just_updated;

// The running executable and the arguments after the program name.
struct Invocation {
  std::string executable;
  std::string argv0;
  std::vector<std::string> arguments;
};

Invocation current_invocation() {
  Invocation invocation;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) invocation.executable = buffer.c_str();
  int argc = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < argc; ++i) (i == 0 ? invocation.argv0 : invocation.arguments.emplace_back()) = argv[i];
#else
  // The file the link names while it is still there, so the new copy is
  // called "talvi" in the process list rather than "exe"; the link itself
  // once the file has been replaced or deleted, since it still starts this
  // program.
  invocation.executable = "/proc/self/exe";
  std::error_code error;
  std::filesystem::path named = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && std::filesystem::is_regular_file(named, error)) invocation.executable = named.string();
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
#endif
  if (invocation.argv0.empty()) invocation.argv0 = "talvi";
  return invocation;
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

bool update_supported() { return false; }

std::string update_unsupported_text() {
  return std::string("这种运行方式不支持自动更新，请到 ") + kDownloadPage + " 下载新版";
}

void restart_program(const std::optional<std::filesystem::path>& executable,
                     const std::optional<std::string>& updated_version) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Invocation invocation = current_invocation();
  std::string program = executable ? executable->string() : invocation.executable;

  std::vector<std::string> words = {invocation.argv0};
  words.insert(words.end(), invocation.arguments.begin(), invocation.arguments.end());
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view item = *entry;
    if (item.starts_with("TALVI_RESTART_WAIT=") || item.starts_with("TALVI_UPDATED=")) continue;
    environment.emplace_back(item);
  }
  environment.push_back("TALVI_RESTART_WAIT=1");
  if (updated_version) environment.push_back("TALVI_UPDATED=" + *updated_version);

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
#if defined(POSIX_SPAWN_SETSID)
  // Its own session: the new copy must outlive this one and whatever
  // terminal or group it belonged to.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
  pid_t pid = 0;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) std::fprintf(stderr, "⚠ 无法重新启动岚舟：%s\n", errno_text(error).c_str());
  std::fflush(nullptr);
  // Not exit(): other threads are still serving, and static objects must not
  // be destroyed under them.
  std::_Exit(0);
}

}  // namespace talvi
