// The browser server (@playwright/mcp, started as the preset starts it: npx
// with the pinned version) through the running binary, with Debian's
// Chromium and a loopback page server: a browser and a profile per
// conversation, their list and closing, what deleting a conversation, the
// idle reaper and a reset leave behind, the connection test's shared
// browser, and result paths made absolute.
//
// npx finds the package installed in tests/mcp (see tests/mcp/README.md)
// through a node_modules link in the server's working folder; the npm
// registry it is given is a closed port, so any download would fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/hash.h"
#include "store/config.h"
#include "tools/mcp/launch.h"
#include "support/fake_model.h"
#include "support/live_talvi.h"
#include "support/page_server.h"
#include "support/printers.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;
using test::EventStream;
using test::FakeModel;
using test::LiveTalvi;
using test::PageServer;
using test::argv_of;
using test::process_running;
using test::processes_with;
using test::read_all;
using test::wait_for;
using namespace std::chrono_literals;

const fs::path kPeers = MCP_PEERS_DIR;
const std::string kPackage = "@playwright/mcp@0.0.86";
const std::string kServerId = "srv-browser";
const std::string kNavigate = "mcp__browser__browser_navigate";
const std::string kSnapshot = "mcp__browser__browser_snapshot";
const std::string kScreenshot = "mcp__browser__browser_take_screenshot";
const std::string kWait = "mcp__browser__browser_wait_for";
const std::string kAsked = "调用 MCP 工具 browser · browser_navigate";
// How long a turn may take: a browser's first start, under sanitizers, on a
// small shared machine.
constexpr auto kTurnLimit = 120s;

// ----- the fake model's answers

Json chunk(Json delta) { return {{"data", {{"choices", Json::array({{{"delta", std::move(delta)}}})}}}}; }
Json text_answer(const std::string& text) {
  return {{"sse", Json::array({chunk({{"content", text}}), Json{{"done", true}}})}};
}
// One assistant message calling `name` with `arguments` as call `id`.
Json call_answer(const std::string& id, const std::string& name, Json arguments = Json::object()) {
  return {{"sse", Json::array({chunk({{"tool_calls", Json::array({{{"index", 0},
                                                                   {"id", id},
                                                                   {"function",
                                                                    {{"name", name},
                                                                     {"arguments", dump_compact(arguments)}}}}})}}),
                               Json{{"done", true}}})}};
}

// ----- processes

// The Chromium processes started on profile `dir` (the browser itself holds
// "--user-data-dir={dir}").
std::set<int> chromium_on(const fs::path& dir) {
  std::set<int> found;
  for (int pid : processes_with("--user-data-dir=" + dir.string())) {
    auto argv = argv_of(pid);
    if (!argv.empty() && fs::path(argv[0]).filename().string().starts_with("chromium")) found.insert(pid);
  }
  return found;
}

// What follows the package name on the command line of the server process
// started on profile `dir` (npm retitles itself: its arguments become one
// text), its words joined with " "; empty when there is none.
std::string server_args_on(const fs::path& dir) {
  for (int pid : processes_with(dir.string())) {
    std::string line = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    size_t at = line.find(kPackage + " ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + kPackage.size() + 1);
    while (rest.ends_with(' ')) rest.pop_back();
    return rest;
  }
  return {};
}

std::set<int> common(const std::set<int>& a, const std::set<int>& b) {
  std::set<int> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(both, both.end()));
  return both;
}

// The first of "chromium" and "chromium-browser" on the PATH.
std::optional<fs::path> machine_chromium() {
  const char* path = std::getenv("PATH");
  for (const char* name : {"chromium", "chromium-browser"})
    if (auto found = mcp::find_command(name, path ? path : "")) return found;
  return std::nullopt;
}

// ----- one turn

struct Turn {
  std::string session;
  std::vector<Json> events;  // after the session event
  std::vector<Json> asked;   // the approvals' data, each granted once
  Json end(const std::string& call) const {
    for (const Json& e : events)
      if (e["type"] == "tool_end" && e["data"]["id"] == call) return e["data"];
    return nullptr;
  }
  // The types of the events, approvals included, in order.
  std::vector<std::string> types() const {
    std::vector<std::string> all;
    for (const Json& e : events) all.push_back(e["type"]);
    return all;
  }
};

class BrowserServer : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = machine_chromium();
    const char* path = std::getenv("PATH");
    if (!chromium_) GTEST_SKIP() << "no chromium on the PATH (Debian: apt install chromium)";
    if (!mcp::find_command("node", path ? path : "") || !mcp::find_command("npx", path ? path : ""))
      GTEST_SKIP() << "no node or npx on the PATH (Debian: apt install nodejs npm)";
    ASSERT_TRUE(fs::exists(kPeers / "@playwright" / "mcp" / "package.json"))
        << "@playwright/mcp is not installed in tests/mcp: run scripts/install-deps.sh";
    dir_ = test::make_temp_dir("talvi-mcp-browser");
    work_ = dir_ / "work";
    fs::create_directories(work_);
    fs::create_directory_symlink(kPeers, work_ / "node_modules");
    pages_.serve_cookie_pages();
  }
  void TearDown() override {
    talvi_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The preset's command line, run in the working folder that leads npx to
  // the installed package, with a registry nobody answers.
  McpServer browser_server() const {
    McpServer server;
    server.id = kServerId;
    server.name = "browser";
    server.command = "npx";
    server.args = {"-y", kPackage};
    server.cwd = work_.string();
    server.env = {{"npm_config_registry", "http://127.0.0.1:" + std::to_string(closed_port_) + "/"},
                  {"npm_config_cache", (dir_ / "npm-cache").string()},
                  {"npm_config_fetch_retries", "0"},
                  {"npm_config_update_notifier", "false"}};
    server.enabled = true;
    return server;
  }

  void start(const std::map<std::string, std::string>& env = {}) {
    Profile profile = test::fake_profile(model_);
    profile.api_key = "sk-fake-model-key";
    Config config;
    config.active = "fake";
    config.profiles = {profile};
    config.proxy.mode = "none";
    config.agent.workdir = dir_.string();
    config.agent.confirm_mode = "smart";
    config.mcp = {browser_server()};
    ASSERT_TRUE(save_config_to(home_.path() / "config.json", config));
    std::map<std::string, std::string> all = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    for (const auto& [name, value] : env) all[name] = value;
    talvi_ = std::make_unique<LiveTalvi>(TALVI_BINARY, all);
  }

  std::unique_ptr<EventStream> chat(const std::string& text, const std::string& session = {}) {
    Json body = {{"text", text}};
    if (!session.empty()) body["session_id"] = session;
    auto stream = std::make_unique<EventStream>(talvi_->port(),
                                                talvi_->request_bytes("POST", "/api/chat", dump_compact(body)));
    EXPECT_EQ(stream->read_head(), 200) << stream->head() << stream->rest_of_body();
    return stream;
  }
  // Reads a run to its end, granting every approval it asks for.
  Turn finish(EventStream& stream) {
    Turn turn;
    while (auto e = stream.next(kTurnLimit)) {
      if ((*e)["type"] == "session") {
        turn.session = (*e)["data"]["id"];
        continue;
      }
      turn.events.push_back(*e);
      if ((*e)["type"] == "approval") {
        turn.asked.push_back((*e)["data"]);
        auto granted = talvi_->post("/api/approve", {{"id", (*e)["data"]["id"]}, {"ok", true}});
        EXPECT_EQ(granted.body, R"({"ok":true})");
      }
      if ((*e)["type"] == "done") break;
    }
    EXPECT_TRUE(!turn.events.empty() && turn.events.back()["type"] == "done") << dump_compact(turn.events);
    return turn;
  }
  Turn turn(const std::string& text, const std::string& session = {}) { return finish(*chat(text, session)); }

  test::HttpAnswer call(const std::string& method, const std::string& path) {
    return test::parse_answer(test::http_exchange(talvi_->port(), talvi_->request_bytes(method, path)));
  }

  // GET /api/mcp/session_browsers with the times checked (against the idle
  // limit `limit`) and then set to 0, sorted by conversation.
  Json browsers(long limit = 600) {
    Json list = talvi_->get("/api/mcp/session_browsers").json()["browsers"];
    EXPECT_TRUE(list.is_array()) << list;
    if (!list.is_array()) return Json::array();
    for (Json& entry : list) {
      long age = entry.value("age", -1L), idle = entry.value("idle", -1L), closes_in = entry.value("closes_in", -1L);
      EXPECT_TRUE(age >= idle && idle >= 0 && closes_in == std::max(0L, limit - idle)) << entry;
      entry["age"] = entry["idle"] = entry["closes_in"] = 0;
    }
    std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["session"] < b["session"]; });
    return list;
  }
  static Json listed(const std::string& session, const std::string& title) {
    return {{"server", kServerId}, {"session", session}, {"name", "browser"}, {"title", title},
            {"age", 0},           {"idle", 0},           {"closes_in", 0}};
  }

  fs::path mcp_dir() const { return home_.path() / "mcp"; }
  fs::path profile_root(const std::string& session) const {
    return mcp_dir() / "session-profiles" / blake3_hex(session);
  }
  fs::path profile(const std::string& session) const { return profile_root(session) / blake3_hex(kServerId); }
  // What the server process is started with after the package: this
  // machine's options (Chromium, no sandbox as root, headless without a
  // display), then the profile pair.
  std::string expected_args(const fs::path& profile_dir) const {
    std::string args = "--executable-path " + chromium_->string();
    if (::geteuid() == 0) args += " --no-sandbox";
    return args + " --headless --user-data-dir " + profile_dir.string();
  }

  test::TempHome home_;
  FakeModel model_;
  PageServer pages_;
  unsigned short closed_port_ = test::free_port();
  std::optional<fs::path> chromium_;
  fs::path dir_;
  fs::path work_;
  std::unique_ptr<LiveTalvi> talvi_;
};

// Two conversations, two browsers: each its own processes and profile, what
// one stores (a cookie) unseen by the other; a closed browser comes back on
// the same profile; deleting a conversation ends its browser and removes its
// profile; the connection test runs a shared one; a reset ends everything.
TEST_F(BrowserServer, EachConversationHasItsOwnBrowserAndProfile) {
  start();
  const std::string set_url = pages_.url(std::string(PageServer::kCookieSetPath) + "?set=alpha-7");
  const std::string show_url = pages_.url(PageServer::kCookieShowPath);

  // A: the navigation asks; the snapshot, read-only, does not, and the model
  // reads the page's text in its next request.
  model_.push(call_answer("a-nav", kNavigate, {{"url", set_url}}));
  model_.push(call_answer("a-snap", kSnapshot));
  model_.push(text_answer("A 看完了"));
  Turn a = turn("对话甲：打开设置页");
  ASSERT_FALSE(a.session.empty());
  EXPECT_EQ(a.types(), (std::vector<std::string>{"tool_start", "approval", "tool_end", "tool_start", "tool_end",
                                                 "delta", "done"}));
  ASSERT_EQ(a.asked.size(), 1u);
  EXPECT_EQ(a.asked[0]["kind"], "mcp:" + kServerId);
  EXPECT_EQ(a.asked[0]["title"], kAsked);
  ASSERT_EQ(a.end("a-nav")["status"], "ok") << a.end("a-nav");
  Json snapshot = a.end("a-snap");
  ASSERT_EQ(snapshot["status"], "ok") << snapshot;
  std::string snapshot_text = snapshot["result"];
  EXPECT_NE(snapshot_text.find("Page Title: Cookie set"), std::string::npos) << snapshot_text;
  EXPECT_NE(snapshot_text.find("Cookie set: talvi_visit=alpha-7"), std::string::npos) << snapshot_text;
  auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 3u);
  Json last = Json::parse(requests[2].body)["messages"].back();
  EXPECT_EQ(last["role"], "tool");
  EXPECT_EQ(last["content"], snapshot_text);

  // B: the cookie page gets no cookie.
  model_.push(call_answer("b-nav", kNavigate, {{"url", show_url}}));
  model_.push(call_answer("b-snap", kSnapshot));
  model_.push(text_answer("B 看完了"));
  Turn b = turn("对话乙：看看饼干");
  ASSERT_FALSE(b.session.empty());
  EXPECT_NE(b.session, a.session);
  ASSERT_EQ(b.asked.size(), 1u);
  EXPECT_EQ(b.asked[0]["title"], kAsked);
  std::string b_text = b.end("b-snap").value("result", "");
  EXPECT_NE(b_text.find("Cookie header: none"), std::string::npos) << b_text;
  EXPECT_EQ(pages_.cookie_headers(PageServer::kCookieShowPath), std::vector<std::string>{""});

  // Two process trees, each on its own profile.
  const fs::path a_profile = profile(a.session), b_profile = profile(b.session);
  std::set<int> a_processes = processes_with(a_profile.string()), b_processes = processes_with(b_profile.string());
  EXPECT_FALSE(chromium_on(a_profile).empty());
  EXPECT_FALSE(chromium_on(b_profile).empty());
  EXPECT_TRUE(common(a_processes, b_processes).empty());
  EXPECT_EQ(server_args_on(a_profile), expected_args(a_profile));
  EXPECT_EQ(server_args_on(b_profile), expected_args(b_profile));
  Json both = Json::array({listed(a.session, "对话甲：打开设置页"), listed(b.session, "对话乙：看看饼干")});
  std::sort(both.begin(), both.end(), [](const Json& x, const Json& y) { return x["session"] < y["session"]; });
  EXPECT_EQ(browsers(), both);

  // Closing A's browser ends its processes and keeps its profile.
  EXPECT_EQ(talvi_->post("/api/mcp/session_browsers/close", {{"server", kServerId}, {"session", a.session}}).body,
            R"({"ok":true})");
  EXPECT_TRUE(wait_for([&] { return processes_with(a_profile.string()).empty(); }, 10s))
      << "left: " << processes_with(a_profile.string()).size();
  EXPECT_TRUE(fs::is_directory(a_profile));
  EXPECT_EQ(browsers(), Json::array({listed(b.session, "对话乙：看看饼干")}));

  // A's next turn starts a new browser on the same profile: the cookie is
  // still there. Its screenshot's path is absolute, in the server's folder.
  model_.push(call_answer("a-show", kNavigate, {{"url", show_url}}));
  model_.push(call_answer("a-shot", kScreenshot));
  model_.push(text_answer("A 又看了一次"));
  Turn again = turn("再看一次", a.session);
  EXPECT_EQ(again.session, a.session);
  EXPECT_EQ(again.asked.size(), 1u) << "only the navigation asks";
  EXPECT_EQ(pages_.cookie_headers(PageServer::kCookieShowPath), (std::vector<std::string>{"", "talvi_visit=alpha-7"}));
  std::set<int> a_again = processes_with(a_profile.string());
  EXPECT_FALSE(chromium_on(a_profile).empty());
  EXPECT_TRUE(common(a_processes, a_again).empty()) << "a new browser";
  Json shot = again.end("a-shot");
  ASSERT_EQ(shot["status"], "ok") << shot;
  std::string shot_text = shot["result"];
  std::smatch found;
  ASSERT_TRUE(std::regex_search(shot_text, found, std::regex(R"((/[^\s()'"\[\]]*\.playwright-mcp/[^\s()'"]+\.png))"))) << shot_text;
  const std::string shot_path = found[1];
  EXPECT_TRUE(shot_path.starts_with((work_ / ".playwright-mcp/").string())) << shot_path;
  EXPECT_TRUE(fs::is_regular_file(shot_path) && fs::file_size(shot_path) > 0) << shot_path;
  EXPECT_EQ(shot_text.find("](.playwright-mcp/"), std::string::npos) << shot_text;
  EXPECT_EQ(shot_text.find("'.playwright-mcp/"), std::string::npos) << shot_text;

  // Deleting B ends its browser and removes its profiles.
  ASSERT_TRUE(wait_for([&] { return call("DELETE", "/api/sessions/" + b.session).status != 409; }, 10s));
  EXPECT_TRUE(wait_for([&] { return processes_with(b_profile.string()).empty(); }, 10s));
  EXPECT_TRUE(wait_for([&] { return !fs::exists(profile_root(b.session)); }, 10s));
  EXPECT_TRUE(fs::is_directory(a_profile));

  // A conversation file removed behind talvi's back: its browser is listed
  // as belonging to a deleted conversation.
  ASSERT_TRUE(fs::remove(home_.path() / "sessions" / (a.session + ".json")));
  EXPECT_EQ(browsers(), Json::array({listed(a.session, "（对话已删除）")}));

  // The connection test: one shared browser server on the shared profile,
  // not in the conversations' list.
  Config holder;
  holder.mcp = {browser_server()};
  for (int round = 0; round < 2; ++round) {
    auto tested = talvi_->post("/api/mcp/test", {{"server", config_to_json(holder)["mcp"][0]}});
    ASSERT_EQ(tested.status, 200) << tested.body;
    Json tools = tested.json()["tools"];
    bool navigates = false;
    for (const Json& tool : tools) navigates |= tool["name"] == "browser_navigate";
    EXPECT_TRUE(navigates) << tested.body;
  }
  const fs::path shared = mcp_dir() / "browser-profile";
  EXPECT_TRUE(fs::is_directory(shared));
  EXPECT_EQ(server_args_on(shared), expected_args(shared));
  std::set<int> groups;
  for (int pid : processes_with(shared.string())) groups.insert(::getpgid(pid));
  EXPECT_EQ(groups.size(), 1u) << "one server after two tests";
  EXPECT_EQ(browsers(), Json::array({listed(a.session, "（对话已删除）")}));

  // Reset with browsers running: no process on any profile, no mcp folder.
  ASSERT_FALSE(processes_with(mcp_dir().string()).empty());
  EXPECT_EQ(talvi_->post("/api/reset", Json::object()).status, 200);
  EXPECT_EQ(processes_with(mcp_dir().string()), std::set<int>{});
  EXPECT_FALSE(fs::exists(mcp_dir()));
  EXPECT_FALSE(fs::exists(dir_ / "npm-cache" / "_cacache")) << "npm fetched nothing";
}

// The idle reaper closes a conversation's browser that nobody uses, keeping
// its profile, but not one inside a long call: that one closes once idle.
TEST_F(BrowserServer, AnIdleBrowserClosesButNotDuringALongCall) {
  constexpr long kIdle = 4;
  start({{"TALVI_MCP_IDLE_SECONDS", std::to_string(kIdle)}});
  const std::string set_url = pages_.url(std::string(PageServer::kCookieSetPath) + "?set=idle");

  model_.push(call_answer("idle-nav", kNavigate, {{"url", set_url}}));
  model_.push(text_answer("好"));
  Turn idle = turn("闲着的对话");
  ASSERT_EQ(idle.end("idle-nav")["status"], "ok") << idle.end("idle-nav");
  const fs::path idle_profile = profile(idle.session);

  model_.push(call_answer("busy-nav", kNavigate, {{"url", set_url}}));
  model_.push(call_answer("busy-wait", kWait, {{"time", 14}}));
  model_.push(text_answer("等完了"));
  auto busy_stream = chat("忙着的对话");
  std::vector<Json> seen;
  std::string busy_session;
  // Up to the wait's start; the navigation is granted on the way.
  while (auto e = busy_stream->next(kTurnLimit)) {
    if ((*e)["type"] == "session") busy_session = (*e)["data"]["id"];
    if ((*e)["type"] == "approval") {
      EXPECT_EQ(talvi_->post("/api/approve", {{"id", (*e)["data"]["id"]}, {"ok", true}}).body, R"({"ok":true})");
    }
    seen.push_back(*e);
    if ((*e)["type"] == "tool_start" && (*e)["data"]["id"] == "busy-wait") break;
    if ((*e)["type"] == "done") break;
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back()["type"], "tool_start") << dump_compact(seen);
  auto wait_started = std::chrono::steady_clock::now();
  const fs::path busy_profile = profile(busy_session);
  ASSERT_FALSE(chromium_on(busy_profile).empty());

  // The idle one goes while the busy one waits, past the idle limit.
  EXPECT_TRUE(wait_for([&] { return processes_with(idle_profile.string()).empty(); }, 12s));
  EXPECT_TRUE(fs::is_directory(idle_profile));
  std::this_thread::sleep_until(wait_started + std::chrono::seconds(kIdle + 4));
  EXPECT_FALSE(chromium_on(busy_profile).empty()) << "the long call keeps its browser";
  EXPECT_EQ(browsers(kIdle).size(), 1u);

  Turn busy = finish(*busy_stream);
  Json waited = busy.end("busy-wait");
  EXPECT_EQ(waited["status"], "ok") << waited;
  EXPECT_NE(waited.value("result", "").find("Waited for 14"), std::string::npos) << waited;
  EXPECT_FALSE(chromium_on(busy_profile).empty());
  EXPECT_TRUE(wait_for([&] { return processes_with(busy_profile.string()).empty(); }, 15s));
  EXPECT_TRUE(fs::is_directory(busy_profile));
  EXPECT_EQ(browsers(kIdle), Json::array());
}

}  // namespace
}  // namespace talvi
