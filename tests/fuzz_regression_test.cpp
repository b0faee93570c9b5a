// Inputs with which the fuzz targets of fuzz/ found faults, kept as fixtures
// in tests/fixtures/fuzz/<target>/ and fed through the same entry points as
// there. Each fixture has a case below that states the sane outcome; a
// fixture without one fails the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval.h"
#include "base/files.h"
#include "base/json.h"
#include "llm/client.h"
#include "server/exchange.h"
#include "server/http_server.h"
#include "support/recording_sink.h"
#include "support/temp_home.h"

namespace talvi {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TALVI_TESTS_DIR) / "fixtures" / "fuzz";

// --- the server's request framing ----------------------------------------------

struct Framed {
  HeadParse state = HeadParse::kNeedMore;
  RequestHead head;
  size_t consumed = 0;
  std::string body;
};

// Reads `bytes` as serve_connection reads a connection that delivers them
// `piece` bytes at a time: the head is parsed after every piece, then the body
// is taken by Content-Length.
Framed frame_request(std::string_view bytes, size_t piece) {
  Framed framed;
  std::string buffer;
  size_t at = 0;
  for (;;) {
    framed.state = parse_request_head(buffer, framed.head, framed.consumed);
    if (framed.state != HeadParse::kNeedMore || at == bytes.size()) break;
    buffer += bytes.substr(at, piece);
    at = std::min(bytes.size(), at + piece);
  }
  if (framed.state != HeadParse::kComplete) return framed;
  framed.body = buffer.substr(framed.consumed) + std::string(bytes.substr(at));
  framed.body.resize(std::min(framed.body.size(), framed.head.content_length));
  return framed;
}

// A request with 100 header lines ends its head with the empty line after
// them, however the bytes arrive; the body is what follows.
void check_hundred_header_lines(const std::string& bytes) {
  const std::string body = R"({"text":"你好"})";
  std::string request = bytes;
  request.insert(request.find("\r\n") + 2, "Content-Length: " + std::to_string(body.size()) + "\r\n");
  request.erase(request.find("X-Header-0: value 0\r\n"), std::string_view("X-Header-0: value 0\r\n").size());
  request += body;
  // Among them: the empty line arriving on its own, after the 100th header line.
  const size_t head_size = request.size() - body.size();
  for (size_t piece : {size_t{1}, size_t{7}, head_size - 2, head_size - 1, size_t{8192}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Framed framed = frame_request(request, piece);
    ASSERT_EQ(framed.state, HeadParse::kComplete);
    EXPECT_EQ(framed.consumed, head_size);
    EXPECT_EQ(framed.head.headers.size(), 100u);
    EXPECT_EQ(framed.body, body);
    EXPECT_TRUE(parse_json(framed.body).has_value());
  }
}

// --- the model client's reply reader -----------------------------------------

struct Reply {
  Json events;
  std::optional<std::string> error;
  StreamAccumulator accumulator;
};

// Reads a reply body as stream_step does when it arrives `piece` bytes at a
// time: lines until an error or "[DONE]", then the unfinished line and
// finish_body.
Reply read_reply(std::string_view body, size_t piece) {
  Reply reply;
  test::RecordingSink sink;
  LineSplitter splitter;
  auto on_line = [&](std::string_view line) {
    if (!reply.error && !reply.accumulator.done) reply.error = handle_sse_line(reply.accumulator, line, &sink);
  };
  for (size_t at = 0; at < body.size(); at += piece) EXPECT_TRUE(splitter.feed(body.substr(at, piece), on_line));
  if (!reply.error && !reply.accumulator.done) {
    if (auto rest = splitter.rest()) on_line(*rest);
    if (!reply.error && !reply.accumulator.done) reply.error = finish_body(reply.accumulator, &sink);
  }
  reply.events = std::move(sink.events);
  return reply;
}

// A tool-call piece with an absurd index is dropped; the calls before it stay.
void check_huge_tool_call_index(const std::string& body) {
  const Json expected = Json::parse(R"([{"id": "call_a", "type": "function",
      "function": {"name": "read_file", "arguments": "{\"path\":\"a\"}"}}])");
  for (size_t piece : {size_t{1}, size_t{13}, body.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    Reply reply = read_reply(body, piece);
    EXPECT_EQ(reply.error, std::nullopt);
    EXPECT_TRUE(reply.accumulator.done);
    EXPECT_EQ(reply.accumulator.tool_calls, expected);
  }
}

// --- the approval policy's shell reading --------------------------------------

// A pattern over the whole disk is not expanded before the command is put to
// the user: the classifier gives up on it (the command asks) in moments.
void check_deep_root_pattern(const std::string& command) {
  auto words = split_shell_words(command);
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (std::vector<std::string>{"ls", "/*/*/*/*/*"}));
  fs::path workdir = test::make_temp_dir("talvi-fuzz-shell");
  test::ScopedEnv home("HOME", workdir.string());
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(is_read_only_command(command, workdir));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  fs::remove_all(workdir);
}

// Every cd may go to several places and each later word is checked from all
// of them; a command whose cd commands multiply those places asks at once
// instead of checking ever more of them.
void check_cd_bases_multiply(const std::string& command) {
  fs::path workdir = test::make_temp_dir("talvi-fuzz-shell");
  test::ScopedEnv home("HOME", workdir.string());
  std::string chain;  // the same growth in plain words: ten cd commands, each with two places
  for (char name = 'a'; name < 'k'; ++name) chain += std::string("cd ") + name + " " + name + "2; ";
  for (const std::string& text : {command, chain}) {
    SCOPED_TRACE(text);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(is_read_only_command(text, workdir));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  fs::remove_all(workdir);
}

// --- the table ----------------------------------------------------------------

struct FuzzCase {
  std::string target;
  std::string fixture;
  std::function<void(const std::string& bytes)> check;
};
void PrintTo(const FuzzCase& c, std::ostream* out) { *out << c.target << "/" << c.fixture; }

const std::vector<FuzzCase>& fuzz_cases() {
  static const std::vector<FuzzCase> cases = {
      {"http_request", "hundred_header_lines", check_hundred_header_lines},
      {"sse_stream", "huge_tool_call_index", check_huge_tool_call_index},
      {"shell_words", "deep_root_pattern", check_deep_root_pattern},
      {"shell_words", "cd_bases_multiply", check_cd_bases_multiply},
  };
  return cases;
}

class FuzzFixture : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(FuzzFixture, HasTheSaneOutcome) {
  const FuzzCase& c = GetParam();
  auto bytes = read_file(kFixtures / c.target / c.fixture);
  ASSERT_TRUE(bytes) << bytes.error();
  c.check(*bytes);
}

INSTANTIATE_TEST_SUITE_P(Found, FuzzFixture, ::testing::ValuesIn(fuzz_cases()),
                         [](const auto& info) { return info.param.target + "_" + info.param.fixture; });

TEST(FuzzFixtures, EachHasACase) {
  std::set<std::string> listed;
  for (const auto& c : fuzz_cases()) listed.insert(c.target + "/" + c.fixture);
  for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
    if (!entry.is_regular_file()) continue;
    std::string name = fs::relative(entry.path(), kFixtures).generic_string();
    EXPECT_TRUE(listed.contains(name)) << name << " has no case in fuzz_regression_test.cpp";
  }
}

}  // namespace
}  // namespace talvi
