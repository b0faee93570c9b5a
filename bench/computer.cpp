// talvi-computer against plain references on private Xvfb displays, each
// with a private session bus and the accessibility bus, measured in one run:
// - the element list: `talvi-computer ui --app ID --query Q` on the window of
//   about 2,000 buttons and labels (tests/support/testapp.py --many) against
//   a plain C walk of the same window through libatspi that reads the role,
//   name, states, extents and children of every element (this program with
//   --walk, a process of its own like the helper); goal at most 1.5×;
// - screenshots: `talvi-computer screenshot --app ID` of a 1280×800 window
//   filling a 1280×800 screen against `import -window root png:-`, and of a
//   2880×900 window filling a 2880×900 screen against `import -window root
//   -resize 1440x png:-`; goal at most 1.0×. Printed beside, without goals:
//   the 1280×800 window half covered by another one (the helper then
//   redirects it for the capture and waits for its repaint), and
//   `screenshot --ocr` of it (a window full of Chinese and English text)
//   and of the test application's notes window (a menu, buttons, fields and
//   a text view), each against the same screenshot without recognition.
// Every figure is the median of the runs, the two sides alternating, after
// one unmeasured run of each. The windows other than the test application's
// come from a small GTK 3 script of this file: a scrolled text view full of
// lines.
//
// Needs Xvfb, dbus-daemon, at-spi-bus-launcher, ImageMagick's import and
// Python's GTK 3 bindings. Nothing is left running: this process adopts the
// orphans of what it started (a child subreaper) and ends and reaps them.
//
// Usage: bench_computer [runs (7)]
//        bench_computer --walk PID TITLE   (the reference walk; prints the count)
#include <atspi/atspi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "table_row.h"

// Last: Xlib defines Status, Bool, None and more as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using talvi::bench::number;

constexpr const char* kHelper = TALVI_COMPUTER_BINARY;
constexpr const char* kTestApp = TESTAPP;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kTestAppId = "local.talvi.testapp";
constexpr const char* kManyTitle = "很多元素";
constexpr const char* kQuery = "按钮 999";
constexpr const char* kWindowId = "local.talvi.benchwindow";
constexpr const char* kCoverId = "local.talvi.benchcover";
constexpr auto kStartLimit = 10s;  // Xvfb, the buses
constexpr auto kReadyLimit = 30s;  // an application until the helper sees its window
constexpr int kOcrRuns = 3;

// A window of the given size at the given place, filled with a read-only
// text view of Chinese and English lines.
constexpr const char* kWindowScript = R"(import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk

app_id, title = sys.argv[1], sys.argv[2]
width, height, x, y = (int(v) for v in sys.argv[3:7])
GLib.set_prgname(app_id)


def activate(app):
    window = Gtk.ApplicationWindow(application=app, title=title)
    window.set_default_size(width, height)
    window.set_size_request(width, height)
    window.set_resizable(False)
    view = Gtk.TextView()
    view.set_editable(False)
    view.set_cursor_visible(False)
    line = "第 %d 行：窗口截图与文字识别 Screenshot and text recognition, line %d.  "
    repeat = max(1, width // 560)
    view.get_buffer().set_text("".join((line % (i, i)) * repeat + "\n" for i in range(1, 80)))
    scrolled = Gtk.ScrolledWindow()
    scrolled.add(view)
    window.add(scrolled)
    window.move(x, y)
    window.show_all()


app = Gtk.Application(application_id=app_id, flags=Gio.ApplicationFlags.NON_UNIQUE)
app.connect("activate", activate)
app.run([sys.argv[0]])
)";

std::atomic<bool> g_interrupted{false};

// Raised to leave main through its destructors, which end what was started.
struct BenchFailure {
  std::string text;
};

[[noreturn]] void fail_bench(const std::string& text) { throw BenchFailure{text}; }

void check_interrupted() {
  if (g_interrupted) fail_bench("interrupted");
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) != 0) fail_bench(name + " is missing");
    return name;
  }
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = std::min(folders.find(':', start), folders.size());
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  fail_bench(name + " is not on PATH");
}

// ---- processes ----

// A started program leading its own process group; the group ends with the
// object. Its standard output is a pipe (out) or goes to `log`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& log, bool pipe_out) {
    int ends[2] = {-1, -1};
    if (pipe_out && ::pipe2(ends, O_CLOEXEC) != 0) fail_bench("pipe: " + std::string(std::strerror(errno)));
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) fail_bench("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(pipe_out ? ends[1] : log_fd, 1);
      ::dup2(log_fd, 2);
      ::execv(args[0], args.data());
      _exit(127);
    }
    ::setpgid(pid_, pid_);
    if (log_fd >= 0) ::close(log_fd);
    if (pipe_out) {
      ::close(ends[1]);
      out_ = ends[0];
    }
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }

  // The first line of its standard output (Xvfb's display number, the bus's
  // address), or "" when it gives none within kStartLimit.
  std::string first_line() {
    std::string text;
    auto deadline = Clock::now() + kStartLimit;
    while (text.find('\n') == std::string::npos) {
      check_interrupted();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd watched{out_, POLLIN, 0};
      int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 200)));
      if (ready <= 0) continue;
      char chunk[256];
      ssize_t got = ::read(out_, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return "";
      text.append(chunk, static_cast<size_t>(got));
    }
    return text.substr(0, text.find('\n'));
  }

  // TERM to the group, KILL after a grace time, the leader reaped.
  void end() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    auto deadline = Clock::now() + 2s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(-pid_, SIGKILL);  // members that outlived the leader
    pid_ = -1;
  }

 private:
  int pid_ = -1;
  int out_ = -1;
};

struct RunResult {
  double ms = 0;
  int status = -1;
  std::string out;
};

// Runs `argv` to its end with standard output collected and standard error
// discarded: the time from the start to the end of its output and exit.
RunResult timed_run(const std::vector<std::string>& argv) {
  check_interrupted();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_bench("pipe: " + std::string(std::strerror(errno)));
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  RunResult result;
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) fail_bench("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(ends[1], 1);
    ::dup2(null, 2);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(ends[1]);
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(ends[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.out.append(chunk, static_cast<size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ms = milliseconds(Clock::now() - started);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Ends and reaps the orphans that came to this process (a subreaper), such
// as the daemons a bus activated; leaves `keep` alone.
void end_orphans(const std::vector<int>& keep) {
  auto kill_at = Clock::now() + 2s;
  for (;;) {
    bool running = false;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (std::find(keep.begin(), keep.end(), pid) != keep.end()) continue;
      std::ifstream stat(it->path() / "stat");
      std::string line;
      std::getline(stat, line);
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = '?';
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
      if (state == 'Z') {
        ::waitpid(pid, nullptr, WNOHANG);
      } else {
        running = true;
        ::kill(pid, Clock::now() < kill_at ? SIGTERM : SIGKILL);
      }
    }
    if (!running) return;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- the display ----

// The display, its buses and a temporary folder: HOME, XDG folders (GTK
// without animations or a blinking caret) and the variables set in this
// process for the programs it starts. Members end in reverse order.
class Session {
 public:
  Session(int width, int height) {
    char name[] = "/tmp/talvi-bench-computer-XXXXXX";
    if (!::mkdtemp(name)) fail_bench(std::string("mkdtemp: ") + std::strerror(errno));
    root_ = name;
    for (const char* folder : {"home", "data", "cache", "config/gtk-3.0", "tmp"})
      fs::create_directories(root_ / folder);
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    std::ofstream(root_ / "config/gtk-3.0/settings.ini") << "[Settings]\ngtk-enable-animations=false\n"
                                                            "gtk-cursor-blink=false\n";
    std::ofstream(root_ / "window.py") << kWindowScript;
    for (const char* variable : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE",
                                 "GTK_MODULES", "LC_ALL", "LC_MESSAGES", "TALVI_TESTAPP_LOG"})
      ::unsetenv(variable);
    set("HOME", root_ / "home");
    set("TMPDIR", root_ / "tmp");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CACHE_HOME", root_ / "cache");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_RUNTIME_DIR", root_ / "runtime");
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("LANGUAGE", "zh_CN", 1);
    ::setenv("GDK_BACKEND", "x11", 1);

    std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    xvfb_.emplace(
        std::vector<std::string>{program_path("Xvfb"), "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"},
        root_ / "xvfb.log", true);
    std::string number_text = xvfb_->first_line();
    if (number_text.empty()) fail_bench("Xvfb gave no display number (log: " + (root_ / "xvfb.log").string() + ")");
    display_name_ = ":" + number_text;
    ::setenv("DISPLAY", display_name_.c_str(), 1);

    bus_.emplace(std::vector<std::string>{program_path("dbus-daemon"), "--session", "--nofork", "--print-address=1",
                                          "--address=unix:path=" + (root_ / "runtime" / "bus").string()},
                 root_ / "bus.log", true);
    std::string address = bus_->first_line();
    if (address.empty()) fail_bench("dbus-daemon gave no address (log: " + (root_ / "bus.log").string() + ")");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The accessibility bus; its launcher publishes the address on the root
    // window, where libatspi looks first.
    launcher_.emplace(std::vector<std::string>{program_path(kBusLauncher), "--launch-immediately"},
                      root_ / "at-spi.log", false);
    display_ = XOpenDisplay(display_name_.c_str());
    if (!display_) fail_bench("cannot open display " + display_name_);
    auto deadline = Clock::now() + kStartLimit;
    while (!root_has_property("AT_SPI_BUS")) {
      check_interrupted();
      if (Clock::now() > deadline) fail_bench("no accessibility bus (log: " + (root_ / "at-spi.log").string() + ")");
      std::this_thread::sleep_for(50ms);
    }
  }

  ~Session() {
    if (display_) XCloseDisplay(display_);
    launcher_.reset();
    bus_.reset();
    xvfb_.reset();
    end_orphans({});
    std::error_code error;
    fs::remove_all(root_, error);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& display_name() const { return display_name_; }
  const fs::path& root() const { return root_; }

  // One of the bench's own windows, or the test application with `arguments`.
  Child window(const std::string& id, const std::string& title, int width, int height, int x, int y) {
    return Child({kPython, (root_ / "window.py").string(), id, title, std::to_string(width), std::to_string(height),
                  std::to_string(x), std::to_string(y)},
                 root_ / (id + ".log"), false);
  }
  Child test_app(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{kPython, kTestApp};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Child(argv, root_ / "testapp.log", false);
  }

 private:
  static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

  bool root_has_property(const char* name) {
    Atom atom = XInternAtom(display_, name, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(display_, DefaultRootWindow(display_), atom, 0, 1024, False, AnyPropertyType, &type,
                                    &format, &count, &after, &data);
    if (data) XFree(data);
    return status == Success && type != 0 && count > 0;
  }

  fs::path root_;
  std::optional<Child> xvfb_;
  std::optional<Child> bus_;
  std::optional<Child> launcher_;
  std::string display_name_;
  Display* display_ = nullptr;
};

// Runs `argv` until it answers with status 0 and its output holds `wanted`
// (the application is up and the helper sees it), then lets it settle.
void wait_until_answers(const std::vector<std::string>& argv, const std::string& wanted, const std::string& what) {
  auto deadline = Clock::now() + kReadyLimit;
  for (;;) {
    RunResult result = timed_run(argv);
    if (result.status == 0 && result.out.find(wanted) != std::string::npos) break;
    if (Clock::now() > deadline) fail_bench(what + " did not come up: " + result.out.substr(0, 300));
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(500ms);
}

struct Pair {
  std::vector<double> value;
  std::vector<double> reference;
};

// One unmeasured run of each, then `runs` alternating pairs.
Pair measure(int runs, const std::vector<std::string>& helper, const std::vector<std::string>& reference,
             const std::string& what) {
  auto checked = [&](const std::vector<std::string>& argv) {
    RunResult result = timed_run(argv);
    if (result.status != 0) fail_bench(what + ": " + argv[0] + " failed: " + result.out.substr(0, 300));
    return result.ms;
  };
  checked(helper);
  checked(reference);
  Pair pair;
  for (int i = 0; i < runs; ++i) {
    pair.value.push_back(checked(helper));
    pair.reference.push_back(checked(reference));
  }
  return pair;
}

bool g_all_held = true;

// Prints one figure against its reference; `goal` is the largest ratio
// that holds, or nothing for a figure without a goal.
void report(const std::string& figure, double value, double reference, const std::string& reference_name,
            std::optional<double> goal) {
  double ratio = value / reference;
  bool holds = !goal || ratio <= *goal;
  if (!holds) g_all_held = false;
  std::string goal_text = goal ? "≤ " + number(*goal, "%.1f") + "×" : "-";
  std::printf("  %-62s %8.1f ms  %-34s %8.1f ms  %6.3f×  goal %s%s\n", figure.c_str(), value, reference_name.c_str(),
              reference, ratio, goal_text.c_str(), holds ? "" : "  MISSED");
  talvi::bench::table_row("computer " + figure, number(value, "%.1f") + " ms", number(reference, "%.1f") + " ms",
                          number(ratio, "%.3f×"), goal_text, holds);
  std::fflush(stdout);
}

// `screenshot --ocr` (kOcrRuns runs) against the same screenshot without it.
void report_ocr(const std::string& what, const std::vector<std::string>& helper, double without_ocr) {
  std::vector<double> times;
  RunResult last;
  for (int i = 0; i < kOcrRuns; ++i) {
    last = timed_run(helper);
    if (last.status != 0) fail_bench("screenshot --ocr failed: " + last.out.substr(0, 300));
    times.push_back(last.ms);
  }
  size_t lines = 0;
  for (size_t at = last.out.find("\"conf\""); at != std::string::npos; at = last.out.find("\"conf\"", at + 1)) ++lines;
  report("screenshot --ocr, " + what + " (" + std::to_string(lines) + " lines)", median(times), without_ocr,
         "the same without --ocr", std::nullopt);
}

std::string self_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) fail_bench("cannot read /proc/self/exe");
  return path.string();
}

void bench_elements(int runs) {
  Session session(1280, 800);
  std::printf("element list: display %s (load %s)\n", session.display_name().c_str(), load_average().c_str());
  Child app = session.test_app({"--many", "--id", kTestAppId});
  std::vector<std::string> helper{kHelper, "ui", "--app", kTestAppId, "--query", kQuery};
  wait_until_answers(helper, kQuery, "the test application's --many window");
  std::vector<std::string> walk{self_path(), "--walk", std::to_string(app.pid()), kManyTitle};
  RunResult counted = timed_run(walk);
  std::printf("  the window has %s elements\n",
              counted.out.empty() ? "?" : counted.out.substr(0, counted.out.find('\n')).c_str());
  Pair pair = measure(runs, helper, walk, "ui");
  report("ui --query, 2,000-element window", median(pair.value), median(pair.reference), "C AT-SPI walk", 1.5);
}

void bench_screenshots(int runs) {
  {
    Session session(1280, 800);
    std::printf("screenshots: display %s, 1280×800 (load %s)\n", session.display_name().c_str(),
                load_average().c_str());
    Child window = session.window(kWindowId, "基准窗口", 1280, 800, 0, 0);
    std::vector<std::string> helper{kHelper, "screenshot", "--app", kWindowId};
    wait_until_answers(helper, "\"width\":1280", "the 1280×800 window");
    std::vector<std::string> import{program_path("import"), "-window", "root", "png:-"};
    Pair pair = measure(runs, helper, import, "screenshot");
    report("screenshot 1280×800", median(pair.value), median(pair.reference), "import -window root", 1.0);

    report_ocr("1280×800 window full of text", {kHelper, "screenshot", "--app", kWindowId, "--ocr"},
               median(pair.value));

    Child cover = session.window(kCoverId, "遮挡窗口", 640, 400, 320, 200);
    wait_until_answers({kHelper, "screenshot", "--app", kCoverId}, "\"width\":640", "the covering window");
    Pair covered = measure(runs, helper, import, "covered screenshot");
    report("screenshot 1280×800, half covered", median(covered.value), median(covered.reference), "import -window root",
           std::nullopt);
    window.end();
    cover.end();

    // The test application's notes window (900×700: a menu, buttons, fields
    // and a text view), in front of its second window.
    Child notes = session.test_app({});
    std::vector<std::string> notes_shot{kHelper, "screenshot", "--app", kTestAppId};
    wait_until_answers(notes_shot, "\"width\":900", "the test application's notes window");
    Pair plain = measure(runs, notes_shot, import, "notes screenshot");
    std::vector<std::string> notes_ocr = notes_shot;
    notes_ocr.push_back("--ocr");
    report_ocr("900×700 notes window", notes_ocr, median(plain.value));
  }
  {
    Session session(2880, 900);
    std::printf("screenshots: display %s, 2880×900 (load %s)\n", session.display_name().c_str(),
                load_average().c_str());
    Child window = session.window(kWindowId, "很宽的基准窗口", 2880, 900, 0, 0);
    std::vector<std::string> helper{kHelper, "screenshot", "--app", kWindowId};
    wait_until_answers(helper, "\"width\":1440", "the 2880×900 window");
    std::vector<std::string> import{program_path("import"), "-window", "root", "-resize", "1440x", "png:-"};
    Pair pair = measure(runs, helper, import, "wide screenshot");
    report("screenshot 2880×900 → 1440×450", median(pair.value), median(pair.reference),
           "import -window root -resize 1440x", 1.0);
  }
}

// ---- the reference walk ----

long walk_element(AtspiAccessible* element) {
  long count = 1;
  AtspiRole role = atspi_accessible_get_role(element, nullptr);
  (void)role;
  g_free(atspi_accessible_get_name(element, nullptr));
  if (AtspiStateSet* states = atspi_accessible_get_state_set(element)) g_object_unref(states);
  if (AtspiComponent* component = atspi_accessible_get_component_iface(element)) {
    g_free(atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr));
    g_object_unref(component);
  }
  int children = atspi_accessible_get_child_count(element, nullptr);
  for (int i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(element, i, nullptr);
    if (!child) continue;
    count += walk_element(child);
    g_object_unref(child);
  }
  return count;
}

// The window titled `title` of the application with process `pid`.
int walk_main(int pid, const std::string& title) {
  atspi_init();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  long count = -1;
  int apps = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < apps && count < 0; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<int>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int j = 0; j < windows && count < 0; ++j) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, j, nullptr);
        if (!window) continue;
        gchar* name = atspi_accessible_get_name(window, nullptr);
        if (name && title == name) count = walk_element(window);
        g_free(name);
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  if (count < 0) return 1;
  std::printf("%ld\n", count);
  return 0;
}

void on_signal(int) { g_interrupted = true; }

int run(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (argc > 2 || runs < 1) fail_bench("usage: bench_computer [runs]");
  program_path(kHelper);
  program_path(kBusLauncher);
  if (!fs::exists(kTestApp)) fail_bench(std::string(kTestApp) + " is missing");
  std::printf("talvi-computer %s, %d runs (load %s)\n", kHelper, runs, load_average().c_str());
  std::fflush(stdout);
  bench_elements(runs);
  bench_screenshots(runs);
  std::printf("  load after %s\n%s\n", load_average().c_str(), g_all_held ? "goal met" : "GOAL MISSED");
  return g_all_held ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--walk") return walk_main(std::atoi(argv[2]), argv[3]);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "bench_computer: %s\n", failure.text.c_str());
    return 1;
  }
}
