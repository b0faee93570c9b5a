// The chat-completions client: a model profile becomes a streamed request;
// the reply is read line by line as Server-Sent Events (or as one plain JSON
// answer), reasoning and text fragments go to the event sink as they arrive,
// and tool calls are assembled from their pieces.
//
// Wire format of a streamed reply (one event per line pair):
//
//   data: {"choices":[{"delta":{"reasoning_content":"…","content":"…",
//          "tool_calls":[{"index":0,"id":"call_1","function":{"name":"…","arguments":"{\"pa"}}]}}]}
//   <empty line>
//   data: [DONE]
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "store/config.h"
#include "llm/events.h"
#include "net/client.h"

namespace talvi {

inline constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// A ready request: where it goes, its headers in order, and the shared client
// of the configured proxy choice.
struct ChatRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<HttpClient> client;
};

// Checks the base address and model, builds the URL and headers, and takes
// the client for the configuration's (effective) proxy settings.
Result<ChatRequest> build_chat_request(const Profile& profile, const Config& config);

// {"model", "messages", "stream": true, "temperature"?, "tools"?}; "tools" is
// left out when `tools` is empty.
Json build_chat_body(const Profile& profile, const Config& config, Json messages, const Json& tools = Json::array());

// What one attempt has read so far.
struct StreamAccumulator {
  std::string content;
  Json tool_calls = Json::array();  // {"id", "type": "function", "function": {"name", "arguments"}}
  bool saw_data_line = false;
  bool got_chunk = false;
  bool done = false;
  std::string body_buffer;  // the lines of a plain JSON answer
};

// Splits bytes into lines ("\n"; a "\r" before it stays and is trimmed later).
// Lines are limited to kMaxLineBytes.
class LineSplitter {
 public:
  // Calls `on_line` for each complete line; false when a line grew too long.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      size_t end = bytes.find('\n');
      if (end == std::string_view::npos) {
        partial_.append(bytes);
        return partial_.size() < kMaxLineBytes;
      }
      if (partial_.empty()) {
        on_line(bytes.substr(0, end));
      } else {
        partial_.append(bytes.substr(0, end));
        if (partial_.size() > kMaxLineBytes) return false;
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      bytes.remove_prefix(end + 1);
    }
    return true;
  }
  // The last line when the body did not end with a line end.
  std::optional<std::string> rest() {
    if (partial_.empty()) return std::nullopt;
    return std::exchange(partial_, {});
  }

 private:
  std::string partial_;
};

// One line of the reply. Answers an error text when the line ends the attempt
// (an "error" member in the stream).
std::optional<std::string> handle_sse_line(StreamAccumulator& accumulator, std::string_view line, EventSink* sink);
// The body has ended: a plain JSON answer is handled now.
std::optional<std::string> finish_body(StreamAccumulator& accumulator, EventSink* sink);
// Tool calls one reply may hold; a piece whose index is this or more is
// dropped, so that an absurd index cannot make the list grow without bound.
inline constexpr size_t kMaxToolCalls = 128;

// One parsed chunk: reasoning and text go to the sink, tool calls are merged.
void handle_chunk(StreamAccumulator& accumulator, const Json& chunk, EventSink* sink);

// Why an attempt failed. retry_class: 0 retryable, 1 retryable after the
// service's delay, 2 final.
struct RequestFailure {
  int retry_class = 2;
  std::uint64_t retry_after = 0;
  bool is_http_status = false;
  std::uint16_t status = 0;
  std::string text;
};

enum class StepOutcome { kCompleted, kStopped, kFailed };

struct StepResult {
  StreamAccumulator accumulator;
  StepOutcome outcome = StepOutcome::kCompleted;
  std::string error;                       // kFailed: the final text
  std::optional<RequestFailure> failure;   // kFailed: the last request failure, if any
};

// One agent step: up to three attempts, each read on a reader thread of its
// own; `stop` is looked at least every 100 ms.
StepResult stream_step(const Profile& profile, const Config& config, const Json& body, EventSink& sink,
                       const std::atomic<bool>& stop);

// The model ids of the service: GET {base}/models.
Result<std::vector<std::string>> list_models(const Profile& profile, const Config& config);

// One streamed request read on the calling thread, no retries: the reply text.
Result<std::string> complete_once(const Profile& profile, const Config& config, const Json& messages,
                                  long timeout_seconds);

}  // namespace talvi
