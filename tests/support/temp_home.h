// A fresh data home for one test: a temporary folder set as TALVI_HOME for
// the life of the object, removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace talvi::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string saved_;
  bool had_saved_ = false;
};

// Sets (or, with nullopt, removes) an environment variable for the life of
// the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A new empty folder under the system's temporary folder, in canonical form.
// The caller removes it.
std::filesystem::path make_temp_dir(std::string_view prefix = "talvi-test");

// Writes a file with the given bytes (creating parent folders).
void write_text(const std::filesystem::path& path, const std::string& text);

// A TCP port on 127.0.0.1 that was free a moment ago, with `count` free
// ports from it upward.
unsigned short free_port(unsigned count = 1);

}  // namespace talvi::test
