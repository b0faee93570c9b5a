// A chat of 20,000 deltas read through `talvi web --headless`'s /api/chat,
// against the same stream read straight from the fake model service. The
// service writes every event on its own, as a model service streaming token
// by token does; both sides are read with libcurl into nothing.
//
// Prints both times and their ratio (goal: at most 1.3), and the resident
// memory of an idle `talvi web --headless` (goal: under 15 MB).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/config.h"
#include "support/fake_model.h"
#include "support/live_talvi.h"
#include "support/temp_home.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDeltas = 20000;
constexpr int kRounds = 7;

const talvi::Json kChunk = {
    {"id", "chatcmpl-1"},
    {"object", "chat.completion.chunk"},
    {"choices", talvi::Json::array({{{"index", 0}, {"delta", {{"content", "字"}}}, {"finish_reason", nullptr}}})}};

talvi::Json stream_script() {
  return {{"sse", talvi::Json::array({{{"repeat", kDeltas}, {"data", kChunk}}, {{"done", true}}})}, {"record_times", true}};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

size_t count_of(const std::string& text, std::string_view word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

// POSTs `body` and reads the whole answer; answers the seconds it took.
double timed_post(CURL* curl, const std::string& url, const std::string& body, curl_slist* headers, std::string* keep) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, keep);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
    if (out) static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  });
  auto start = Clock::now();
  CURLcode code = curl_easy_perform(curl);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (code != CURLE_OK) {
    std::fprintf(stderr, "read of %s failed: %s\n", url.c_str(), curl_easy_strerror(code));
    std::exit(1);
  }
  return seconds;
}

// VmRSS of a process in kB, 0 when it cannot be read.
long resident_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main() {
  talvi::test::TempHome home;
  talvi::test::FakeModel model;
  std::filesystem::path workdir = talvi::test::make_temp_dir("talvi-bench");
  talvi::Profile profile;
  profile.id = "bench";
  profile.name = "bench";
  profile.base_url = model.base_url();
  profile.model = "fake-model";
  talvi::Config config;
  config.active = "bench";
  config.profiles = {profile};
  config.proxy.mode = "none";
  config.agent.workdir = workdir.string();
  if (!talvi::save_config_to(home.path() / "config.json", config)) {
    std::fprintf(stderr, "cannot write the configuration\n");
    return 1;
  }

  // The idle server first, before anything has run in it.
  long idle_kb = 0;
  {
    talvi::test::LiveTalvi idle(TALVI_BINARY, {{"TALVI_EXIT_WITH_PARENT", ""}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    idle_kb = resident_kb(idle.pid());
  }

  talvi::test::LiveTalvi talvi(TALVI_BINARY);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_slist* json_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_slist* chat_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  chat_headers = curl_slist_append(chat_headers, (std::string("x-talvi-token: ") + talvi::test::LiveTalvi::kToken).c_str());
  const std::string model_url = model.base_url() + "/chat/completions";
  const std::string chat_url = "http://127.0.0.1:" + std::to_string(talvi.port()) + "/api/chat";
  const std::string model_body = R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"写"}]})";
  const std::string chat_body = R"({"text":"写"})";

  std::vector<double> raw_times, chat_times;
  for (int round = 0; round < kRounds; ++round) {
    model.push(stream_script());
    raw_times.push_back(timed_post(curl, model_url, model_body, json_headers, nullptr));
    model.push(stream_script());
    std::string stream;
    chat_times.push_back(timed_post(curl, chat_url, chat_body, chat_headers, &stream));
    if (count_of(stream, R"({"type":"delta")") != kDeltas || !stream.ends_with("{\"type\":\"done\",\"data\":null}\n\n")) {
      std::fprintf(stderr, "the chat stream is incomplete (%zu deltas): …%s\n", count_of(stream, R"({"type":"delta")"),
                   stream.substr(stream.size() > 300 ? stream.size() - 300 : 0).c_str());
      return 1;
    }
  }
  long after_kb = resident_kb(talvi.pid());
  curl_slist_free_all(json_headers);
  curl_slist_free_all(chat_headers);
  curl_easy_cleanup(curl);
  std::filesystem::remove_all(workdir);

  double raw = median(raw_times);
  double chat = median(chat_times);
  std::printf("fake service read directly, %d deltas: %8.1f ms\n", kDeltas, raw * 1000);
  std::printf("same stream through /api/chat:          %8.1f ms\n", chat * 1000);
  std::printf("ratio chat/direct:                      %8.3f  (goal: at most 1.3)\n", chat / raw);
  std::printf("idle talvi web --headless VmRSS:        %8.1f MB  (goal: under 15 MB)\n", idle_kb * 1024 / 1e6);
  std::printf("VmRSS after %d chats (for information):  %8.1f MB\n", kRounds, after_kb * 1024 / 1e6);
  bool met = chat / raw <= 1.3 && idle_kb > 0 && idle_kb * 1024 < 15'000'000;
  using talvi::bench::number;
  talvi::bench::table_row("chat stream through /api/chat (ms)", number(chat * 1000, "%.1f"), number(raw * 1000, "%.1f"),
                          number(chat / raw, "%.3f"), "ratio at most 1.3", chat / raw <= 1.3);
  talvi::bench::table_row("idle talvi web VmRSS (MB)", number(idle_kb * 1024 / 1e6, "%.1f"), "-", "-", "under 15 MB",
                          idle_kb > 0 && idle_kb * 1024 < 15'000'000);
  std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
  return met ? 0 : 1;
}
