// The signed control envelope between the host and the extension inside a
// pi child: {"mac","payload","quorvel":"control","sequence"}, where mac is
// HMAC-SHA256 under the session key over "<sequence>:<payload text>".
// A verified envelope advances the connection's last sequence; a failed
// check of any kind leaves the state untouched and says nothing about why.
// A ControlState belongs to one connection's event loop; the free functions
// are pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "harness/pi/pi_event.h"

namespace quorvel::harness {

inline constexpr std::size_t kMaxControlPayloadBytes = 1'000'000;

// Answered (inside {"error":...} or after "Blocked: ") to a select request
// whose envelope could not be verified.
inline constexpr std::string_view kUnverifiableRequestMessage =
    "quorvel could not verify this request, so nothing was allowed. A tool input over 1 MB cannot "
    "be "
    "reviewed; write the file in smaller parts.";

struct ControlState {
  std::string key;
  std::uint64_t last_sequence = 0;
};

// Two random version-4 UUIDs, lower-case and hyphenated, joined: 72 characters.
std::string make_session_key();

// Compact envelope text; the payload is written compact with sorted keys.
std::string sign_control_envelope(std::string_view key, std::uint64_t sequence,
                                  const pi::JsonValue& payload);

class VerifiedPayload;

// The verified payload, or nullopt (state unchanged) on any failure.
std::optional<VerifiedPayload> verify_control_envelope(
    ControlState& state, const pi::event::ExtensionUiRequest& request);

// The payload of an envelope that carried the connection's key and a fresh
// sequence. Only `verify_control_envelope` makes one, so a service that takes
// it can never be handed what the extension did not sign.
class VerifiedPayload {
 public:
  const pi::JsonValue& value() const { return value_; }

 private:
  explicit VerifiedPayload(pi::JsonValue value) : value_(std::move(value)) {}
  friend std::optional<VerifiedPayload> verify_control_envelope(
      ControlState& state, const pi::event::ExtensionUiRequest& request);

  pi::JsonValue value_;
};

// The answer text for a select whose envelope was not accepted; nullopt when
// the request is not a select or its title does not look like an envelope.
std::optional<std::string> unverifiable_envelope_answer(
    const pi::event::ExtensionUiRequest& request);

// The payload's "quorvel" member, or null when it has none or is not an object.
pi::JsonValue payload_kind(const pi::JsonValue& payload);

}  // namespace quorvel::harness
