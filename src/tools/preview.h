// How the page previews a file, by its extension: the file routes of the web
// API decide from this what they may show, serve raw or open.
#pragma once

#include <filesystem>
#include <string_view>

namespace talvi::tools {

// "markdown", "text", "pdf", "image" or "office" for the extension of `path`
// (compared without regard to ASCII case), or "" when the page has no preview
// for it (no extension counts as none).
std::string_view preview_kind(const std::filesystem::path& path);

// The media type /api/file/raw serves a file of this extension with: pdf and
// the image types; "" for every other extension.
std::string_view raw_media_type(const std::filesystem::path& path);

}  // namespace talvi::tools
