#include "store/attachments.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/files.h"
#include "base/hash.h"
#include "store/sessions.h"

namespace talvi {

namespace {

constexpr size_t kDigestLength = 32;

struct Extension {
  std::string_view name;
  std::string_view media_type;
};
constexpr Extension kExtensions[] = {
    {"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}, {"webp", "image/webp"}};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The value of a standard base64 character, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_base64_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::filesystem::path attachments_dir() { return data_home() / "attachments"; }

std::string attachment_media_type(std::string_view name) {
  if (name.size() <= kDigestLength + 1 || name[kDigestLength] != '.') return {};
  for (size_t i = 0; i < kDigestLength; ++i)
    if (!is_lower_hex(name[i])) return {};
  std::string_view extension = name.substr(kDigestLength + 1);
  for (const auto& known : kExtensions)
    if (extension == known.name) return std::string(known.media_type);
  return {};
}

Result<EncodedImage> load_attachment(std::string_view name) {
  std::string media_type = attachment_media_type(name);
  if (media_type.empty()) return fail("附件名无效");
  std::filesystem::path path = attachments_dir() / std::string(name);
  // O_NOFOLLOW: the folder is ours, a link placed in it must not lead a
  // request to read some other file of the user's.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    int error = errno;
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return fail("附件不存在");
    return fail("读取附件失败：" + errno_text(error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail("读取附件失败：" + errno_text(errno));
  if (!S_ISREG(status.st_mode)) return fail("附件不存在");

  std::string bytes;
  bytes.resize(static_cast<size_t>(status.st_size));
  size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 65536);  // the file grew meanwhile
    ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("读取附件失败：" + errno_text(errno));
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  bytes.resize(filled);
  return EncodedImage{std::move(media_type), base64_encode(bytes)};
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length; feed it in slices that are whole
  // multiples of 3 bytes so that padding appears only at the very end.
  constexpr size_t kSlice = 3 * 1024 * 1024;
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  size_t written = 0;
  for (size_t at = 0; at < bytes.size(); at += kSlice) {
    size_t length = std::min(kSlice, bytes.size() - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                   reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                   static_cast<int>(length)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;  // the bits of up to four characters
  size_t count = 0;         // characters in `group`
  size_t padding = 0;       // "=" seen; only more padding and white space may follow
  for (char c : text) {
    if (is_base64_space(c)) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = base64_value(c);
    if (value < 0 || padding > 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  // What the last group holds decides how much padding it may carry: two
  // characters (one byte) take "==", three (two bytes) take "=".
  switch (count) {
    case 0:
      if (padding > 0) return std::nullopt;
      break;
    case 2:
      if (padding != 0 && padding != 2) return std::nullopt;
      out.push_back(static_cast<char>(group >> 4));
      break;
    case 3:
      if (padding > 1) return std::nullopt;
      out.push_back(static_cast<char>(group >> 10));
      out.push_back(static_cast<char>(group >> 2));
      break;
    default:
      return std::nullopt;  // a single character holds no whole byte
  }
  return out;
}

std::string image_extension(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "gif";
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return {};
}

Result<std::string> decode_image_data(std::string_view data) {
  if (data.starts_with("data:")) {
    size_t comma = data.find(',');
    if (comma == std::string_view::npos || !data.substr(0, comma).ends_with(";base64")) return fail("图片数据无效");
    data.remove_prefix(comma + 1);
  }
  auto bytes = base64_decode(data);
  if (!bytes) return fail("图片数据无效");
  return std::move(*bytes);
}

Status check_image(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) return fail("图片太大（超过 5MB）");
  if (image_extension(bytes).empty()) return fail("只支持 PNG、JPEG、GIF、WebP 图片");
  return {};
}

Result<std::string> store_attachment(std::string_view bytes) {
  if (auto checked = check_image(bytes); !checked) return std::unexpected(checked.error());
  std::string name = blake3_hex(bytes).substr(0, kDigestLength) + "." + image_extension(bytes);

  std::filesystem::path folder = attachments_dir();
  if (auto made = make_private_dir(folder); !made) return fail("无法创建附件目录：" + made.error());
  std::filesystem::path path = folder / name;
  // The name is the digest of the bytes, so a regular file of that name
  // already holds this image. Anything else there (a link, a folder) would
  // never load; a fresh write replaces a link, and a folder makes it fail.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return name;
  if (auto written = atomic_write(path, bytes); !written) return fail("保存图片失败：" + written.error());
  return name;
}

Result<std::vector<std::string>> store_message_images(const Json& images) {
  if (images.is_null()) return std::vector<std::string>{};
  if (!images.is_array()) return fail("图片数据无效");
  if (images.size() > kMaxImagesPerMessage) return fail("一次最多附加 4 张图片");
  std::vector<std::string> decoded;
  for (const Json& image : images) {
    auto data = image.is_object() ? image.find("data") : image.end();
    if (!image.is_object() || data == image.end() || !data->is_string()) return fail("图片数据无效");
    auto bytes = decode_image_data(data->get_ref<const std::string&>());
    if (!bytes) return std::unexpected(bytes.error());
    if (auto checked = check_image(*bytes); !checked) return std::unexpected(checked.error());
    decoded.push_back(std::move(*bytes));
  }
  std::vector<std::string> names;
  for (const std::string& bytes : decoded) {
    auto name = store_attachment(bytes);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace talvi
