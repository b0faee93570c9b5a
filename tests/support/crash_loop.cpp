#include "support/crash_loop.h"

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "store/config.h"
#include "store/data_home.h"
#include "support/fake_model.h"
#include "support/live_talvi.h"

namespace talvi::test {

namespace fs = std::filesystem;

namespace {

Json chunk(const std::string& text) { return {{"data", {{"choices", Json::array({{{"delta", {{"content", text}}}}})}}}}; }

// A short streamed answer: a few deltas a few milliseconds apart.
Json short_answer(int n) {
  Json events = Json::array();
  for (int piece = 0; piece < 6; ++piece) {
    Json event = chunk("第" + std::to_string(n) + "段" + std::to_string(piece) + "；");
    event["delay_ms"] = 3;
    events.push_back(std::move(event));
  }
  events.push_back({{"done", true}});
  return {{"sse", std::move(events)}};
}

// What is wrong with `path`, or "" when it is whole.
std::string check_json_file(const fs::path& path, bool must_be_object) {
  auto text = read_file(path);
  if (!text) return path.string() + ": " + text.error();
  if (text->empty()) return path.string() + ": empty";
  auto value = parse_json(*text);
  if (!value) return path.string() + ": " + value.error();
  if (must_be_object && !value->is_object()) return path.string() + ": not an object";
  return {};
}

void check_files(CrashLoopReport& report) {
  fs::path home = data_home();
  auto add = [&](std::string fault) {
    if (!fault.empty()) report.faults.push_back("after kill " + std::to_string(report.kills) + ": " + fault);
  };
  if (fs::exists(home / "config.json")) {
    ++report.files_checked;
    std::string fault = check_json_file(home / "config.json", true);
    if (fault.empty()) {
      auto config = config_from_json(*parse_json(*read_file(home / "config.json")));
      if (!config) fault = "config.json: " + config.error();
    }
    add(fault);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home / "sessions", error)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;  // leftover temporary files are not read by anyone
    if (name.starts_with('.') && name != ".index.json") continue;
    ++report.files_checked;
    std::string fault = check_json_file(entry.path(), true);
    if (fault.empty() && name != ".index.json") {
      Json session = *parse_json(*read_file(entry.path()));
      if (session.value("id", "") + ".json" != name) fault = entry.path().string() + ": names another id";
    }
    add(fault);
  }
}

}  // namespace

CrashLoopReport run_crash_loop(const std::string& binary, int kills, unsigned seed) {
  CrashLoopReport report;
  std::mt19937 random(seed);
  FakeModel model;
  Config config;
  config.active = "fake";
  config.profiles = {fake_profile(model)};
  config.proxy.mode = "none";
  config.agent.confirm_mode = "never";
  if (!save_config_to(data_home() / "config.json", config)) {
    report.faults.push_back("cannot write the first configuration");
    return report;
  }
  std::atomic<long> chats{0}, saves{0};
  for (int round = 0; round < kills; ++round) {
    for (int n = 0; n < 40; ++n) model.push(short_answer(n));
    std::unique_ptr<LiveTalvi> talvi;
    try {
      talvi = std::make_unique<LiveTalvi>(binary);
    } catch (const std::exception& error) {
      report.faults.push_back(std::string("start: ") + error.what());
      check_files(report);
      ++report.kills;
      continue;
    }
    std::atomic<bool> stop{false};
    unsigned port = talvi->port();
    std::thread chatter([&] {
      std::string session;
      for (int n = 0; !stop; ++n) {
        Json body = {{"text", "消息 " + std::to_string(n)}};
        if (!session.empty() && n % 2 == 1) body["session_id"] = session;
        // Once the server is killed, connecting throws: the round is over.
        try {
          EventStream stream(port, talvi->request_bytes("POST", "/api/chat", dump_compact(body)));
          ++chats;
          if (stream.read_head(std::chrono::seconds(2)) != 200) break;
          auto first = stream.next(std::chrono::seconds(2));
          if (first && (*first)["type"] == "session") session = (*first)["data"].value("id", "");
          stream.rest(std::chrono::seconds(2));
        } catch (const std::exception&) {
          break;
        }
      }
    });
    std::thread saver([&] {
      for (int n = 0; !stop; ++n) try {
        HttpAnswer current = talvi->get("/api/config");
        if (current.status != 200) break;
        Json draft = current.json();
        draft["agent"]["system_prompt"] = std::string(static_cast<size_t>(n % 50) * 37, 'x') + std::to_string(n);
        if (talvi->post("/api/config", draft).status != 200) break;
        ++saves;
      } catch (const std::exception&) {
        break;
      }
    });
    std::uniform_int_distribution<int> wait(20, 400);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait(random)));
    ::kill(talvi->pid(), SIGKILL);
    stop = true;
    chatter.join();
    saver.join();
    talvi.reset();
    ++report.kills;
    check_files(report);
  }
  report.chats_started = chats;
  report.settings_saved = saves;
  return report;
}

}  // namespace talvi::test
