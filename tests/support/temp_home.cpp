#include "support/temp_home.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace talvi::test {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvi-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  if (const char* old = std::getenv("TALVI_HOME")) {
    saved_ = old;
    had_saved_ = true;
  }
  ::setenv("TALVI_HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_saved_) ::setenv("TALVI_HOME", saved_.c_str(), 1);
  else ::unsetenv("TALVI_HOME");
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) ::setenv(name_, saved_->c_str(), 1);
  else ::unsetenv(name_);
}

std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

namespace {

bool port_is_free(unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

}  // namespace

unsigned short free_port(unsigned count) {
  // Spread parallel test processes over the range by pid.
  unsigned start = 20000 + (static_cast<unsigned>(::getpid()) * 37) % 30000;
  for (unsigned port = start; port + count < 60000; port += count) {
    bool all = true;
    for (unsigned i = 0; i < count && all; ++i) all = port_is_free(port + i);
    if (all) return static_cast<unsigned short>(port);
  }
  throw std::runtime_error("no free port");
}

}  // namespace talvi::test
