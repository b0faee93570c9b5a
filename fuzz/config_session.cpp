// The data home's readers of files a user, an older version or a damaged disk
// may have left: config.json (load_config_from, and config_from_json on the
// parsed text) and a conversation file (load_session reads
// sessions/{id}.json under TALVI_HOME, which is pointed at a private folder
// once, at start). The whole input is the file's text, written as both files.
//
// Properties, beyond "no crash":
//   - nothing is thrown out of the store (an exception escaping would end the
//     run as a crash);
//   - load → save → load is stable: the second load gives the same
//     serialised JSON as the first, for the settings and for a session;
//   - what config_from_json accepts converts back to JSON that it accepts
//     again, unchanged.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/config.h"
#include "store/data_home.h"
#include "store/sessions.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using talvi::Json;
using talvi::fuzz::require;

constexpr std::string_view kSessionId = "0123456789abcdef";

fs::path g_home;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(file.good(), "the scratch file is written");
}

void check_config(std::string_view text) {
  fs::path path = g_home / "config.json";
  write_file(path, text);
  talvi::Config first = talvi::load_config_from(path);
  require(talvi::save_config_to(path, first).has_value(), "the loaded settings save");
  talvi::Config second = talvi::load_config_from(path);
  require(talvi::dump_compact(talvi::config_to_json(first)) == talvi::dump_compact(talvi::config_to_json(second)),
          "settings read the same after a save");

  auto value = talvi::parse_json(text);
  if (!value) return;
  auto converted = talvi::config_from_json(*value);
  if (!converted) {
    require(!converted.error().empty(), "refused settings have an error text");
    return;
  }
  auto again = talvi::config_from_json(talvi::config_to_json(*converted));
  require(again && *again == *converted, "accepted settings convert back unchanged");
}

void check_session(std::string_view text) {
  write_file(talvi::sessions_dir() / (std::string(kSessionId) + ".json"), text);
  std::optional<Json> first = talvi::load_session(kSessionId);
  if (!first) return;
  require(first->is_object() && (*first)["id"] == kSessionId, "a loaded session is an object with its own id");
  require(talvi::save_session(*first).has_value(), "a loaded session saves");
  std::optional<Json> second = talvi::load_session(kSessionId);
  require(second && talvi::dump_compact(*second) == talvi::dump_compact(*first),
          "a session reads the same after a save");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = talvi::fuzz::scratch_folder("store");
  ::setenv("TALVI_HOME", g_home.c_str(), 1);
  fs::create_directories(talvi::sessions_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_config(text);
  check_session(text);
  return 0;
}
