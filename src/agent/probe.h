// The model probe: after a profile's test request has succeeded, a few small
// requests find out what the service can really do, so that the settings can
// offer the tool mode, the image switch and the context window that fit.
//
//   tools    one harmless tool "get_time" offered natively; when no call comes
//            back, the same question again in the text protocol
//   vision   a tiny picture of a two-digit number (drawn at build time), asking
//            for the number
//   context  read from the service where it says so: the model's entry of
//            GET {base}/models, then Ollama's POST {host}/api/show, then
//            LM Studio's GET {host}/api/v0/models/{id}; never guessed
//
// The three run in parallel under the profile's headers and proxy choice,
// within one time limit for all of them, and change nothing in the settings.
// The judging functions are pure: they take what came back and answer a
// finding with its evidence (the status and the first 200 characters).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/config.h"

namespace talvi {

// The number drawn in the probe picture.
inline constexpr int kProbeImageNumber = TALVI_PROBE_NUMBER;
// The picture itself (PNG), compiled into the program.
std::string_view probe_image_png();

// What one probe request got back.
struct ProbeReply {
  std::optional<std::string> failure;  // transport failure or error status: the user's text
  long status = 0;                     // HTTP status, 0 when none came
  bool timed_out = false;              // the probe's time limit ended it
  std::string content_type;            // of a 2xx answer, lowercased
  std::string body_start;              // the first bytes of the body as it came
  std::string content;                 // the text the model streamed
  Json tool_calls = Json::array();     // as the chat client assembles them
  std::optional<std::string> error;    // an "error" member or an unreadable plain answer
  int unreadable_data_lines = 0;       // "data:" lines whose payload is not JSON
  bool saw_data_line = false;
};

struct ProbeFinding {
  std::string result;    // tools: native / prompt / none / unknown; vision: yes / no / unknown
  std::string message;   // for unknown: "无法判断：…"
  std::string evidence;  // "HTTP {status}：{first 200 characters}" or the failure text
};

struct ContextFinding {
  std::optional<std::uint64_t> tokens;  // the effective window in tokens
  std::string source;                   // "/models", "Ollama /api/show", "LM Studio /api/v0/models"
  std::string evidence;
};

// Tools, first request. A finding when the native answer decides it (a call,
// a refusal of tools, an unusable answer); nothing when the model answered
// without calling, so that the text protocol is tried next.
std::optional<ProbeFinding> judge_native_tools(const ProbeReply& native);
// Tools, after the text-protocol request.
ProbeFinding judge_prompt_tools(const ProbeReply& native, const ProbeReply& prompt);
// Images: "yes" when the answer holds the number.
ProbeFinding judge_vision(const ProbeReply& reply, int number);

// The window named in a GET {base}/models answer for `model`.
std::optional<std::uint64_t> context_from_models(const Json& answer, std::string_view model);
// The effective window of an Ollama /api/show answer: the smaller of the
// model's trained length and a num_ctx parameter.
std::optional<std::uint64_t> context_from_ollama(const Json& answer);
// The window of an LM Studio /api/v0/models/{id} answer (the loaded length
// when it is smaller than the maximum).
std::optional<std::uint64_t> context_from_lmstudio(const Json& answer);

// The service's host for the local servers' own routes: the base address
// without a trailing "/v1".
std::string service_host(std::string_view base_url);

// The answer of one probe as /api/test_model carries it:
// {"tools": {"result", "message"?, "evidence"}, "vision": {...},
//  "context": {"tokens": n or null, "k": n or null, "source", "evidence"}, "ms"}.
Json probe_to_json(const ProbeFinding& tools, const ProbeFinding& vision, const ContextFinding& context,
                   long long ms);

struct ProbeLimits {
  std::chrono::milliseconds total{30'000};  // for all requests together
  // Looked at about every 100 ms while the requests run; true ends them all.
  std::function<bool()> cancelled;
};

// Runs the three probes in parallel. Nothing when it was cancelled.
std::optional<Json> run_probe(const Profile& profile, const Config& config, const ProbeLimits& limits);

}  // namespace talvi
