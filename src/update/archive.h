// The release archive (a gzip-compressed tar) and the rules for its entries.
//
// An archive may hold only regular files named talvi, talvi-computer and
// talvi.install, each once, at the top level. Everything else (a folder, a
// path with "/" or "..", a link of either kind, a device, a FIFO, a second
// entry of the same name, any other name) refuses the whole archive before
// any of it is kept. The files are written by us, never by libarchive's own
// extraction, with modes we choose (0755 for programs, 0644 for the marker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvi::update {

// The names an archive may carry; talvi is required.
inline constexpr std::string_view kArchiveNames[] = {"talvi", "talvi-computer", "talvi.install"};
// The most all files together may unpack to.
inline constexpr std::uint64_t kMaxUnpackedBytes = 512ull << 20;

enum class EntryKind { kRegular, kDirectory, kSymlink, kHardlink, kOther };

// Whether the entry `path` of kind `kind` may be unpacked, given the names
// already `seen` (updated on success). Error: "安装包内容异常（{entry}），已放弃更新".
Status check_entry(std::string_view path, EntryKind kind, std::set<std::string>& seen);

// Reads `archive` and writes its files into the empty folder `into`
// (created by the caller). Errors: the entry text above; "安装包里没有找到岚舟
// App" without talvi; "无法打开下载的安装包" for an archive libarchive cannot
// read; "安装包解开后超过 512 MiB，已放弃更新" past the cap; a write failure
// "写入失败：{error}". On failure `into` may hold partial files: the caller
// removes it.
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& into);

}  // namespace talvi::update
