// web_search and web_fetch. The parts of the result pages relied on:
//
//   DuckDuckGo (form POST q=… to the HTML page), one block per result:
//     <div class="result results_links …">            ← block marker
//       <a … class="result__a" … href="//duckduckgo.com/l/?uddg={percent-encoded target}&amp;rut=…">{title}</a>
//       <a class="result__snippet" …>{snippet}</a>
//
//   Bing (GET ?q=…&setlang=zh-Hans), one block per result:
//     <li class="b_algo" …>                            ← block marker
//       <h2 …><a … href="https://www.bing.com/ck/a?!&amp;&amp;p=…&amp;u=a1{URL-safe base64 of target}&amp;ntb=1">{title}</a></h2>
//       <p …>{snippet}</p>   or   class="b_lineclamp…" …>{snippet}</div>
//
// Nothing else of either page's markup is relied on.
#include "tools/web.h"
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "base/utf8.h"
#include "tools/args.h"
#include "tools/builtin.h"
#include "tools/html_text.h"

namespace talvi {

namespace {

constexpr const char* kDefaultDuckDuckGoUrl = "https://html.duckduckgo.com/html/";
constexpr const char* kDefaultBingUrl = "https://www.bing.com/search";
constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9,en;q=0.8";
constexpr size_t kDefaultCount = 8;
constexpr size_t kMaxCount = 20;

constexpr std::string_view kDuckDuckGoMarker = R"(class="result results_links)";
constexpr std::string_view kBingMarker = R"(<li class="b_algo")";

const Regex& duckduckgo_link_and_title() {
  static const Regex regex(R"re((?s)class="result__a"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  return regex;
}
const Regex& duckduckgo_snippet() {
  static const Regex regex(R"re((?s)class="result__snippet"[^>]*>(.*?)</a>)re");
  return regex;
}
const Regex& bing_link_and_title() {
  static const Regex regex(R"re((?s)<h2[^>]*>\s*<a[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re");
  return regex;
}
const Regex& bing_snippet() {
  static const Regex regex(R"re((?s)<p[^>]*>(.*?)</p>|class="b_lineclamp\d*[^"]*"[^>]*>(.*?)</(?:p|div)>)re");
  return regex;
}

// The parts of `page` between one occurrence of `marker` and the next; what
// comes before the first occurrence is not a result.
std::vector<std::string_view> blocks_after(std::string_view page, std::string_view marker) {
  std::vector<std::string_view> blocks;
  size_t at = page.find(marker);
  while (at != std::string_view::npos) {
    size_t start = at + marker.size();
    size_t next = page.find(marker, start);
    blocks.push_back(page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
  }
  return blocks;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `link` is Bing's click redirect: the path "/ck/a" on bing.com or
// one of its subdomains, or on the result page's own host when relative.
bool is_bing_click_link(std::string_view link) {
  std::string absolute(link);
  if (absolute.starts_with("//")) absolute = "https:" + absolute;
  std::string_view rest;
  if (size_t scheme = absolute.find("://"); scheme != std::string::npos) {
    std::string host = lowercase(url_host(absolute));
    if (host != "bing.com" && !host.ends_with(".bing.com")) return false;
    size_t path = absolute.find_first_of("/?#", scheme + 3);
    if (path == std::string::npos) return false;
    rest = std::string_view(absolute).substr(path);
  } else if (absolute.starts_with('/')) {
    rest = absolute;
  } else {
    return false;
  }
  return rest.substr(0, rest.find_first_of("?#")) == "/ck/a";
}

Result<std::vector<SearchHit>> search_duckduckgo(const Proxy& settings, const std::atomic<bool>* stop,
                                                 const std::string& query) {
  HttpRequest request;
  request.method = "POST";
  request.url = duckduckgo_search_url();
  request.headers = {{"Accept-Language", kAcceptLanguage}, {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "q=" + percent_encode(query);
  request.timeout_seconds = kSearchTimeoutSeconds;
  request.cancel = stop;
  auto response = fetch_limited(settings, request, kPageByteLimit);
  if (!response) return fail(response.error());
  return parse_duckduckgo_page(body_text(*response, kPageByteLimit));
}

Result<std::vector<SearchHit>> search_bing(const Proxy& settings, const std::atomic<bool>* stop,
                                           const std::string& query) {
  std::string base = bing_search_url();
  HttpRequest request;
  request.url = base + (base.find('?') == std::string::npos ? "?" : "&") + "q=" + percent_encode(query) +
                "&setlang=zh-Hans";
  request.headers = {{"Accept-Language", kAcceptLanguage}, {"Cookie", "SRCHHPGUSR=ADLT=OFF"}};
  request.timeout_seconds = kSearchTimeoutSeconds;
  request.cancel = stop;
  auto response = fetch_limited(settings, request, kPageByteLimit);
  if (!response) return fail(response.error());
  return parse_bing_page(body_text(*response, kPageByteLimit));
}

// The settings a tool's requests go out with; a context without a
// configuration (some tests) connects directly.
const Proxy& proxy_settings(const RunContext& context) {
  static const Proxy kDirect;
  return context.config ? context.config->proxy : kDirect;
}

}  // namespace

// --- result pages -------------------------------------------------------------

std::vector<SearchHit> parse_duckduckgo_page(std::string_view page) {
  if (!utf8_valid(page)) return parse_duckduckgo_page(lossy_utf8(page));
  std::vector<SearchHit> hits;
  for (std::string_view block : blocks_after(page, kDuckDuckGoMarker)) {
    auto link = duckduckgo_link_and_title().find(block);
    if (!link) continue;
    SearchHit hit;
    hit.url = unwrap_duckduckgo_link(decode_entities(link->group(1)));
    hit.title = fragment_text(link->group(2));
    if (auto snippet = duckduckgo_snippet().find(block)) hit.snippet = fragment_text(snippet->group(1));
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<SearchHit> parse_bing_page(std::string_view page) {
  if (!utf8_valid(page)) return parse_bing_page(lossy_utf8(page));
  std::vector<SearchHit> hits;
  for (std::string_view block : blocks_after(page, kBingMarker)) {
    auto link = bing_link_and_title().find(block);
    if (!link) continue;
    SearchHit hit;
    hit.url = unwrap_bing_link(decode_entities(link->group(1)));
    hit.title = fragment_text(link->group(2));
    if (auto snippet = bing_snippet().find(block))
      hit.snippet = fragment_text(snippet->groups[1] ? snippet->group(1) : snippet->group(2));
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string unwrap_duckduckgo_link(std::string_view link) {
  std::string target(link);
  if (auto redirected = query_parameter(link, "uddg"); redirected && !redirected->empty()) target = *redirected;
  if (target.starts_with("//")) target = "https:" + target;
  // Percent-decoding can produce any bytes; the result goes into JSON.
  return lossy_utf8(target);
}

std::string unwrap_bing_link(std::string_view link) {
  if (!is_bing_click_link(link)) return std::string(link);
  auto encoded = query_parameter(link, "u");
  if (!encoded) return std::string(link);
  std::string_view payload = *encoded;
  if (payload.starts_with("a1")) payload.remove_prefix(2);
  auto decoded = base64_url_decode(payload);
  if (!decoded || decoded->empty() || !utf8_valid(*decoded)) return std::string(link);
  return *decoded;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

std::optional<std::string> query_parameter(std::string_view url, std::string_view name) {
  size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name)
      return percent_decode(pair.substr(equals + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> base64_url_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = (c >= 'A' && c <= 'Z')   ? c - 'A'
                : (c >= 'a' && c <= 'z') ? c - 'a' + 26
                : (c >= '0' && c <= '9') ? c - '0' + 52
                : c == '-'               ? 62
                : c == '_'               ? 63
                                         : -1;
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// --- searching ----------------------------------------------------------------

std::string duckduckgo_search_url() {
  const char* value = std::getenv("TALVI_SEARCH_DDG_URL");
  return value && *value ? value : kDefaultDuckDuckGoUrl;
}

std::string bing_search_url() {
  const char* value = std::getenv("TALVI_SEARCH_BING_URL");
  return value && *value ? value : kDefaultBingUrl;
}

std::vector<SearchEngine> search_engines(const Proxy& settings, const std::atomic<bool>* stop) {
  // A stopped run does not start the next engine's request.
  auto stopped = [stop] { return stop && stop->load(); };
  return {
      {"DuckDuckGo",
       [settings, stop, stopped](const std::string& query) -> Result<std::vector<SearchHit>> {
         if (stopped()) return fail("请求已取消");
         return search_duckduckgo(settings, stop, query);
       }},
      {"Bing",
       [settings, stop, stopped](const std::string& query) -> Result<std::vector<SearchHit>> {
         if (stopped()) return fail("请求已取消");
         return search_bing(settings, stop, query);
       }},
  };
}

Result<std::string> run_search(const std::vector<SearchEngine>& engines, const std::string& query, size_t count) {
  std::string problems;
  for (const auto& engine : engines) {
    auto hits = engine.search(query);
    std::string problem = !hits ? hits.error() : hits->empty() ? "无结果" : "";
    if (!problem.empty()) {
      if (!problems.empty()) problems += "；";
      problems += engine.name + "：" + problem;
      continue;
    }
    std::string listed;
    for (size_t index = 0; index < hits->size() && index < count; ++index) {
      const SearchHit& hit = (*hits)[index];
      if (index > 0) listed += "\n\n";
      listed += std::to_string(index + 1) + ". " + hit.title + "\n   " + hit.url + "\n   " + hit.snippet;
    }
    return "搜索「" + query + "」（" + engine.name + "）：\n\n" + listed;
  }
  return fail("搜索失败。" + problems + "。可能需要配置代理，或直接用 web_fetch 访问相关网站。");
}

// --- fetching -----------------------------------------------------------------

Result<HttpResponse> fetch_limited(const Proxy& settings, const HttpRequest& request, size_t byte_limit) {
  auto client = client_for(settings, request.url);
  if (!client) return fail(client.error());
  HttpResponse response;
  bool full = false;  // the body reached byte_limit and the transfer was ended on purpose
  auto status = (*client)->stream(
      request,
      [&](long code, const std::map<std::string, std::string>& headers) {
        response.status = code;
        response.headers = headers;
      },
      [&](std::string_view bytes) {
        response.body.append(bytes.substr(0, byte_limit - response.body.size()));
        full = response.body.size() >= byte_limit;
        return !full;
      });
  if (!status && !(full && status.error().kind != FailureKind::kStatus))
    return fail(node_hint(settings, status.error().text));
  if (status) response.status = *status;
  return response;
}

std::string page_text(const HttpResponse& response) {
  std::string text = body_text(response, kPageByteLimit);
  if (looks_like_html(response.header("content-type"), text)) text = html_to_text(text);
  return text;
}

// --- the tools ----------------------------------------------------------------

ToolOutcome web_search(RunContext& context, const Json& arguments) {
  std::string query = trim(text_arg(arguments, "query"));
  if (query.empty()) return ToolOutcome::failed("query 不能为空");
  size_t count = kDefaultCount;
  if (auto wanted = integer_arg(arguments, "count"))
    count = static_cast<size_t>(std::clamp<std::int64_t>(*wanted, 1, kMaxCount));
  auto result = run_search(search_engines(proxy_settings(context), context.stop), query, count);
  if (!result) return ToolOutcome::failed(result.error());
  return ToolOutcome::ok(*result);
}

ToolOutcome web_fetch(RunContext& context, const Json& arguments) {
  std::string url = trim(text_arg(arguments, "url"));
  if (url.empty()) return ToolOutcome::failed("url 不能为空");
  std::string scheme = lowercase(url.substr(0, 8));
  if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) url = "https://" + url;
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept-Language", kAcceptLanguage}};
  request.timeout_seconds = kFetchTimeoutSeconds;
  request.cancel = context.stop;
  auto response = fetch_limited(proxy_settings(context), request, kPageByteLimit);
  if (!response) return ToolOutcome::failed(response.error());
  return ToolOutcome::ok("URL：" + url + "\n\n" + middle_cut(page_text(*response), kFetchTextLimit));
}

BuiltinTool make_web_search() {
  Json properties = {{"query", {{"type", "string"}}},
                     {"count", {{"type", "integer"}, {"description", "结果数量，默认 8"}}}};
  return {"web_search",
          make_definition("web_search",
                          "联网搜索，返回标题、链接和摘要。需要最新信息或不确定的事实时使用，随后可用 web_fetch "
                          "阅读具体网页。",
                          std::move(properties), Json::array({"query"})),
          web_search};
}

BuiltinTool make_web_fetch() {
  return {"web_fetch",
          make_definition("web_fetch", "抓取网页并转换为纯文本（自动识别 GBK 等编码，遵循代理设置）。",
                          {{"url", {{"type", "string"}}}}, Json::array({"url"})),
          web_fetch};
}

}  // namespace talvi
