#include "attach.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "store.h"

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

}  // namespace talvi
