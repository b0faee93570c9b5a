#include "support/fake_agents.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/temp_home.h"

namespace talvi::test {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

Json read_record(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  Json record = parse_json_or_discarded(text.str());
  return record.is_object() ? record : Json(nullptr);
}

}  // namespace

FakeAgentHome::FakeAgentHome() : dir_(make_temp_dir("talvi-fake-agent")) {
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  for (const char* agent : {"claude", "codex", "gemini", "agy"}) make_program(agent, std::string("bin/") + agent);
}

FakeAgentHome::~FakeAgentHome() {
  std::error_code error;
  fs::remove_all(dir_, error);
}

std::string FakeAgentHome::program(const std::string& agent) const { return (dir_ / "bin" / agent).string(); }

std::string FakeAgentHome::make_program(const std::string& agent, const std::string& path_inside_home) const {
  fs::path path = dir_ / path_inside_home;
  fs::create_directories(path.parent_path());
  write_text(path, "#!/bin/sh\nexec " + quoted(FAKE_AGENT_BINARY) + " --as " + quoted(agent) + " --home " +
                       quoted(dir_.string()) + " \"$@\"\n");
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod failed: " + path.string());
  return path.string();
}

void FakeAgentHome::set_scenario(const Json& scenario) const {
  fs::path temp = dir_ / "scenario.json.tmp";
  write_text(temp, dump_pretty(scenario));
  fs::rename(temp, dir_ / "scenario.json");
}

std::vector<Json> FakeAgentHome::records() const {
  std::vector<std::pair<long, Json>> numbered;
  std::error_code error;
  for (fs::directory_iterator it(dir_ / "records", error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || name.size() == 5 ||
        name.find_first_not_of("0123456789") != name.size() - 5)
      continue;
    numbered.emplace_back(std::stol(name), read_record(it->path()));
  }
  std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Json> records;
  for (auto& [number, record] : numbered) records.push_back(std::move(record));
  return records;
}

Json FakeAgentHome::wait_record(size_t index, const std::function<bool(const Json&)>& until,
                                std::chrono::milliseconds timeout) const {
  fs::path path = dir_ / "records" / (std::to_string(index) + ".json");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Json record = read_record(path);
    if (!record.is_null() && (!until || until(record))) return record;
    if (std::chrono::steady_clock::now() > deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

fs::path cli_fixture(const std::string& agent) { return fs::path(CLI_FIXTURES_DIR) / (agent + ".jsonl"); }

}  // namespace talvi::test
