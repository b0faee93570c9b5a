// The web tools: web_search asks DuckDuckGo's HTML page and falls back to
// Bing, reading titles, links and snippets out of the result pages;
// web_fetch downloads one page and turns it into plain text. Both go through
// the shared HTTP client (net/client.h), so they follow the run's proxy settings,
// and neither asks for approval.
//
// The search pages' addresses are built in. For tests the environment may
// replace them, read at every search:
//   TALVI_SEARCH_DDG_URL   the DuckDuckGo HTML page (answers a form POST)
//   TALVI_SEARCH_BING_URL  the Bing search page (answers a GET with ?q=…)
//
// Threads: the tools run on the run's thread and block it for one request at
// a time (20 seconds per search page, 30 for a fetch). Everything else here is
// pure and may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "base/result.h"
#include "store/config.h"
#include "net/client.h"

namespace talvi {

// At most this much of a page's body is downloaded (search pages included).
inline constexpr size_t kPageByteLimit = 4'000'000;
// web_fetch shows at most this many characters of a page's text.
inline constexpr size_t kFetchTextLimit = 15'000;
inline constexpr long kSearchTimeoutSeconds = 20;
inline constexpr long kFetchTimeoutSeconds = 30;

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;

  bool operator==(const SearchHit&) const = default;
};

// A search engine: its display name and its search, which answers the hits
// of one result page (possibly none) or the user's error text.
struct SearchEngine {
  std::string name;
  std::function<Result<std::vector<SearchHit>>(const std::string& query)> search;
};

// --- result pages (pure) ------------------------------------------------------

// The hits of a DuckDuckGo HTML result page / a Bing result page, in page
// order, links already unwrapped from the engines' redirects.
std::vector<SearchHit> parse_duckduckgo_page(std::string_view page);
std::vector<SearchHit> parse_bing_page(std::string_view page);

// "//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com&rut=…" →
// "https://example.com"; a link without "uddg" is kept ("//…" made https).
std::string unwrap_duckduckgo_link(std::string_view link);
// "https://www.bing.com/ck/a?…&u=a1{URL-safe base64 of the address}&…" → the
// address; any other link, or a "u" that does not decode to UTF-8 text, is
// kept as it is.
std::string unwrap_bing_link(std::string_view link);

// Keeps ASCII letters, digits, "-", ".", "_" and "~"; every other byte
// becomes "%XX".
std::string percent_encode(std::string_view text);
// "%XX" → that byte; malformed escapes stay as written; "+" stays "+".
std::string percent_decode(std::string_view text);
// The percent-decoded value of the first query parameter `name` of `url`.
std::optional<std::string> query_parameter(std::string_view url, std::string_view name);
// URL-safe base64 ("-" and "_"), padding optional; nothing when malformed.
std::optional<std::string> base64_url_decode(std::string_view text);

// --- searching ----------------------------------------------------------------

// The built-in or overridden address of each search page.
std::string duckduckgo_search_url();
std::string bing_search_url();

// The fixed list "DuckDuckGo", then "Bing", whose requests go out under
// `settings` and end early when `stop` is set (may be null).
std::vector<SearchEngine> search_engines(const Proxy& settings, const std::atomic<bool>* stop);

// Tries the engines in order until one has hits; answers the result text with
// the first `count` of them, or the failure text naming every engine's
// problem.
Result<std::string> run_search(const std::vector<SearchEngine>& engines, const std::string& query, size_t count);

// --- fetching -----------------------------------------------------------------

// A request through the shared client for `settings` that downloads at most
// `byte_limit` bytes of the body (a longer body is cut there, not an error).
// Failures are http_get's texts, proxy-node hints included.
Result<HttpResponse> fetch_limited(const Proxy& settings, const HttpRequest& request, size_t byte_limit);

// What web_fetch shows of a response: the body decoded by its declared
// charset and, when it is HTML, turned into text; other content unchanged.
std::string page_text(const HttpResponse& response);

// --- the tools ----------------------------------------------------------------

ToolOutcome web_search(RunContext& context, const Json& arguments);
ToolOutcome web_fetch(RunContext& context, const Json& arguments);

}  // namespace talvi
