// Window capture, scaling and encoding, all in memory.
//
// Where a window's own pixels are found, first match wins:
// 1. A compositing manager has redirected the window or one of its
//    ancestors (normally the window manager's frame): that window's
//    Composite pixmap holds the client, covered parts included.
// 2. No other top-level window overlaps the client area and it lies on the
//    screen: the screen shows exactly the window, so it is read in place and
//    nothing about the window changes.
// 3. Otherwise the client window is redirected (automatic redirection: the
//    server keeps drawing it on the screen as before) for the time of the
//    capture. The server exposes it and the client repaints into its new
//    pixmap, which Damage reports; after the client area has been repainted
//    or kRepaintLimit has passed, the pixmap is read and the redirection
//    undone. A client that does not repaint in time leaves the covered parts
//    as they were on the screen.
// Without the Composite extension only case 2 can be read.
//
// Xlib reports protocol errors to one process-wide handler whose default
// ends the process, so every request here runs under an ErrorTrap. All
// functions must be called from the thread that owns the Display.
#include "shot.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <pixman.h>
#include <png.h>
#include <poll.h>
#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "geometry.h"

namespace talvi_computer {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a redirected client may take to repaint.
constexpr auto kRepaintLimit = 300ms;
// Fast zlib level and no row filter: screenshots are read once, soon after,
// and on the flat colours of user interfaces filtering costs time and
// saves nothing (it pays off on photographs).
constexpr int kPngLevel = 1;
constexpr int kJpegQuality = 78;

// Catches the X errors of the requests made while it lives. Not reentrant:
// the handler and the recorded error are process-wide, like Xlib's.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    error_code_ = 0;
    previous_ = XSetErrorHandler(&ErrorTrap::record);
  }
  ~ErrorTrap() {
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Whether a request since the last call failed; waits for the server.
  bool failed() {
    XSync(display_, False);
    bool failed = error_code_ != 0;
    error_code_ = 0;
    return failed;
  }

 private:
  static int record(Display*, XErrorEvent* event) {
    error_code_ = event->error_code;
    return 0;
  }

  static inline int error_code_ = 0;
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

struct Box {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

Box intersect(const Box& a, const Box& b) {
  int left = std::max(a.x, b.x);
  int top = std::max(a.y, b.y);
  int right = std::min(a.x + a.w, b.x + b.w);
  int bottom = std::min(a.y + a.h, b.y + b.h);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

bool empty(const Box& box) { return box.w <= 0 || box.h <= 0; }

// The window and its ancestors up to the child of the root, in that order;
// empty when the window is gone.
std::vector<Window> ancestry(Display* display, Window window) {
  std::vector<Window> chain{window};
  for (;;) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, chain.back(), &root, &parent, &children, &count)) return {};
    if (children) XFree(children);
    if (parent == root || parent == 0) return chain;
    chain.push_back(parent);
  }
}

// One colour channel of a pixel, scaled to 8 bits.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  std::uint32_t value = static_cast<std::uint32_t>((pixel & mask) >> shift);
  if (bits >= 8) return value >> (bits - 8);
  return value * 255 / ((1u << bits) - 1);
}

// The `area` of `drawable` (a window or a pixmap with `visual`'s pixel
// layout), or nullopt when the server refuses it.
std::optional<Image> read_image(Display* display, Drawable drawable, const Box& area, const Visual* visual) {
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) return std::nullopt;
  XImage* raw = XGetImage(display, drawable, area.x, area.y, static_cast<unsigned>(area.w),
                          static_cast<unsigned>(area.h), AllPlanes, ZPixmap);
  if (!raw) return std::nullopt;
  // XDestroyImage is a macro.
  auto destroy = [](XImage* ximage) { XDestroyImage(ximage); };
  std::unique_ptr<XImage, decltype(destroy)> ximage(raw, destroy);
  Image image{area.w, area.h, std::vector<std::uint32_t>(static_cast<std::size_t>(area.w) * area.h)};
  int host_order = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  bool native = ximage->bits_per_pixel == 32 && ximage->byte_order == host_order && visual->red_mask == 0xff0000 &&
                visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  for (int y = 0; y < area.h; ++y) {
    std::uint32_t* out = image.pixels.data() + static_cast<std::size_t>(y) * area.w;
    if (native) {
      const char* row = ximage->data + static_cast<std::ptrdiff_t>(y) * ximage->bytes_per_line;
      std::memcpy(out, row, static_cast<std::size_t>(area.w) * 4);
      for (int x = 0; x < area.w; ++x) out[x] &= 0xffffff;
      continue;
    }
    for (int x = 0; x < area.w; ++x) {
      unsigned long pixel = XGetPixel(ximage.get(), x, y);
      out[x] = channel(pixel, visual->red_mask) << 16 | channel(pixel, visual->green_mask) << 8 |
               channel(pixel, visual->blue_mask);
    }
  }
  return image;
}

using RegionPtr = std::unique_ptr<_XRegion, decltype(&XDestroyRegion)>;

RegionPtr make_region() { return RegionPtr(XCreateRegion(), &XDestroyRegion); }

void add_box(Region region, const Box& box) {
  XRectangle rectangle{static_cast<short>(box.x), static_cast<short>(box.y), static_cast<unsigned short>(box.w),
                       static_cast<unsigned short>(box.h)};
  XUnionRectWithRegion(&rectangle, region, region);
}

// The part of `area` (root coordinates) that the screen does not show as
// `toplevel`'s own: off the screen or under a viewable sibling stacked
// above it, in coordinates relative to the area's origin; nullptr when the
// window tree cannot be read.
RegionPtr hidden_part(Display* display, Window toplevel, const Box& area) {
  Window root_window = DefaultRootWindow(display);
  XWindowAttributes root;
  if (!XGetWindowAttributes(display, root_window, &root)) return RegionPtr(nullptr, &XDestroyRegion);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root_window, &root_return, &parent, &children, &count))
    return RegionPtr(nullptr, &XDestroyRegion);
  std::unique_ptr<Window, decltype(&XFree)> owned(children, &XFree);
  RegionPtr hidden = make_region();
  RegionPtr shown = make_region();
  add_box(hidden.get(), area);
  add_box(shown.get(), intersect(area, Box{0, 0, root.width, root.height}));
  XSubtractRegion(hidden.get(), shown.get(), hidden.get());
  // Bottom to top.
  unsigned index = 0;
  while (index < count && children[index] != toplevel) ++index;
  for (++index; index < count; ++index) {
    XWindowAttributes above;
    if (!XGetWindowAttributes(display, children[index], &above)) continue;  // gone meanwhile
    if (above.map_state != IsViewable || above.c_class == InputOnly) continue;
    Box outer{above.x, above.y, above.width + 2 * above.border_width, above.height + 2 * above.border_width};
    Box overlap = intersect(outer, area);
    if (!empty(overlap)) add_box(hidden.get(), overlap);
  }
  XOffsetRegion(hidden.get(), -area.x, -area.y);
  return hidden;
}

struct DamageTarget {
  int event_type;
  Damage damage;
};

Bool is_damage_of(Display*, XEvent* event, XPointer argument) {
  const auto* target = reinterpret_cast<const DamageTarget*>(argument);
  if (event->type != target->event_type) return False;
  return reinterpret_cast<XDamageNotifyEvent*>(event)->damage == target->damage ? True : False;
}

// Takes the queued damage events of `target`, adding their rectangles to
// `region` when it is not nullptr.
void take_damage(Display* display, const DamageTarget& target, Region region) {
  XEvent event;
  auto argument = reinterpret_cast<XPointer>(const_cast<DamageTarget*>(&target));
  while (XCheckIfEvent(display, &event, &is_damage_of, argument)) {
    if (!region) continue;
    XRectangle rectangle = reinterpret_cast<XDamageNotifyEvent*>(&event)->area;
    XUnionRectWithRegion(&rectangle, region, region);
  }
}

// Waits until the damage reported for `target` covers `wanted` or `limit`
// has passed.
void wait_for_repaint(Display* display, const DamageTarget& target, Region wanted, Clock::duration limit) {
  RegionPtr repainted = make_region();
  RegionPtr missing = make_region();
  auto deadline = Clock::now() + limit;
  for (;;) {
    take_damage(display, target, repainted.get());
    XSubtractRegion(wanted, repainted.get(), missing.get());
    if (XEmptyRegion(missing.get())) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return;
    pollfd descriptor{ConnectionNumber(display), POLLIN, 0};
    poll(&descriptor, 1, static_cast<int>(left.count()) + 1);
  }
}

// Case 3 of the file comment: `area` of `client` (window coordinates), read
// from its own pixmap while it is redirected for the capture. `hidden` is
// the part of the area the screen did not show, relative to its origin.
//
// Redirecting exposes the hidden part: within the request the server fills
// it with the window's background (when it has one) and tells the client,
// which repaints it later. Damage that arrives before the request is known
// to be done (XSync) is therefore the server's own and is not counted.
std::optional<Image> capture_redirected(Display* display, ErrorTrap& trap, Window client, const Box& area,
                                        Region hidden, const XWindowAttributes& attributes) {
  int damage_event = 0;
  int damage_error = 0;
  int major = 1;
  int minor = 1;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error) || !XDamageQueryVersion(display, &major, &minor))
    return std::nullopt;
  DamageTarget target{damage_event + XDamageNotify, XDamageCreate(display, client, XDamageReportRawRectangles)};
  XCompositeRedirectWindow(display, client, CompositeRedirectAutomatic);
  std::optional<Image> image;
  if (!trap.failed()) {
    take_damage(display, target, nullptr);
    XOffsetRegion(hidden, area.x, area.y);
    wait_for_repaint(display, target, hidden, kRepaintLimit);
    Pixmap pixmap = XCompositeNameWindowPixmap(display, client);
    if (!trap.failed()) {
      // The pixmap includes the border.
      Box in_pixmap{area.x + attributes.border_width, area.y + attributes.border_width, area.w, area.h};
      image = read_image(display, pixmap, in_pixmap, attributes.visual);
      XFreePixmap(display, pixmap);
    }
    XCompositeUnredirectWindow(display, client, CompositeRedirectAutomatic);
  }
  XDamageDestroy(display, target.damage);
  bool failed = trap.failed();
  // Leave no event of the destroyed damage for whoever reads events next.
  take_damage(display, target, nullptr);
  if (failed) return std::nullopt;
  return image;
}

// `image` resized to width × height. Shrinking averages the source pixels
// whose centres a target pixel covers (a box filter over point samples:
// exactly two by two at half size, and half the work of a box over pixel
// squares), so thin strokes of text fade instead of vanishing; growing
// (only when the capture came out smaller than its frame) is bilinear.
Image scale_image(const Image& image, int width, int height) {
  Image scaled{width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height)};
  pixman_image_t* source = pixman_image_create_bits(PIXMAN_x8r8g8b8, image.width, image.height,
                                                    const_cast<std::uint32_t*>(image.pixels.data()), image.width * 4);
  pixman_image_t* target = pixman_image_create_bits(PIXMAN_x8r8g8b8, width, height, scaled.pixels.data(), width * 4);
  double scale_x = static_cast<double>(image.width) / width;
  double scale_y = static_cast<double>(image.height) / height;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y));
  pixman_image_set_transform(source, &transform);
  pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
  if (scale_x > 1 || scale_y > 1) {
    int count = 0;
    pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(std::max(scale_x, 1.0)), pixman_double_to_fixed(std::max(scale_y, 1.0)),
        PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 4, 4);
    pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    std::free(parameters);
  } else {
    pixman_image_set_filter(source, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, width, height);
  pixman_image_unref(target);
  pixman_image_unref(source);
  return scaled;
}

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// 8-bit RGB PNG; nullopt when libpng fails.
std::optional<std::string> encode_png(const Image& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string bytes;
  // libpng reports errors by longjmp to here: nothing between it and the
  // end may need a destructor.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  png_set_write_fn(png, &bytes, &append_png_bytes, &flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kPngLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  // 0x00RRGGBB words: B G R 0 in memory on little-endian hosts.
  if constexpr (std::endian::native == std::endian::little) {
    png_set_bgr(png);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  } else {
    png_set_filler(png, 0, PNG_FILLER_BEFORE);
  }
  for (int y = 0; y < image.height; ++y) {
    const std::uint32_t* row = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
    png_write_row(png, reinterpret_cast<png_const_bytep>(row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// Baseline JPEG, 4:2:0; nullopt when TurboJPEG fails.
std::optional<std::string> encode_jpeg(const Image& image) {
  std::unique_ptr<void, decltype(&tjDestroy)> compressor(tjInitCompress(), &tjDestroy);
  if (!compressor) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  int format = std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;
  int failed = tjCompress2(compressor.get(), reinterpret_cast<const unsigned char*>(image.pixels.data()), image.width,
                           image.width * 4, image.height, format, &buffer, &size, TJSAMP_420, kJpegQuality, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(buffer, &tjFree);
  if (failed != 0 || !buffer) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer), size);
}

}  // namespace

PixelSize encoded_size(const Rect& bounds, bool thumbnail) {
  PixelSize size = shot_size(bounds);
  int largest = std::max(size.width, size.height);
  if (!thumbnail || largest <= 819) return size;
  double factor = 820.0 / largest;
  return {std::max(1, static_cast<int>(std::lround(size.width * factor))),
          std::max(1, static_cast<int>(std::lround(size.height * factor)))};
}

std::optional<Image> capture_window(Display* display, const WinInfo& window) {
  ErrorTrap trap(display);
  Window client = window.id;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, client, &attributes) || trap.failed()) return std::nullopt;
  if (attributes.map_state != IsViewable) return std::nullopt;
  std::vector<Window> chain = ancestry(display, client);
  if (chain.empty() || trap.failed()) return std::nullopt;
  Window root = DefaultRootWindow(display);
  int client_x = 0;
  int client_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, client, root, 0, 0, &client_x, &client_y, &child)) return std::nullopt;
  // The client area in the client's own coordinates, within the window.
  Box area{static_cast<int>(std::lround(window.bounds.x)) - client_x,
           static_cast<int>(std::lround(window.bounds.y)) - client_y, static_cast<int>(std::lround(window.bounds.w)),
           static_cast<int>(std::lround(window.bounds.h))};
  area = intersect(area, Box{0, 0, attributes.width, attributes.height});
  if (empty(area)) return std::nullopt;

  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  bool composite =
      XCompositeQueryExtension(display, &event_base, &error_base) && XCompositeQueryVersion(display, &major, &minor);
  for (Window holder : composite ? chain : std::vector<Window>{}) {
    Pixmap pixmap = XCompositeNameWindowPixmap(display, holder);
    if (trap.failed()) continue;  // not redirected
    XWindowAttributes holder_attributes;
    int x = 0;
    int y = 0;
    std::optional<Image> image;
    if (XGetWindowAttributes(display, holder, &holder_attributes) &&
        XTranslateCoordinates(display, client, holder, 0, 0, &x, &y, &child)) {
      // The pixmap includes the holder's border.
      Box in_pixmap{area.x + x + holder_attributes.border_width, area.y + y + holder_attributes.border_width, area.w,
                    area.h};
      image = read_image(display, pixmap, in_pixmap, holder_attributes.visual);
    }
    XFreePixmap(display, pixmap);
    if (trap.failed()) return std::nullopt;
    return image;
  }

  Box on_root{area.x + client_x, area.y + client_y, area.w, area.h};
  RegionPtr hidden = hidden_part(display, chain.back(), on_root);
  if (!hidden || trap.failed()) return std::nullopt;
  if (XEmptyRegion(hidden.get())) {
    std::optional<Image> image = read_image(display, client, area, attributes.visual);
    if (!trap.failed() && image) return image;
  }
  if (!composite) return std::nullopt;
  return capture_redirected(display, trap, client, area, hidden.get(), attributes);
}

std::optional<ShotData> screenshot_data(Display* display, const WinInfo& window, bool ocr, bool thumbnail) {
  std::optional<Image> image = capture_window(display, window);
  if (!image) return std::nullopt;
  PixelSize size = encoded_size(window.bounds, thumbnail);
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  std::optional<std::string> bytes;
  if (size.width == image->width && size.height == image->height) {
    bytes = thumbnail ? encode_jpeg(*image) : encode_png(*image);
  } else {
    Image scaled = scale_image(*image, size.width, size.height);
    bytes = thumbnail ? encode_jpeg(scaled) : encode_png(scaled);
  }
  if (!bytes) return std::nullopt;
  ShotData data{std::move(*bytes), size.width, size.height, std::nullopt};
  if (ocr) data.ocr = ocr_lines(*image, size.width, size.height);
  return data;
}

bool screen_readable(Display* display) {
  ErrorTrap trap(display);
  XImage* pixel = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!pixel) return false;
  XDestroyImage(pixel);
  return !trap.failed();
}

}  // namespace talvi_computer
