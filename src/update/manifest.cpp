#include "update/manifest.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "base/json.h"
#include "base/text.h"

namespace talvi::update {

namespace {

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

std::string string_member(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

VersionKey version_key(std::string_view version) {
  version = trim_view(version);
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  VersionKey key{0, 0, 0};
  for (size_t part = 0; part < key.size(); ++part) {
    size_t end = version.find_first_of(".-+");
    std::string_view text = version.substr(0, end);
    std::uint64_t value = 0;
    bool number = !text.empty();
    for (char c : text) {
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    key[part] = number ? value : 0;
    if (end == std::string_view::npos) break;
    version.remove_prefix(end + 1);
  }
  return key;
}

bool version_newer(std::string_view candidate, std::string_view running) {
  return version_key(candidate) > version_key(running);
}

Status verify_signature(std::string_view public_key_hex, std::string_view signature_hex, std::string_view message) {
  auto key_bytes = hex_decode(trim_view(public_key_hex));
  if (!key_bytes || key_bytes->size() != 32) return fail("内置公钥格式不对");
  auto signature = hex_decode(trim_view(signature_hex));
  if (!signature || signature->size() != 64) return fail("版本信息的签名格式不对");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes->data()),
                                  key_bytes->size()),
      &EVP_PKEY_free);
  if (!key) return fail("内置公钥格式不对");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes internally: no digest is named, and the message goes in
  // one piece.
  bool valid = context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                                signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
  if (!valid) return fail("版本信息的签名校验不通过（可能被篡改），已忽略");
  return {};
}

Result<CheckResult> read_manifest(std::string_view body, std::string_view public_key_hex) {
  Json manifest;
  try {
    manifest = Json::parse(body);
  } catch (const std::exception&) {
    return fail("版本信息格式不对");
  }
  const Json* payload = nullptr;
  const Json* signature = nullptr;
  if (manifest.is_object()) {
    auto found = manifest.find("signed");
    if (found != manifest.end() && found->is_object()) {
      auto p = found->find("payload"), s = found->find("signature");
      if (p != found->end() && p->is_string()) payload = &*p;
      if (s != found->end() && s->is_string()) signature = &*s;
    }
  }
  if (!payload || !signature) return fail("版本信息没有发布者签名，已忽略");
  const std::string& payload_text = payload->get_ref<const std::string&>();
  if (auto verified = verify_signature(public_key_hex, signature->get_ref<const std::string&>(), payload_text);
      !verified)
    return std::unexpected(verified.error());

  Json fields;
  try {
    fields = Json::parse(payload_text);
  } catch (const std::exception&) {
    return fail("版本信息格式不对");
  }
  if (!fields.is_object()) return fail("版本信息格式不对");
  CheckResult result;
  result.version = std::string(trim_view(string_member(fields, "version")));
  if (result.version.empty()) return fail("版本信息里没有版本号");
  result.notes = string_member(fields, "notes");
  auto platform = fields.find(kPlatformKey);
  if (platform != fields.end() && platform->is_object()) {
    result.url = std::string(trim_view(string_member(*platform, "url")));
    result.sha256 = lowercase(trim_view(string_member(*platform, "sha256")));
  }
  return result;
}

Status check_download(const CheckResult& result) {
  bool hex_digest = result.sha256.size() == 64 &&
                    result.sha256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (result.url.empty() || !hex_digest) return fail("版本信息里没有这个系统的下载地址或校验值");
  if (!result.url.starts_with("https://")) return fail("更新下载地址必须使用 HTTPS");
  return {};
}

}  // namespace talvi::update
