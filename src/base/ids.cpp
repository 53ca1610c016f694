#include "base/ids.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/time.h"

namespace quorvel {
namespace {

std::string hyphenated(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

void set_version_and_variant(std::array<std::uint8_t, 16>& bytes, std::uint8_t version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
}

std::array<std::uint8_t, 16> v7_bytes(std::uint64_t millis, std::uint16_t counter) {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  // 12 bits after the version nibble hold a counter, so ids of one
  // millisecond still sort in the order they were made.
  bytes[6] = static_cast<std::uint8_t>((counter >> 8) & 0x0f);
  bytes[7] = static_cast<std::uint8_t>(counter & 0xff);
  set_version_and_variant(bytes, 7);
  return bytes;
}

}  // namespace

void random_bytes(void* out, std::size_t size) {
  auto* cursor = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    ssize_t got = getrandom(cursor, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without randomness no identifier can be trusted to be unique.
      std::abort();
    }
    cursor += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::string uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  set_version_and_variant(bytes, 4);
  return hyphenated(bytes);
}

std::string uuid_v7_at(std::uint64_t unix_millis) {
  std::uint16_t counter = 0;
  random_bytes(&counter, sizeof counter);
  return hyphenated(v7_bytes(unix_millis, counter & 0x07ff));
}

std::string uuid_v7() {
  static std::mutex mutex;
  static std::uint64_t last_millis = 0;
  static std::uint16_t counter = 0;
  std::uint64_t millis = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_unix_millis()));
  std::uint16_t this_counter;
  {
    std::lock_guard lock(mutex);
    if (millis <= last_millis) {
      millis = last_millis;
      if (++counter > 0x0fff) {
        // Counter spent within one millisecond: borrow the next millisecond.
        ++millis;
        random_bytes(&counter, sizeof counter);
        counter &= 0x07ff;
      }
    } else {
      random_bytes(&counter, sizeof counter);
      counter &= 0x07ff;  // leave room to count up within the millisecond
    }
    last_millis = millis;
    this_counter = counter;
  }
  return hyphenated(v7_bytes(millis, this_counter));
}

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

Result<void> check_session_id(std::string_view id) {
  if (!is_valid_session_id(id)) return fail(std::string(kInvalidTaskIdentity));
  return ok();
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace quorvel
