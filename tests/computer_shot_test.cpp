// talvi-computer's capture, scaling, encoding and text recognition against a
// private Xvfb server. A painter thread plays the application: it owns the
// test windows on a connection of its own and repaints whatever the server
// exposes from each window's pattern, a little late, as real clients do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines Status, Bool, None and more as macros.
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include "shot.h"

namespace talvi_computer {
namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 3000;
constexpr int kScreenHeight = 1000;
// What the server paints into exposed parts before the painter repaints them.
constexpr unsigned long kBackground = 0xff00ff;
constexpr const char* kCjkFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// Every pixel differs from its neighbours, so a shifted or scaled crop shows.
std::uint32_t pattern_pixel(int x, int y) {
  return static_cast<std::uint32_t>((x * 7 + y) & 0xff) << 16 | static_cast<std::uint32_t>((y * 5) & 0xff) << 8 |
         static_cast<std::uint32_t>((x ^ y) & 0xff);
}

Image pattern_image(int width, int height) {
  Image image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.pixels[static_cast<std::size_t>(y) * width + x] = pattern_pixel(x, y);
  return image;
}

Image crop(const Image& image, int x, int y, int width, int height) {
  Image out{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (int row = 0; row < height; ++row)
    std::memcpy(&out.pixels[static_cast<std::size_t>(row) * width],
                &image.pixels[static_cast<std::size_t>(row + y) * image.width + x],
                static_cast<std::size_t>(width) * 4);
  return out;
}

// Where two images first differ, or "" when they are equal.
std::string difference(const Image& actual, const Image& expected) {
  if (actual.width != expected.width || actual.height != expected.height)
    return "size " + std::to_string(actual.width) + "x" + std::to_string(actual.height) + ", expected " +
           std::to_string(expected.width) + "x" + std::to_string(expected.height);
  for (std::size_t i = 0; i < actual.pixels.size(); ++i) {
    if (actual.pixels[i] == expected.pixels[i]) continue;
    char text[96];
    std::snprintf(text, sizeof text, "pixel (%zu,%zu) is %06x, expected %06x", i % actual.width, i / actual.width,
                  actual.pixels[i], expected.pixels[i]);
    return text;
  }
  return "";
}

// The X server for this file's tests, started once with -displayfd.
class Xvfb {
 public:
  Xvfb() {
    if (!find_program("Xvfb")) return;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_ends[1], 3);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(pipe_ends[1]);
    std::string number;
    pollfd descriptor{pipe_ends[0], POLLIN, 0};
    char c = 0;
    while (poll(&descriptor, 1, 10000) == 1 && read(pipe_ends[0], &c, 1) == 1 && c != '\n') number += c;
    close(pipe_ends[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Empty when the server did not start.
  const std::string& name() const { return name_; }

  static bool find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      if (access((folders.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The application side: windows on a connection of its own, each repainted
// from its image on every Expose after kRepaintDelay (so that a capture
// that does not wait for the repaint shows kBackground). Methods may be
// called from the test thread; mu_ guards the connection and windows_.
class Painter {
 public:
  static constexpr auto kRepaintDelay = 20ms;

  explicit Painter(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) return;
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }

  // A mapped window showing `image` at (x, y) in `parent` (the root when 0).
  Window add(const Image& image, int x, int y, Window parent = 0) {
    std::lock_guard lock(mu_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = kBackground;
    attributes.event_mask = ExposureMask;
    Window window = XCreateWindow(display_, parent ? parent : DefaultRootWindow(display_), x, y,
                                  static_cast<unsigned>(image.width), static_cast<unsigned>(image.height), 0,
                                  CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
    windows_[window] = image;
    XMapRaised(display_, window);
    XSync(display_, False);
    return window;
  }

  // A plain window of one colour, which the server paints itself.
  Window add_plain(int x, int y, int width, int height, unsigned long colour, Window parent = 0) {
    std::lock_guard lock(mu_);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = colour;
    Window window = XCreateWindow(display_, parent ? parent : DefaultRootWindow(display_), x, y,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixel, &attributes);
    XMapRaised(display_, window);
    XSync(display_, False);
    return window;
  }

  void destroy(Window window) {
    std::lock_guard lock(mu_);
    windows_.erase(window);
    XDestroyWindow(display_, window);
    XSync(display_, False);
  }

  // As a compositing manager does: the root's children drawn off-screen.
  void redirect_subwindows(bool on) {
    std::lock_guard lock(mu_);
    Window root = DefaultRootWindow(display_);
    if (on)
      XCompositeRedirectSubwindows(display_, root, CompositeRedirectManual);
    else
      XCompositeUnredirectSubwindows(display_, root, CompositeRedirectManual);
    XSync(display_, False);
  }

  // Returns once every exposure so far has been repainted.
  void settle() {
    for (int round = 0; round < 200; ++round) {
      {
        std::lock_guard lock(mu_);
        XSync(display_, False);
        if (XPending(display_) == 0) return;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          if (event.type == Expose) repaint(event.xexpose);
        }
      }
      pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
      poll(&descriptor, 1, 10);
    }
  }

  void repaint(const XExposeEvent& exposed) {
    auto found = windows_.find(exposed.window);
    if (found == windows_.end()) return;
    std::this_thread::sleep_for(kRepaintDelay);
    Image& image = found->second;
    int screen = DefaultScreen(display_);
    XImage* ximage = XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                                  reinterpret_cast<char*>(image.pixels.data()), static_cast<unsigned>(image.width),
                                  static_cast<unsigned>(image.height), 32, image.width * 4);
    XPutImage(display_, exposed.window, DefaultGC(display_, screen), ximage, exposed.x, exposed.y, exposed.x, exposed.y,
              static_cast<unsigned>(exposed.width), static_cast<unsigned>(exposed.height));
    ximage->data = nullptr;  // owned by the image
    XDestroyImage(ximage);
    XFlush(display_);
  }

  Display* display_;
  std::mutex mu_;  // guards display_'s use and windows_
  std::map<Window, Image> windows_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Decoded PNG or JPEG: its size and pixels.
std::optional<Image> decode_png(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  png.format = PNG_FORMAT_BGRA;
  Image image{static_cast<int>(png.width), static_cast<int>(png.height),
              std::vector<std::uint32_t>(static_cast<std::size_t>(png.width) * png.height)};
  if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return std::nullopt;
  for (auto& pixel : image.pixels) pixel &= 0xffffff;
  return image;
}

std::optional<Image> decode_jpeg(const std::string& bytes) {
  std::unique_ptr<void, decltype(&tjDestroy)> decompressor(tjInitDecompress(), &tjDestroy);
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colours = 0;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(decompressor.get(), data, bytes.size(), &width, &height, &subsampling, &colours) != 0)
    return std::nullopt;
  Image image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  if (tjDecompress2(decompressor.get(), data, bytes.size(), reinterpret_cast<unsigned char*>(image.pixels.data()),
                    width, width * 4, height, TJPF_BGRX, 0) != 0)
    return std::nullopt;
  for (auto& pixel : image.pixels) pixel &= 0xffffff;
  return image;
}

// `text` rendered black on white by ImageMagick with a CJK font and a
// `border`-pixel white margin; nullopt when ImageMagick or the font is missing.
std::optional<Image> render_text(const std::string& text, int border) {
  if (!Xvfb::find_program("convert") || !std::filesystem::exists(kCjkFont)) return std::nullopt;
  std::string command = std::string("convert -font ") + kCjkFont + " -pointsize 32 label:'" + text +
                        "' -bordercolor white -border " + std::to_string(border) + " -depth 8 ppm:- 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return std::nullopt;
  int width = 0;
  int height = 0;
  int maximum = 0;
  if (std::fscanf(pipe.get(), "P6 %d %d %d", &width, &height, &maximum) != 3 || maximum != 255) return std::nullopt;
  std::fgetc(pipe.get());  // the one white-space character before the samples
  Image image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  for (auto& pixel : image.pixels) {
    unsigned char rgb[3];
    if (std::fread(rgb, 1, 3, pipe.get()) != 3) return std::nullopt;
    pixel = static_cast<std::uint32_t>(rgb[0]) << 16 | static_cast<std::uint32_t>(rgb[1]) << 8 | rgb[2];
  }
  return image;
}

Image plain_image(int width, int height, std::uint32_t colour) {
  return Image{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, colour)};
}

void paste(Image& canvas, const Image& piece, int x, int y) {
  for (int row = 0; row < piece.height; ++row)
    std::memcpy(&canvas.pixels[static_cast<std::size_t>(row + y) * canvas.width + x],
                &piece.pixels[static_cast<std::size_t>(row) * piece.width], static_cast<std::size_t>(piece.width) * 4);
}

// The whole screen, as the user sees it.
Image screen(Display* display) {
  XImage* ximage =
      XGetImage(display, DefaultRootWindow(display), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
  // Depth 24: 32-bit pixels in the host's order.
  Image image{kScreenWidth, kScreenHeight,
              std::vector<std::uint32_t>(static_cast<std::size_t>(kScreenWidth) * kScreenHeight)};
  for (int y = 0; y < kScreenHeight; ++y)
    std::memcpy(&image.pixels[static_cast<std::size_t>(y) * kScreenWidth], ximage->data + y * ximage->bytes_per_line,
                static_cast<std::size_t>(kScreenWidth) * 4);
  for (auto& pixel : image.pixels) pixel &= 0xffffff;
  XDestroyImage(ximage);
  return image;
}

class ComputerShot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb();
    if (server_->name().empty()) return;
    display_ = XOpenDisplay(server_->name().c_str());
    painter_ = new Painter(server_->name());
  }
  static void TearDownTestSuite() {
    delete painter_;
    if (display_) XCloseDisplay(display_);
    delete server_;
    painter_ = nullptr;
    display_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!display_ || !painter_->ok()) GTEST_SKIP() << "Xvfb is not available";
  }
  void TearDown() override {
    for (Window window : windows_) painter_->destroy(window);
  }

  Window add(const Image& image, int x, int y, Window parent = 0) {
    Window window = painter_->add(image, x, y, parent);
    if (!parent) windows_.push_back(window);
    painter_->settle();
    return window;
  }
  Window add_plain(int x, int y, int width, int height, unsigned long colour, Window parent = 0) {
    Window window = painter_->add_plain(x, y, width, height, colour, parent);
    if (!parent) windows_.push_back(window);
    return window;
  }

  static inline Xvfb* server_ = nullptr;
  static inline Display* display_ = nullptr;  // the helper's connection
  static inline Painter* painter_ = nullptr;
  std::vector<Window> windows_;  // top-level windows to destroy after the test
};

struct Insets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct CaptureCase {
  std::string name;
  int x = 100;  // the client's position on the root
  int y = 100;
  bool framed = false;      // inside a frame window, as a window manager puts it
  bool covered = false;     // another window over its middle
  bool composited = false;  // a compositing manager redirects the top-level windows
  Insets decorations = {};  // client-side decorations: not part of the bounds
};

void PrintTo(const CaptureCase& c, std::ostream* out) { *out << c.name; }

// Whether `window` itself is redirected (only then has it a pixmap of its own).
bool redirected(Display* display, Window window) {
  XSync(display, False);
  static bool failed;
  failed = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) {
    failed = true;
    return 0;
  });
  Pixmap pixmap = XCompositeNameWindowPixmap(display, window);
  XSync(display, False);
  XSetErrorHandler(previous);
  if (!failed) XFreePixmap(display, pixmap);
  return !failed;
}

class CaptureWindow : public ComputerShot, public ::testing::WithParamInterface<CaptureCase> {};

// Whatever covers the window and wherever it is, the capture holds the
// window's own pixels of its client area, and the window and the screen are
// left as they were.
TEST_P(CaptureWindow, HoldsTheWindowsOwnPixels) {
  const CaptureCase& c = GetParam();
  constexpr int kWidth = 400;
  constexpr int kHeight = 300;
  if (c.composited) painter_->redirect_subwindows(true);
  Image image = pattern_image(kWidth, kHeight);
  Window client;
  if (c.framed) {
    constexpr int kTitle = 22;
    constexpr int kEdge = 3;
    Window frame = add_plain(c.x - kEdge, c.y - kTitle, kWidth + 2 * kEdge, kHeight + kTitle + kEdge, 0x303030);
    client = add(image, kEdge, kTitle, frame);
  } else {
    client = add(image, c.x, c.y);
  }
  if (c.covered) add_plain(c.x + 50, c.y + 40, 200, 150, 0x00ff00);
  painter_->settle();
  Image before = screen(display_);

  WinInfo window;
  window.id = static_cast<std::uint32_t>(client);
  window.bounds = Rect{static_cast<double>(c.x + c.decorations.left), static_cast<double>(c.y + c.decorations.top),
                       static_cast<double>(kWidth - c.decorations.left - c.decorations.right),
                       static_cast<double>(kHeight - c.decorations.top - c.decorations.bottom)};
  std::optional<Image> captured = capture_window(display_, window);

  painter_->settle();
  Image after = screen(display_);
  bool left_redirected = redirected(display_, client);
  if (c.composited) painter_->redirect_subwindows(false);
  ASSERT_TRUE(captured.has_value());
  Image expected = crop(image, c.decorations.left, c.decorations.top, static_cast<int>(window.bounds.w),
                        static_cast<int>(window.bounds.h));
  EXPECT_EQ(difference(*captured, expected), "");
  EXPECT_EQ(difference(after, before), "") << "the screen changed";
  EXPECT_FALSE(left_redirected);
}

INSTANTIATE_TEST_SUITE_P(
    Shot, CaptureWindow,
    ::testing::Values(CaptureCase{.name = "in_front"}, CaptureCase{.name = "covered", .covered = true},
                      CaptureCase{.name = "partly_off_screen", .x = -120, .y = 900},
                      CaptureCase{.name = "covered_in_frame", .framed = true, .covered = true},
                      CaptureCase{.name = "client_side_decorations",
                                  .covered = true,
                                  .decorations = {.left = 12, .top = 8, .right = 14, .bottom = 20}},
                      CaptureCase{.name = "composited_frame", .framed = true, .covered = true, .composited = true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ComputerShot, WindowsThatCannotBeReadGiveNothing) {
  Window unmapped = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 100, 100, 0, 0, 0);
  XSync(display_, False);
  for (std::uint32_t id : {static_cast<std::uint32_t>(unmapped), 0x7fffffffu}) {
    WinInfo window;
    window.id = id;
    window.bounds = Rect{0, 0, 100, 100};
    EXPECT_FALSE(capture_window(display_, window).has_value()) << id;
    EXPECT_FALSE(screenshot_data(display_, window, true, false).has_value()) << id;
  }
  XDestroyWindow(display_, unmapped);
  EXPECT_TRUE(screen_readable(display_));
}

struct SizeCase {
  std::string name;
  double width;
  double height;
  bool thumbnail;
  int encoded_width;
  int encoded_height;
};

class EncodedSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(EncodedSize, FollowsTheScaleAndTheThumbnailCap) {
  const SizeCase& c = GetParam();
  PixelSize size = encoded_size(Rect{10, 20, c.width, c.height}, c.thumbnail);
  EXPECT_EQ(size.width, c.encoded_width);
  EXPECT_EQ(size.height, c.encoded_height);
}

INSTANTIATE_TEST_SUITE_P(Shot, EncodedSize,
                         ::testing::Values(SizeCase{"narrow", 800, 600, false, 800, 600},
                                           SizeCase{"wide", 2880, 1800, false, 1440, 900},
                                           SizeCase{"wide_rounded", 2881, 401, false, 1440, 200},
                                           SizeCase{"thumbnail_small", 800, 600, true, 800, 600},
                                           SizeCase{"thumbnail_819", 819, 300, true, 819, 300},
                                           SizeCase{"thumbnail_820", 820, 300, true, 820, 300},
                                           SizeCase{"thumbnail_wide", 2880, 400, true, 820, 114},
                                           SizeCase{"thumbnail_tall", 600, 1200, true, 410, 820}),
                         [](const auto& info) { return info.param.name; });

// A 2880-pixel-wide window of one-pixel black and white columns: the shot is
// 1440 wide and every pixel the average grey (sampling would give black or
// white); the thumbnail is a JPEG whose largest side is 820.
TEST_F(ComputerShot, WideWindowIsAveragedDownTo1440) {
  constexpr int kWidth = 2880;
  constexpr int kHeight = 400;
  Image stripes{kWidth, kHeight, std::vector<std::uint32_t>(static_cast<std::size_t>(kWidth) * kHeight)};
  for (std::size_t i = 0; i < stripes.pixels.size(); ++i) stripes.pixels[i] = i % 2 ? 0xffffff : 0x000000;
  Window client = add(stripes, 0, 100);
  WinInfo window;
  window.id = static_cast<std::uint32_t>(client);
  window.bounds = Rect{0, 100, kWidth, kHeight};

  std::optional<ShotData> shot = screenshot_data(display_, window, false, false);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->width, 1440);
  EXPECT_EQ(shot->height, 200);
  EXPECT_FALSE(shot->ocr.has_value());
  std::optional<Image> png = decode_png(shot->bytes);
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width, 1440);
  ASSERT_EQ(png->height, 200);
  int far_from_grey = 0;
  for (std::size_t i = 0; i < png->pixels.size(); ++i) {
    int green = static_cast<int>(png->pixels[i] >> 8 & 0xff);
    if (green < 120 || green > 136) ++far_from_grey;
  }
  EXPECT_EQ(far_from_grey, 0);

  std::optional<ShotData> thumbnail = screenshot_data(display_, window, false, true);
  ASSERT_TRUE(thumbnail.has_value());
  EXPECT_EQ(thumbnail->width, 820);
  EXPECT_EQ(thumbnail->height, 114);
  ASSERT_GE(thumbnail->bytes.size(), 3u);
  EXPECT_EQ(thumbnail->bytes.substr(0, 3), "\xff\xd8\xff");
  std::optional<Image> jpeg = decode_jpeg(thumbnail->bytes);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->width, 820);
  EXPECT_EQ(jpeg->height, 114);
}

struct SpaceCase {
  std::string name;
  std::string text;
  std::string expected;
};

class CjkSpaces : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(CjkSpaces, GoOnlyBetweenTwoCjkCharacters) { EXPECT_EQ(remove_cjk_spaces(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Shot, CjkSpaces,
    ::testing::Values(SpaceCase{"ideographs", "你 好 ， 世 界 Hello 2024", "你好，世界 Hello 2024"},
                      SpaceCase{"runs_of_spaces", "中  文   字", "中文字"},
                      SpaceCase{"latin_kept", "Hello  world", "Hello  world"},
                      SpaceCase{"digits_kept", "第 1 行 line 1", "第 1 行 line 1"},
                      SpaceCase{"kana_and_full_width", "カ タ カ ナ ： ＡＢ", "カタカナ：ＡＢ"},
                      SpaceCase{"hangul_kept", "한국 어", "한국 어"}, SpaceCase{"edges_kept", " 中 ", " 中 "},
                      SpaceCase{"malformed_bytes_kept", "\xff 中 \xe4\xb8", "\xff 中 \xe4\xb8"}),
    [](const auto& info) { return info.param.name; });

// Text in a window is found, its line boxes in encoded pixels on the text;
// a window without text gives an empty list. The tall image is recognised
// in bands (one per processor), which must not move the lower line's box.
TEST_F(ComputerShot, RecognisesTextLinesInTheEncodedImagesPixels) {
  constexpr int kBorder = 40;
  constexpr int kTallHeight = 720;
  std::optional<Image> text = render_text("你好，世界 Hello 2024", kBorder);
  std::optional<Image> lower = render_text("第二行 Second 42", kBorder);
  if (!text || !lower) GTEST_SKIP() << "ImageMagick or the WenQuanYi font is missing";

  Image tall = plain_image(std::max(text->width, lower->width), kTallHeight, 0xffffff);
  paste(tall, *text, 0, 0);
  paste(tall, *lower, 0, kTallHeight - lower->height);
  // Recognised at full size, boxes halved.
  std::vector<OcrLine> lines = ocr_lines(tall, tall.width / 2, tall.height / 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "你好，世界 Hello 2024");
  EXPECT_EQ(lines[1].text, "第二行 Second 42");
  struct Placed {
    const OcrLine& line;
    const Image& label;
    int top;
  };
  for (const Placed& placed : {Placed{lines[0], *text, 0}, Placed{lines[1], *lower, kTallHeight - lower->height}}) {
    const OcrLine& line = placed.line;
    EXPECT_GT(line.conf, 0.5) << line.text;
    EXPECT_LE(line.conf, 1.0) << line.text;
    // Each label's ink starts a few pixels inside its margin and fills its height.
    EXPECT_NEAR(line.x, kBorder / 2, 4) << line.text;
    EXPECT_NEAR(line.y, (placed.top + kBorder) / 2, 6) << line.text;
    EXPECT_NEAR(line.x + line.w, (placed.label.width - kBorder) / 2, 8) << line.text;
    EXPECT_NEAR(line.y + line.h, (placed.top + placed.label.height - kBorder) / 2, 8) << line.text;
  }

  Window with_text = add(*text, 50, 50);
  WinInfo window;
  window.id = static_cast<std::uint32_t>(with_text);
  window.bounds = Rect{50, 50, static_cast<double>(text->width), static_cast<double>(text->height)};
  std::optional<ShotData> shot = screenshot_data(display_, window, true, false);
  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(shot->ocr.has_value());
  ASSERT_EQ(shot->ocr->size(), 1u);
  EXPECT_EQ((*shot->ocr)[0].text, "你好，世界 Hello 2024");

  Window blank = add(plain_image(500, 300, 0xf6f5f4), 50, 300);
  window.id = static_cast<std::uint32_t>(blank);
  window.bounds = Rect{50, 300, 500, 300};
  shot = screenshot_data(display_, window, true, false);
  ASSERT_TRUE(shot.has_value());
  ASSERT_TRUE(shot->ocr.has_value());
  EXPECT_TRUE(shot->ocr->empty());
}

}  // namespace
}  // namespace talvi_computer
