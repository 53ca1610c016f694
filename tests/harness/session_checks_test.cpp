/*
 * Pins the checks made on the state pi reports at the start of a session, using JSON literals in
 * place of a running child. The larger tests are tables whose rows hold an input and the expected
 * result, and messages are compared in full, so rewording one in the driver means editing it here
 * too. The checks on the merged state depend on order: merge_extension_context edits the state in
 * place, and decide_fresh_windows and check_context_schema then judge what it left behind. The
 * last two tests cover how a chain of error causes becomes one line of text and how a failed
 * handshake is worded.
 */
#include <gtest/gtest.h>

#include "harness/session_driver.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;

TEST(CheckModel, ComparesProviderModelAndThinking) {
  // The first member is the label the messages print. The second and third are what has to match
  // model.provider and model.id in the state, as the unnamed choice below shows: its provider is
  // empty, its label "local/m" is still printed.
  ModelChoice claude{"anthropic/claude", "anthropic", "claude", "Claude"};
  ModelChoice unnamed{"local/m", "", "m", ""};
  json state =
      json::parse(R"({"model":{"provider":"anthropic","id":"claude"},"thinkingLevel":"high"})");
  struct Case {
    const char* name;
    json state;
    std::optional<ModelChoice> model;
    std::optional<std::string> thinking;
    std::string error;  // empty: accepted
  };
  // A level that cannot be read counts as "unknown" rather than as a match: the empty object and
  // the array [1,2] have no thinkingLevel, so asking for "max" or "low" fails. The number 7 passes
  // only in the row that asks for no level.
  const Case cases[] = {
      {"matching model and level", state, claude, "high", ""},
      {"other model", json::parse(R"({"model":{"provider":"anthropic","id":"other"}})"), claude,
       std::nullopt, "pi did not select the requested model anthropic/claude. No prompt was sent."},
      {"other level", state, claude, "low",
       "anthropic/claude: requested thinking low, but pi selected high. No prompt was sent. Update "
       "the "
       "model's effort settings or choose a supported level."},
      {"an empty provider skips the model but labels the level", json::object(), unnamed, "max",
       "local/m: requested thinking max, but pi selected unknown. No prompt was sent. Update the "
       "model's "
       "effort settings or choose a supported level."},
      {"no level asked accepts any", json::parse(R"({"thinkingLevel":7})"), std::nullopt,
       std::nullopt, ""},
      {"no model labels pi's own", json::parse("[1,2]"), std::nullopt, "low",
       "pi's selected model: requested thinking low, but pi selected unknown. No prompt was sent. "
       "Update "
       "the model's effort settings or choose a supported level."},
      {"data that is not an object fails a model with a provider", json("text"), claude,
       std::nullopt, "pi did not select the requested model anthropic/claude. No prompt was sent."},
  };
  for (const auto& c : cases) {
    auto checked = check_model(c.state, c.model, c.thinking);
    // error() is read only after a failure, so one comparison serves both outcomes. A row that is
    // wrongly accepted shows up as "" against the message it should have given.
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error) << c.name;
  }
}

TEST(ContextSchema, SavedWindowAndRuntimeSupport) {
  struct Case {
    const char* state;
    // The version the caller needs whatever the saved window says. The larger need wins: with 1
    // here and a saved contextVersion of 3, the message asks for 3. A window without a version, or
    // with null in its place, needs 1, so a runtime supporting 0 is refused and one supporting 1
    // is accepted.
    std::uint64_t required;
    std::string error;
  };
  const Case cases[] = {
      {"{}", 0, ""},
      {R"({"contextWindowState":{"windowId":"w","trigger":"t"}})", 0,
       "This task requires native context schema 1, but the selected pi runtime supports 0. Use "
       "quorvel's "
       "compatible bundled worker; if QUORVEL_PI is set, update or unset that override. No prompt "
       "was sent."},
      {R"({"contextWindowState":null,"nativeContextWindows":2})", 2, ""},
      {R"({"contextWindowState":{"contextVersion":3},"nativeContextWindows":2})", 1,
       "This task requires native context schema 3, but the selected pi runtime supports 2. Use "
       "quorvel's "
       "compatible bundled worker; if QUORVEL_PI is set, update or unset that override. No prompt "
       "was sent."},
      // The array form holds the version second.
      {R"({"contextWindowState":["w",3,null,"t"],"nativeContextWindows":2})", 0,
       "This task requires native context schema 3, but the selected pi runtime supports 2. Use "
       "quorvel's "
       "compatible bundled worker; if QUORVEL_PI is set, update or unset that override. No prompt "
       "was sent."},
      {R"({"contextWindowState":["w",null,null,"t"],"nativeContextWindows":1})", 0, ""},
  };
  for (const auto& c : cases) {
    auto checked = check_context_schema(json::parse(c.state), c.required);
    EXPECT_EQ(checked ? "" : checked.error().text(), c.error) << c.state;
  }
}

TEST(FreshWindows, AllConditionsAndTheNoticeText) {
  // Meets every condition at once, so each refusal below can be put down to the one key it
  // changes.
  json capable = json::parse(R"({"nativeContextWindows":2,
      "activeTools":["read","history","notes","get_context_remaining","new_context"],
      "contextPolicyCount":1,"contextPolicyConfigurable":true})");
  EXPECT_TRUE(decide_fresh_windows(capable, true));
  EXPECT_FALSE(decide_fresh_windows(capable, false));
  // Works on a copy of the capable state; changing the original would let one broken condition
  // carry over into the next expectation.
  auto without = [&](const char* key, json value) {
    json state = capable;
    state[key] = std::move(value);
    return decide_fresh_windows(state, true);
  };
  EXPECT_FALSE(without("nativeContextWindows", 1));
  EXPECT_FALSE(without("activeTools", json::parse(R"(["notes","history","new_context"])")));
  // Two policies fail where one passed, so the count is not a minimum.
  EXPECT_FALSE(without("contextPolicyCount", 2));
  EXPECT_FALSE(without("contextPolicyConfigurable", false));
  // The flag has to be a JSON boolean; a string that merely reads like a yes does not count.
  EXPECT_FALSE(without("contextPolicyConfigurable", "yes"));

  // This state lacks nativeContextWindows as well, yet the policy count of 2 decides the text.
  // Only the empty object below gets the message about the runtime.
  EXPECT_EQ(fresh_windows_off_text(json::parse(R"({"contextPolicyCount":2})")),
            kFreshWindowsOffOther);
  EXPECT_EQ(fresh_windows_off_text(json::object()), kFreshWindowsOffRuntime);
}

TEST(FreshWindows, TheExtensionSuppliesWhatTheRuntimeLacksAndNeverOverridesIt) {
  json features = json::parse(R"({"nativeContextWindows":2,
      "activeTools":["read","history","notes","get_context_remaining","new_context"],
      "contextPolicyCount":1,"contextPolicyConfigurable":true,
      "contextWindowState":{"windowId":"w1","trigger":"threshold","contextVersion":2}})");
  struct Case {
    const char* name;
    const char* state;
    json features;
    // The expected return value of merge_extension_context: true when the policy was taken from
    // the extension, false when the runtime keeps its own or there was nothing usable to merge.
    bool policy_from_extension;
    bool fresh;
  };
  const Case cases[] = {
      // The pinned pi's own state: everything comes from the extension.
      {"stock runtime", R"({"model":{"id":"m"},"autoCompactionEnabled":true})", features, true,
       true},
      // A runtime with its own policy keeps it: the command goes to the runtime.
      {"native policy", R"({"nativeContextWindows":3,"contextPolicyConfigurable":false})", features,
       false, false},
      // Without a notice nothing changes: the runtime could not start windows.
      {"no notice", R"({"model":{"id":"m"}})", json(), false, false},
      {"not an object", R"({"model":{"id":"m"}})", json::array(), false, false},
  };
  for (const auto& c : cases) {
    // Parsed anew for each row because the merge changes it. The merge also has to run before
    // decide_fresh_windows, which for the stock runtime finds its conditions only in the merged
    // keys.
    json state = json::parse(c.state);
    EXPECT_EQ(merge_extension_context(state, c.features), c.policy_from_extension) << c.name;
    EXPECT_EQ(decide_fresh_windows(state, true), c.fresh) << c.name;
    // The expected model comes from the row's original text, since state has been edited by now.
    // The native policy row has no model, so there the default of value() is the expectation.
    EXPECT_EQ(state["model"], json::parse(c.state).value("model", json())) << c.name;
  }
  // The runtime's 3 must survive the extension's 2, while the missing contextWindowState is filled
  // in.
  json state = json::parse(R"({"nativeContextWindows":3})");
  merge_extension_context(state, features);
  EXPECT_EQ(state["nativeContextWindows"], 3);
  // The saved window rides along, so the start restores it and checks its schema.
  EXPECT_EQ(state["contextWindowState"]["windowId"], "w1");
  // The merged window asks for schema 2 and the runtime kept its 3, so the check passes even
  // though the caller requires 0.
  EXPECT_TRUE(check_context_schema(state, 0));
}

// What a failed cloud start says in the sandbox's "error" phase: the plain
// messages of the chain, up to the first that carries transport detail.
TEST(CloudStartFailureText, WalksThePlainCausesAndFallsBack) {
  // Takes the texts from the outermost message to the root cause and builds from the back: {"a",
  // "b", "c"} starts as c, is wrapped by b, then by a. The loop begins at rbegin() + 1 because the
  // last text is already the starting error. At least one text is needed, as back() is read first.
  auto chain = [](std::vector<std::string> texts) {
    Error error = Error::message(texts.back());
    for (auto text = texts.rbegin() + 1; text != texts.rend(); ++text)
      error = Error::with_cause(*text, std::move(error));
    return error;
  };
  struct Case {
    const char* name;
    Error error;
    std::string text;
  };
  // The message that ends the walk is dropped together with everything behind it: in the websocket
  // row neither the address nor "x" is printed. If the outermost message already ends it, nothing
  // is left to join and the fallback is used.
  const Case cases[] = {
      {"every cause joined",
       chain({"couldn't reach the cloud task's agent",
              "pi exited during the handshake (exit "
              "status 14)",
              "configure failed", "pi connection closed"}),
       "couldn't reach the cloud task's agent: pi exited during the handshake (exit status 14): "
       "configure failed: pi connection closed"},
      {"blank causes skipped", chain({"start failed", "  ", "no token"}), "start failed: no token"},
      {"an address ends the walk",
       chain({"the task did not start", "POST https://sandbox.example/v1/tasks failed", "refused"}),
       "the task did not start"},
      {"a websocket address too", chain({"lost", "wss://sandbox.example/agent", "x"}), "lost"},
      {"a UUID ends the walk",
       chain({"no link", "task 01234567-89ab-cdef-0123-456789abcdef is gone", "x"}), "no link"},
      {"a run of 36 that is no UUID does not", chain({"odd", std::string(36, '-')}),
       "odd: " + std::string(36, '-')},
      {"nothing plain", chain({"http://127.0.0.1:9/v1", "x"}), std::string(kCloudStartFallback)},
      // libcurl's words for a failed transfer end the walk, whatever lies behind them.
      {"the HTTP client's error ends the walk",
       chain({"the cloud sandbox did not start", "Couldn't connect to server", "port 9"}),
       "the cloud sandbox did not start"},
      {"a time-out of the client too",
       chain({"no sandbox", "could not ask for one", "Timeout was reached"}),
       "no sandbox: could not ask for one"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_start_failure_text(c.error), c.text) << c.name;
}

TEST(HandshakeError, NamesAnExitOrSilence) {
  auto cause = Error::message("get_state went unanswered for 45s");
  // With no exit status the text speaks of silence, and the cause's own words stay out of it.
  EXPECT_EQ(handshake_error(cause, std::nullopt).text(), "pi did not answer the handshake");
  auto exited = handshake_error(cause, process::ExitStatus{3, std::nullopt});
  EXPECT_EQ(exited.text(), "pi exited during the handshake (exit status 3)");
  // The original error stays attached as the cause, so the detail left out of the text can still
  // be reached.
  EXPECT_EQ(exited.cause()->text(), "get_state went unanswered for 45s");
}

}  // namespace
}  // namespace quorvel::harness
