#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/utf8.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Guards every read-modify-write of sessions/.index.json.
std::mutex g_index_mutex;

}  // namespace

fs::path home_dir() {
  if (const char* home = non_empty_env("HOME")) return home;
  if (const char* profile = non_empty_env("USERPROFILE")) return profile;
  return ".";
}

fs::path data_home() {
  if (const char* home = non_empty_env("TALVI_HOME")) return home;
  return home_dir() / ".talvi";
}

fs::path sessions_dir() { return data_home() / "sessions"; }
fs::path skills_dir() { return data_home() / "skills"; }
fs::path memory_path() { return data_home() / "memory.md"; }
fs::path config_path() { return data_home() / "config.json"; }

double now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0.0 : static_cast<double>(nanos) / 1e9;
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
  fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + random_hex(16) + ".tmp");
  return replace_file(path, temp, bytes);
}

bool is_valid_session_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json new_session(std::string_view first_text) {
  std::string title = utf8_prefix(first_text, 40);
  if (title.empty()) title = "新对话";
  double now = now_seconds();
  return Json{{"id", random_hex(16)},      {"title", title},          {"created", now},
              {"updated", now},            {"messages", Json::array()}, {"auto_allow", Json::array()},
              {"workdir", nullptr},        {"computer_confirm", true}};
}

namespace {

fs::path session_path(std::string_view id) { return sessions_dir() / (std::string(id) + ".json"); }

// The object in `text` when it is a session whose id is `id`.
std::optional<Json> parse_session(std::string_view text, std::string_view id) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto found = value->find("id");
  if (found == value->end() || !found->is_string() || found->get_ref<const std::string&>() != id) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<Json> load_session(std::string_view id) {
  if (!is_valid_session_id(id)) return std::nullopt;
  std::error_code error;
  fs::path canonical = fs::canonical(session_path(id), error);
  if (error) return std::nullopt;
  auto text = read_file(canonical);
  if (!text) return std::nullopt;
  return parse_session(*text, id);
}

Status save_session(const Json& session) {
  auto id = session.find("id");
  if (id == session.end() || !id->is_string() || !is_valid_session_id(id->get_ref<const std::string&>()))
    return fail("会话编号无效");
  return atomic_write(session_path(id->get_ref<const std::string&>()), dump_compact(session));
}

Status touch_and_save(Json& session) {
  session["updated"] = now_seconds();
  return save_session(session);
}

namespace {

// The index is a plain (hashed-lookup) JSON object: with thousands of
// conversations an insertion-ordered object would make each lookup linear.
using IndexJson = nlohmann::json;

struct Entry {
  std::string id;
  std::string title;
  double updated = 0;
  std::uint64_t length = 0;
  std::string mtime;
};

double number_or_zero(const auto& value) { return value.is_number() ? value.template get<double>() : 0.0; }

std::string string_or_empty(const auto& value) {
  return value.is_string() ? value.template get<std::string>() : std::string();
}

}  // namespace

Json list_sessions() {
  std::lock_guard lock(g_index_mutex);
  fs::path dir = sessions_dir();
  fs::path index_path = dir / ".index.json";

  IndexJson old_index = IndexJson::object();
  if (auto text = read_file(index_path)) {
    try {
      auto parsed = IndexJson::parse(*text);
      if (parsed.is_object()) old_index = std::move(parsed);
    } catch (const nlohmann::json::exception&) {
      // a damaged index counts as empty
    }
  }

  std::vector<Entry> entries;
  bool changed = false;
  DIR* handle = ::opendir(dir.c_str());
  if (handle) {
    int dir_fd = ::dirfd(handle);
    while (dirent* item = ::readdir(handle)) {
      std::string_view name = item->d_name;
      if (name.size() <= 5 || !name.ends_with(".json")) continue;
      std::string_view id = name.substr(0, name.size() - 5);
      if (!is_valid_session_id(id)) continue;
      struct stat info {};
      if (::fstatat(dir_fd, item->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
      Entry entry;
      entry.id = id;
      entry.length = static_cast<std::uint64_t>(info.st_size);
      entry.mtime = std::to_string(static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec);

      auto cached = old_index.find(entry.id);
      if (cached != old_index.end() && cached->is_object()) {
        auto length = cached->find("len");
        auto mtime = cached->find("mtime");
        if (length != cached->end() && length->is_number_unsigned() && length->get<std::uint64_t>() == entry.length &&
            mtime != cached->end() && mtime->is_string() && mtime->get_ref<const std::string&>() == entry.mtime) {
          entry.title = string_or_empty(cached->value("title", IndexJson()));
          entry.updated = number_or_zero(cached->value("updated", IndexJson()));
          entries.push_back(std::move(entry));
          continue;
        }
      }
      auto text = read_file(dir / name);
      if (!text) continue;
      auto session = parse_session(*text, id);
      if (!session) continue;
      entry.title = string_or_empty(session->value("title", Json()));
      entry.updated = number_or_zero(session->value("updated", Json()));
      entries.push_back(std::move(entry));
      changed = true;
    }
    ::closedir(handle);
  }

  if (changed || entries.size() != old_index.size()) {
    IndexJson index = IndexJson::object();
    for (const auto& entry : entries)
      index[entry.id] = {{"title", entry.title}, {"updated", entry.updated}, {"len", entry.length}, {"mtime", entry.mtime}};
    // A failed index write only costs a re-read next time.
    (void)atomic_write(index_path, index.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.updated > b.updated; });
  Json list = Json::array();
  for (auto& entry : entries)
    list.push_back(Json{{"id", std::move(entry.id)}, {"title", std::move(entry.title)}, {"updated", entry.updated}});
  return list;
}

}  // namespace talvi
