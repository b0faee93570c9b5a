// Text recognition with Tesseract's LSTM engine, Simplified Chinese and
// English, one result per text line.
//
// The engine is made once per process, on first use: loading the two
// language models is the costly part of a short recognition. It is not
// thread-safe; ocr_lines must be called from one thread at a time.
#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shot.h"

namespace talvi_computer {
namespace {

// Screens are about 96 dots per inch; telling Tesseract so keeps it from
// guessing (and from warning that it guessed).
constexpr int kScreenResolution = 96;

// Nullptr when the engine or its language data cannot be loaded.
tesseract::TessBaseAPI* engine() {
  static std::unique_ptr<tesseract::TessBaseAPI> api = [] {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Its diagnostics would land on the helper's standard error.
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(nullptr, "chi_sim+eng", tesseract::OEM_LSTM_ONLY) != 0)
      return std::unique_ptr<tesseract::TessBaseAPI>();
    // A window is scattered text (labels, buttons, menus) rather than a
    // page of columns.
    api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    return api;
  }();
  return api.get();
}

// Tesseract's OpenMP loops ask for teams of four whose waiting threads
// spin; on a machine with few, busy cores one thread is several times
// faster (0.5 s instead of 2.7 s for a 900×700 window on two shared cores).
// With dynamic teams and a single thread asked for, the OpenMP runtime
// gives every team of this thread one thread. The runtime is looked up
// rather than linked: it is there only when Tesseract was built with it.
void run_on_this_thread_only() {
  using SetInt = void (*)(int);
  static auto set_dynamic = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
  static auto set_num_threads = reinterpret_cast<SetInt>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"));
  if (!set_dynamic || !set_num_threads) return;
  set_dynamic(1);
  set_num_threads(1);
}

// 8-bit luminance (ITU-R BT.601 weights) of 0x00RRGGBB pixels.
std::vector<std::uint8_t> grey(const Image& image) {
  std::vector<std::uint8_t> out(image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    std::uint32_t pixel = image.pixels[i];
    std::uint32_t red = pixel >> 16 & 0xff;
    std::uint32_t green = pixel >> 8 & 0xff;
    std::uint32_t blue = pixel & 0xff;
    out[i] = static_cast<std::uint8_t>((77 * red + 150 * green + 29 * blue) >> 8);
  }
  return out;
}

// The code point starting at `text[*index]`, advancing the index; U+FFFD
// for a malformed sequence (one byte consumed).
char32_t next_code_point(std::string_view text, std::size_t* index) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(*index);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || *index + length > text.size()) {
    ++*index;
    return 0xfffd;
  }
  char32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (int i = 1; i < length; ++i) {
    unsigned char continuation = byte(*index + i);
    if ((continuation >> 6) != 0x2) {
      ++*index;
      return 0xfffd;
    }
    code = code << 6 | (continuation & 0x3f);
  }
  *index += length;
  return code;
}

// Ideographs, kana, CJK punctuation and full-width forms: scripts written
// without spaces between words. Hangul is not among them.
bool is_cjk(char32_t code) {
  return (code >= 0x3000 && code <= 0x30ff) ||  // CJK punctuation, kana
         (code >= 0x3400 && code <= 0x4dbf) ||  // extension A
         (code >= 0x4e00 && code <= 0x9fff) ||  // unified ideographs
         (code >= 0xf900 && code <= 0xfaff) ||  // compatibility ideographs
         (code >= 0xfe30 && code <= 0xfe4f) ||  // compatibility forms
         (code >= 0xff00 && code <= 0xffef) ||  // full-width and half-width forms
         (code >= 0x20000 && code <= 0x3134f);  // extensions B and later
}

}  // namespace

std::string remove_cjk_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t index = 0;
  bool after_cjk = false;  // the last code point copied to `out` was CJK
  while (index < text.size()) {
    if (text[index] == ' ' && after_cjk) {
      std::size_t end = text.find_first_not_of(' ', index);
      if (end == std::string_view::npos) end = text.size();
      std::size_t probe = end;
      if (end < text.size() && is_cjk(next_code_point(text, &probe))) {
        index = end;
        continue;
      }
      out.append(text.substr(index, end - index));
      index = end;
      after_cjk = false;
      continue;
    }
    std::size_t start = index;
    after_cjk = is_cjk(next_code_point(text, &index));
    out.append(text.substr(start, index - start));
  }
  return out;
}

std::vector<OcrLine> ocr_lines(const Image& image, int out_width, int out_height) {
  std::vector<OcrLine> lines;
  if (image.width <= 0 || image.height <= 0 || out_width <= 0 || out_height <= 0) return lines;
  tesseract::TessBaseAPI* api = engine();
  if (!api) return lines;
  run_on_this_thread_only();
  std::vector<std::uint8_t> luminance = grey(image);
  api->SetImage(luminance.data(), image.width, image.height, 1, image.width);
  api->SetSourceResolution(kScreenResolution);
  if (api->Recognize(nullptr) != 0) {
    api->Clear();
    return lines;
  }
  std::unique_ptr<tesseract::ResultIterator> iterator(api->GetIterator());
  double scale_x = static_cast<double>(out_width) / image.width;
  double scale_y = static_cast<double>(out_height) / image.height;
  constexpr auto level = tesseract::RIL_TEXTLINE;
  if (iterator && !iterator->Empty(level)) {
    do {
      std::unique_ptr<char[]> raw(iterator->GetUTF8Text(level));
      if (!raw) continue;
      std::string text = remove_cjk_spaces(raw.get());
      std::size_t first = text.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) continue;
      text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
      int left = 0;
      int top = 0;
      int right = 0;
      int bottom = 0;
      if (!iterator->BoundingBox(level, &left, &top, &right, &bottom)) continue;
      lines.push_back(OcrLine{std::move(text), std::clamp(iterator->Confidence(level) / 100.0, 0.0, 1.0),
                              static_cast<int>(std::lround(left * scale_x)),
                              static_cast<int>(std::lround(top * scale_y)),
                              static_cast<int>(std::lround((right - left) * scale_x)),
                              static_cast<int>(std::lround((bottom - top) * scale_y))});
    } while (iterator->Next(level));
  }
  api->Clear();
  return lines;
}

}  // namespace talvi_computer
