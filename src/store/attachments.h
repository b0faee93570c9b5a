// Image attachments: files in the data home's attachments folder, named
// "{32 lowercase hex}.{png|jpg|gif|webp}" after the BLAKE3 digest of their
// bytes and referred to from stored user messages as "attachment:{file name}".
// The server stores the images of a chat request here; the request builder
// reads them back for the model. Every function here is safe to call from any
// thread: files are only ever created whole by rename, and two requests that
// store the same image write the same bytes under the same name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talvi {

// An attachment ready for a request: media type and standard base64 of the bytes.
struct EncodedImage {
  std::string media_type;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
  std::string data;        // base64, standard alphabet with padding, no line breaks

  bool operator==(const EncodedImage&) const = default;
};

// {data home}/attachments.
std::filesystem::path attachments_dir();

// The URL prefix of a stored image part; what follows is the file name.
inline constexpr std::string_view kAttachmentScheme = "attachment:";

// The media type of a well-formed attachment name, or "" when the name is not
// exactly 32 lowercase hex digits, ".", and one of the four extensions. Only
// such names are ever joined to the folder, so none can leave it.
std::string attachment_media_type(std::string_view name);

// Reads attachment `name`: "附件名无效" for a malformed name, "附件不存在" when
// no regular file of that name is in the folder (a symbolic link counts as
// missing), "读取附件失败：{error}" when it cannot be read.
Result<EncodedImage> load_attachment(std::string_view name);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// Standard base64 back to bytes. White space is skipped and the padding may
// be left out; any other character outside the alphabet, padding anywhere but
// at the end, or a length that no encoding has, gives nothing.
std::optional<std::string> base64_decode(std::string_view text);

// ---- Storing ---------------------------------------------------------------

// The largest image a message may carry, in bytes (5 MiB), and how many.
inline constexpr size_t kMaxImageBytes = 5242880;
inline constexpr size_t kMaxImagesPerMessage = 4;

// The extension ("png", "jpg", "gif" or "webp") that the first bytes of an
// image announce, or "" for anything else.
std::string image_extension(std::string_view bytes);

// The bytes of an image the page sent: base64, or a whole data URL
// "data:{type};base64,{base64}". Anything else is "图片数据无效".
Result<std::string> decode_image_data(std::string_view data);

// Refuses an image over kMaxImageBytes ("图片太大（超过 5MB）") or of another
// type ("只支持 PNG、JPEG、GIF、WebP 图片").
Status check_image(std::string_view bytes);

// Stores an image and answers its file name. The bytes are checked as
// check_image does; the folder is created 0700 ("无法创建附件目录：{error}");
// when no regular file of that name is there yet, the bytes are written with
// atomic_write, 0600 ("保存图片失败：{error}"). A file already there is the
// same image and is left as it is.
Result<std::string> store_attachment(std::string_view bytes);

// The images of one chat request, `images` being the request's array of
// {"mime", "data"} objects (only "data" is used; null stands for none): at
// most kMaxImagesPerMessage ("一次最多附加 4 张图片"), each decoded and checked
// before any is stored, so that a bad image leaves nothing behind. Answers
// the stored file names in the request's order.
Result<std::vector<std::string>> store_message_images(const Json& images);

}  // namespace talvi
