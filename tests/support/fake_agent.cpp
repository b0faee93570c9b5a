// fake-agent --as AGENT --home DIR [WORD...]: a stand-in for the command-line
// coding agents (claude, codex, gemini, agy) that talvi starts through a
// login shell. Tests reach it through the wrapper scripts that FakeAgentHome
// writes (support/fake_agents.h), so the words talvi builds arrive here
// exactly as the shell passed them.
//
// One invocation:
//
//   words checked against the agent's command line ── wrong: stderr
//   │                                                  "fake-agent: unexpected
//   │                                                  words: …", exit 64
//   stdin read to EOF (claude, codex, gemini; agy takes its "-p=" word)
//   │
//   DIR/records/<k>.json written (temp file + rename), k = records so far
//   │
//   DIR/scenario.json "runs"[min(r, n-1)] played, r = earlier records of
//   │ kind "run"; no scenario or no runs: an echo of the prompt
//   lines printed one by one (flushed), then stderr, hang or orphan, exit
//
// Record: {"agent", "argv", "stdin", "prompt", "cwd", "pid", "home", "signals",
// "kind": "run" | "version" | "models" | "rejected", "run": r or null}.
// SIGTERM, SIGINT and SIGHUP are caught through a self-pipe: the main loop
// adds the name ("TERM", "INT", "HUP") to "signals", rewrites the record and
// then dies of the signal (TERM survives with the run's "ignore_term").
//
// Run fields, all optional: "lines", "fixture", "delay_ms", "echo",
// "session", "stderr", "exit", "models", "sessions", "deny_bash", "hang_ms",
// "ignore_term", "orphan_ms" (see support/fake_agents.h for their meaning).
//
// Standalone on purpose: it links neither talvi_core nor gtest, so nothing of
// the program under test shapes what the fake accepts or prints.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kWrongWords = 64;
constexpr int kBadSetup = 70;

// ---- output -------------------------------------------------------------

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) std::_Exit(141);  // the reader went away
    text.remove_prefix(static_cast<size_t>(wrote));
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

[[noreturn]] void fail(int code, const std::string& text) {
  write_all(2, "fake-agent: " + text + "\n");
  std::exit(code);
}

// ---- signals ------------------------------------------------------------

int signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(number);
  [[maybe_unused]] ssize_t ignored = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

void catch_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail(kBadSetup, "pipe failed");
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

const char* signal_name(int number) {
  switch (number) {
    case SIGTERM: return "TERM";
    case SIGINT: return "INT";
    case SIGHUP: return "HUP";
    default: return "?";
  }
}

// ---- the record ---------------------------------------------------------

struct Recorder {
  fs::path path;  // empty until the record is written
  Json record;
  bool ignore_term = false;
  std::vector<int> pending;  // signals that came before the record was written

  void save() const {
    fs::path temp = path;
    temp += ".tmp-" + std::to_string(::getpid());
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << record.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    }
    fs::rename(temp, path);
  }

  // Takes what the handler queued; notes each signal and dies of the first
  // one that is not ignored.
  void handle_signals() {
    unsigned char bytes[16];
    for (;;) {
      ssize_t got = ::read(signal_pipe[0], bytes, sizeof bytes);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) pending.push_back(bytes[i]);
    }
    if (path.empty()) return;
    for (int number : std::exchange(pending, {})) {
      record["signals"].push_back(signal_name(number));
      save();
      if (number == SIGTERM && ignore_term) continue;
      ::signal(number, SIG_DFL);
      ::raise(number);
      std::_Exit(128 + number);
    }
  }

  // Sleeps, answering signals as they come.
  void sleep_ms(long milliseconds) {
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      handle_signals();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd watch{signal_pipe[0], POLLIN, 0};
      ::poll(&watch, 1, static_cast<int>(std::min<long long>(left, 1000)));
    }
  }
};

Recorder recorder;

// Reads standard input to its end; a signal ends the reading early, as it
// would end the real program.
std::string read_stdin() {
  std::string text;
  char buffer[65536];
  for (;;) {
    pollfd watch[2] = {{0, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch[1].revents & POLLIN) break;
    ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Writes DIR/records/<k>.json, k being the number of records already there;
// answers how many of those were runs. DIR/records/.lock keeps two
// invocations from taking the same number.
size_t write_record(const fs::path& home) {
  fs::path folder = home / "records";
  fs::create_directories(folder);
  int lock = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) fail(kBadSetup, "cannot lock " + folder.string());
  long next = 0;
  size_t runs = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".json") || name.size() == 5 ||
        name.find_first_not_of("0123456789") != name.size() - 5)
      continue;
    next = std::max(next, std::stol(name) + 1);
    std::ifstream in(entry.path());
    Json earlier = Json::parse(in, nullptr, false);
    if (earlier.is_object() && earlier.value("kind", "") == "run") ++runs;
  }
  recorder.path = folder / (std::to_string(next) + ".json");
  if (recorder.record["kind"] == "run") recorder.record["run"] = runs;
  recorder.save();
  ::close(lock);
  return runs;
}

// ---- the command lines --------------------------------------------------

enum class Agent { claude, codex, gemini, agy };

struct Request {
  std::string permission;  // "read", "edit" or "full"
  std::optional<std::string> model;
  std::optional<std::string> resume;
  std::vector<std::string> allowed;  // claude's --allowedTools rules
  std::optional<std::string> prompt_word;  // agy's "-p=" value
};

class Words {
 public:
  explicit Words(const std::vector<std::string>& words) : words_(words) {}

  bool take(std::string_view word) {
    if (at_ >= words_.size() || words_[at_] != word) return false;
    ++at_;
    return true;
  }
  // The word after `option` when `option` comes next; a value is never
  // empty, and never option-like unless the user may have written it (a
  // model name is whatever the settings hold).
  enum class Value { kPlain, kUsersOwn };
  bool take_value(std::string_view option, std::optional<std::string>& value, bool& bad, Value kind = Value::kPlain) {
    if (!take(option)) return false;
    if (at_ >= words_.size() || words_[at_].empty() || (kind == Value::kPlain && option_like(words_[at_]))) {
      bad = true;
      return false;
    }
    value = words_[at_++];
    return true;
  }
  std::optional<std::string> next_value() {
    if (at_ >= words_.size() || option_like(words_[at_])) return std::nullopt;
    return words_[at_++];
  }
  bool at_end() const { return at_ == words_.size(); }
  bool last() const { return at_ + 1 == words_.size(); }
  const std::string& peek() const { return words_[at_]; }

  static bool option_like(const std::string& word) { return word.empty() || word.starts_with("-"); }

 private:
  const std::vector<std::string>& words_;
  size_t at_ = 0;
};

bool take_all(Words& words, std::initializer_list<std::string_view> expected) {
  for (auto word : expected)
    if (!words.take(word)) return false;
  return true;
}

// The command line of each agent, in the order talvi writes it.
std::optional<Request> check_claude(Words words) {
  Request request;
  bool bad = false;
  if (!take_all(words, {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"}))
    return std::nullopt;
  if (words.take("--permission-mode")) {
    if (words.take("default")) request.permission = "read";
    else if (words.take("acceptEdits")) request.permission = "edit";
    else return std::nullopt;
  } else if (words.take("--dangerously-skip-permissions")) {
    request.permission = "full";
  } else {
    return std::nullopt;
  }
  words.take_value("--model", request.model, bad, Words::Value::kUsersOwn);
  if (words.take("--allowedTools")) {
    while (auto rule = words.next_value()) request.allowed.push_back(*rule);
    if (request.allowed.empty()) return std::nullopt;
  }
  words.take_value("--resume", request.resume, bad);
  if (bad || !words.at_end()) return std::nullopt;
  return request;
}

std::optional<Request> check_codex(Words words) {
  Request request;
  bool bad = false;
  if (!words.take("exec")) return std::nullopt;
  bool resuming = words.take("resume");
  if (!take_all(words, {"--json", "--skip-git-repo-check", "-c"})) return std::nullopt;
  if (words.take("sandbox_mode=\"read-only\"")) request.permission = "read";
  else if (words.take("sandbox_mode=\"workspace-write\"")) request.permission = "edit";
  else if (words.take("sandbox_mode=\"danger-full-access\"")) request.permission = "full";
  else return std::nullopt;
  words.take_value("-m", request.model, bad, Words::Value::kUsersOwn);
  if (resuming && !(request.resume = words.next_value())) return std::nullopt;
  if (bad || !words.take("-") || !words.at_end()) return std::nullopt;
  return request;
}

std::optional<Request> check_gemini(Words words) {
  Request request;
  bool bad = false;
  if (!take_all(words, {"--output-format", "stream-json", "--approval-mode"})) return std::nullopt;
  if (words.take("default")) request.permission = "read";
  else if (words.take("auto_edit")) request.permission = "edit";
  else if (words.take("yolo")) request.permission = "full";
  else return std::nullopt;
  words.take_value("-m", request.model, bad, Words::Value::kUsersOwn);
  words.take_value("--resume", request.resume, bad);
  if (bad || !words.at_end()) return std::nullopt;
  return request;
}

std::optional<Request> check_agy(Words words) {
  Request request;
  bool bad = false;
  if (!take_all(words, {"--output-format", "stream-json"})) return std::nullopt;
  request.permission = "read";
  if (words.take("--mode")) {
    if (!words.take("accept-edits")) return std::nullopt;
    request.permission = "edit";
  } else if (words.take("--dangerously-skip-permissions")) {
    request.permission = "full";
  }
  words.take_value("--model", request.model, bad, Words::Value::kUsersOwn);
  words.take_value("--conversation", request.resume, bad);
  if (bad || !words.last() || !words.peek().starts_with("-p=")) return std::nullopt;
  request.prompt_word = words.peek().substr(3);
  return request;
}

std::optional<Request> check(Agent agent, const std::vector<std::string>& words) {
  switch (agent) {
    case Agent::claude: return check_claude(Words(words));
    case Agent::codex: return check_codex(Words(words));
    case Agent::gemini: return check_gemini(Words(words));
    case Agent::agy: return check_agy(Words(words));
  }
  return std::nullopt;
}

// ---- what each agent prints ---------------------------------------------

void print_line(const std::string& line) {
  write_all(1, line + "\n");
  recorder.handle_signals();
}
void print_json(const Json& line) { print_line(dump(line)); }

Json claude_result(const std::string& session, const std::string& text, bool error, const Json& denials) {
  return {{"type", "result"},
          {"subtype", "success"},
          {"is_error", error},
          {"result", text},
          {"session_id", session},
          {"permission_denials", denials}};
}

// The agent's line for a run that failed with `message` before any work.
Json failure_line(Agent agent, const std::string& message) {
  switch (agent) {
    case Agent::claude: {
      Json line = claude_result("", message, true, Json::array());
      line.erase("session_id");
      return line;
    }
    case Agent::codex: return {{"type", "turn.failed"}, {"error", {{"message", message}}}};
    case Agent::gemini:
      return {{"type", "result"}, {"status", "error"}, {"error", {{"type", "Error"}, {"message", message}}}};
    case Agent::agy: return {{"type", "result"}, {"status", "ERROR"}, {"error", {{"message", message}}}};
  }
  return {};
}

bool bash_allowed(const Request& request, const std::string& command) {
  if (request.permission == "full") return true;
  for (const auto& rule : request.allowed) {
    if (rule == "Bash" || rule == "Bash(" + command + ")") return true;
    if (rule.starts_with("Bash(") && rule.ends_with(":*)")) {
      std::string prefix = rule.substr(5, rule.size() - 8);
      if (command.starts_with(prefix)) return true;
    }
  }
  return false;
}

// The prompt answered back as one text item, between the session line and
// the success marker; claude's Bash commands of "deny_bash" in between.
void print_echo(Agent agent, const Json& run, const Request& request, const std::string& prompt) {
  std::string session = run.value("session", "fake-session-1");
  switch (agent) {
    case Agent::claude: {
      print_json({{"type", "system"}, {"subtype", "init"}, {"session_id", session}});
      Json denials = Json::array();
      int tool = 0;
      for (const auto& command_value : run.value("deny_bash", Json::array())) {
        std::string command = command_value.get<std::string>();
        if (!bash_allowed(request, command)) {
          denials.push_back({{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}});
          continue;
        }
        std::string id = "toolu_fake_" + std::to_string(++tool);
        print_json({{"type", "assistant"},
                    {"message",
                     {{"role", "assistant"},
                      {"content", Json::array({{{"type", "tool_use"},
                                                {"id", id},
                                                {"name", "Bash"},
                                                {"input", {{"command", command}}}}})}}},
                    {"parent_tool_use_id", nullptr},
                    {"session_id", session}});
        print_json({{"type", "user"},
                    {"message",
                     {{"role", "user"},
                      {"content", Json::array({{{"type", "tool_result"},
                                                {"tool_use_id", id},
                                                {"content", "ran: " + command},
                                                {"is_error", false}}})}}},
                    {"parent_tool_use_id", nullptr},
                    {"session_id", session}});
      }
      print_json({{"type", "stream_event"},
                  {"event",
                   {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", prompt}}}}},
                  {"parent_tool_use_id", nullptr},
                  {"session_id", session}});
      print_json({{"type", "assistant"},
                  {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", prompt}}})}}},
                  {"parent_tool_use_id", nullptr},
                  {"session_id", session}});
      print_json(claude_result(session, prompt, false, denials));
      return;
    }
    case Agent::codex:
      print_json({{"type", "thread.started"}, {"thread_id", session}});
      print_json({{"type", "turn.started"}});
      print_json({{"type", "item.completed"}, {"item", {{"id", "item_0"}, {"type", "agent_message"}, {"text", prompt}}}});
      print_json({{"type", "turn.completed"},
                  {"usage", {{"input_tokens", 0}, {"cached_input_tokens", 0}, {"output_tokens", 0}}}});
      return;
    case Agent::gemini:
      print_json({{"type", "init"}, {"session_id", session}});
      print_json({{"type", "message"}, {"role", "assistant"}, {"content", prompt}, {"delta", true}});
      print_json({{"type", "result"}, {"status", "success"}});
      return;
    case Agent::agy:
      print_json({{"type", "init"}, {"conversation_id", session}});
      print_json({{"type", "step_update"},
                  {"step_update", {{"step_index", 0}, {"step_type", "agent_response"}, {"text_delta", prompt}}}});
      print_json({{"type", "result"}, {"conversation_id", session}, {"status", "SUCCESS"}});
      return;
  }
}

[[noreturn]] void fail_run(Agent agent, const std::string& message) {
  print_json(failure_line(agent, message));
  write_all(2, message + "\n");
  std::exit(1);
}

bool listed(const Json& list, const std::string& value) {
  return std::any_of(list.begin(), list.end(), [&](const Json& item) { return item == value; });
}

std::vector<std::string> fixture_lines(const fs::path& home, const std::string& name) {
  fs::path path = fs::path(name).is_absolute() ? fs::path(name) : home / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(kBadSetup, "cannot read fixture " + path.string());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

[[noreturn]] void play(Agent agent, const fs::path& home, const Json& run, const Request& request,
                       const std::string& prompt) {
  recorder.ignore_term = run.value("ignore_term", false);
  recorder.handle_signals();
  if (run.contains("models") && request.model && !listed(run["models"], *request.model))
    fail_run(agent, "unknown model: " + *request.model);
  if (run.contains("sessions") && request.resume && !listed(run["sessions"], *request.resume))
    fail_run(agent, "session not found: " + *request.resume);

  std::vector<std::string> lines;
  if (run.contains("fixture")) lines = fixture_lines(home, run["fixture"].get<std::string>());
  for (const auto& line : run.value("lines", Json::array())) lines.push_back(line.get<std::string>());
  long delay = run.value("delay_ms", 0L);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && delay > 0) recorder.sleep_ms(delay);
    print_line(lines[i]);
  }
  bool echo = run.value("echo", !run.contains("lines") && !run.contains("fixture"));
  if (echo) print_echo(agent, run, request, prompt);
  if (run.contains("stderr")) write_all(2, run["stderr"].get<std::string>());
  int code = run.value("exit", 0);

  if (long orphan = run.value("orphan_ms", 0L); orphan > 0) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int number : {SIGTERM, SIGINT, SIGHUP}) ::signal(number, SIG_DFL);
      struct timespec rest {orphan / 1000, (orphan % 1000) * 1000000};
      while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {}
      std::_Exit(0);
    }
    std::exit(code);
  }
  if (long hang = run.value("hang_ms", 0L); hang > 0) recorder.sleep_ms(hang);
  std::exit(code);
}

// ---- listing commands ---------------------------------------------------

const Json kDefaultAgyModels = {"gemini-3-pro-preview", "claude-sonnet-4-5"};

const Json kDefaultCodexModels = Json::parse(R"({"models": [
  {"slug": "gpt-5.2-codex", "display_name": "GPT-5.2 Codex", "description": "Latest frontier agentic coding model.", "visibility": "list", "supported_in_api": true, "priority": 1},
  {"slug": "gpt-5.1-codex-mini", "display_name": "GPT-5.1 Codex Mini", "description": "Cheaper, faster, less capable.", "visibility": "list", "supported_in_api": true, "priority": 3},
  {"slug": "gpt-5.2", "display_name": "GPT-5.2", "description": "General model with broad knowledge.", "supported_in_api": true, "priority": 2},
  {"slug": "codex-auto-review", "display_name": "Codex Auto Review", "description": "Used by the review flow.", "visibility": "hide", "supported_in_api": false, "priority": 9}
]})");

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || args[0] != "--as" || args[2] != "--home")
    fail(kBadSetup, "usage: fake-agent --as claude|codex|gemini|agy --home DIR [WORD...]");
  const std::string name = args[1];
  const fs::path home = args[3];
  std::vector<std::string> words(args.begin() + 4, args.end());
  Agent agent;
  if (name == "claude") agent = Agent::claude;
  else if (name == "codex") agent = Agent::codex;
  else if (name == "gemini") agent = Agent::gemini;
  else if (name == "agy") agent = Agent::agy;
  else fail(kBadSetup, "unknown agent " + name);

  catch_signals();
  Json scenario = Json::object();
  if (std::ifstream in(home / "scenario.json"); in) {
    scenario = Json::parse(in, nullptr, false);
    if (!scenario.is_object()) fail(kBadSetup, "scenario.json is not a JSON object");
  }

  std::string kind = "run";
  std::optional<Request> request;
  if (words == std::vector<std::string>{"--version"}) kind = "version";
  else if (agent == Agent::agy && words == std::vector<std::string>{"models"}) kind = "models";
  else if (agent == Agent::codex && words == std::vector<std::string>{"debug", "models"}) kind = "models";
  else if (!(request = check(agent, words))) kind = "rejected";

  std::string input = kind == "run" && agent != Agent::agy ? read_stdin() : "";
  std::string prompt = request && request->prompt_word ? *request->prompt_word : input;
  char cwd[4096];
  const char* home_variable = std::getenv("HOME");
  recorder.record = {{"agent", name},
                     {"argv", words},
                     {"stdin", input},
                     {"prompt", prompt},
                     {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                     {"pid", ::getpid()},
                     {"home", home_variable ? home_variable : ""},
                     {"signals", Json::array()},
                     {"kind", kind},
                     {"run", nullptr}};
  size_t runs_before = write_record(home);

  if (kind == "rejected") {
    std::string shown;
    for (const auto& word : words) shown += (shown.empty() ? "" : " ") + dump(word);
    fail(kWrongWords, "unexpected words: " + shown);
  }
  if (kind == "version") {
    print_line(scenario.value("version", name + "-fake 1.0.0"));
    return 0;
  }
  if (kind == "models" && agent == Agent::agy) {
    for (const auto& model : scenario.value("models", kDefaultAgyModels)) print_line(model.get<std::string>());
    return 0;
  }
  if (kind == "models") {
    print_line("2026-01-12T09:14:03.512Z  INFO codex_core::models_manager: refreshing model catalog");
    print_line("2026-01-12T09:14:03.940Z  WARN codex_core::auth: using cached credentials");
    print_line(scenario.value("codex_models", kDefaultCodexModels).dump(2));
    return 0;
  }

  Json runs = scenario.value("runs", Json::array());
  Json run = runs.empty() ? Json::object() : runs[std::min(runs_before, runs.size() - 1)];
  play(agent, home, run, *request, prompt);
}
