// The web tools: HTML to text and result-page parsing as pure functions, then
// web_search and web_fetch end to end against a loopback page server that
// serves the fixture pages in tests/fixtures/web (and a real HTTP proxy).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.h"
#include "store/config.h"
#include "support/page_server.h"
#include "support/proxies.h"
#include "tools/builtin.h"
#include "tools/html_text.h"
#include "tools/web.h"
#include "support/temp_home.h"

namespace talvi {

inline void PrintTo(const SearchHit& hit, std::ostream* out) {
  *out << "{" << hit.title << " | " << hit.url << " | " << hit.snippet << "}";
}

namespace {

using test::ScopedEnv;

const std::filesystem::path kFixtures = std::filesystem::path(TALVI_TESTS_DIR) / "fixtures" / "web";

std::string fixture(const char* name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const std::string kSearchFailureEnd = "。可能需要配置代理，或直接用 web_fetch 访问相关网站。";

// --- HTML to text -------------------------------------------------------------

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(HtmlText, DecodeEntities) {
  const TextCase cases[] = {
      {"a &amp; b &lt;c&gt; &quot;d&quot; &apos;e&apos;", "a & b <c> \"d\" 'e'"},
      {"x&nbsp;y", "x y"},
      {"&middot;&hellip;&mdash;&ndash;&copy;", "\u00B7\u2026\u2014\u2013\u00A9"},
      {"&#65;&#x42;&#x1F980;&#20013;", "AB\U0001F980中"},
      // Not characters: surrogates, past U+10FFFF, too long for any code.
      {"&#xD800;|&#x110000;|&#99999999999999999999;", "&#xD800;|&#x110000;|&#99999999999999999999;"},
      // Unknown names, a capital X, a missing semicolon: left as written.
      {"&yen; &AMP; &#X41; &amp b", "&yen; &AMP; &#X41; &amp b"},
      // One pass only.
      {"&amp;lt;", "&lt;"},
      {"no entities", "no entities"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.input), c.expected) << c.input;
}

TEST(HtmlText, FragmentText) {
  const TextCase cases[] = {
      {"学习 <b>Rust</b>&nbsp;&amp;\n  Cargo ", "学习 Rust & Cargo"},
      {"<span class=\"x\">a</span><strong>b</strong>", "ab"},
      {"  \t\n ", ""},
      {"a\xC2\xA0\xC2\xA0 b", "a b"},
      {"&lt;b&gt;literal&lt;/b&gt;", "<b>literal</b>"},
      {"x\xFF<b>y</b>", "x\uFFFDy"},  // bytes that are not UTF-8 become U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(fragment_text(c.input), c.expected) << c.input;
}

TEST(HtmlText, PageToText) {
  const TextCase cases[] = {
      {"<html><head><title>T</title></head><body><p>One</p><p>Two</p></body></html>", "One\n Two"},
      {"<SCRIPT type=x>alert('<p>')</SCRIPT>a<Style>p{}</style>b<noscript>n</noscript>c<svg><text>s</text></svg>d"
       "<!-- hidden\n<p>x</p> -->e",
       "a b c d e"},
      {"line<br>one<BR/>two<br />three", "line\none\ntwo\nthree"},
      {"<ul><li>a</li><li>b</li></ul><h2>t</h2><div>d</div>", "a\n b\n t\n d"},
      {"a \t\r\f\v\xC2\xA0 b", "a b"},
      {"p1</p>\n\n\n\n</p>p2", "p1\n\np2"},
      {"&lt;tag&gt; &amp;amp;", "<tag> &amp;"},
      {"   <p>  trimmed  </p>   ", "trimmed"},
      {"a\xFF<i>b</i>\xE4\xB8", "a\uFFFD b \uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.input), c.expected) << c.input;
}

TEST(HtmlText, RegexEdges) {
  // Empty matches step over whole characters, never into one.
  EXPECT_EQ(Regex("x*").replace_all("a中x", "-"), "-a-中--");
  EXPECT_EQ(Regex("(a)|(b)").find("zb")->groups, (std::vector<std::optional<std::string_view>>{"b", std::nullopt, "b"}));
  EXPECT_EQ(Regex("b").find("b\xFF"), std::nullopt);  // find does not repair its subject
  EXPECT_THROW(Regex("(unclosed"), std::logic_error);
  // Result pages with stray bytes are repaired before they are read.
  std::vector<SearchHit> expected = {{"bad \uFFFD byte", "https://x.example/", ""}};
  EXPECT_EQ(parse_duckduckgo_page("<div class=\"result results_links\"><a class=\"result__a\" "
                                  "href=\"https://x.example/\">bad \xFF byte</a></div>"),
            expected);
}

// Every pass over a page must stay linear: a match must not re-check the
// rest of a 4 MB page (that once took minutes for one page).
TEST(HtmlText, LargePagesTakeLinearTime) {
  const std::string block = fixture("duckduckgo.html");
  ASSERT_FALSE(block.empty());
  std::string page;
  while (page.size() + block.size() <= kPageByteLimit) page += block;
  size_t copies = page.size() / block.size();
  auto started = std::chrono::steady_clock::now();
  std::string text = html_to_text(page);
  std::vector<SearchHit> hits = parse_duckduckgo_page(page);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(hits.size(), 3 * copies);
  EXPECT_TRUE(text.ends_with("第三个结果的摘要")) << text.substr(text.size() - 200);
}

TEST(HtmlText, WhatCountsAsHtml) {
  struct Case {
    const char* content_type;
    const char* text;
    bool html;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", "plain words", true},
      {"application/xhtml+xml", "", true},
      {"TEXT/HTML", "", true},
      {"", "<!DOCTYPE html><p>x", true},
      {"text/plain", "<HTML lang=zh>", true},
      {"application/octet-stream", "<!doctype html>", true},
      {"application/json", "{\"html\": \"<html>\"}", false},
      {"text/plain", " <html>", false},
      {"", "<p>no doctype</p>", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(looks_like_html(c.content_type, c.text), c.html) << c.content_type << " / " << c.text;
}

// --- links ----------------------------------------------------------------------

TEST(WebLinks, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("rust 教程&a=b+c/?#%"), "rust%20%E6%95%99%E7%A8%8B%26a%3Db%2Bc%2F%3F%23%25");
  EXPECT_EQ(percent_decode("rust%20%E6%95%99%e7%a8%8B+x"), "rust 教程+x");
  EXPECT_EQ(percent_decode("100%|%4|%zz|%"), "100%|%4|%zz|%");
  EXPECT_EQ(percent_decode(percent_encode("往返 ~ !*'()")), "往返 ~ !*'()");
}

TEST(WebLinks, QueryParameter) {
  EXPECT_EQ(query_parameter("https://a.example/l/?x=1&uddg=https%3A%2F%2Fb.example%2F&y=2", "uddg"),
            "https://b.example/");
  EXPECT_EQ(query_parameter("/ck/a?!&&p=1&u=a1abc&ntb=1", "u"), "a1abc");
  EXPECT_EQ(query_parameter("/x?first=1&first=2", "first"), "1");
  EXPECT_EQ(query_parameter("/x?a=1#u=2", "u"), std::nullopt);
  EXPECT_EQ(query_parameter("/x?uu=1&u", "u"), std::nullopt);
  EXPECT_EQ(query_parameter("/x/u=1", "u"), std::nullopt);
}

TEST(WebLinks, Base64UrlDecode) {
  EXPECT_EQ(base64_url_decode("aHR0cHM6Ly9leGFtcGxlLmNvbS8"), "https://example.com/");
  EXPECT_EQ(base64_url_decode("aHR0cHM6Ly9leGFtcGxlLmNvbS8="), "https://example.com/");
  EXPECT_EQ(base64_url_decode("-_8"), "\xFB\xFF");
  EXPECT_EQ(base64_url_decode(""), "");
  EXPECT_EQ(base64_url_decode("+/8"), std::nullopt);  // the standard alphabet's two symbols
  EXPECT_EQ(base64_url_decode("abcde"), std::nullopt);
  EXPECT_EQ(base64_url_decode("ab!d"), std::nullopt);
}

TEST(WebLinks, DuckDuckGoRedirects) {
  const TextCase cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1%26c%3D2&rut=xyz", "https://example.com/a?b=1&c=2"},
      {"/l/?uddg=%2F%2Fexample.org%2Fprotocol-relative", "https://example.org/protocol-relative"},
      {"//example.net/plain", "https://example.net/plain"},
      {"https://example.net/kept?x=1", "https://example.net/kept?x=1"},
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F%E4%B8%AD%E6%96%87", "https://example.com/中文"},
      // A target whose bytes are not UTF-8 cannot go into the result as it is.
      {"/l/?uddg=https%3A%2F%2Fexample.com%2F%FF", "https://example.com/\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_duckduckgo_link(c.input), c.expected) << c.input;
}

TEST(WebLinks, BingClickRedirects) {
  // "a1" + URL-safe base64 of "https://example.com/中文/页面?x=1&y=2~>>?" (has "-" and "_").
  const std::string u = "a1aHR0cHM6Ly9leGFtcGxlLmNvbS_kuK3mlocv6aG16Z2iP3g9MSZ5PTJ-Pj4_";
  const std::string target = "https://example.com/中文/页面?x=1&y=2~>>?";
  struct Case {
    std::string link;
    std::string expected;
  };
  const Case cases[] = {
      {"https://www.bing.com/ck/a?!&&p=abc&u=" + u + "&ntb=1", target},
      {"https://cn.bing.com/ck/a?u=" + u, target},
      {"https://bing.com/ck/a?u=" + u, target},
      {"//www.bing.com/ck/a?u=" + u, target},
      {"/ck/a?!&&u=" + u, target},
      {"https://www.bing.com/ck/a?u=aHR0cHM6Ly9leGFtcGxlLmNvbS8", "https://example.com/"},  // no "a1"
      {"https://www.bing.com/ck/a?u=a1aHR0cHM6Ly9leGFtcGxlLmNvbS8%3D", "https://example.com/"},
      // Not Bing's redirect: other hosts, other paths.
      {"https://evil.example/ck/a?u=" + u, "https://evil.example/ck/a?u=" + u},
      {"https://notbing.com/ck/a?u=" + u, "https://notbing.com/ck/a?u=" + u},
      {"https://www.bing.com/ck/ab?u=" + u, "https://www.bing.com/ck/ab?u=" + u},
      {"https://www.bing.com/search?u=" + u, "https://www.bing.com/search?u=" + u},
      // A "u" that does not decode, decodes to nothing, or is not UTF-8 text.
      {"https://www.bing.com/ck/a?u=a1!!bad!!", "https://www.bing.com/ck/a?u=a1!!bad!!"},
      {"https://www.bing.com/ck/a?u=a1", "https://www.bing.com/ck/a?u=a1"},
      {"https://www.bing.com/ck/a?u=a1_w", "https://www.bing.com/ck/a?u=a1_w"},
      {"https://www.bing.com/ck/a?p=1", "https://www.bing.com/ck/a?p=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_bing_link(c.link), c.expected) << c.link;
}

// --- result pages -------------------------------------------------------------

TEST(SearchPages, DuckDuckGo) {
  std::vector<SearchHit> expected = {
      {"学习 Rust & Cargo", "https://www.rust-lang.org/zh-CN/learn?a=1&b=2",
       "Rust 程序设计语言… 安全 且 高效 \U0001F980 — 入门"},
      {"直接链接 <示例>", "https://example.org/direct?q=rust&lang=zh", ""},
      {"协议相对链接", "https://example.net/path/page.html", "第三个结果的摘要"},
  };
  EXPECT_EQ(parse_duckduckgo_page(fixture("duckduckgo.html")), expected);
  EXPECT_TRUE(parse_duckduckgo_page(fixture("duckduckgo_empty.html")).empty());
  EXPECT_TRUE(parse_duckduckgo_page(fixture("bing.html")).empty());
}

TEST(SearchPages, Bing) {
  std::vector<SearchHit> expected = {
      {"中文 页面 · 示例", "https://example.com/中文/页面?x=1&y=2~>>?",
       "网页2024年1月1日&ensp;·&ensp;第一条 摘要…"},
      {"坏的跳转参数", "https://cn.bing.com/ck/a?!&&p=zz&u=a1!!notbase64!!&ntb=1", "第二条摘要"},
      {"普通链接", "https://www.example.org/plain", "第三条 \"摘要\""},
      {"不是必应的 ck/a", "https://evil.example/ck/a?!&&u=a1aHR0cHM6Ly9zaG91bGQtbm90LXVud3JhcC5leGFtcGxlLw", ""},
  };
  EXPECT_EQ(parse_bing_page(fixture("bing.html")), expected);
  EXPECT_TRUE(parse_bing_page(fixture("bing_empty.html")).empty());
  EXPECT_TRUE(parse_bing_page(fixture("duckduckgo.html")).empty());
}

// --- the engine list ----------------------------------------------------------

SearchEngine engine(std::string name, Result<std::vector<SearchHit>> answer, std::vector<std::string>* asked) {
  return {name, [name, answer, asked](const std::string& query) {
            asked->push_back(name + ":" + query);
            return answer;
          }};
}

TEST(RunSearch, FirstEngineWithHitsAnswers) {
  const std::vector<SearchHit> two = {{"T1", "https://one.example/", "S1"}, {"T2", "https://two.example/", ""}};
  const std::vector<SearchHit> none;
  struct Case {
    const char* name;
    Result<std::vector<SearchHit>> first;
    Result<std::vector<SearchHit>> second;
    size_t count;
    Result<std::string> expected;
    std::vector<std::string> asked;
  };
  const std::string listed_two = "1. T1\n   https://one.example/\n   S1\n\n2. T2\n   https://two.example/\n   ";
  const Case cases[] = {
      {"first_has_hits", two, two, 8, "搜索「q」（A）：\n\n" + listed_two, {"A:q"}},
      {"count_cuts", two, two, 1, "搜索「q」（A）：\n\n1. T1\n   https://one.example/\n   S1", {"A:q"}},
      {"first_empty", none, two, 8, "搜索「q」（B）：\n\n" + listed_two, {"A:q", "B:q"}},
      {"first_fails", fail("网络错误：x"), two, 8, "搜索「q」（B）：\n\n" + listed_two, {"A:q", "B:q"}},
      {"both_fail", fail("HTTP 503：busy"), fail("网络错误：y"), 8,
       fail("搜索失败。A：HTTP 503：busy；B：网络错误：y" + kSearchFailureEnd), {"A:q", "B:q"}},
      {"both_empty", none, none, 8, fail("搜索失败。A：无结果；B：无结果" + kSearchFailureEnd), {"A:q", "B:q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    std::vector<SearchEngine> engines = {engine("A", c.first, &asked), engine("B", c.second, &asked)};
    EXPECT_EQ(run_search(engines, "q", c.count), c.expected);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(WebTools, Definitions) {
  BuiltinTool search = make_web_search();
  EXPECT_EQ(search.name, "web_search");
  EXPECT_EQ(search.definition, Json::parse(R"({"type": "function", "function": {"name": "web_search",
      "description": "联网搜索，返回标题、链接和摘要。需要最新信息或不确定的事实时使用，随后可用 web_fetch 阅读具体网页。",
      "parameters": {"type": "object", "properties": {"query": {"type": "string"},
        "count": {"type": "integer", "description": "结果数量，默认 8"}}, "required": ["query"]}}})"));
  BuiltinTool fetch = make_web_fetch();
  EXPECT_EQ(fetch.name, "web_fetch");
  EXPECT_EQ(fetch.definition, Json::parse(R"({"type": "function", "function": {"name": "web_fetch",
      "description": "抓取网页并转换为纯文本（自动识别 GBK 等编码，遵循代理设置）。",
      "parameters": {"type": "object", "properties": {"url": {"type": "string"}}, "required": ["url"]}}})"));
}

// --- end to end over loopback -------------------------------------------------

// An address on which nothing listens (bound, then closed at once).
std::string closed_url(const std::string& path) {
  unsigned short port = 0;
  {
    auto listener = listen_first_free("127.0.0.1", 0, 1);
    EXPECT_TRUE(listener.has_value());
    if (listener) port = listener->port;
  }
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

test::Page html_page(std::string body) { return {200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)}; }

// A loopback page server standing in for both search engines, and a run
// context whose configuration connects directly.
class WebToolsTest : public ::testing::Test {
 protected:
  WebToolsTest()
      : ddg_env_("TALVI_SEARCH_DDG_URL", server_.url("/html/")),
        bing_env_("TALVI_SEARCH_BING_URL", server_.url("/search")) {
    context_.config = &config_;
  }

  ToolOutcome search(Json arguments) { return web_search(context_, arguments); }
  ToolOutcome fetch(const std::string& url) { return web_fetch(context_, Json{{"url", url}}); }

  test::PageServer server_;
  ScopedEnv ddg_env_;
  ScopedEnv bing_env_;
  Config config_;
  RunContext context_;
};

TEST_F(WebToolsTest, SearchAsksDuckDuckGoFirst) {
  server_.serve("/html/", html_page(fixture("duckduckgo.html")));
  server_.serve("/search", html_page(fixture("bing.html")));
  ToolOutcome outcome = search({{"query", "  rust 教程 "}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(outcome.text,
            "搜索「rust 教程」（DuckDuckGo）：\n\n"
            "1. 学习 Rust & Cargo\n   https://www.rust-lang.org/zh-CN/learn?a=1&b=2\n"
            "   Rust 程序设计语言… 安全 且 高效 \U0001F980 — 入门\n\n"
            "2. 直接链接 <示例>\n   https://example.org/direct?q=rust&lang=zh\n   \n\n"
            "3. 协议相对链接\n   https://example.net/path/page.html\n   第三个结果的摘要");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);  // Bing was not asked
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/html/");
  EXPECT_EQ(requests[0].body, "q=rust%20%E6%95%99%E7%A8%8B");
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].headers["accept-language"], "zh-CN,zh;q=0.9,en;q=0.8");
  EXPECT_EQ(requests[0].headers["user-agent"], user_agent());
}

TEST_F(WebToolsTest, SearchFallsBackToBingWhenDuckDuckGoFindsNothing) {
  server_.serve("/html/", html_page(fixture("duckduckgo_empty.html")));
  server_.serve("/search", html_page(fixture("bing.html")));
  ToolOutcome outcome = search({{"query", "中文 页面"}, {"count", 2}});
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  EXPECT_EQ(outcome.text,
            "搜索「中文 页面」（Bing）：\n\n"
            "1. 中文 页面 · 示例\n   https://example.com/中文/页面?x=1&y=2~>>?\n"
            "   网页2024年1月1日&ensp;·&ensp;第一条 摘要…\n\n"
            "2. 坏的跳转参数\n   https://cn.bing.com/ck/a?!&&p=zz&u=a1!!notbase64!!&ntb=1\n   第二条摘要");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/search?q=%E4%B8%AD%E6%96%87%20%E9%A1%B5%E9%9D%A2&setlang=zh-Hans");
  EXPECT_EQ(requests[1].headers["cookie"], "SRCHHPGUSR=ADLT=OFF");
  EXPECT_EQ(requests[1].headers["accept-language"], "zh-CN,zh;q=0.9,en;q=0.8");
}

TEST_F(WebToolsTest, SearchFailuresNameEveryEngine) {
  server_.serve("/html/", {503, {{"Content-Type", "text/plain"}}, "busy"});
  server_.serve("/search", {500, {}, ""});
  ToolOutcome outcome = search({{"query", "x"}});
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_EQ(outcome.text, "搜索失败。DuckDuckGo：HTTP 503：busy；Bing：HTTP 500：(无内容)" + kSearchFailureEnd);
}

TEST_F(WebToolsTest, SearchWithDuckDuckGoUnreachableAndNothingOnBing) {
  ScopedEnv unreachable("TALVI_SEARCH_DDG_URL", closed_url("/html/"));
  server_.serve("/search", html_page(fixture("bing_empty.html")));
  ToolOutcome outcome = search({{"query", "zzzzqqq"}});
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  const std::string start = "搜索失败。DuckDuckGo：网络错误：";
  const std::string end = "（请检查接口地址或代理设置）；Bing：无结果" + kSearchFailureEnd;
  EXPECT_TRUE(outcome.text.starts_with(start) && outcome.text.ends_with(end)) << outcome.text;
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(WebToolsTest, SearchCountIsLimited) {
  std::string page = "<html><body>";
  for (int n = 1; n <= 25; ++n) {
    std::string number = std::to_string(n);
    page += "<div class=\"result results_links web-result\"><a class=\"result__a\" href=\"https://r" + number +
            ".example/\">R" + number + "</a><a class=\"result__snippet\">S" + number + "</a></div>\n";
  }
  server_.serve("/html/", html_page(page + "</body></html>"));
  struct Case {
    Json arguments;
    int hits;
  };
  const Case cases[] = {
      {{{"query", "q"}}, 8},
      {{{"query", "q"}, {"count", 3}}, 3},
      {{{"query", "q"}, {"count", "5"}}, 5},
      {{{"query", "q"}, {"count", 50}}, 20},
      {{{"query", "q"}, {"count", 0}}, 1},
      {{{"query", "q"}, {"count", -4}}, 1},
      {{{"query", "q"}, {"count", "many"}}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    ToolOutcome outcome = search(c.arguments);
    ASSERT_EQ(outcome.status, ToolStatus::kOk) << outcome.text;
    std::string last = std::to_string(c.hits);
    EXPECT_TRUE(outcome.text.ends_with("\n\n" + last + ". R" + last + "\n   https://r" + last + ".example/\n   S" + last))
        << outcome.text;
    EXPECT_EQ(outcome.text.find("\n\n" + std::to_string(c.hits + 1) + ". "), std::string::npos);
  }
}

TEST_F(WebToolsTest, EmptyArgumentsAskNothing) {
  for (const Json& arguments : {Json{{"query", " \t\n"}}, Json::object(), Json{{"query", 42}}}) {
    ToolOutcome outcome = search(arguments);
    EXPECT_EQ(outcome.status, ToolStatus::kFailed);
    EXPECT_EQ(outcome.text, "query 不能为空");
  }
  for (const Json& arguments : {Json{{"url", "  "}}, Json::object()}) {
    ToolOutcome outcome = web_fetch(context_, arguments);
    EXPECT_EQ(outcome.status, ToolStatus::kFailed);
    EXPECT_EQ(outcome.text, "url 不能为空");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebToolsTest, FetchDecodesGbkDeclaredOnlyInAMetaTag) {
  server_.serve("/gbk", {200, {{"Content-Type", "text/html"}}, fixture("gbk_meta.html")});
  ToolOutcome outcome = fetch(server_.url("/gbk"));
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  // Head, style, script and comment gone; block ends are line breaks; "&yen;"
  // is not among the decoded names.
  EXPECT_EQ(outcome.text, "URL：" + server_.url("/gbk") +
                              "\n\n欢迎来到岚舟\n\n 这是一个用 GBK 编码的网页，只在 meta 标签里声明字符集。\n\n"
                              " 第一项\n 第二项 & 更多\n\n 价格：&yen;100 © 2024");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers["accept-language"], "zh-CN,zh;q=0.9,en;q=0.8");
}

TEST_F(WebToolsTest, FetchKeepsOtherContentAsItIs) {
  struct Case {
    const char* name;
    test::Page page;
    std::string text;
  };
  const std::string json = fixture("document.json");
  const Case cases[] = {
      {"json", {200, {{"Content-Type", "application/json"}}, json}, json},
      {"plain_text", {200, {{"Content-Type", "text/plain"}}, "<b>a</b> &amp;  b\n\n\n\nc"}, "<b>a</b> &amp;  b\n\n\n\nc"},
      {"no_type_sniffed_html", {200, {}, "<!DOCTYPE html><p>x</p>&amp;"}, "x\n&"},
      {"header_charset_wins", {200, {{"Content-Type", "text/plain; charset=Shift_JIS"}}, "\x93\xFA\x96\x7B\x8C\xEA"},
       "日本語"},
      {"big5_in_meta", {200, {{"Content-Type", "text/html"}}, "<meta charset=\"big5\"><p>\xA4\xA4\xA4\xE5</p>"},
       "中文"},
      {"invalid_utf8_replaced", {200, {{"Content-Type", "text/plain"}}, "ok\xFF"}, "ok\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/") + c.name;
    server_.serve(path, c.page);
    ToolOutcome outcome = fetch(server_.url(path));
    EXPECT_EQ(outcome.status, ToolStatus::kOk);
    EXPECT_EQ(outcome.text, "URL：" + server_.url(path) + "\n\n" + c.text);
  }
}

TEST_F(WebToolsTest, FetchReadsAtMostFourMillionBytesAndShowsFifteenThousandCharacters) {
  // 5,000,000 bytes: "head" + filler + "tail"; only the first 4,000,000 are read.
  std::string body = "head" + std::string(5'000'000 - 8, 'x') + "tail";
  server_.serve("/big", {200, {{"Content-Type", "text/plain"}}, body});
  ToolOutcome outcome = fetch(server_.url("/big"));
  EXPECT_EQ(outcome.status, ToolStatus::kOk);
  std::string expected = "URL：" + server_.url("/big") + "\n\nhead" + std::string(7'500 - 4, 'x') +
                         "\n…[已省略 3985000 字符]…\n" + std::string(7'500, 'x');
  EXPECT_EQ(outcome.text, expected);
}

TEST_F(WebToolsTest, FetchErrors) {
  ToolOutcome missing = fetch(server_.url("/missing"));
  EXPECT_EQ(missing.status, ToolStatus::kFailed);
  EXPECT_EQ(missing.text, "HTTP 404：no page at /missing");

  ToolOutcome refused = fetch(closed_url("/page"));
  EXPECT_EQ(refused.status, ToolStatus::kFailed);
  EXPECT_TRUE(refused.text.starts_with("网络错误：") && refused.text.ends_with("（请检查接口地址或代理设置）"))
      << refused.text;
}

TEST_F(WebToolsTest, FetchWithoutASchemeSpeaksHttps) {
  server_.serve("/page", html_page("<p>plain http</p>"));
  std::string address = "127.0.0.1:" + std::to_string(server_.port()) + "/page";
  ToolOutcome outcome = fetch(address);
  // The plain-HTTP server saw a TLS handshake and no HTTP request.
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_TRUE(outcome.text.starts_with("网络错误：")) << outcome.text;
  EXPECT_EQ(server_.tls_attempts(), 1);
  EXPECT_TRUE(server_.requests().empty());

  // With a scheme, in any case, the address is used as written.
  ToolOutcome upper = fetch("HTTP://" + address);
  EXPECT_EQ(upper.status, ToolStatus::kOk) << upper.text;
  EXPECT_EQ(upper.text, "URL：HTTP://" + address + "\n\nplain http");
}

TEST_F(WebToolsTest, StopEndsAStalledFetch) {
  test::Page stalled;
  stalled.stall = true;
  server_.serve("/stall", stalled);
  std::atomic<bool> stop{false};
  context_.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  ToolOutcome outcome = fetch(server_.url("/stall"));
  auto waited = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_EQ(outcome.text, "请求已取消");
  EXPECT_LT(waited, std::chrono::seconds(5));

  // A stopped run does not start the next search engine either.
  server_.serve("/html/", html_page(fixture("duckduckgo_empty.html")));
  ToolOutcome searched = search({{"query", "x"}});
  EXPECT_EQ(searched.text, "搜索失败。DuckDuckGo：请求已取消；Bing：请求已取消" + kSearchFailureEnd);
  EXPECT_EQ(server_.requests().size(), 1u);  // the stalled fetch only
}

TEST_F(WebToolsTest, BothToolsFollowTheProxySettings) {
  test::TinyProxy proxy;
  config_.proxy.mode = "custom";
  config_.proxy.url = proxy.url();
  config_.proxy.no_proxy = "";
  server_.serve("/html/", html_page(fixture("duckduckgo.html")));
  server_.serve("/page", html_page("<p>through the proxy</p>"));

  EXPECT_EQ(fetch(server_.url("/page")).text, "URL：" + server_.url("/page") + "\n\nthrough the proxy");
  EXPECT_EQ(search({{"query", "rust"}, {"count", 1}}).status, ToolStatus::kOk);
  std::vector<std::string> expected = {"GET " + server_.url("/page") + " HTTP/1.1",
                                       "POST " + server_.url("/html/") + " HTTP/1.1"};
  EXPECT_EQ(proxy.requests(), expected);
  for (auto& request : server_.requests())
    EXPECT_NE(request.headers["via"].find(test::TinyProxy::kViaName), std::string::npos) << request.path;

  // A proxy that is gone fails the fetch instead of going direct.
  proxy.stop();
  ToolOutcome outcome = fetch(server_.url("/page"));
  EXPECT_EQ(outcome.status, ToolStatus::kFailed);
  EXPECT_TRUE(outcome.text.starts_with("网络错误：")) << outcome.text;
}

}  // namespace
}  // namespace talvi
