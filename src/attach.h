// Image attachments: files in the data home's attachments folder, named
// "{32 lowercase hex}.{png|jpg|gif|webp}" and referred to from stored user
// messages as "attachment:{file name}". This side reads them back for a model
// request; every function here is safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace talvi
