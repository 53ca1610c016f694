// The one way a test gets the payload of a verified control envelope: it
// signs the payload under a key of its own and has the harness verify it.
#pragma once

#include <stdexcept>
#include <string>

#include "harness/control_envelope.h"

namespace quorvel::testing {

inline harness::VerifiedPayload verified_payload(const pi::JsonValue& payload) {
  harness::ControlState state{"test-key", 0};
  pi::event::ExtensionUiRequest request;
  request.id = "verified";
  request.method = "select";
  request.title = harness::sign_control_envelope(state.key, 1, payload);
  auto verified = harness::verify_control_envelope(state, request);
  // A payload the harness refuses (an unknown kind, say) is the test's fault.
  if (!verified) throw std::invalid_argument("the envelope did not verify: " + *request.title);
  return std::move(*verified);
}

}  // namespace quorvel::testing
