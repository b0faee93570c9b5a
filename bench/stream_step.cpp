// Streaming 100,000 small deltas from the fake model service through
// stream_step into a counting sink, against reading the same stream raw with
// libcurl into nothing. The service writes every event on its own, as a model
// service streaming token by token does.
//
// Prints both times and their ratio (goal: at most 1.5), and how long the
// first delta takes from the service's write to the sink (goal: within 2 ms).
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "llm/client.h"
#include "support/fake_model.h"
#include "table_row.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDeltas = 100000;
constexpr int kRounds = 5;
constexpr int kLatencySamples = 30;

const talvi::Json kChunk = {
    {"id", "chatcmpl-1"},
    {"object", "chat.completion.chunk"},
    {"choices", talvi::Json::array({{{"index", 0}, {"delta", {{"content", "字"}}}, {"finish_reason", nullptr}}})}};

// With record_times every event is sent on its own, as a service streaming
// token by token does; without it the fake packs 256 KiB per write, which
// shows the client's own cost per event.
talvi::Json stream_script(bool per_event) {
  return {{"sse", talvi::Json::array({{{"repeat", kDeltas}, {"data", kChunk}}, {{"done", true}}})},
          {"record_times", per_event}};
}

class CountingSink : public talvi::EventSink {
 public:
  void emit(std::string_view type, const talvi::Json&) override {
    if (type != "delta") return;
    if (deltas++ == 0) first = Clock::now();
  }
  long deltas = 0;
  Clock::time_point first;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

talvi::Profile profile_for(const talvi::test::FakeModel& model) {
  talvi::Profile profile;
  profile.id = "bench";
  profile.name = "bench";
  profile.base_url = model.base_url();
  profile.model = "fake-model";
  return profile;
}

// Reads one whole answer with libcurl, discarding it; answers the seconds.
double raw_read(CURL* curl, const std::string& url, const std::string& body) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  auto start = Clock::now();
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) std::fprintf(stderr, "raw read failed: %s\n", curl_easy_strerror(code));
  return seconds_since(start);
}

}  // namespace

int main() {
  talvi::test::FakeModel model;
  talvi::Profile profile = profile_for(model);
  talvi::Config config;
  config.proxy.mode = "none";
  talvi::Json body = talvi::build_chat_body(profile, config, talvi::Json::array({{{"role", "user"}, {"content", "hi"}}}));
  std::string body_text = talvi::dump_compact(body);
  std::string url = model.base_url() + "/chat/completions";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();

  std::atomic<bool> stop{false};
  // Median seconds of the raw read and of stream_step over the same stream.
  auto measure = [&](bool per_event) -> std::pair<double, double> {
    std::vector<double> raw_times, step_times;
    for (int round = 0; round < kRounds; ++round) {
      model.push(stream_script(per_event));
      raw_times.push_back(raw_read(curl, url, body_text));
      model.push(stream_script(per_event));
      CountingSink sink;
      auto start = Clock::now();
      auto result = talvi::stream_step(profile, config, body, sink, stop);
      step_times.push_back(seconds_since(start));
      if (result.outcome != talvi::StepOutcome::kCompleted || sink.deltas != kDeltas) {
        std::fprintf(stderr, "stream_step did not complete: %s (%ld deltas)\n", result.error.c_str(), sink.deltas);
        std::exit(1);
      }
    }
    return {median(raw_times), median(step_times)};
  };
  auto [raw, step] = measure(true);
  auto [packed_raw, packed_step] = measure(false);
  curl_easy_cleanup(curl);

  // Latency of the first delta: the service writes one event after a pause.
  std::vector<double> latencies;
  for (int sample = 0; sample < kLatencySamples; ++sample) {
    size_t before = model.write_times().size();
    model.push(
        {{"sse", talvi::Json::array({{{"delay_ms", 30}, {"data", kChunk}}, {{"done", true}}})}, {"record_times", true}});
    CountingSink sink;
    talvi::stream_step(profile, config, body, sink, stop);
    auto written = model.write_times();
    if (written.size() <= before || sink.deltas == 0) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(sink.first - written[before]).count());
  }

  double latency = median(latencies);
  double worst = *std::max_element(latencies.begin(), latencies.end());
  std::printf("raw libcurl read of %d deltas:   %8.1f ms\n", kDeltas, raw * 1000);
  std::printf("stream_step into a counting sink: %8.1f ms\n", step * 1000);
  std::printf("ratio stream_step/raw:            %8.3f  (goal: at most 1.5)\n", step / raw);
  std::printf("same deltas packed 256 KiB a write: raw %.1f ms, stream_step %.1f ms (%.2f us a delta; for information)\n",
              packed_raw * 1000, packed_step * 1000, packed_step * 1e6 / kDeltas);
  std::printf("first delta, write to sink:       %8.3f ms median, %.3f ms worst of %zu  (goal: within 2 ms)\n",
              latency, worst, latencies.size());
  bool met = step / raw <= 1.5 && latency <= 2.0;
  using talvi::bench::number;
  talvi::bench::table_row("stream_step (ms)", number(step * 1000, "%.1f"), number(raw * 1000, "%.1f"),
                          number(step / raw, "%.3f"), "ratio at most 1.5", step / raw <= 1.5);
  talvi::bench::table_row("first delta to sink (ms, median)", number(latency, "%.3f"), "-", "-", "within 2 ms",
                          latency <= 2.0);
  std::printf("%s\n", met ? "goal met" : "GOAL MISSED");
  return met ? 0 : 1;
}
