// Text recognition with Tesseract's LSTM engine, Simplified Chinese and
// English, one result per text line.
//
// Nearly all of Tesseract's time goes into recognising the lines one after
// the other (a 1280×800 window full of text takes seconds), so a tall image
// is cut into horizontal bands at quiet rows (between lines of text), and
// each band is recognised by an engine of its own on a thread of its own,
// one band per processor up to kMaxEngines. Engines are made once per
// process, on first use, each on the thread that uses it (loading the two
// language models is the costly part of a short recognition).
//
// ocr_lines must be called from one thread at a time: it owns the engines
// while it runs.
#include <dlfcn.h>
#include <sched.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shot.h"

namespace talvi_computer {
namespace {

// Screens are about 96 dots per inch; telling Tesseract so keeps it from
// guessing (and from warning that it guessed).
constexpr int kScreenResolution = 96;

constexpr int kMaxEngines = 4;
// Bands shorter than this are not worth another engine.
constexpr int kMinBandHeight = 240;
// A row with at most width / kQuietRowDivisor edges (borders, a scroll bar)
// is no line of text.
constexpr int kQuietRowDivisor = 64;
// Neighbouring pixels differing more than this make an edge.
constexpr int kEdgeStep = 48;

// Engine `index` (0 … kMaxEngines − 1), made on first use; nullptr when it or
// its language data cannot be loaded. Each is used by one thread at a time.
tesseract::TessBaseAPI* engine(int index) {
  static std::array<std::unique_ptr<tesseract::TessBaseAPI>, kMaxEngines> engines;
  static std::array<bool, kMaxEngines> tried{};
  if (!tried[index]) {
    tried[index] = true;
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Its diagnostics would land on the helper's standard error.
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(nullptr, "chi_sim+eng", tesseract::OEM_LSTM_ONLY) == 0) {
      // A window is scattered text (labels, buttons, menus) rather than a
      // page of columns.
      api->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
      engines[index] = std::move(api);
    }
  }
  return engines[index].get();
}

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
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

struct Band {
  int top = 0;
  int height = 0;
};

// Edges along row `y` of the luminance image.
int row_edges(const std::vector<std::uint8_t>& luminance, int width, int y) {
  const std::uint8_t* row = luminance.data() + static_cast<std::size_t>(y) * width;
  int edges = 0;
  for (int x = 1; x < width; ++x) edges += std::abs(row[x] - row[x - 1]) > kEdgeStep;
  return edges;
}

// Up to `count` bands covering the image, each cut at the quiet row
// nearest to an even split; a cut without a quiet row near it is left out.
std::vector<Band> bands_of(const std::vector<std::uint8_t>& luminance, int width, int height, int count) {
  std::vector<Band> bands;
  int top = 0;
  int quiet = width / kQuietRowDivisor;
  for (int i = 1; i < count; ++i) {
    int ideal = height * i / count;
    int reach = height / count / 4;
    int cut = -1;
    for (int distance = 0; distance <= reach && cut < 0; ++distance) {
      for (int y : {ideal - distance, ideal + distance}) {
        if (cut < 0 && y > top && y < height && row_edges(luminance, width, y) <= quiet) cut = y;
      }
    }
    if (cut < 0) continue;
    bands.push_back({top, cut - top});
    top = cut;
  }
  bands.push_back({top, height - top});
  return bands;
}

struct Scale {
  double x = 1;
  double y = 1;
};

// The lines of one band with engine `index`, boxes in the whole image's
// pixels times `scale`. Runs on its own thread.
std::vector<OcrLine> recognise(int index, const std::vector<std::uint8_t>& luminance, int width, Band band,
                               Scale scale) {
  std::vector<OcrLine> lines;
  run_on_this_thread_only();
  tesseract::TessBaseAPI* api = engine(index);
  if (!api) return lines;
  api->SetImage(luminance.data() + static_cast<std::size_t>(band.top) * width, width, band.height, 1, width);
  api->SetSourceResolution(kScreenResolution);
  if (api->Recognize(nullptr) != 0) {
    api->Clear();
    return lines;
  }
  std::unique_ptr<tesseract::ResultIterator> iterator(api->GetIterator());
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
      top += band.top;
      bottom += band.top;
      lines.push_back(OcrLine{std::move(text), std::clamp(iterator->Confidence(level) / 100.0, 0.0, 1.0),
                              static_cast<int>(std::lround(left * scale.x)),
                              static_cast<int>(std::lround(top * scale.y)),
                              static_cast<int>(std::lround((right - left) * scale.x)),
                              static_cast<int>(std::lround((bottom - top) * scale.y))});
    } while (iterator->Next(level));
  }
  api->Clear();
  return lines;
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
  if (image.width <= 0 || image.height <= 0 || out_width <= 0 || out_height <= 0) return {};
  std::vector<std::uint8_t> luminance = grey(image);
  int count = std::clamp(std::min(processors(), image.height / kMinBandHeight), 1, kMaxEngines);
  std::vector<Band> bands = bands_of(luminance, image.width, image.height, count);
  Scale scale{static_cast<double>(out_width) / image.width, static_cast<double>(out_height) / image.height};
  std::vector<std::vector<OcrLine>> found(bands.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < bands.size(); ++i)
    workers.emplace_back(
        [&, i] { found[i] = recognise(static_cast<int>(i), luminance, image.width, bands[i], scale); });
  found[0] = recognise(0, luminance, image.width, bands[0], scale);
  for (std::thread& worker : workers) worker.join();
  std::vector<OcrLine> lines;
  for (std::vector<OcrLine>& band : found) std::move(band.begin(), band.end(), std::back_inserter(lines));
  return lines;
}

}  // namespace talvi_computer
