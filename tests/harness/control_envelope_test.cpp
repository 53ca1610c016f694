/*
 * Checks signed control envelopes carried in extension UI requests, from signing through
 * verification to the answer given when a select cannot be verified. Envelopes are written by
 * hand, with an HMAC-SHA256 code over the sequence, a colon and the payload text, and placed in a
 * select's title or a notice's message. Verification runs against a ControlState holding the
 * session key and the last accepted sequence, which moves forward only on acceptance. The last
 * tests hold the host's signer and the extension's signer to the same verifier.
 */
#include "harness/control_envelope.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>

#include "base/hash.h"

namespace quorvel::harness {
namespace {

using pi::JsonValue;
using pi::event::ExtensionUiRequest;

// Has the 72-character length that make_session_key() is held to below. The HMAC takes it as plain
// text, dashes included; it is not decoded from hexadecimal.
constexpr std::string_view kKey =
    "0f8e2a54-3b6c-4d1e-9a7f-2c5b8e1d4a63c7d9e1f2-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// The 32-byte digest becomes 64 hexadecimal digits, the length the cases with 63 and 65 digits
// depart from.
std::string mac_hex(std::string_view key, std::string_view signed_text) {
  const auto digest = hash::hmac_sha256(key, signed_text);
  return hash::to_hex(std::span<const std::uint8_t>(digest));
}

// An envelope written by hand, so each member can be bent.
std::string envelope(std::uint64_t sequence, const std::string& payload_text,
                     std::string_view key = kKey) {
  std::string out =
      R"({"quorvel":"control","sequence":)" + std::to_string(sequence) + R"(,"payload":)";
  // The payload travels as a JSON string, quoted and escaped, but the code covers the text before
  // escaping. With sequence 7 and payload {"a":1}, the signed text is 7:{"a":1}.
  out += JsonValue(payload_text).dump();
  out += R"(,"mac":")" + mac_hex(key, std::to_string(sequence) + ":" + payload_text) + "\"}";
  return out;
}

// A select carries its envelope in the title and a notice in the message; an envelope in the other
// member is not accepted.
ExtensionUiRequest select_with(std::string title) {
  return {"r1", "select", std::move(title), std::nullopt, {}};
}
ExtensionUiRequest notify_with(std::string message) {
  return {"r2", "notify", std::nullopt, std::move(message), {}};
}

// The payload has a "quorvel" member of its own, giving its kind, apart from the envelope's, which
// must be "control". The kind decides the method: this one is accepted as a notice only, the
// workflow below as a select only.
const std::string kBreakdown = R"({"quorvel":"context_breakdown","total":3})";
const std::string kWorkflow = R"({"op":"start","quorvel":"workflow"})";

// A context_breakdown payload of exactly `size` bytes.
std::string payload_of_size(std::size_t size) {
  // The padding goes inside the empty "pad" text, before the closing quote and brace. The bare
  // text is 40 bytes, so a size of 1,000,000 adds 999,960; a size below 40 would wrap around in
  // the subtraction.
  std::string text = R"({"quorvel":"context_breakdown","pad":""})";
  text.insert(text.size() - 2, std::string(size - text.size(), 'a'));
  return text;
}

TEST(ControlEnvelopeTest, VerifiesOnlyWhatEveryCheckAllowsAndAdvancesOnlyThen) {
  const std::string good = envelope(7, kBreakdown);
  std::string upper = good;
  // The 7 skips the characters of "mac":" itself, leaving the index on the first digit of the
  // code.
  const auto mac_at = upper.find(R"("mac":")") + 7;
  // Only the code changes case; the signed payload keeps its bytes, so the envelope must still
  // verify.
  for (std::size_t i = mac_at; i < mac_at + 64; ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The hand-written cases reuse this code, signed for sequence 7. A verifier that read 7.0, 7e0
  // or "7" as the number 7 would find it matching, so those cases show that the written form of
  // the number counts.
  const std::string mac = good.substr(mac_at, 64);
  const std::string quoted_payload = JsonValue(kBreakdown).dump();

  struct Case {
    const char* name;
    // The sequence accepted before the case begins.
    std::uint64_t last;
    ExtensionUiRequest request;
    bool accepted;
  };
  // A sequence must be above the last one but need not follow it directly: 10 is accepted after 3,
  // while 7 after 7 is refused. Since a fresh connection starts at 0, sequence 0 can never be
  // accepted. The size limit applies to the payload text, not to the longer envelope around it.
  const Case cases[] = {
      {"valid notify", 0, notify_with(good), true},
      {"sequence 0 on a fresh connection", 0, notify_with(envelope(0, kBreakdown)), false},
      {"sequence equal to the last", 7, notify_with(good), false},
      {"sequence below the last", 9, notify_with(good), false},
      {"sequence that skips ahead", 3, notify_with(envelope(10, kBreakdown)), true},
      {"largest sequence", std::numeric_limits<std::uint64_t>::max() - 1,
       notify_with(envelope(std::numeric_limits<std::uint64_t>::max(), kBreakdown)), true},
      {"sequence beyond 64 bits", 0,
       notify_with(R"({"quorvel":"control","sequence":18446744073709551616,"payload":)" +
                   quoted_payload + R"(,"mac":")" + mac + "\"}"),
       false},
      {"sequence with a fraction", 0,
       notify_with(R"({"quorvel":"control","sequence":7.0,"payload":)" + quoted_payload +
                   R"(,"mac":")" + mac + "\"}"),
       false},
      {"sequence with an exponent", 0,
       notify_with(R"({"quorvel":"control","sequence":7e0,"payload":)" + quoted_payload +
                   R"(,"mac":")" + mac + "\"}"),
       false},
      {"sequence as text", 0,
       notify_with(R"({"quorvel":"control","sequence":"7","payload":)" + quoted_payload +
                   R"(,"mac":")" + mac + "\"}"),
       false},
      {"wrong key", 0, notify_with(envelope(7, kBreakdown, "another key")), false},
      {"payload changed after signing", 0,
       notify_with(R"({"quorvel":"control","sequence":7,"payload":)" +
                   JsonValue(std::string(R"({"quorvel":"context_breakdown","total":4})")).dump() +
                   R"(,"mac":")" + mac + "\"}"),
       false},
      {"payload of exactly 1,000,000 bytes", 0,
       notify_with(envelope(1, payload_of_size(1'000'000))), true},
      {"payload of 1,000,001 bytes", 0, notify_with(envelope(1, payload_of_size(1'000'001))),
       false},
      {"upper-case code", 0, notify_with(upper), true},
      {"code of 63 digits", 0,
       notify_with(R"({"quorvel":"control","sequence":7,"payload":)" + quoted_payload +
                   R"(,"mac":")" + mac.substr(0, 63) + "\"}"),
       false},
      {"code of 65 digits", 0,
       notify_with(R"({"quorvel":"control","sequence":7,"payload":)" + quoted_payload +
                   R"(,"mac":")" + mac + "0\"}"),
       false},
      {"kind not control", 0,
       notify_with(R"({"quorvel":"Control","sequence":7,"payload":)" + quoted_payload +
                   R"(,"mac":")" + mac + "\"}"),
       false},
      {"members in another order, white space around", 0,
       notify_with("  \n{\"mac\":\"" + mac + R"(","payload":)" + quoted_payload +
                   R"(,"sequence":7,"quorvel":"control"} )" + "\t"),
       true},
      {"text after the envelope", 0, notify_with(good + " x"), false},
      {"fifth member", 0, notify_with(good.substr(0, good.size() - 1) + R"(,"extra":1})"), false},
      {"no mac", 0,
       notify_with(R"({"quorvel":"control","sequence":7,"payload":)" + quoted_payload + "}"),
       false},
      {"repeated member in the envelope", 0,
       notify_with(R"({"quorvel":"control","sequence":1,"sequence":7,"payload":)" + quoted_payload +
                   "}"),
       false},
      // The last of two "quorvel" members would make a select kind of it.
      {"repeated key in the payload", 0,
       select_with(envelope(7, R"({"quorvel":"context_breakdown","quorvel":"workflow"})")), false},
      {"array form", 0, notify_with(R"(["control",7,)" + quoted_payload + R"(,")" + mac + "\"]"),
       false},
      {"notice kind as a select", 0, select_with(good), false},
      {"select kind as a notice", 0, notify_with(envelope(7, kWorkflow)), false},
      {"select kind as a select", 0, select_with(envelope(7, kWorkflow)), true},
      {"payload without a kind", 0, notify_with(envelope(7, R"({"total":3})")), false},
      {"payload that is not JSON", 0, notify_with(envelope(7, "{not json")), false},
      {"select carrying the envelope in its message", 0,
       ExtensionUiRequest{"r3", "select", std::nullopt, good, {}}, false},
      {"another method", 0, ExtensionUiRequest{"r4", "input", good, good, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, so that an accepted envelope does not raise the sequence the next
    // case is measured against.
    ControlState state{std::string(kKey), c.last};
    const auto payload = verify_control_envelope(state, c.request);
    EXPECT_EQ(payload.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_GT(state.last_sequence, c.last);
      EXPECT_TRUE(payload_kind(payload->value()).is_string());
    } else {
      // A refused envelope must not use up a sequence. If a refused 10 moved the state from 0 to
      // 10, a properly signed 7 arriving next would be turned away.
      EXPECT_EQ(state.last_sequence, c.last);
    }
  }
}

TEST(ControlEnvelopeTest, RefusedSelectLeavesTheSequenceForTheSameEnvelopeAsANotice) {
  ControlState state{std::string(kKey), 0};
  const std::string text = envelope(1, kBreakdown);
  // Key, code and sequence are all right here; only the method does not fit the kind. Were the
  // sequence advanced before that check, the notice below would be refused as a repeat.
  EXPECT_FALSE(verify_control_envelope(state, select_with(text)));
  const auto payload = verify_control_envelope(state, notify_with(text));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->value()["total"], 3);
  EXPECT_EQ(state.last_sequence, 1u);
  EXPECT_FALSE(verify_control_envelope(state, notify_with(text)));  // replay
}

// Nothing but the check makes a verified payload.
static_assert(!std::is_constructible_v<VerifiedPayload, JsonValue>);
// Both traits ask from outside the class, so a private constructor passes, while a public one
// stops this test from compiling.
static_assert(!std::is_default_constructible_v<VerifiedPayload>);

TEST(ControlEnvelopeTest, SignedEnvelopesVerifyAndHaveTheFixedForm) {
  const std::string key = make_session_key();
  ASSERT_EQ(key.size(), 72u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(key, make_session_key());

  // "z" is written before "a", and "quorvel" before "b", to show that the signer sorts members at
  // every depth. The expected text also leaves "é" and "/" as they are and escapes the line feed.
  const JsonValue payload = {{"quorvel", "permission"}, {"b", {{"z", 1}, {"a", "é/\n"}}}};
  const std::string text = sign_control_envelope(key, 42, payload);
  const std::string payload_text = R"({"b":{"a":"é/\n","z":1},"quorvel":"permission"})";
  // The envelope's own members are sorted too: mac, payload, quorvel, sequence. The verifier does
  // not depend on that order, as the hand-written envelopes use another.
  EXPECT_EQ(text, R"({"mac":")" + mac_hex(key, "42:" + payload_text) + R"(","payload":)" +
                      JsonValue(payload_text).dump() + R"(,"quorvel":"control","sequence":42})");
  ControlState state{key, 41};
  const auto verified = verify_control_envelope(state, select_with(text));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->value().dump(), JsonValue::parse(payload_text).dump());
  EXPECT_EQ(state.last_sequence, 42u);
}

// The answer is worked out from the request alone, without key or state, so the code in these
// envelopes plays no part in it.
TEST(ControlEnvelopeTest, UnverifiableSelectAnswers) {
  const std::string msg(kUnverifiableRequestMessage);
  const std::string bad_mac = std::string(64, '0');
  auto with_payload = [&](const std::string& payload_member) {
    return R"({"quorvel":"control","sequence":1,)" + payload_member + R"(,"mac":")" + bad_mac +
           "\"}";
  };
  struct Case {
    const char* name;
    ExtensionUiRequest request;
    // Empty when the request gets no answer: its title is not a control envelope, or it is a
    // notice.
    std::optional<std::string> answer;
  };
  // Only a payload that is a text, parses and names the workflow kind gets the error as a JSON
  // object. Any other control envelope in a select gets the "Blocked: " text, including one whose
  // payload is a bare workflow object or is absent.
  const Case cases[] = {
      {"workflow payload", select_with(with_payload(R"("payload":)" + JsonValue(kWorkflow).dump())),
       JsonValue({{"error", msg}}).dump()},
      {"permission payload",
       select_with(with_payload(R"("payload":)" +
                                JsonValue(std::string(R"({"quorvel":"permission"})")).dump())),
       "Blocked: " + msg},
      {"payload not JSON", select_with(with_payload(R"("payload":"{oops")")), "Blocked: " + msg},
      {"payload not a text", select_with(with_payload(R"("payload":{"quorvel":"workflow"})")),
       "Blocked: " + msg},
      {"no payload", select_with(R"({"quorvel":"control"})"), "Blocked: " + msg},
      {"white space around",
       select_with("\n  " + with_payload(R"("payload":)" + JsonValue(kWorkflow).dump()) + " "),
       JsonValue({{"error", msg}}).dump()},
      {"title not JSON", select_with("Pick a colour"), std::nullopt},
      {"quorvel not control", select_with(R"({"quorvel":"other","payload":"{}"})"), std::nullopt},
      {"JSON but not an object", select_with(R"(["control"])"), std::nullopt},
      {"a notice", notify_with(with_payload(R"("payload":)" + JsonValue(kWorkflow).dump())),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unverifiable_envelope_answer(c.request), c.answer);
  }
}

// The extension's own signer, run by node, against this verifier.
TEST(ControlEnvelopeTest, ExtensionSignerRoundTrip) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::string key = make_session_key();
  // The script sits in double quotes on the shell's command line, so it uses single quotes
  // throughout. Its members are out of order, at the top and in the nested object, so that the
  // extension's sorting is tested as well.
  const std::string script =
      std::string("import('") + QUORVEL_SOURCE_DIR +
      "/resources/extension/workflow-runtime.mjs').then(m => process.stdout.write("
      "m.signEnvelope(process.argv[1], 3, {quorvel: 'sign_in', z: [1, {b: 2, a: 'é'}], a: null})))";
  // With -e there is no script file, so the key is process.argv[1]. It can go unquoted because a
  // session key holds only hexadecimal digits and dashes.
  const std::string command = "node -e \"" + script + "\" " + key;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reads until the child closes its output; closing the pipe earlier could cut its writing short
  // and spoil the exit status checked next.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ASSERT_EQ(::pclose(pipe), 0) << out;

  ControlState state{key, 2};
  const auto payload = verify_control_envelope(state, notify_with(out));
  ASSERT_TRUE(payload) << out;
  EXPECT_EQ(payload_kind(payload->value()), "sign_in");
  // Same payload text and code as the host's own signer.
  const std::string ours = sign_control_envelope(key, 3, payload->value());
  // The code covers the sequence and the exact payload text, so equal codes under one key mean
  // both signers wrote the same bytes. Comparing whole envelopes would also demand the same outer
  // form, which verification does not need.
  EXPECT_EQ(JsonValue::parse(ours)["mac"], JsonValue::parse(out)["mac"]);
  // The last sequence is again 2, so 3 would be acceptable and the different key alone causes the
  // refusal.
  ControlState wrong{make_session_key(), 2};
  EXPECT_FALSE(verify_control_envelope(wrong, notify_with(out)));
}

}  // namespace
}  // namespace quorvel::harness
