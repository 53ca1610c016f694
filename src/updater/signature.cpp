#include "updater/signature.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <optional>
#include <vector>

#include "updater/release_version.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";
constexpr std::size_t kKeyBytes = 42;        // algorithm 2, key id 8, key 32
constexpr std::size_t kSignatureBytes = 74;  // algorithm 2, key id 8, signature 64
constexpr std::size_t kGlobalBytes = 64;

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = c;
    if (c >= 0x80) {
      if ((c >> 5) == 6)
        extra = 1;
      else if ((c >> 4) == 14)
        extra = 2;
      else if ((c >> 3) == 30)
        extra = 3;
      else
        return false;
      if (i + extra >= text.size()) return false;
      code = c & (0x3F >> extra);
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((extra == 1 && code < 0x80) ||
        (extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    i += extra + 1;
  }
  return true;
}

// Lines end at "\n"; a "\r" before it is not part of the line; text after
// the last "\n" is a line of its own.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text = text.substr(end + 1);
  }
}

// base64 inside a minisign file: any failure or length mismatch is the
// reader's one encoding sentence.
Result<std::string> minisign_field(std::string_view line, std::size_t size) {
  auto decoded = decode_base64(line);
  if (!decoded || decoded->size() != size) return fail(std::string(kInvalidEncodingText));
  return *decoded;
}

// The outer base64 and its UTF-8 text.
Result<std::string> decode_file(std::string_view base64_text) {
  auto decoded = QV_TRY(decode_base64(base64_text));
  if (!is_utf8(decoded)) return fail(signature_not_utf8_error(base64_text));
  return decoded;
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

Result<PublicKey> read_public_key(std::string_view base64_text) {
  auto text = QV_TRY(decode_file(base64_text));
  auto lines = lines_of(text);
  if (lines.size() < 2) return fail(std::string(kInvalidEncodingText));
  auto raw = QV_TRY(minisign_field(lines[1], kKeyBytes));
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
    return fail(std::string(kUnsupportedAlgorithmText));
  return PublicKey{raw.substr(2, 8), raw.substr(10, 32)};
}

struct Signature {
  bool prehashed = false;  // "ED"
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

Result<Signature> read_signature(std::string_view base64_text) {
  auto text = QV_TRY(decode_file(base64_text));
  auto lines = lines_of(text);
  if (lines.size() < 4) return fail(std::string(kInvalidEncodingText));
  auto raw = QV_TRY(minisign_field(lines[1], kSignatureBytes));
  if (lines[2].size() < kTrustedPrefix.size() || !lines[2].starts_with(kTrustedPrefix))
    return fail(std::string(kInvalidEncodingText));
  auto global = QV_TRY(minisign_field(lines[3], kGlobalBytes));
  if (raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D'))
    return fail(std::string(kUnsupportedAlgorithmText));
  Signature signature;
  signature.prehashed = raw[1] == 'D';
  signature.key_id = raw.substr(2, 8);
  signature.signature = raw.substr(10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  signature.global_signature = std::move(global);
  return signature;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

bool ed25519_verify(std::string_view signature, std::string_view message, std::string_view key) {
  return crypto_sign_verify_detached(bytes(signature), bytes(message), message.size(),
                                     bytes(key)) == 0;
}

Result<void> verify_arithmetic(const PublicKey& key, const Signature& signature,
                               std::string_view archive) {
  if (sodium_init() < 0) return fail(std::string(kVerificationFailedText));
  bool good = false;
  if (signature.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes(archive), archive.size(), nullptr, 0);
    good = ed25519_verify(
        signature.signature,
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), key.key);
  } else {
    good = ed25519_verify(signature.signature, archive, key.key);
  }
  if (!good) return fail(std::string(kVerificationFailedText));
  std::string global_message = signature.signature + signature.trusted_comment;
  if (!ed25519_verify(signature.global_signature, global_message, key.key))
    return fail(std::string(kVerificationFailedText));
  return ok();
}

// The first tab-separated field that begins "version:", if any.
std::optional<std::string_view> signed_version(std::string_view comment) {
  while (true) {
    auto tab = comment.find('\t');
    auto field = comment.substr(0, tab);
    if (field.starts_with(kVersionField)) return field.substr(kVersionField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment = comment.substr(tab + 1);
  }
}

Result<void> bind_version(const SignatureCheck& check, std::string_view comment) {
  auto value = signed_version(comment);
  if (!value) {
    if (check.require_signed_version) return fail(std::string(kUnsignedVersionText));
    return ok();
  }
  auto signed_as = read_release_version(*value);
  auto announced = read_release_version(check.announced_version);
  if (signed_as && announced && *signed_as == *announced) return ok();
  return fail(signed_version_mismatch_error(*value, check.announced_version));
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  std::size_t padding_at = text.find('=');
  std::size_t symbols = padding_at == std::string_view::npos ? text.size() : padding_at;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (symbol_value(static_cast<unsigned char>(text[i])) < 0)
      return fail(fmt::format("Invalid symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
  }
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] != '=')
      return fail(fmt::format("Invalid symbol {}, offset {}.",
                              static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
  }
  if (symbols % 4 == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  std::size_t pad = text.size() - symbols;
  if (text.size() % 4 != 0 || pad > 2 || (symbols % 4 == 0 && pad != 0))
    return fail(std::string("Invalid padding"));
  std::string out;
  out.reserve(symbols * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    buffer = (buffer << 6) |
             static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Bits left over past the last whole byte must be zero.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    std::size_t last = symbols - 1;
    return fail(fmt::format("Invalid last symbol {}, offset {}.",
                            static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
  }
  return out;
}

Result<void> verify_minisign(const SignatureCheck& check, std::string_view archive) {
  auto key = QV_TRY(read_public_key(check.pubkey));
  auto signature = QV_TRY(read_signature(check.signature));
  if (signature.key_id != key.key_id) return fail(std::string(kOtherKeyText));
  QV_TRY_VOID(verify_arithmetic(key, signature, archive));
  return bind_version(check, signature.trusted_comment);
}

}  // namespace quorvel::updater
