#include "net/client.h"
#include "base/text.h"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/process.h"
#include "base/utf8.h"
#include "base/version.h"
#include "proxy/bridge.h"

namespace talvi {

const std::string& user_agent() {
  static const std::string text = std::string("Mozilla/5.0 Talvi/") + kVersion;
  return text;
}

namespace {

constexpr long kConnectTimeoutSeconds = 20;
constexpr long kStallSeconds = 300;  // no byte in either direction for this long ends a transfer
constexpr long kMaxRedirects = 8;
constexpr size_t kMaxClients = 32;
constexpr size_t kErrorBodyBytes = 4000;
constexpr auto kSystemTableLifetime = std::chrono::seconds(29);
// A bridge failure this young explains a failed request through its node.
constexpr auto kRecentFailureAge = std::chrono::seconds(9);
constexpr const char* kChildProxyProbe = "https://example.com/";
constexpr const char* kDefaultProxyTestUrl = "https://www.gstatic.com/generate_204";

bool contains_ci(std::string_view text, std::string_view needle) {
  return lowercase(text).find(lowercase(needle)) != std::string::npos;
}

// curl is initialised once per process before any handle is made.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// --- proxy choice -------------------------------------------------------------

Result<Proxy> apply_proxy_choice(const Proxy& settings, const Json& choice) {
  if (choice.is_null()) return settings;
  if (!choice.is_string()) return fail("代理选项格式无效");
  const std::string& value = choice.get_ref<const std::string&>();
  Proxy effective = settings;
  if (value == "none" || value == "system") {
    effective.mode = value;
  } else if (value == "custom") {
    auto parsed = parse_proxy_address(settings.url);
    if (!parsed || parsed->empty()) return fail("请先在设置中填写自定义代理地址");
    effective.mode = "custom";
  } else if (value.starts_with("node:")) {
    std::string id = value.substr(5);
    auto node = std::find_if(settings.nodes.begin(), settings.nodes.end(), [&](const Node& n) { return n.id == id; });
    if (id.empty() || node == settings.nodes.end() || trim(node->server).empty() || node->port == 0)
      return fail("此对话的代理节点已移除或配置不完整，请重新选择");
    effective.mode = "node";
    effective.node = id;
  } else {
    return fail("无效代理选项");
  }
  return effective;
}

Result<Config> effective_config(Config config, const Json& session) {
  Json choice;  // null: no choice of its own
  if (session.is_object())
    if (auto found = session.find("proxy_choice"); found != session.end()) choice = *found;
  auto proxy = apply_proxy_choice(config.proxy, choice);
  if (!proxy) return fail(proxy.error());
  config.proxy = std::move(*proxy);
  return config;
}

std::string url_host(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool no_proxy_matches(std::string_view host, std::string_view list) {
  std::string name = lowercase(host);
  while (true) {
    size_t comma = list.find(',');
    std::string entry = trim(list.substr(0, comma));
    while (entry.starts_with('.')) entry.erase(0, 1);
    entry = lowercase(entry);
    if (!entry.empty() && (entry == "*" || entry == name || (name.size() > entry.size() && name.ends_with("." + entry))))
      return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

Result<std::string> parse_proxy_address(std::string_view text) {
  std::string address = trim(text);
  if (address.empty()) return std::string();
  if (address.find("://") == std::string::npos) address = "http://" + address;
  size_t split = address.find("://");
  std::string scheme = lowercase(address.substr(0, split));
  std::string rest = address.substr(split + 3);
  std::string kind;
  if (scheme == "http" || scheme == "https") kind = "http";
  else if (scheme == "socks5" || scheme == "socks5h" || scheme == "socks") kind = "socks5";
  else if (scheme == "socks4") kind = "socks4";
  else if (scheme == "socks4a") kind = "socks4a";
  else return fail("不支持的代理协议：" + address.substr(0, split) + "（可用 http / socks5 / socks4）");
  return kind + "://" + rest;
}

// --- the system's proxies -----------------------------------------------------

namespace {

std::optional<std::string> first_non_blank(const EnvLookup& env, const char* first, const char* second) {
  for (const char* name : {first, second}) {
    auto value = env(name);
    if (value && !trim(*value).empty()) return trim(*value);
  }
  return std::nullopt;
}

// gsettings prints strings quoted ('manual') and lists as ['a', 'b'].
std::string unquote(std::string text) {
  text = trim(text);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

std::vector<std::string> gsettings_list(std::string text) {
  std::vector<std::string> items;
  text = trim(text);
  if (text.starts_with("@as")) text = trim(text.substr(3));
  if (!text.starts_with('[') || !text.ends_with(']')) return items;
  std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
  while (!inner.empty()) {
    size_t comma = inner.find(',');
    std::string item = unquote(std::string(inner.substr(0, comma)));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return items;
}

std::optional<std::string> run_gsettings(const std::string& schema, const std::string& key) {
  static const std::optional<std::string> program = find_program("gsettings");
  if (!program) return std::nullopt;
  auto result = run_capture({*program, "get", schema, key}, {}, ErrorOutput::kDiscard);
  if (!result || result->exit_status != 0) return std::nullopt;
  return trim(result->out);
}

}  // namespace

SystemProxyTable build_system_proxy_table(const EnvLookup& env, const DesktopLookup& desktop) {
  SystemProxyTable table;
  if (auto value = first_non_blank(env, "HTTPS_PROXY", "https_proxy")) table.entries["https"] = *value;
  if (auto value = first_non_blank(env, "HTTP_PROXY", "http_proxy")) table.entries["http"] = *value;
  if (auto value = first_non_blank(env, "ALL_PROXY", "all_proxy")) table.entries["all"] = *value;
  if (auto value = env("NO_PROXY")) table.no_proxy = *value;
  else if (auto lower = env("no_proxy")) table.no_proxy = *lower;

  // The desktop's manual proxy settings fill what the environment left open.
  auto mode = desktop("org.gnome.system.proxy", "mode");
  if (!mode || unquote(*mode) != "manual") return table;
  struct Source {
    const char* entry;
    const char* schema;
    const char* scheme;
  };
  for (const Source& source : {Source{"https", "org.gnome.system.proxy.https", "http"},
                               Source{"http", "org.gnome.system.proxy.http", "http"},
                               Source{"all", "org.gnome.system.proxy.socks", "socks5"}}) {
    if (table.entries.contains(source.entry)) continue;
    auto host = desktop(source.schema, "host");
    auto port = desktop(source.schema, "port");
    if (!host || !port) continue;
    std::string host_text = unquote(*host);
    std::string port_text = trim(*port);
    if (port_text.starts_with("uint32 ")) port_text = trim(port_text.substr(7));
    if (host_text.empty() || port_text.empty() || port_text == "0") continue;
    table.entries[source.entry] = std::string(source.scheme) + "://" + host_text + ":" + port_text;
  }
  if (!table.no_proxy) {
    if (auto ignore = desktop("org.gnome.system.proxy", "ignore-hosts")) {
      std::string joined;
      for (const auto& item : gsettings_list(*ignore)) joined += (joined.empty() ? "" : ",") + item;
      if (!joined.empty()) table.no_proxy = joined;
    }
  }
  return table;
}

SystemProxyTable system_proxy_table() {
  // Guards `cached` and `built`; held during a rebuild so that concurrent
  // callers wait for one run of gsettings.
  static std::mutex mutex;
  static SystemProxyTable cached;
  static std::optional<std::chrono::steady_clock::time_point> built;
  std::lock_guard lock(mutex);
  auto now = std::chrono::steady_clock::now();
  if (!built || now - *built > kSystemTableLifetime) {
    cached = build_system_proxy_table(
        [](const char* name) -> std::optional<std::string> {
          const char* value = std::getenv(name);
          if (!value) return std::nullopt;
          return std::string(value);
        },
        run_gsettings);
    built = now;
  }
  return cached;
}

Result<std::optional<std::string>> resolve_proxy(const Proxy& settings, std::string_view target) {
  const std::string& mode = settings.mode;
  if (mode != "custom" && mode != "system" && mode != "node") return std::optional<std::string>();
  std::string host = url_host(target);
  if (no_proxy_matches(host, settings.no_proxy)) return std::optional<std::string>();

  if (mode == "custom") {
    auto parsed = parse_proxy_address(settings.url);
    if (!parsed) return fail(parsed.error());
    if (parsed->empty()) return std::optional<std::string>();
    return std::optional<std::string>(*parsed);
  }
  if (mode == "system") {
    SystemProxyTable table = system_proxy_table();
    if (table.no_proxy && no_proxy_matches(host, *table.no_proxy)) return std::optional<std::string>();
    std::optional<std::string> chosen;
    for (const char* entry : {target.starts_with("http://") ? "http" : "https", "https", "all"}) {
      auto found = table.entries.find(entry);
      if (found != table.entries.end()) {
        chosen = found->second;
        break;
      }
    }
    if (!chosen) return std::optional<std::string>();
    auto parsed = parse_proxy_address(*chosen);
    if (!parsed) return fail(parsed.error());
    if (parsed->empty()) return std::optional<std::string>();
    return std::optional<std::string>(*parsed);
  }
  // Proxy nodes are carried by the local bridge: the chosen node, else the
  // first one.
  if (settings.nodes.empty()) return fail("代理模式为「代理节点」，但还没有添加任何节点");
  const Node* chosen = &settings.nodes.front();
  for (const auto& candidate : settings.nodes)
    if (candidate.id == settings.node) {
      chosen = &candidate;
      break;
    }
  auto url = proxy::bridge_url(*chosen);
  if (!url) return fail(url.error());
  return std::optional<std::string>(std::move(*url));
}

// --- texts --------------------------------------------------------------------

std::string mask_url(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t at = url.find('@', scheme + 3);
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, scheme + 3)) + "***" + std::string(url.substr(at));
}

namespace {

// Masks the credentials of every URL inside a longer text.
std::string mask_urls_in(std::string text) {
  size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    size_t start = from;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    size_t end = text.find_first_of(" \t\r\n'\"<>()", from + 3);
    if (end == std::string::npos) end = text.size();
    std::string masked = mask_url(std::string_view(text).substr(start, end - start));
    text.replace(start, end - start, masked);
    from = start + masked.size();
  }
  return text;
}

}  // namespace

std::string http_status_text(long status, std::string_view body) {
  std::string text = trim(utf8_prefix(lossy_utf8(body.substr(0, kErrorBodyBytes)), 800));
  if (text.empty()) text = "(无内容)";
  return "HTTP " + std::to_string(status) + "：" + text;
}

std::string network_error_text(std::string_view description) {
  return "网络错误：" + mask_urls_in(std::string(description)) + "（请检查接口地址或代理设置）";
}

std::string node_hint(const Proxy& settings, const std::string& text) {
  if (settings.mode != "node") return text;
  bool timed_out = false;
  for (const char* mark : {"timed out", "temporarily unavailable", "status line", "connection reset"})
    timed_out = timed_out || contains_ci(text, mark);
  if (!timed_out) return text;
  const Node* node = nullptr;
  for (const auto& candidate : settings.nodes)
    if (candidate.id == settings.node) node = &candidate;
  if (!node && !settings.nodes.empty()) node = &settings.nodes.front();
  std::string kind = node ? node->kind : "";
  std::string hint = kind == "ss"       ? "Shadowsocks 服务器不会对错误的密码做出回应，请检查密码和加密方式是否与服务器一致"
                     : kind == "trojan" ? "请检查 Trojan 密码、SNI 是否正确"
                                        : "请检查节点是否可用";
  std::string inner = text;
  constexpr std::string_view kPrefix = "网络错误：";
  if (inner.starts_with(kPrefix)) inner.erase(0, kPrefix.size());
  return "网络错误：经代理节点访问超时。" + hint + "。（" + inner + "）";
}

// --- the client ---------------------------------------------------------------

// One share handle per client: its connection pool, DNS cache and TLS
// sessions are used by every request on the client, from any thread.
struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data

  Shared() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
      static_cast<Shared*>(self)->locks[data].lock();
    });
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
      static_cast<Shared*>(self)->locks[data].unlock();
    });
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(handle); }
};

HttpClient::HttpClient(std::string proxy_url) : proxy_url_(std::move(proxy_url)) {
  ensure_curl();
  shared_ = std::make_unique<Shared>();
}

HttpClient::~HttpClient() = default;

std::string HttpResponse::header(const std::string& name) const {
  auto found = headers.find(lowercase(name));
  return found == headers.end() ? std::string() : found->second;
}

namespace {

// State of one transfer, seen by curl's callbacks on the calling thread.
struct Transfer {
  const HttpClient::StatusFn* on_status = nullptr;
  const HttpClient::BodyFn* on_body = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  CURL* easy = nullptr;
  long status = 0;
  std::map<std::string, std::string> headers;
  bool head_done = false;
  bool error_status = false;
  bool consumer_stopped = false;
  std::string error_body;  // the start of an error answer
  long success_low = 200;
  long success_high = 299;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();  // a new answer after a redirect or 100 Continue
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->headers[lowercase(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

void finish_head(Transfer& transfer) {
  if (transfer.head_done) return;
  transfer.head_done = true;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  transfer.error_status = transfer.status < transfer.success_low || transfer.status > transfer.success_high;
  if (!transfer.error_status && transfer.on_status && *transfer.on_status)
    (*transfer.on_status)(transfer.status, transfer.headers);
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  finish_head(*transfer);
  if (transfer->error_status) {
    size_t room = kErrorBodyBytes - std::min(kErrorBodyBytes, transfer->error_body.size());
    transfer->error_body.append(data, std::min(room, length));
    return transfer->error_body.size() >= kErrorBodyBytes ? 0 : length;  // enough for the message
  }
  if (!(*transfer->on_body)(std::string_view(data, length))) {
    transfer->consumer_stopped = true;
    return 0;
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->cancel && transfer->cancel->load() ? 1 : 0;
}

// The bridge's failure of the node behind a bridge URL, when younger than
// nine seconds. The node key is the URL's user name.
std::optional<std::string> bridge_failure_for(std::string_view proxy_url) {
  size_t scheme = proxy_url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  size_t at = proxy_url.find('@', scheme + 3);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view user = proxy_url.substr(scheme + 3, at - scheme - 3);
  user = user.substr(0, user.find(':'));
  if (user.empty()) return std::nullopt;
  auto failure = proxy::recent_bridge_failure(std::string(user));
  if (!failure || failure->age >= kRecentFailureAge) return std::nullopt;
  return failure->text;
}

FailureKind transport_kind(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::kTransient;
    default:
      return FailureKind::kFinal;
  }
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The proxy as curl spells it: our "socks5" always hands the host name to the
// proxy, which curl calls "socks5h".
std::string curl_proxy(const std::string& proxy_url) {
  if (proxy_url.starts_with("socks5://")) return "socks5h://" + proxy_url.substr(9);
  return proxy_url;
}

}  // namespace

std::expected<long, HttpFailure> HttpClient::stream(const HttpRequest& request, const StatusFn& on_status,
                                                    const BodyFn& on_body) const {
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(HttpFailure{FailureKind::kFinal, 0, network_error_text("无法创建请求"), {}});
  CURL* handle = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.on_status = &on_status;
  transfer.on_body = &on_body;
  transfer.cancel = request.cancel;
  transfer.easy = handle;

  HeaderList headers(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // curl would otherwise add "Expect: 100-continue" to large bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_->handle);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  if (request.timeout_seconds > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (request.https_only) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // A test's own certificate authority, in place of the system's roots.
  if (const char* ca_file = std::getenv("TALVI_CA_FILE"); ca_file && *ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  // An empty proxy also keeps curl from reading the environment's proxy variables.
  std::string proxy = curl_proxy(proxy_url_);
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (request.cancel) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
  if (request.method == "POST") {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OK) finish_head(transfer);
  if (transfer.error_status && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) {
    return std::unexpected(HttpFailure{FailureKind::kStatus, transfer.status,
                                       http_status_text(transfer.status, transfer.error_body), transfer.headers});
  }
  if (code == CURLE_OK) return transfer.status;
  if (transfer.consumer_stopped || code == CURLE_ABORTED_BY_CALLBACK)
    return std::unexpected(HttpFailure{FailureKind::kFinal, 0, "请求已取消", {}});
  // A request through a proxy node is best explained by what the bridge saw
  // when it tried that node, if that happened just now.
  if (auto failure = bridge_failure_for(proxy_url_))
    return std::unexpected(HttpFailure{FailureKind::kFinal, 0, "网络错误：" + *failure, {}});
  std::string description = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  return std::unexpected(HttpFailure{transport_kind(code), 0, network_error_text(description), {}});
}

Result<HttpResponse> HttpClient::fetch(const HttpRequest& request, HttpFailure* failure) const {
  HttpResponse response;
  auto status = stream(
      request,
      [&](long code, const std::map<std::string, std::string>& headers) {
        response.status = code;
        response.headers = headers;
      },
      [&](std::string_view bytes) {
        response.body.append(bytes);
        return true;
      });
  if (!status) {
    if (failure) *failure = status.error();
    return fail(status.error().text);
  }
  response.status = *status;
  return response;
}

// --- the client cache ---------------------------------------------------------

Result<std::shared_ptr<HttpClient>> client_for(const Proxy& settings, std::string_view target) {
  auto proxy = resolve_proxy(settings, target);
  if (!proxy) return fail(proxy.error());
  std::string key = proxy->value_or("");
  if (!key.empty()) {
    ensure_curl();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, curl_proxy(key).c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return fail("代理地址无效：" + mask_url(key) + "（" + curl_url_strerror(code) + "）");
  }
  // Guards `clients`; never held during a request.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<HttpClient>> clients;
  std::lock_guard lock(mutex);
  auto found = clients.find(key);
  if (found != clients.end()) return found->second;
  if (clients.size() >= kMaxClients) clients.clear();
  auto client = std::make_shared<HttpClient>(key);
  clients.emplace(key, client);
  return client;
}

Result<HttpResponse> http_get(const Proxy& settings, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers, long timeout_seconds) {
  auto client = client_for(settings, url);
  if (!client) return fail(client.error());
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.timeout_seconds = timeout_seconds;
  auto response = (*client)->fetch(request);
  if (!response) return fail(node_hint(settings, response.error()));
  return response;
}

Result<HttpResponse> get_direct_then_proxy(const Proxy& settings, const std::string& url,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           long timeout_seconds) {
  Proxy direct = settings;
  direct.mode = "none";
  auto first = http_get(direct, url, headers, timeout_seconds);
  if (first) return first;
  auto proxy = resolve_proxy(settings, url);
  if (!proxy || !*proxy) return first;
  auto second = http_get(settings, url, headers, timeout_seconds);
  if (second) return second;
  return fail("直连失败：" + first.error() + "；经代理也失败：" + second.error());
}

// --- bodies -------------------------------------------------------------------

namespace {

// WHATWG Encoding Standard labels → the iconv encoding that decodes them.
const std::map<std::string, std::string>& label_table() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> map;
    auto add = [&](const char* encoding, std::initializer_list<const char*> labels) {
      for (const char* label : labels) map[label] = encoding;
    };
    add("UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"});
    add("GB18030", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                    "x-gbk", "gb18030"});
    add("BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
    add("CP932", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"});
    add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
    add("ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"});
    add("CP949", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
                  "ksc5601", "ksc_5601", "windows-949"});
    add("CP1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
                   "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
                   "windows-1252", "x-cp1252"});
    add("CP1251", {"cp1251", "windows-1251", "x-cp1251"});
    add("CP1250", {"cp1250", "windows-1250", "x-cp1250"});
    add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
    add("KOI8-U", {"koi8-ru", "koi8-u"});
    add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "l2", "latin2"});
    add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595"});
    add("ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
    add("CP874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"});
    add("UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
    add("UTF-16BE", {"unicodefffe", "utf-16be"});
    return map;
  }();
  return table;
}

// The label after "charset=" in `text`: quotes stripped, then the run of
// ASCII letters, digits, "_" and "-".
std::optional<std::string> charset_in(std::string_view text) {
  std::string lower = lowercase(text);
  size_t at = lower.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + 8);
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  size_t length = 0;
  while (length < rest.size()) {
    char c = rest[length];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) break;
    ++length;
  }
  if (length == 0) return std::nullopt;
  return std::string(rest.substr(0, length));
}

}  // namespace

std::optional<std::string> decode_with_label(std::string_view bytes, std::string_view label) {
  auto found = label_table().find(lowercase(trim(label)));
  if (found == label_table().end()) return std::nullopt;
  if (found->second == "UTF-8") return lossy_utf8(bytes);
  iconv_t converter = ::iconv_open("UTF-8", found->second.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buffer[16384];
  while (in_left > 0) {
    char* out_pointer = buffer;
    size_t out_left = sizeof buffer;
    size_t result = ::iconv(converter, &in, &in_left, &out_pointer, &out_left);
    out.append(buffer, static_cast<size_t>(out_pointer - buffer));
    if (result == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A bad or cut-off sequence: one replacement character, then go on.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(converter);
  return out;
}

std::string body_text(const HttpResponse& response, size_t byte_limit) {
  std::string_view bytes = std::string_view(response.body).substr(0, byte_limit);
  std::string content_type = response.header("content-type");
  std::optional<std::string> label = charset_in(content_type);
  if (!label && (content_type.empty() || contains_ci(content_type, "html")))
    label = charset_in(bytes.substr(0, 4096));
  if (label)
    if (auto decoded = decode_with_label(bytes, *label)) return *decoded;
  return lossy_utf8(bytes);
}

// --- child processes and the proxy test ---------------------------------------

std::vector<std::pair<std::string, std::string>> child_proxy_env(const Proxy& settings) {
  if (!settings.apply_to_shell) return {};
  auto proxy = resolve_proxy(settings, kChildProxyProbe);
  if (!proxy || !*proxy) return {};
  std::string url = **proxy;
  for (size_t at = url.find("socks5://"); at != std::string::npos; at = url.find("socks5://", at + 10))
    url.replace(at, 9, "socks5h://");
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    env.emplace_back(name, url);
  env.emplace_back("NO_PROXY", settings.no_proxy);
  env.emplace_back("no_proxy", settings.no_proxy);
  return env;
}

ProxyTestOutcome test_proxy(const Proxy& settings, std::string url) {
  // The connectivity check answers 204 and nothing else; TALVI_PROXY_TEST_URL
  // names another such address (for tests).
  bool connectivity_check = trim(url).empty();
  if (connectivity_check) {
    const char* configured = std::getenv("TALVI_PROXY_TEST_URL");
    url = configured && *configured ? configured : kDefaultProxyTestUrl;
  }
  auto proxy = resolve_proxy(settings, url);
  if (!proxy) return {400, Json{{"error", proxy.error()}}};
  std::string via = *proxy ? mask_url(**proxy) : "直连";
  auto start = std::chrono::steady_clock::now();
  auto response = http_get(settings, url, {}, 15);
  if (!response) return {500, Json{{"error", response.error() + "（线路：" + via + "）"}}};
  // Any other answer came from somewhere else: a login page on the way, or
  // the disguise site a Trojan server shows to a wrong password.
  if (connectivity_check && response->status != 204)
    return {500, Json{{"error", "网络错误：连通性检查地址应返回 HTTP 204，实际返回 HTTP " +
                                    std::to_string(response->status) +
                                    "，请求没有到达真正的目标（Trojan 节点密码错误时，服务器会把请求转给伪装站点）（线路：" +
                                    via + "）"}}};
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {200, Json{{"ok", true}, {"status", response->status}, {"ms", elapsed.count()}, {"via", via}}};
}

}  // namespace talvi
