// fake-model [--port N] [--script FILE]: the fake chat-completions service as
// a program, for shell and Node tests. Prints "listening {port}" once it
// accepts connections and serves until SIGTERM or SIGINT. The script and the
// control routes are described in support/fake_model.h.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_model.h"

namespace {

constexpr std::string_view kUsage = "用法：fake-model [--port 端口] [--script 脚本文件]\n";

int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s\n%.*s", text.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  talvi::Json script = talvi::Json::array();
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (option != "--port" && option != "--script") return usage_error("未知参数：" + std::string(option));
    if (i + 1 >= argc) return usage_error(std::string(option) + " 需要一个值");
    std::string_view value = argv[++i];
    if (option == "--port") {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size()) return usage_error("端口无效：" + std::string(value));
      continue;
    }
    auto text = talvi::read_file(std::string(value));
    if (!text) return usage_error(text.error());
    auto parsed = talvi::parse_json(*text);
    if (!parsed) return usage_error(std::string(value) + "：" + parsed.error());
    script = parsed->is_array() ? std::move(*parsed) : talvi::Json::array({std::move(*parsed)});
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // sigwait below is the only place these signals arrive.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    talvi::test::FakeModel model(std::move(script), port);
    std::printf("listening %u\n", static_cast<unsigned>(model.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
