// Window capture, scaling, encoding and text recognition.
//
// The capture reads the window's own pixels (its Composite pixmap), so a
// window covered by others comes out as itself. Scaling follows
// geometry.h; PNG normally, JPEG (quality 78) for thumbnails.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry.h"
#include "model.h"

namespace talvi_computer {

// 32-bit pixels, 0x00RRGGBB in host order, rows without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// One recognised line; the box is in pixels of the encoded image.
struct OcrLine {
  std::string text;
  double conf = 0;  // 0 … 1
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

struct ShotData {
  std::string bytes;  // PNG, or JPEG in thumbnail mode
  int width = 0;
  int height = 0;
  std::optional<std::vector<OcrLine>> ocr;  // set when recognition was asked for
};

// The client area `window.bounds` of X window `window.id`, at full
// resolution, or nullopt when it cannot be read.
std::optional<Image> capture_window(Display* display, const WinInfo& window);

// Capture, scale to shot_size(bounds) (thumbnail mode: largest side at most
// 820 when it would exceed 819), encode, and recognise when asked (on the
// full-resolution capture, boxes mapped to the encoded size). nullopt when
// the capture or the encoding fails.
std::optional<ShotData> screenshot_data(Display* display, const WinInfo& window, bool ocr, bool thumbnail);

// Lines recognised in `image` ("chi_sim+eng"), boxes scaled to
// out_width × out_height; spaces between two CJK characters removed.
// A failure gives an empty list.
std::vector<OcrLine> ocr_lines(const Image& image, int out_width, int out_height);

// The encoded image's size: shot_size(bounds), or in thumbnail mode that
// size shrunk to a largest side of 820 when it would exceed 819.
PixelSize encoded_size(const Rect& bounds, bool thumbnail);

// `text` without the spaces between two CJK characters (ideographs, kana,
// CJK punctuation, full-width forms), which Tesseract puts between every
// two of them; other spaces are kept.
std::string remove_cjk_spaces(std::string_view text);

// Whether a pixel of the root window can be read (screen capture works).
bool screen_readable(Display* display);

}  // namespace talvi_computer
