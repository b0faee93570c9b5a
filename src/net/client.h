// Outbound HTTP: the proxy choice of every request, the shared libcurl
// clients, error texts with hints, body decoding, and the proxy environment
// handed to child processes.
//
// Thread-safe: requests run on many threads at once. The client cache and the
// system proxy table each have one mutex, held for lookup and insert only
// (the system table is rebuilt under its mutex so that callers wait for one
// rebuild); no lock is held during network traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/utf8.h"
#include "store/config.h"

namespace talvi {

// "Mozilla/5.0 Talvi/{version}".
const std::string& user_agent();

// The settings with a conversation's "proxy_choice" applied: null or absent
// leaves them unchanged.
Result<Proxy> apply_proxy_choice(const Proxy& settings, const Json& choice);

// The settings every operation of a conversation runs with (model requests,
// web tools, shell commands and whatever else a run starts): `config` with
// the conversation's "proxy_choice" applied to a copy of its proxy settings.
Result<Config> effective_config(Config config, const Json& session);

// The host of a URL: no scheme, user part or port; IPv6 without brackets.
std::string url_host(std::string_view url);
// Whether `host` is covered by a comma-separated no-proxy list.
bool no_proxy_matches(std::string_view host, std::string_view list);
// "127.0.0.1:7890" → "http://127.0.0.1:7890"; "socks5h://…" → "socks5://…".
// Empty text gives an empty result (no proxy).
Result<std::string> parse_proxy_address(std::string_view text);

// The system's proxies: entries "http", "https", "all" and a no-proxy list.
struct SystemProxyTable {
  std::map<std::string, std::string> entries;
  std::optional<std::string> no_proxy;
};
// Builds the table from environment lookups and the desktop's settings
// (GNOME's org.gnome.system.proxy through `gsettings`); pure for tests.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
using DesktopLookup = std::function<std::optional<std::string>(const std::string& schema, const std::string& key)>;
SystemProxyTable build_system_proxy_table(const EnvLookup& env, const DesktopLookup& desktop);
// The process-wide table, rebuilt when older than 29 seconds.
SystemProxyTable system_proxy_table();

// The proxy URL for `target`, or nothing for a direct connection.
Result<std::optional<std::string>> resolve_proxy(const Proxy& settings, std::string_view target);

// How a failed request failed: for retries and for the user's text.
enum class FailureKind {
  kStatus,     // the server answered with an error status
  kTransient,  // reset or time-out while sending or reading
  kFinal,      // resolution, refused connection, bad address, proxy failure
};

struct HttpFailure {
  FailureKind kind = FailureKind::kFinal;
  long status = 0;
  std::string text;  // the user's Chinese text
  std::map<std::string, std::string> headers;  // of an error status, names lowercased
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lowercased; later values win
  std::string body;

  std::string header(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long timeout_seconds = 0;  // whole request; 0 = none
  const std::atomic<bool>* cancel = nullptr;  // ends the transfer when set
  bool https_only = false;  // refuse any other scheme, redirects included
};

// A shared client: one proxy, its pooled keep-alive connections, its TLS
// sessions. Safe to use from many threads at once.
class HttpClient {
 public:
  explicit HttpClient(std::string proxy_url);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const std::string& proxy_url() const { return proxy_url_; }

  // Sends a request and reads the whole answer. A status of 400 or more is a
  // failure of kind kStatus whose text carries the start of the body.
  Result<HttpResponse> fetch(const HttpRequest& request, HttpFailure* failure = nullptr) const;

  // Streams the answer: `on_status` sees the status and headers once the head
  // has arrived (an error status is then read whole and reported as a
  // failure); `on_body` receives the body as it arrives and may return false
  // to stop. Answers the status, or the failure.
  using StatusFn = std::function<void(long status, const std::map<std::string, std::string>& headers)>;
  using BodyFn = std::function<bool(std::string_view bytes)>;
  std::expected<long, HttpFailure> stream(const HttpRequest& request, const StatusFn& on_status,
                                          const BodyFn& on_body) const;

 private:
  struct Shared;
  std::string proxy_url_;
  std::unique_ptr<Shared> shared_;
};

// The shared client for requests to `target` under `settings`.
Result<std::shared_ptr<HttpClient>> client_for(const Proxy& settings, std::string_view target);

// A GET with an overall time limit; failures carry the user's text.
Result<HttpResponse> http_get(const Proxy& settings, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers, long timeout_seconds);
// Direct first; on failure again through the proxy the settings give, if any.
Result<HttpResponse> get_direct_then_proxy(const Proxy& settings, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           long timeout_seconds);

// "HTTP {status}：{start of the body}".
std::string http_status_text(long status, std::string_view body);
// "网络错误：{description}（请检查接口地址或代理设置）", credentials masked.
std::string network_error_text(std::string_view description);
// Through a proxy node, time-outs get a hint that depends on the node's kind.
std::string node_hint(const Proxy& settings, const std::string& text);
// "scheme://user:pass@host" → "scheme://***@host".
std::string mask_url(std::string_view url);

// The body as text, at most `byte_limit` bytes, decoded by its declared
// charset (header, else an HTML meta tag), else as UTF-8 with replacement.
std::string body_text(const HttpResponse& response, size_t byte_limit);
// Decodes `bytes` in the encoding a WHATWG label names; nothing when the
// label is unknown.
std::optional<std::string> decode_with_label(std::string_view bytes, std::string_view label);

// Proxy variables for child processes (empty unless apply_to_shell is on).
std::vector<std::pair<std::string, std::string>> child_proxy_env(const Proxy& settings);

// The proxy test: {"ok", "status", "ms", "via"} or an HTTP status and text.
struct ProxyTestOutcome {
  int http_status = 200;  // 200, 400 (bad settings) or 500 (request failed)
  Json body;
};
ProxyTestOutcome test_proxy(const Proxy& settings, std::string url = {});

}  // namespace talvi
