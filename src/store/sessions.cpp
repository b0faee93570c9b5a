#include "store/sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <charconv>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/random.h"
#include "base/utf8.h"

namespace talvi {

namespace fs = std::filesystem;

namespace {

// Guards every read-modify-write of sessions/.index.json.
std::mutex g_index_mutex;

}  // namespace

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

// One entry of sessions/.index.json.
struct IndexEntry {
  std::string title;
  double updated = 0;
  std::uint64_t length = 0;
  std::int64_t mtime = 0;  // nanoseconds since 1970; written as decimal text
  bool has_length = false;
  bool has_mtime = false;
};

using Index = std::unordered_map<std::string, IndexEntry>;

// Reads the index straight into entries without building a document: with
// thousands of conversations this is a large part of a warm listing. Members
// of the wrong type leave an entry that never matches a file, so that file is
// read again.
class IndexReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit IndexReader(Index& index) : index_(index) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t value) override { return number(static_cast<double>(value), false, 0); }
  bool number_unsigned(number_unsigned_t value) override { return number(static_cast<double>(value), true, value); }
  bool number_float(number_float_t value, const string_t&) override { return number(value, false, 0); }
  bool string(string_t& value) override {
    if (depth_ != 2 || !entry_) return true;
    if (field_ == "title") {
      entry_->title = std::move(value);
    } else if (field_ == "mtime") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), entry_->mtime);
      entry_->has_mtime = error == std::errc() && end == value.data() + value.size();
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 2) entry_ = id_.empty() ? nullptr : &index_[id_];
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) entry_ = nullptr;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ == 1) id_.assign(value);
    else if (depth_ == 2) field_.assign(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool number(double value, bool is_unsigned, std::uint64_t unsigned_value) {
    if (depth_ != 2 || !entry_) return true;
    if (field_ == "updated") {
      entry_->updated = value;
    } else if (field_ == "len" && is_unsigned) {
      entry_->length = unsigned_value;
      entry_->has_length = true;
    }
    return true;
  }

  Index& index_;
  int depth_ = 0;
  std::string id_;
  std::string field_;
  IndexEntry* entry_ = nullptr;
};

Index read_index(const fs::path& path) {
  Index index;
  auto text = read_file(path);
  if (!text) return index;
  size_t first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*text)[first] != '{') return index;
  index.reserve(text->size() / 96 + 16);  // about one entry per 100 bytes
  IndexReader reader(index);
  if (!nlohmann::json::sax_parse(text->data(), text->data() + text->size(), &reader)) index.clear();
  return index;
}

// One session file found in the directory walk.
struct Slot {
  // "{id}.json", at most 37 bytes and a terminator: kept inline, since a
  // warm listing of thousands of files is mostly bookkeeping like this.
  char name[40] = {};
  unsigned char name_length = 0;
  long long length = -1;  // -1: not a regular file we could stat
  std::int64_t mtime = 0;
  bool cached = false;  // summary taken from the index
  bool listed = false;  // a readable session: listed and indexed
  SessionSummary summary;
};

// Stats slots [begin, end) and takes the summaries of unchanged files from
// the index, once it is ready.
void check_slots(int dir_fd, std::vector<Slot>& slots, size_t begin, size_t end,
                 const std::shared_future<const Index*>& index) {
  for (size_t i = begin; i < end; ++i) {
    struct stat info {};
    if (::fstatat(dir_fd, slots[i].name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
    slots[i].length = static_cast<long long>(info.st_size);
    slots[i].mtime = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  }
  const Index& old_index = *index.get();
  for (size_t i = begin; i < end; ++i) {
    Slot& slot = slots[i];
    if (slot.length < 0) continue;
    slot.summary.id.assign(slot.name, slot.name_length - 5);
    auto cached = old_index.find(slot.summary.id);
    if (cached == old_index.end()) continue;
    const IndexEntry& entry = cached->second;
    if (!entry.has_length || entry.length != static_cast<std::uint64_t>(slot.length) || !entry.has_mtime ||
        entry.mtime != slot.mtime)
      continue;
    slot.summary.title = entry.title;
    slot.summary.updated = entry.updated;
    slot.cached = true;
  }
}

double number_or_zero(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// Which file an index was read from: any rewrite (a rename) or edit changes it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
}

// The index as of the last listing, kept so that a listing over an unchanged
// index file need not parse it again. Guarded by g_index_mutex.
struct HeldIndex {
  fs::path path;
  FileIdentity identity;
  Index index;
};
std::optional<HeldIndex> g_held_index;

}  // namespace

std::vector<SessionSummary> list_sessions() {
  std::lock_guard lock(g_index_mutex);
  fs::path dir = sessions_dir();
  fs::path index_path = dir / ".index.json";

  // A warm listing is one stat per file plus the index, which is parsed only
  // when its file changed since the last listing; a parse runs beside the
  // stats, and the stats and comparisons are split in two halves.
  std::vector<Slot> slots;
  DIR* handle = ::opendir(dir.c_str());
  if (handle) {
    struct stat dir_info {};
    if (::fstat(::dirfd(handle), &dir_info) == 0) slots.reserve(static_cast<size_t>(dir_info.st_size) / 40 + 16);
    while (dirent* item = ::readdir(handle)) {
      std::string_view name = item->d_name;
      if (name.size() > 5 && name.ends_with(".json") && is_valid_session_id(name.substr(0, name.size() - 5))) {
        Slot& slot = slots.emplace_back();
        name.copy(slot.name, name.size());
        slot.name_length = static_cast<unsigned char>(name.size());
      }
    }
  }
  auto index_identity = identity_of(index_path);
  Index parsed;
  std::shared_future<const Index*> index_ready;
  if (index_identity && g_held_index && g_held_index->path == index_path && g_held_index->identity == *index_identity) {
    std::promise<const Index*> held;
    held.set_value(&g_held_index->index);
    index_ready = held.get_future().share();
  } else {
    g_held_index.reset();
    index_ready = std::async(std::launch::async, [&]() -> const Index* {
                    parsed = read_index(index_path);
                    return &parsed;
                  }).share();
  }
  if (handle) {
    int dir_fd = ::dirfd(handle);
    size_t half = slots.size() / 2;
    auto first_half = std::async(std::launch::async, [&] { check_slots(dir_fd, slots, 0, half, index_ready); });
    check_slots(dir_fd, slots, half, slots.size(), index_ready);
    first_half.get();
    ::closedir(handle);
  }
  const Index& old_index = *index_ready.get();

  // Files that are new or changed since the last listing are read here.
  size_t listed = 0;
  bool changed = false;
  for (Slot& slot : slots) {
    if (slot.length < 0) continue;
    if (!slot.cached) {
      auto text = read_file(dir / slot.name);
      if (!text) continue;
      auto session = parse_session(*text, slot.summary.id);
      if (!session) continue;
      auto title = session->find("title");
      if (title != session->end() && title->is_string()) slot.summary.title = title->get<std::string>();
      slot.summary.updated = number_or_zero(session->value("updated", Json()));
      changed = true;
    }
    slot.listed = true;
    ++listed;
  }

  if (changed || listed != old_index.size()) {
    nlohmann::json json = nlohmann::json::object();
    Index index;
    index.reserve(listed);
    for (const Slot& slot : slots) {
      if (!slot.listed) continue;
      json[slot.summary.id] = {{"title", slot.summary.title},
                               {"updated", slot.summary.updated},
                               {"len", slot.length},
                               {"mtime", std::to_string(slot.mtime)}};
      index[slot.summary.id] = IndexEntry{slot.summary.title, slot.summary.updated,
                                          static_cast<std::uint64_t>(slot.length), slot.mtime, true, true};
    }
    // A failed index write only costs a re-read next time.
    g_held_index.reset();
    if (atomic_write(index_path, json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
      if (auto written = identity_of(index_path)) g_held_index = HeldIndex{index_path, *written, std::move(index)};
    }
  } else if (!g_held_index && index_identity) {
    g_held_index = HeldIndex{index_path, *index_identity, std::move(parsed)};
  }

  // Newest first; equal times keep the directory's order.
  std::vector<std::uint32_t> order;
  order.reserve(listed);
  for (std::uint32_t i = 0; i < slots.size(); ++i)
    if (slots[i].listed) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return slots[a].summary.updated > slots[b].summary.updated; });
  std::vector<SessionSummary> list;
  list.reserve(listed);
  for (std::uint32_t i : order) list.push_back(std::move(slots[i].summary));
  return list;
}

Json sessions_to_json(const std::vector<SessionSummary>& sessions) {
  Json list = Json::array();
  for (const auto& session : sessions)
    list.push_back(Json{{"id", session.id}, {"title", session.title}, {"updated", session.updated}});
  return list;
}

std::string message_text(const Json& message) {
  auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string text;
  if (!content->is_array()) return text;
  for (const Json& part : *content) {
    if (!part.is_object() || part.value("type", Json()) != "text") continue;
    auto piece = part.find("text");
    if (piece == part.end() || !piece->is_string()) continue;
    if (!text.empty()) text += "\n";
    text += piece->get<std::string>();
  }
  return text;
}

}  // namespace talvi
