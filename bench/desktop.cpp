// The window of `talvi web` against Chromium showing the same page, both on
// a private Xvfb display with a private session bus, measured in one run:
// - spawn to first paint: from the spawn of `talvi web --port P` (which
//   starts talvi-desktop, GTK 3 + WebKitGTK 4.1) until the page's own
//   background colours cover most of its window; the same for
//   `chromium --app=http://127.0.0.1:Q/` against a `talvi web --headless`
//   started once; median of the runs (goal: the window at most 1.0×
//   Chromium). Also printed: when each window was first mapped, and how long
//   `talvi web --headless` takes from its spawn to its first answer on GET /;
// - memory: after the page has painted and the idle time has passed, the
//   summed PSS of talvi-desktop and its WebKit processes against Chromium's
//   whole process tree, median of the runs (goal: at most 0.5×). PSS gives
//   part of a shared library page to every other process that maps it, so
//   a WebKit or Chromium running elsewhere on the machine meanwhile lowers
//   it; printed beside it, as "alone" and not disturbed by them: each
//   physical page a tree maps, counted once (read from the page map, which
//   needs root), and how many such other processes ran.
// Every run gets fresh data: its own TALVI_HOME (with a configuration whose
// model needs no key, so no settings dialog covers the page) and its own
// XDG data, cache and configuration folders (WebKit's website data and
// Chromium's, with a fresh --user-data-dir). The runs of the two sides
// alternate, so that other work on the machine weighs on both alike, after
// one unmeasured warm-up of each.
//
// Needs Xvfb, dbus-daemon and /usr/bin/chromium. No process is left behind:
// this process adopts the orphans of what it started (a child subreaper) and
// ends and reaps them.
//
// Usage: bench_desktop [runs (5)] [idle seconds before the memory is read (5)]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child.h"
#include "base/files.h"
#include "base/process.h"
#include "base/socket.h"
#include "table_row.h"

// Last: Xlib defines Status, Bool, None and more as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using talvi::ChildOptions;
using talvi::ChildProcess;
using talvi::Fd;
using talvi::bench::number;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kWindowClass = "local.talvi.agent";
constexpr int kWidth = 1120;
constexpr int kHeight = 760;
// The page's light-scheme backgrounds (web/style.css): --bg, the main area,
// and --side, the session list. An unpainted window is white (WebKit,
// Chromium), GTK's grey (#F6F5F4) or black.
constexpr unsigned kPageColours[] = {0xFAF9F5, 0xF3F1EA};
constexpr int kColourTolerance = 3;  // per channel, 0–255
// Painted once this share of the window shows the page's backgrounds; the
// whole page shows about 0.8 (the rest is text, buttons, the input box and
// talvi's menu bar).
constexpr double kCoveredShare = 0.5;
constexpr int kSampleStep = 4;  // every 4th pixel of every 4th row
constexpr auto kSampleInterval = 10ms;
constexpr int kSmallestWindow = 400;  // pixels each way; smaller top-levels are helpers
constexpr auto kPaintLimit = 60s;
constexpr auto kAnswerLimit = 30s;
constexpr auto kStartLimit = 10s;  // Xvfb, the bus
// A configuration whose model is local: no key is missing, so the page opens
// without the settings dialog over it.
constexpr const char* kConfig = R"({"active":"ollama"})";

std::atomic<bool> g_interrupted{false};

// Raised to leave main through its destructors, which end what was started.
struct BenchFailure {
  std::string text;
};

[[noreturn]] void fail_bench(const std::string& text) { throw BenchFailure{text}; }

void check_interrupted() {
  if (g_interrupted) fail_bench("interrupted");
}

std::string load_average() {
  auto text = talvi::read_file("/proc/loadavg");
  if (!text) return "?";
  return text->substr(0, text->find(' ', text->find(' ', text->find(' ') + 1) + 1));
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string program_path(const std::string& name) {
  auto found = talvi::find_program(name);
  if (!found) fail_bench(name + " is not on PATH");
  return *found;
}

// Copies everything `fd` gives into `log` until its end, on a detached thread
// (a stray holding the pipe must not hold up the bench's end).
void drain_to(Fd fd, const fs::path& log) {
  // Close-on-exec, so that the programs started later do not hold it.
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  std::thread([fd = std::move(fd), out = std::move(out)] {
    char chunk[4096];
    for (;;) {
      ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      if (out.valid()) (void)talvi::write_all(out.get(), std::string_view(chunk, static_cast<size_t>(got)));
    }
  }).detach();
}

// A program of the bench with its output going to `log`. Its group, and
// whatever it started that left the group, end with the object.
ChildProcess start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& set,
                   const fs::path& log) {
  ChildOptions options;
  options.argv = argv;
  options.set = set;
  options.end_descendants = true;
  options.kill_grace = 2s;
  auto child = ChildProcess::start(options);
  if (!child) fail_bench("cannot start " + argv[0] + ": " + child.error());
  drain_to(child->take_stdout(), log);
  drain_to(child->take_stderr(), log);
  return std::move(*child);
}

// The first line a starting program prints on standard output (Xvfb's display
// number, the bus's address); the rest goes to `log`.
std::string first_line(ChildProcess& child, const fs::path& log) {
  Fd out = child.take_stdout();
  drain_to(child.take_stderr(), log);
  std::string text;
  auto deadline = Clock::now() + kStartLimit;
  while (text.find('\n') == std::string::npos) {
    check_interrupted();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd watched{out.get(), POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    char chunk[256];
    ssize_t got = ::read(out.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  drain_to(std::move(out), log);
  size_t end = text.find('\n');
  if (end == std::string::npos) return {};
  return text.substr(0, end);
}

std::uint16_t free_port() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    fail_bench("no free port: " + talvi::errno_text(errno));
  return ntohs(address.sin_port);
}

// ---- processes ----

struct ProcessInfo {
  int parent = 0;
  int group = 0;
  char state = '?';
};

std::optional<ProcessInfo> process_info(int pid) {
  auto text = talvi::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  ProcessInfo info;
  if (!(fields >> info.state >> info.parent >> info.group)) return std::nullopt;
  return info;
}

std::vector<int> all_pids() {
  std::vector<int> pids;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::string process_name(int pid) {
  std::string name = talvi::read_file("/proc/" + std::to_string(pid) + "/comm").value_or("?");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// `root`, its descendants, and the members of the group it leads (a helper
// that a browser starts with a double fork keeps the group).
std::vector<int> process_tree(int root) {
  std::set<int> tree{root};
  for (const auto& process : talvi::process_descendants(root)) tree.insert(process.pid);
  for (int pid : all_pids()) {
    auto info = process_info(pid);
    if (info && info->group == root && info->state != 'Z') tree.insert(pid);
  }
  return {tree.begin(), tree.end()};
}

// Proportional set size in KiB, from the kernel's one-line summary.
long pss_kib(int pid) {
  auto text = talvi::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return 0;
  size_t at = text->find("\nPss:");
  return at == std::string::npos ? 0 : std::strtol(text->c_str() + at + 5, nullptr, 10);
}

// Reads "start-end" from the header line of a mapping in smaps; leaves the
// two alone for a counter line ("Rss:    12 kB").
void mapping_range(const std::string& line, std::uint64_t& start, std::uint64_t& end) {
  size_t space = line.find(' ');
  size_t dash = line.find('-');
  if (space == std::string::npos || dash == std::string::npos || dash > space) return;
  auto hex = [&](size_t from, size_t to) {
    return from < to && std::all_of(line.begin() + static_cast<long>(from), line.begin() + static_cast<long>(to),
                                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  };
  if (!hex(0, dash) || !hex(dash + 1, space)) return;
  start = std::strtoull(line.c_str(), nullptr, 16);
  end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
}

// Every physical page that a process of `pids` maps, counted once however
// many of them map it, in MiB: what the tree holds, whoever else maps the
// same library pages. PSS instead divides a page among all its mappers on
// the machine, so another WebKit or Chromium running meanwhile lowers it.
// Nothing without the right to see page frames (CAP_SYS_ADMIN).
std::optional<double> distinct_mib(const std::vector<int>& pids) {
  const long page = ::sysconf(_SC_PAGESIZE);
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries(1 << 16);
  for (int pid : pids) {
    std::string base = "/proc/" + std::to_string(pid);
    Fd pagemap(::open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC));
    auto smaps = talvi::read_file(base + "/smaps");
    if (!pagemap.valid() || !smaps) continue;  // ended meanwhile
    // Each mapping's header line "start-end perms …" is followed by its
    // counters; only mappings with resident pages are looked up.
    std::istringstream lines(*smaps);
    std::string line;
    std::uint64_t start = 0, end = 0;
    while (std::getline(lines, line)) {
      if (line.starts_with("Rss:")) {
        if (std::strtol(line.c_str() + 4, nullptr, 10) == 0) continue;
        for (std::uint64_t at = start / page; at < end / page;) {
          size_t count = static_cast<size_t>(std::min<std::uint64_t>(end / page - at, entries.size()));
          ssize_t got = ::pread(pagemap.get(), entries.data(), count * sizeof entries[0],
                                static_cast<off_t>(at * sizeof entries[0]));
          if (got <= 0) break;
          for (size_t i = 0; i < static_cast<size_t>(got) / sizeof entries[0]; ++i) {
            if (!(entries[i] & kPresent)) continue;
            if ((entries[i] & kFrameMask) == 0) return std::nullopt;  // frames hidden from us
            frames.insert(entries[i] & kFrameMask);
          }
          at += static_cast<std::uint64_t>(got) / sizeof entries[0];
        }
      } else {
        mapping_range(line, start, end);
      }
    }
  }
  return static_cast<double>(frames.size()) * static_cast<double>(page) / (1 << 20);
}

// Programs of the same kinds outside the measured trees: while they run,
// PSS splits the libraries' pages with them.
int outside_relatives(const std::set<int>& measured) {
  int count = 0;
  for (int pid : all_pids()) {
    if (measured.contains(pid)) continue;
    std::string name = process_name(pid);
    if (name == "talvi-desktop" || name.starts_with("WebKit") || name == "chromium") ++count;
  }
  return count;
}

struct Memory {
  double pss_mib = 0;
  std::optional<double> distinct_mib;
  int outside = 0;    // outside_relatives at the time
  std::string parts;  // "name PSS MiB, …" by process name
};

Memory tree_memory(int root) {
  std::vector<int> tree = process_tree(root);
  std::map<std::string, std::pair<int, long>> by_name;  // name -> (count, KiB)
  long total = 0;
  for (int pid : tree) {
    long kib = pss_kib(pid);
    total += kib;
    auto& entry = by_name[process_name(pid)];
    ++entry.first;
    entry.second += kib;
  }
  Memory memory;
  memory.pss_mib = static_cast<double>(total) / 1024;
  memory.distinct_mib = distinct_mib(tree);
  memory.outside = outside_relatives({tree.begin(), tree.end()});
  for (const auto& [name, entry] : by_name) {
    if (!memory.parts.empty()) memory.parts += ", ";
    memory.parts += name + (entry.first > 1 ? " ×" + std::to_string(entry.first) : "") + " " +
                    number(static_cast<double>(entry.second) / 1024, "%.1f");
  }
  return memory;
}

std::optional<int> descendant_named(int root, const std::string& name) {
  for (const auto& process : talvi::process_descendants(root))
    if (process_name(process.pid) == name) return process.pid;
  return std::nullopt;
}

// Reaps the orphans that came to this process (it is a subreaper) and are
// not among `leaders` (children that a ChildProcess reaps itself); whatever
// still runs after `grace` gets a KILL. Unreaped, a pid cannot be reused, so
// the signals reach only our own.
void end_strays(const std::set<int>& leaders, Clock::duration grace) {
  auto kill_at = Clock::now() + grace;
  bool killed = false;
  for (;;) {
    bool running = false;
    for (int pid : all_pids()) {
      if (leaders.contains(pid)) continue;
      auto info = process_info(pid);
      if (!info || info->parent != ::getpid()) continue;
      if (info->state == 'Z') {
        ::waitpid(pid, nullptr, WNOHANG);
      } else {
        running = true;
        if (killed) ::kill(pid, SIGKILL);
      }
    }
    if (!running) return;
    if (!killed && Clock::now() >= kill_at) killed = true;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- the display ----

// Xlib's default handler ends the process; a window that went away between
// two requests only means a failed call (a null image, no attributes).
int on_x_error(Display*, XErrorEvent*) { return 0; }

struct FoundWindow {
  ::Window id = 0;
  int width = 0;
  int height = 0;
};

// The first viewable top-level window of at least kSmallestWindow each way,
// of class `window_class` when one is given. Without a window manager the
// programs' windows are the root's own children.
std::optional<FoundWindow> find_window(Display* display, const char* window_class) {
  ::Window root_back = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_back, &parent, &children, &count)) return std::nullopt;
  std::optional<FoundWindow> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
    if (attributes.map_state != IsViewable || attributes.width < kSmallestWindow ||
        attributes.height < kSmallestWindow)
      continue;
    if (window_class) {
      XClassHint hint{};
      if (!XGetClassHint(display, children[i], &hint)) continue;
      bool matches = hint.res_class && std::strcmp(hint.res_class, window_class) == 0;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!matches) continue;
    }
    found = FoundWindow{children[i], attributes.width, attributes.height};
  }
  if (children) XFree(children);
  return found;
}

bool near(unsigned pixel, unsigned colour) {
  for (int shift : {0, 8, 16}) {
    int a = static_cast<int>((pixel >> shift) & 0xFF), b = static_cast<int>((colour >> shift) & 0xFF);
    if (std::abs(a - b) > kColourTolerance) return false;
  }
  return true;
}

// The share of the window's sampled pixels that show one of the page's
// backgrounds; 0 when the window cannot be read.
double page_share(Display* display, const FoundWindow& window) {
  XImage* image = XGetImage(display, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  if (image->red_mask != 0xFF0000 || image->green_mask != 0xFF00 || image->blue_mask != 0xFF) {
    XDestroyImage(image);
    fail_bench("the display's pixels are not 8-bit RGB");
  }
  long page = 0, total = 0;
  for (int y = 0; y < window.height; y += kSampleStep) {
    for (int x = 0; x < window.width; x += kSampleStep) {
      auto pixel = static_cast<unsigned>(XGetPixel(image, x, y)) & 0xFFFFFF;
      ++total;
      if (near(pixel, kPageColours[0]) || near(pixel, kPageColours[1])) ++page;
    }
  }
  XDestroyImage(image);
  return total ? static_cast<double>(page) / static_cast<double>(total) : 0;
}

struct Paint {
  double mapped_ms = 0;   // spawn to the window being viewable
  double painted_ms = 0;  // spawn to the page's colours covering it
};

// Watches the display from `spawned` until a window (of `window_class`, if
// given) is covered by the page; fails when `child` ends first or after
// kPaintLimit.
Paint wait_for_paint(Display* display, ChildProcess& child, Clock::time_point spawned, const char* window_class,
                     const std::string& what, const fs::path& log) {
  Paint paint;
  for (;;) {
    check_interrupted();
    auto now = Clock::now();
    if (now - spawned > kPaintLimit) fail_bench(what + ": no page painted within 60 s (log: " + log.string() + ")");
    if (child.poll_exit()) fail_bench(what + " ended before it painted (log: " + log.string() + ")");
    if (auto window = find_window(display, window_class)) {
      if (paint.mapped_ms == 0) paint.mapped_ms = milliseconds(Clock::now() - spawned);
      if (page_share(display, *window) >= kCoveredShare) {
        paint.painted_ms = milliseconds(Clock::now() - spawned);
        return paint;
      }
    }
    std::this_thread::sleep_for(kSampleInterval);
  }
}

// ---- the bench ----

// Removes the bench's temporary folder with the object.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/talvi-bench-desktop-XXXXXX";
    if (!::mkdtemp(name)) fail_bench(std::string("mkdtemp: ") + talvi::errno_text(errno));
    path_ = name;
  }
  ~TempFolder() {
    std::error_code error;
    fs::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Ends and reaps, with the object, every orphan that came to this process.
struct StrayReaper {
  StrayReaper() = default;
  StrayReaper(const StrayReaper&) = delete;
  StrayReaper& operator=(const StrayReaper&) = delete;
  ~StrayReaper() { end_strays({}, 2s); }
};

// The temporary folder, the display and the bus for every run. Members end
// in reverse order: the bus (and what it activated, such as the
// accessibility bus), the display server, the orphans, the folder. Main
// thread only.
class Session {
 public:
  Session() {
    const fs::path& root = folder_.path();
    fs::create_directories(root / "home");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);  // XDG_RUNTIME_DIR must be 0700
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    for (const char* name : {"WAYLAND_DISPLAY", "TALVI_DESKTOP_PROGRAM", "DBUS_SESSION_BUS_ADDRESS", "TALVI_HOME",
                             "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      ::unsetenv(name);

    // -displayfd: the server takes the first free display and prints its
    // number once it accepts connections.
    xvfb_.emplace(start_quiet({program_path("Xvfb"), "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                               "tcp"}));
    std::string number_text = first_line(*xvfb_, root / "xvfb.log");
    if (number_text.empty()) fail_bench("Xvfb gave no display number (log: " + (root / "xvfb.log").string() + ")");
    display_name_ = ":" + number_text;
    ::setenv("DISPLAY", display_name_.c_str(), 1);

    bus_.emplace(start_quiet({program_path("dbus-daemon"), "--session", "--nofork", "--print-address=1",
                              "--address=unix:path=" + (root / "runtime" / "bus").string()}));
    std::string address = first_line(*bus_, root / "bus.log");
    if (address.empty()) fail_bench("dbus-daemon gave no address (log: " + (root / "bus.log").string() + ")");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    XSetErrorHandler(on_x_error);
    display_ = XOpenDisplay(display_name_.c_str());
    if (!display_) fail_bench("cannot open display " + display_name_);
  }

  ~Session() {
    if (display_) XCloseDisplay(display_);
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Display* display() const { return display_; }
  const std::string& display_name() const { return display_name_; }
  const fs::path& root() const { return folder_.path(); }
  // The session's own children, which end_strays must leave alone.
  std::set<int> leaders() const { return {xvfb_->pid(), bus_->pid()}; }

  // A fresh folder for one run of one side, with TALVI_HOME (holding
  // kConfig), XDG data, cache and configuration folders in it; the variables
  // to give the program.
  std::vector<std::pair<std::string, std::string>> fresh_run(const std::string& name, fs::path& folder) {
    folder = root() / "runs" / name;
    fs::create_directories(folder / "talvi");
    for (const char* part : {"data", "cache", "config"}) fs::create_directories(folder / part);
    std::ofstream config(folder / "talvi" / "config.json", std::ios::binary | std::ios::trunc);
    config << kConfig;
    if (!config.flush()) fail_bench("cannot write " + (folder / "talvi" / "config.json").string());
    return {{"TALVI_HOME", (folder / "talvi").string()},
            {"XDG_DATA_HOME", (folder / "data").string()},
            {"XDG_CACHE_HOME", (folder / "cache").string()},
            {"XDG_CONFIG_HOME", (folder / "config").string()}};
  }

 private:
  static ChildProcess start_quiet(const std::vector<std::string>& argv) {
    ChildOptions options;
    options.argv = argv;
    options.end_descendants = true;
    auto child = ChildProcess::start(options);
    if (!child) fail_bench("cannot start " + argv[0] + ": " + child.error());
    return std::move(*child);
  }

  TempFolder folder_;
  StrayReaper reaper_;
  std::optional<ChildProcess> xvfb_;
  std::optional<ChildProcess> bus_;
  std::string display_name_;
  Display* display_ = nullptr;
};

// Spawn until the first answer "200" to GET / on 127.0.0.1:port, polling
// connect() every millisecond. `child` ending first fails the bench.
double time_to_answer(ChildProcess& child, std::uint16_t port, Clock::time_point spawned, const fs::path& log) {
  // The server answers only a Host naming its own address and port.
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  for (;;) {
    check_interrupted();
    if (Clock::now() - spawned > kAnswerLimit) fail_bench("talvi gave no answer within 30 s (log: " + log.string() + ")");
    if (child.poll_exit()) fail_bench("talvi ended before it answered (log: " + log.string() + ")");
    auto connection = talvi::connect_loopback(port, 1000ms);
    if (connection) {
      talvi::set_socket_timeouts(connection->get(), 5s, 5s);
      std::string answer;
      char chunk[512];
      if (talvi::send_all(connection->get(), request)) {
        while (answer.find("\r\n") == std::string::npos) {
          ssize_t got = ::recv(connection->get(), chunk, sizeof chunk, 0);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) break;
          answer.append(chunk, static_cast<size_t>(got));
        }
      }
      if (answer.starts_with("HTTP/1.1 200")) return milliseconds(Clock::now() - spawned);
    }
    std::this_thread::sleep_for(1ms);
  }
}

struct WindowRun {
  Paint paint;
  Memory memory;
};

class Bench {
 public:
  Bench(Session& session, std::string talvi, std::chrono::seconds idle)
      : session_(session), talvi_(std::move(talvi)), idle_(idle) {}

  // `talvi web --port P`: spawn to paint; then, after the idle time, the PSS
  // of talvi-desktop's tree.
  WindowRun talvi_window(const std::string& name) {
    fs::path folder;
    auto set = session_.fresh_run(name, folder);
    std::uint16_t port = free_port();
    auto spawned = Clock::now();
    ChildProcess talvi = start({talvi_, "web", "--port", std::to_string(port)}, set, folder / "talvi.log");
    WindowRun run;
    run.paint = wait_for_paint(session_.display(), talvi, spawned, kWindowClass, "talvi web", folder / "talvi.log");
    sleep_idle();
    auto desktop = descendant_named(talvi.pid(), "talvi-desktop");
    if (!desktop) fail_bench("talvi web painted a window but has no talvi-desktop child");
    run.memory = tree_memory(*desktop);
    finish(talvi);
    return run;
  }

  // Chromium in app mode on the served page: the same measures over its
  // whole tree.
  WindowRun chromium(const std::string& name) {
    fs::path folder;
    auto set = session_.fresh_run(name, folder);
    std::vector<std::string> argv = {kChromium,
                                     "--app=http://127.0.0.1:" + std::to_string(server_port_) + "/",
                                     "--user-data-dir=" + (folder / "profile").string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     // A Chinese browser: no bubble offering to translate the page.
                                     "--lang=zh-CN",
                                     "--password-store=basic",
                                     "--window-position=0,0",
                                     "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight)};
    // Chromium refuses to start as root with its sandbox; --test-type keeps
    // the warning bar about --no-sandbox off the page.
    if (::geteuid() == 0) {
      argv.emplace_back("--no-sandbox");
      argv.emplace_back("--test-type");
    }
    auto spawned = Clock::now();
    ChildProcess browser = start(argv, set, folder / "chromium.log");
    WindowRun run;
    run.paint = wait_for_paint(session_.display(), browser, spawned, nullptr, "chromium", folder / "chromium.log");
    sleep_idle();
    run.memory = tree_memory(browser.pid());
    finish(browser);
    return run;
  }

  // `talvi web --headless --port P`: spawn to the first answer on GET /.
  double talvi_headless(const std::string& name) {
    fs::path folder;
    auto set = session_.fresh_run(name, folder);
    std::uint16_t port = free_port();
    auto spawned = Clock::now();
    ChildProcess talvi =
        start({talvi_, "web", "--headless", "--port", std::to_string(port)}, set, folder / "talvi.log");
    double answered = time_to_answer(talvi, port, spawned, folder / "talvi.log");
    finish(talvi);
    return answered;
  }

  // The server Chromium's runs load the page from, started once.
  void start_server() {
    fs::path folder;
    auto set = session_.fresh_run("server", folder);
    server_port_ = free_port();
    auto spawned = Clock::now();
    server_.emplace(start({talvi_, "web", "--headless", "--port", std::to_string(server_port_)}, set,
                          folder / "talvi.log"));
    time_to_answer(*server_, server_port_, spawned, folder / "talvi.log");
  }

  void stop_server() {
    if (server_) finish(*server_);
    server_.reset();
  }

 private:
  void sleep_idle() {
    auto until = Clock::now() + idle_;
    while (Clock::now() < until) {
      check_interrupted();
      std::this_thread::sleep_for(100ms);
    }
  }

  // Ends the program with everything it started and reaps what came back
  // here; the next run starts on a quiet machine.
  void finish(ChildProcess& child) {
    child.end_group();
    std::set<int> leaders = session_.leaders();
    if (server_) leaders.insert(server_->pid());
    end_strays(leaders, 2s);
    std::this_thread::sleep_for(300ms);
  }

  Session& session_;
  std::string talvi_;
  std::chrono::seconds idle_;
  std::optional<ChildProcess> server_;
  std::uint16_t server_port_ = 0;
};

void on_signal(int) { g_interrupted = true; }

int run(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3 || runs < 1 || idle_seconds < 0) fail_bench("usage: bench_desktop [runs] [idle seconds]");
  if (::access(kChromium, X_OK) != 0) fail_bench(std::string(kChromium) + " is missing");

  Session session;
  std::printf("display %s, folder %s (load %s)\n", session.display_name().c_str(), session.root().c_str(),
              load_average().c_str());
  std::fflush(stdout);

  Bench bench(session, TALVI_BINARY, std::chrono::seconds(idle_seconds));
  bench.start_server();
  // Unmeasured: the first start of each reads its libraries from disk.
  bench.talvi_window("warm-talvi");
  bench.chromium("warm-chromium");
  bench.talvi_headless("warm-headless");

  std::vector<double> window_mapped, window_painted, window_pss, window_alone, chromium_mapped, chromium_painted,
      chromium_pss, chromium_alone, headless;
  Memory last_window, last_chromium;
  int outside = 0;
  for (int i = 1; i <= runs; ++i) {
    WindowRun window = bench.talvi_window("talvi-" + std::to_string(i));
    WindowRun browser = bench.chromium("chromium-" + std::to_string(i));
    double answered = bench.talvi_headless("headless-" + std::to_string(i));
    std::printf("  run %d  window mapped %5.0f painted %5.0f ms  chromium mapped %5.0f painted %5.0f ms  "
                "headless %5.1f ms  PSS window %5.1f chromium %5.1f MiB  alone %5.1f / %5.1f MiB  "
                "outside %d/%d  (load %s)\n",
                i, window.paint.mapped_ms, window.paint.painted_ms, browser.paint.mapped_ms,
                browser.paint.painted_ms, answered, window.memory.pss_mib, browser.memory.pss_mib,
                window.memory.distinct_mib.value_or(0), browser.memory.distinct_mib.value_or(0),
                window.memory.outside, browser.memory.outside, load_average().c_str());
    std::fflush(stdout);
    window_mapped.push_back(window.paint.mapped_ms);
    window_painted.push_back(window.paint.painted_ms);
    window_pss.push_back(window.memory.pss_mib);
    chromium_mapped.push_back(browser.paint.mapped_ms);
    chromium_painted.push_back(browser.paint.painted_ms);
    chromium_pss.push_back(browser.memory.pss_mib);
    headless.push_back(answered);
    if (window.memory.distinct_mib && browser.memory.distinct_mib) {
      window_alone.push_back(*window.memory.distinct_mib);
      chromium_alone.push_back(*browser.memory.distinct_mib);
    }
    outside += window.memory.outside + browser.memory.outside;
    last_window = window.memory;
    last_chromium = browser.memory;
  }
  bench.stop_server();

  std::printf("  PSS by process (MiB, last run): talvi-desktop's tree: %s\n", last_window.parts.c_str());
  std::printf("                                  Chromium's tree: %s\n", last_chromium.parts.c_str());
  std::printf("  window first mapped (median): talvi %.0f ms, chromium %.0f ms\n", median(window_mapped),
              median(chromium_mapped));
  if (outside > 0)
    std::printf("  other talvi-desktop, WebKit or Chromium processes ran while memory was read (\"outside\"): "
                "PSS gave them part of the shared pages; \"alone\" counts each page of a tree once\n");

  bool holds = true;
  auto row = [&](const std::string& figure, double value, double reference, const char* format, const char* unit,
                 const char* goal, std::optional<double> limit) {
    double ratio = value / reference;
    bool met = !limit || ratio <= *limit;
    std::printf("  %-36s %9s %s  chromium %9s %s  %6.3f×  goal %s%s\n", figure.c_str(), number(value, format).c_str(),
                unit, number(reference, format).c_str(), unit, ratio, goal, met ? "" : "  MISSED");
    talvi::bench::table_row("desktop " + figure, number(value, format) + " " + unit,
                            number(reference, format) + " " + unit, number(ratio, "%.3f×"), goal, met);
    holds = holds && met;
  };
  row("window spawn to first paint", median(window_painted), median(chromium_painted), "%.0f", "ms", "≤ 1.0×", 1.0);
  row("headless spawn to first answer", median(headless), median(chromium_painted), "%.1f", "ms", "-", std::nullopt);
  row("window PSS after idle", median(window_pss), median(chromium_pss), "%.1f", "MiB", "≤ 0.5×", 0.5);
  if (!window_alone.empty())
    row("window pages alone after idle", median(window_alone), median(chromium_alone), "%.1f", "MiB", "-",
        std::nullopt);
  std::printf("  load after %s\n", load_average().c_str());
  std::printf("%s\n", holds ? "goal met" : "GOAL MISSED");
  return holds ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Orphans of what the bench starts (WebKit's and Chromium's helpers once
  // their parent is gone) come here to be reaped, not to the system's init.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  try {
    return run(argc, argv);
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "bench_desktop: %s\n", failure.text.c_str());
    return 2;
  }
}
