// The signed version manifest and the version order: pure functions over the
// manifest's bytes, so that the checks run the same in tests and in the
// program.
//
// The update endpoint answers
//
//   {"signed": {"payload": "<JSON text>", "signature": "<128 hex digits>"}}
//
// where the signature is Ed25519 over the payload text's exact bytes, and the
// payload reads
//
//   {"version": "0.3.26", "notes": "…",
//    "linux-x86_64": {"url": "https://…/talvi.tar.gz", "sha256": "<64 hex>"}}
//
// Nothing of the payload is read before its signature has been verified.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvi::update {

// The payload key of this system's download.
inline constexpr const char* kPlatformKey = "linux-x86_64";

// (major, minor, patch): trimmed, a leading "v"/"V" dropped, split at ".",
// "-" and "+"; the first three parts as unsigned numbers, a part that is not
// a number and a missing part counting 0.
using VersionKey = std::array<std::uint64_t, 3>;
VersionKey version_key(std::string_view version);
// Whether `candidate` orders after `running`.
bool version_newer(std::string_view candidate, std::string_view running);

// What a verified manifest says; url and sha256 empty when the payload has
// nothing for this system (sha256 trimmed and lowercased).
struct CheckResult {
  std::string version;
  std::string notes;
  std::string url;
  std::string sha256;
};

// Verifies an Ed25519 signature (hexadecimal) over `message` with a public
// key given as 64 hexadecimal digits. Errors: "内置公钥格式不对",
// "版本信息的签名格式不对", "版本信息的签名校验不通过（可能被篡改），已忽略".
Status verify_signature(std::string_view public_key_hex, std::string_view signature_hex, std::string_view message);

// The manifest body → its check result, verified with `public_key_hex`.
Result<CheckResult> read_manifest(std::string_view body, std::string_view public_key_hex);

// The download in a check result is usable: a url and a 64-digit
// hexadecimal digest ("版本信息里没有这个系统的下载地址或校验值"), and an HTTPS
// url ("更新下载地址必须使用 HTTPS").
Status check_download(const CheckResult& result);

}  // namespace talvi::update
