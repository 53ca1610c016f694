/*
 * Signs control envelopes, checks the ones that come back, and words the refusal when a check
 * fails. Signing and checking meet in envelope_mac, which both feed with the sequence and the
 * exact payload text. Checking goes from the envelope's shape through the MAC to the payload's own
 * JSON, and the last sequence moves after all of that has passed. The refusal text is built
 * without the key, so it reads the envelope merely to choose its wording.
 */
#include "harness/control_envelope.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "base/hash.h"
#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace quorvel::harness {
namespace {

// The payload kinds a "select" may carry; a kind missing here is refused even under a valid MAC.
constexpr std::array<std::string_view, 4> kSelectKinds = {"workflow", "permission",
                                                          "workspace_memory", "link_service"};
// The same for "notify". The two lists are separate, so a notify cannot carry "permission", nor a
// select "sign_in".
constexpr std::array<std::string_view, 9> kNotifyKinds = {"permission_cancelled",
                                                          "context_breakdown",
                                                          "fast_refused",
                                                          "subagent_registry",
                                                          "subagent_control_result",
                                                          "background_job",
                                                          "sign_in",
                                                          "context_features",
                                                          "host_notice"};

// Sequence 7 with payload {"a":1} is hashed as 7:{"a":1}. Decimal digits hold no colon, so the
// first colon ends the sequence and no two pairs give the same message.
hash::Digest envelope_mac(std::string_view key, std::uint64_t sequence,
                          std::string_view payload_text) {
  std::string message = std::to_string(sequence);
  message.push_back(':');
  message.append(payload_text);
  return hash::hmac_sha256(key, message);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Repeated keys anywhere would let two readers see two different documents.
bool free_of_duplicate_keys(json::Value value) {
  // An array has no keys of its own, but objects inside it may repeat theirs, so each element is
  // walked.
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!free_of_duplicate_keys(value.element(i))) return false;
    }
    return true;
  }
  if (!value.is_object()) return true;
  std::vector<std::string_view> keys;
  keys.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    keys.push_back(value.key(i));
    if (!free_of_duplicate_keys(value.member_value(i))) return false;
  }
  // Sorting puts equal keys side by side: b, a, b becomes a, b, b, and the neighbouring pair is
  // found.
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

// What read_envelope took from the text; nothing in it has been checked against the key yet, and
// mac is still hex text.
struct EnvelopeFields {
  std::uint64_t sequence = 0;
  std::string payload;
  std::string mac;
};

// Exactly the four members, each once, of the right type. The array form is
// not read: no sender writes it.
std::optional<EnvelopeFields> read_envelope(std::string_view text) {
  json::Document document;
  if (!document.parse(text)) return std::nullopt;
  const json::Value root = document.root();
  if (!root.is_object() || root.size() != 4 || !free_of_duplicate_keys(root)) return std::nullopt;
  EnvelopeFields fields;
  bool kind_seen = false, sequence_seen = false, payload_seen = false, mac_seen = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view key = root.key(i);
    const json::Value value = root.member_value(i);
    if (key == "quorvel") {
      if (!value.is_string() || value.string() != "control") return std::nullopt;
      kind_seen = true;
    } else if (key == "sequence") {
      if (!value.is_number() || value.number_class() != json::NumberClass::kUnsigned)
        return std::nullopt;
      fields.sequence = value.unsigned_value();
      sequence_seen = true;
    } else if (key == "payload") {
      if (!value.is_string()) return std::nullopt;
      // This is the string after JSON unescaping, the same text the signer hashed, so the MAC does
      // not depend on how the outer envelope escaped it.
      fields.payload = value.string();
      payload_seen = true;
    } else if (key == "mac") {
      if (!value.is_string()) return std::nullopt;
      fields.mac = value.string();
      mac_seen = true;
    } else {
      return std::nullopt;
    }
  }
  if (!(kind_seen && sequence_seen && payload_seen && mac_seen)) return std::nullopt;
  return fields;
}

// Any method other than "select" is matched against the notify list, so callers must have narrowed
// the method to these two first. A null kind, as payload_kind gives for a payload without one, is
// refused.
bool kind_allowed(std::string_view method, const pi::JsonValue& kind) {
  if (!kind.is_string()) return false;
  const auto& text = kind.get_ref<const std::string&>();
  if (method == "select") {
    for (const auto allowed : kSelectKinds) {
      if (text == allowed) return true;
    }
  } else {
    for (const auto allowed : kNotifyKinds) {
      if (text == allowed) return true;
    }
  }
  return false;
}

// The result is a view into the argument and lives no longer than it; text of white space alone
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string make_session_key() { return uuid_v4() + uuid_v4(); }

// The payload is written to text once, and that one string is both hashed and sent; writing it
// twice would risk a MAC over different bytes. The members go out in alphabetical order. For
// sequence 3 and a payload with b=1 and a=2, the hashed message is 3:{"a":2,"b":1}.
std::string sign_control_envelope(std::string_view key, std::uint64_t sequence,
                                  const pi::JsonValue& payload) {
  const std::string payload_text = json::write_sorted(payload);
  const hash::Digest mac = envelope_mac(key, sequence, payload_text);
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("mac");
  writer.string(hash::to_hex(std::span<const std::uint8_t>(mac)));
  writer.key("payload");
  writer.string(payload_text);
  writer.key("quorvel");
  writer.string("control");
  writer.key("sequence");
  writer.unsigned_integer(sequence);
  writer.end_object();
  return out;
}

// The envelope travels in the title of a select or the message of a notify; any other method, or
// an absent text, ends here.
std::optional<VerifiedPayload> verify_control_envelope(
    ControlState& state, const pi::event::ExtensionUiRequest& request) {
  const std::optional<std::string>* text = nullptr;
  if (request.method == "select") {
    text = &request.title;
  } else if (request.method == "notify") {
    text = &request.message;
  }
  if (text == nullptr || !text->has_value()) return std::nullopt;

  const std::optional<EnvelopeFields> envelope = read_envelope(**text);
  if (!envelope) return std::nullopt;
  // The sequence must be strictly greater, which stops a replay: after 5, both 5 and 4 are
  // refused, while 6 or 9 pass, so gaps are allowed. The state starts at 0, so the first usable
  // sequence is 1.
  if (envelope->sequence <= state.last_sequence) return std::nullopt;
  // Checked before the payload is hashed or parsed: 1,000,000 bytes pass, one more does not.
  if (envelope->payload.size() > kMaxControlPayloadBytes) return std::nullopt;
  // SHA-256 gives 32 bytes, which is 64 hex digits.
  if (envelope->mac.size() != 64) return std::nullopt;
  for (const char c : envelope->mac) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  const std::optional<std::string> claimed = hash::from_hex(envelope->mac);
  if (!claimed) return std::nullopt;
  const hash::Digest expected = envelope_mac(state.key, envelope->sequence, envelope->payload);
  const std::string_view expected_bytes(reinterpret_cast<const char*>(expected.data()),
                                        expected.size());
  // The comparison takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guessed MAC was right.
  if (!hash::constant_time_equal(expected_bytes, *claimed)) return std::nullopt;

  json::Document payload_document;
  if (!payload_document.parse(envelope->payload)) return std::nullopt;
  // read_envelope saw the payload as one string, so its search for repeated keys did not reach
  // inside; this one does.
  if (!free_of_duplicate_keys(payload_document.root())) return std::nullopt;
  pi::JsonValue payload = payload_document.root().to_free_value();
  if (!kind_allowed(request.method, payload_kind(payload))) return std::nullopt;

  // The one write to the state. A payload refused for its kind above has therefore not used up its
  // sequence.
  state.last_sequence = envelope->sequence;
  return VerifiedPayload(std::move(payload));
}

// Nothing read here is checked against the key. The contents decide the form of the refusal, and
// no branch allows the request.
std::optional<std::string> unverifiable_envelope_answer(
    const pi::event::ExtensionUiRequest& request) {
  if (request.method != "select" || !request.title) return std::nullopt;
  json::Document document;
  if (!document.parse(trim_white_space(*request.title))) return std::nullopt;
  const json::Value root = document.root();
  // The starting value is a placeholder that find replaces when the member exists.
  json::Value kind = root;
  if (!root.is_object() || !root.find("quorvel", kind) || !kind.is_string() ||
      kind.string() != "control") {
    return std::nullopt;
  }
  json::Value payload = root;
  if (root.find("payload", payload) && payload.is_string()) {
    json::Document inner;
    if (inner.parse(payload.string())) {
      const pi::JsonValue kind_value = payload_kind(inner.root().to_free_value());
      // A workflow request is answered with a JSON object holding "error"; other kinds, and
      // payloads that do not parse, fall through to the plain "Blocked: " text.
      if (kind_value.is_string() && kind_value.get_ref<const std::string&>() == "workflow") {
        pi::JsonValue answer = pi::JsonValue::object();
        answer["error"] = std::string(kUnverifiableRequestMessage);
        return json::write_compact(answer);
      }
    }
  }
  return "Blocked: " + std::string(kUnverifiableRequestMessage);
}

// Returns a copy, so the result may outlive the payload.
pi::JsonValue payload_kind(const pi::JsonValue& payload) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find("quorvel");
  if (found == payload.end()) return nullptr;
  return *found;
}

}  // namespace quorvel::harness
