#include "tools/preview.h"

#include <array>
#include <string>
#include <utility>

#include "base/text.h"

namespace talvi::tools {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array kKinds = {
    Entry{"md", "markdown"},   Entry{"markdown", "markdown"}, Entry{"mdx", "markdown"},
    Entry{"txt", "text"},      Entry{"log", "text"},          Entry{"csv", "text"},     Entry{"tsv", "text"},
    Entry{"json", "text"},     Entry{"jsonl", "text"},        Entry{"yaml", "text"},    Entry{"yml", "text"},
    Entry{"toml", "text"},     Entry{"ini", "text"},          Entry{"xml", "text"},     Entry{"html", "text"},
    Entry{"htm", "text"},      Entry{"css", "text"},          Entry{"js", "text"},      Entry{"ts", "text"},
    Entry{"py", "text"},       Entry{"rs", "text"},           Entry{"swift", "text"},   Entry{"go", "text"},
    Entry{"java", "text"},     Entry{"c", "text"},            Entry{"h", "text"},       Entry{"cpp", "text"},
    Entry{"sh", "text"},       Entry{"ps1", "text"},          Entry{"bat", "text"},     Entry{"sql", "text"},
    Entry{"pdf", "pdf"},
    Entry{"png", "image"},     Entry{"jpg", "image"},         Entry{"jpeg", "image"},   Entry{"gif", "image"},
    Entry{"webp", "image"},    Entry{"bmp", "image"},         Entry{"svg", "image"},
    Entry{"docx", "office"},   Entry{"doc", "office"},        Entry{"xlsx", "office"},  Entry{"xls", "office"},
    Entry{"pptx", "office"},   Entry{"ppt", "office"},        Entry{"rtf", "office"},   Entry{"pages", "office"},
    Entry{"numbers", "office"}, Entry{"key", "office"},       Entry{"odt", "office"},   Entry{"ods", "office"},
    Entry{"odp", "office"},
};

constexpr std::array kRawTypes = {
    Entry{"pdf", "application/pdf"}, Entry{"png", "image/png"},   Entry{"jpg", "image/jpeg"},
    Entry{"jpeg", "image/jpeg"},     Entry{"gif", "image/gif"},   Entry{"webp", "image/webp"},
    Entry{"bmp", "image/bmp"},       Entry{"svg", "image/svg+xml"},
};

// The extension without its dot, in lower case; "" when there is none.
std::string extension_of(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() <= 1) return {};
  return lowercase(std::string_view(extension).substr(1));
}

template <size_t N>
std::string_view look_up(const std::array<Entry, N>& table, const std::filesystem::path& path) {
  std::string extension = extension_of(path);
  for (const auto& [key, value] : table)
    if (key == extension) return value;
  return {};
}

}  // namespace

std::string_view preview_kind(const std::filesystem::path& path) { return look_up(kKinds, path); }

std::string_view raw_media_type(const std::filesystem::path& path) { return look_up(kRawTypes, path); }

}  // namespace talvi::tools
