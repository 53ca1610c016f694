// Digests and encodings: SHA-256 (one-shot and incremental), HMAC-SHA256,
// lower-case hex, standard Base64 (with padding) and its URL-safe form, and a
// constant-time comparison for secrets. Functions are pure and thread-safe;
// a `Sha256` object belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::hash {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest hmac_sha256(std::string_view key, std::string_view message);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);
// Accepts upper- and lower-case digits; nullopt on odd length or a non-digit.
std::optional<std::string> from_hex(std::string_view hex);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool pad = false);
// Strict: the alphabet, padding only at the end; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Compares without leaking where the inputs differ (their lengths may leak).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quorvel::hash
