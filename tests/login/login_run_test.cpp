// The sign-in run: the line protocol both ways, and the one-shot runner
// against the scripted fake pi (final events, time limits, early ends,
// dialogs it cannot answer, a chatty standard error).
#include "login/login_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "login/expired_sign_ins.h"
#include "login/lend.h"
#include "login/provider_auth.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::login {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The message is itself JSON text inside a JSON string, so it is dumped twice: once here as the
// payload and once with the line around it.
std::string notify(const json& message, std::string id = "n") {
  return json{{"type", "extension_ui_request"},
              {"id", id},
              {"method", "notify"},
              {"message", message.dump()}}
      .dump();
}

// Without an id the key is left out altogether, not written as null; the editor case below depends
// on that.
std::string request(std::string method, std::optional<std::string> id) {
  json line{{"type", "extension_ui_request"}, {"method", method}};
  if (id) line["id"] = *id;
  return line.dump();
}

// Feeds whole conversations to parse_login_line, because the meaning of a dialog line depends on
// the notify lines that came before it.
TEST(LoginLines, ClassifiedByTheProtocol) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    LoginLine last;
  };
  // The expected events below carry neither "quorvel" nor "event": the tag is dropped and the
  // event name moves to its own field, leaving kind and message as data.
  const json prompt = {
      {"quorvel", "login"}, {"event", "prompt"}, {"kind", "secret"}, {"message", "Key"}};
  // A prompt notify has no id that can be answered; the select or input that follows supplies it.
  // In the first case the data {kind, message} gains "id":"s1". With two prompts in a row the
  // later one replaces the earlier, so "i1" is joined to "secret" and not to "first".
  const Case cases[] = {
      {"a prompt then a select joins them",
       {notify(prompt), request("select", "s1")},
       LoginEvent{"prompt", {{"kind", "secret"}, {"message", "Key"}, {"id", "s1"}}}},
      {"only the second of two prompts is joined",
       {notify(json{{"quorvel", "login"}, {"event", "prompt"}, {"kind", "first"}}), notify(prompt),
        request("input", "i1")},
       LoginEvent{"prompt", {{"kind", "secret"}, {"message", "Key"}, {"id", "i1"}}}},
      {"a select with no prompt is dismissed", {request("select", "s2")}, LoginDismiss{"s2"}},
      {"an editor without an id is dismissed with the empty id",
       {request("editor", std::nullopt)},
       LoginDismiss{""}},
      {"a confirm is dismissed", {request("confirm", "c1")}, LoginDismiss{"c1"}},
      {"no event name reads as info",
       {notify(json{{"quorvel", "login"}, {"message", "hi"}})},
       LoginEvent{"info", {{"message", "hi"}}}},
      {"another sender's notify is ignored",
       {notify(json{{"quorvel", "other"}, {"event", "done"}})},
       LoginIgnored{}},
      {"a notify that is not JSON is ignored",
       {json{{"type", "extension_ui_request"}, {"method", "notify"}, {"message", "plain"}}.dump()},
       LoginIgnored{}},
      {"pi's own lines are ignored",
       {R"({"type":"response","command":"prompt"})", "not json"},
       LoginIgnored{}},
      {"status requests are ignored", {request("setStatus", "x")}, LoginIgnored{}},
  };
  for (const auto& c : cases) {
    // The pending prompt is the only state carried from line to line, so each case needs its own;
    // a prompt left over from one case would turn the next case's dismissed select into a prompt.
    PendingPrompt pending;
    LoginLine last = LoginIgnored{};
    // Only the result of the last line is compared; the earlier lines are there to set up the
    // pending prompt.
    for (const auto& line : c.lines) last = parse_login_line(line, pending);
    EXPECT_EQ(last, c.last) << c.what;
  }
}

TEST(LoginLines, ExtensionFailuresAndTheLinesWrittenBack) {
  // The reason is looked up in order: "error" first, then "message", then a fixed phrase. With
  // both present, "boom" wins over "m".
  EXPECT_EQ(login_extension_failure(R"({"type":"extension_error","error":"boom","message":"m"})"),
            "pi's login extension failed: boom");
  EXPECT_EQ(login_extension_failure(R"({"type":"extension_error","message":"m"})"),
            "pi's login extension failed: m");
  EXPECT_EQ(login_extension_failure(R"({"type":"extension_error"})"),
            "pi's login extension failed: no reason given");
  // A line of any other type is no failure and gives nothing, so a caller can try this on every
  // line.
  EXPECT_EQ(login_extension_failure(R"({"type":"extension_ui_request"})"), std::nullopt);
  // The written lines end in a newline because the protocol is one JSON object per line.
  EXPECT_EQ(cancelled_ui_response("a"),
            "{\"cancelled\":true,\"id\":\"a\",\"type\":\"extension_ui_response\"}\n");
  EXPECT_EQ(answer_ui_response("a", "v"),
            "{\"id\":\"a\",\"type\":\"extension_ui_response\",\"value\":\"v\"}\n");
  // Options that are not set are left out of the request, so a plain list carries its command
  // alone.
  EXPECT_EQ(login_request_text({"login", "openai", "oauth"}),
            R"({"command":"login","provider":"openai","type":"oauth"})");
  EXPECT_EQ(login_request_text({"list", std::nullopt, std::nullopt}), R"({"command":"list"})");
}

// The fake pi playing one scenario per run.
class LoginRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)quorvel::testing::test_home();
    // The lambda captures this fixture and reads its paths when a command is built. It must not
    // outlive the fixture, which is why TearDown takes it away again.
    set_login_pi_command([this]() -> Result<process::Command> {
      process::Command command(FAKE_PI_PATH);
      command.env("FAKE_PI_SCENARIO", scenario_.string())
          .env("FAKE_PI_TRANSCRIPT", transcript_.string());
      return command;
    });
  }
  // Drops the lambda while the members it refers to are still alive; a later test that started pi
  // would otherwise use a destroyed fixture.
  void TearDown() override { set_login_pi_command(nullptr); }

  // Opening the file truncates it, so a test can call this again to replace the scenario between
  // runs. The stream is closed on return, before the fake pi is started.
  void play(const std::vector<std::string>& steps) {
    std::ofstream out(scenario_);
    for (const auto& step : steps) out << step << "\n";
  }
  // Adds the sender tag that parse_login_line requires; without it the notify would be ignored as
  // another sender's. Use emit_text instead where the exact text matters, since a json object
  // cannot hold the same key twice.
  std::string emit_event(const json& data) {
    json message = {{"quorvel", "login"}};
    message.update(data);
    return "emit " + notify(message);
  }
  // A notification whose message is `text` exactly, as pi may write it.
  static std::string emit_text(const std::string& text) {
    return "emit " + json{{"type", "extension_ui_request"},
                          {"id", "n"},
                          {"method", "notify"},
                          {"message", text}}
                         .dump();
  }
  // Returns what the run wrote to the fake's standard input. The transcript holds other lines too,
  // so just those with the six-character prefix "stdin " are kept, with the prefix cut off.
  std::vector<std::string> stdin_lines() {
    std::ifstream in(transcript_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("stdin ")) lines.push_back(line.substr(6));
    }
    return lines;
  }

  // Must stay declared before the two paths: members are initialized in declaration order, and
  // both paths are built from this directory.
  quorvel::testing::TempDir dir_;
  std::filesystem::path scenario_ = dir_.path() / "scenario";
  std::filesystem::path transcript_ = dir_.path() / "transcript";
};

TEST_F(LoginRunTest, AFinalEventAnswersAndADialogIsCancelled) {
  // The editor dialog arrives with no prompt pending, so the run has to cancel it and read on. The
  // info event is not final either; it is the done event that ends the exchange.
  play({request("editor", "e1").insert(0, "emit "),
        emit_event({{"event", "info"}, {"message", "working"}}),
        emit_event({{"event", "done"}, {"provider", "acme"}, {"type", "logout"}}), "wait_eof"});
  auto outcome = run_login_helper({"logout", "acme", std::nullopt}, "sign out");
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->event, "done");
  EXPECT_EQ(outcome->data, (json{{"provider", "acme"}, {"type", "logout"}}));
  // The cancellation is the single line on standard input. The request itself is not sent there;
  // it is found under QUORVEL_LOGIN in the transcript below.
  EXPECT_EQ(
      stdin_lines(),
      (std::vector<std::string>{R"({"cancelled":true,"id":"e1","type":"extension_ui_response"})"}));
  // The script lands beside the bundle, and pi is given the request.
  EXPECT_TRUE(std::filesystem::exists(quorvel::testing::test_home() / "pi" / "login.ts"));
  std::ifstream in(transcript_);
  std::string transcript((std::istreambuf_iterator<char>(in)), {});
  // The request is JSON text held in a JSON string, hence the escaped quotes. The type was not
  // set, so it is missing here as well.
  EXPECT_NE(transcript.find(R"("QUORVEL_LOGIN":"{\"command\":\"logout\",\"provider\":\"acme\"}")"),
            std::string::npos);
  EXPECT_NE(transcript.find("--no-context-files"), std::string::npos);
}

TEST_F(LoginRunTest, FailuresNameTheActivityAndKeepTheScriptsMessageBeneath) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    // The outer error's text names the activity that was passed in, "sign out"; what pi or the
    // script said is the error's cause.
    std::string sentence;
    std::optional<std::string> cause;
    bool sign_in_required = false;
  };
  // When pi ends early or runs out of time there is no message from the script, so the sentence
  // itself carries the standard error. The "\\n" in the step is a backslash and an n, which come
  // out as a real line break. With nothing on standard error the sentence simply ends in ": ".
  const Case cases[] = {
      {"an error event",
       {emit_event({{"event", "error"}, {"message", "logout names no provider"}}), "wait_eof"},
       "couldn't sign out",
       "logout names no provider"},
      {"an error event without a message",
       {emit_event({{"event", "error"}}), "wait_eof"},
       "couldn't sign out",
       "no reason given"},
      {"a missing sign-in",
       {emit_event({{"event", "error"},
                    {"message", "acme is not signed in on this computer"},
                    {"code", "sign_in_required"}}),
        "wait_eof"},
       "couldn't sign out",
       "acme is not signed in on this computer",
       true},
      {"the script threw",
       {R"(emit {"type":"extension_error","error":"kaput"})", "wait_eof"},
       "couldn't sign out",
       "pi's login extension failed: kaput"},
      {"pi leaves at once",
       {"stderr first\\nsecond", "exit 1"},
       "pi ended before it could sign out: first\nsecond",
       std::nullopt},
      {"pi says nothing in time", {"sleep 5000"}, "pi took too long to sign out: ", std::nullopt},
  };
  for (const auto& c : cases) {
    play(c.steps);
    // The three limits below add up to 2.6 s, so the 4 s bound leaves room for a slow machine but
    // still catches a run that waits on pi without a limit.
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_login_helper({"logout", "acme", std::nullopt}, "sign out",
                                    {.exchange = 600ms, .exit = 1000ms, .standard_error = 1000ms});
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().text(), c.sentence) << c.what;
    if (c.cause) {
      ASSERT_NE(outcome.error().cause(), nullptr) << c.what;
      EXPECT_EQ(outcome.error().cause()->text(), *c.cause) << c.what;
    }
    // Compares both ways: the code sign_in_required must give kNotFound, and the other failures
    // must not.
    EXPECT_EQ(outcome.error().kind() == ErrorKind::kNotFound, c.sign_in_required) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.what;
  }
}

TEST_F(LoginRunTest, AChattyStandardErrorNeverStallsTheRun) {
  // 200 KiB on standard error before the answer: more than a pipe holds.
  std::vector<std::string> steps;
  // Each line is 100 characters and a line break, so 2000 of them make 202,000 bytes. If the run
  // read standard error only after the answer, pi would block on the full pipe and never get to
  // send it.
  for (int i = 0; i < 2000; ++i) steps.push_back("stderr " + std::string(100, 'e'));
  steps.push_back(emit_event({{"event", "list"}, {"providers", json::array()}}));
  steps.push_back("stderr the end");
  steps.push_back("exit 3");
  play(steps);
  auto outcome = run_login_helper({"list", std::nullopt, std::nullopt}, "list its providers",
                                  {.exchange = 10s});
  // The list event came before the end, so the run succeeds although pi exits with status 3.
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->event, "list");

  // Without a final event the sentence carries the last of it, bounded.
  steps.back() = "exit 1";
  // The last three steps are the list event, "stderr the end" and the exit, so this removes the
  // event and leaves the noise in place.
  steps.erase(steps.end() - 3);
  play(steps);
  auto ended = run_login_helper({"list", std::nullopt, std::nullopt}, "list its providers",
                                {.exchange = 10s});
  ASSERT_FALSE(ended);
  // The expected tail is the last "e" of the final long line, a line break and "the end", which
  // shows that the newest output is kept and the closing line break trimmed. The size limit below
  // shows that the earlier output was cut.
  EXPECT_TRUE(ended.error().text().ends_with("e\nthe end")) << ended.error().text().substr(0, 80);
  EXPECT_LT(ended.error().text().size(), 17'000u);
}

TEST_F(LoginRunTest, TheProviderListIsReadStrictlyAndTheSignInsOfOtherAccountsDropped) {
  // Leaves out "oauth" on purpose: a missing optional key must read as nullopt and be written as
  // null in the text further down.
  const json acme = {{"id", "acme"},       {"name", "Acme"},        {"apiKey", true},
                     {"configured", true}, {"credential", "oauth"}, {"models", 3}};
  // Identical to acme except for its id, so the id alone is the reason it is missing from the
  // result.
  json codex = acme;
  codex["id"] = "openai-codex";
  play({emit_event({{"event", "list"}, {"providers", {acme, codex}}}), "wait_eof"});
  auto list = list_provider_auth();
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "acme");
  EXPECT_EQ((*list)[0].oauth, std::nullopt);
  // pi's record says nothing about expiry; the flag is added on this side and also appears in the
  // text.
  EXPECT_FALSE((*list)[0].expired);
  EXPECT_EQ(
      provider_auth_text(*list),
      R"([{"id":"acme","name":"Acme","apiKey":true,"oauth":null,"configured":true,"credential":"oauth","models":3,"expired":false}])");

  struct Case {
    const char* what;
    json data;
    std::string sentence;
  };
  // Paired with a valid record below, to show that one bad record fails the whole list and is not
  // just skipped.
  json negative = acme;
  negative["models"] = -1;
  const Case cases[] = {
      {"no providers", {{"event", "list"}}, "pi's provider list carried no providers"},
      {"negative models",
       {{"event", "list"}, {"providers", {acme, negative}}},
       "pi's provider list was not the shape expected"},
      {"not an array",
       {{"event", "list"}, {"providers", "many"}},
       "pi's provider list was not the shape expected"},
  };
  for (const auto& c : cases) {
    play({emit_event(c.data), "wait_eof"});
    auto failed = list_provider_auth();
    ASSERT_FALSE(failed) << c.what;
    EXPECT_EQ(failed.error().text(), c.sentence) << c.what;
  }
  // A key given twice, in a record or around the list, makes it unreadable.
  for (const std::string text :
       {R"({"quorvel":"login","event":"list","providers":[{"id":"acme","name":"Acme",)"
        R"("apiKey":true,"configured":true,"credential":"oauth","models":3,"models":4}]})",
        R"({"quorvel":"login","event":"list","providers":[],"providers":[]})"}) {
    // The raw text is sent as it stands, since building it through a json object would silently
    // merge the repeated key. The outer sentence is the general one; the repeated field is named
    // further down the chain.
    play({emit_text(text), "wait_eof"});
    auto twice = list_provider_auth();
    ASSERT_FALSE(twice) << text;
    EXPECT_EQ(twice.error().text(), "pi's provider list was not the shape expected");
    EXPECT_NE(twice.error().chain().find("duplicate field `"), std::string::npos)
        << twice.error().chain();
  }
}

TEST_F(LoginRunTest, TheStoredListIsServedAtOnceAndRefreshedInTheBackground) {
  // The list held in memory and its refresh state are shared by the whole process, so they are
  // reset both before and after this test.
  reset_provider_auth_for_tests();
  // A clock moved by hand lets the test cross the 90-second limit exactly, without waiting.
  auto clock = std::make_shared<ManualClock>();
  set_provider_auth_clock(clock);
  const json acme = {{"id", "acme"},       {"name", "Acme"},        {"apiKey", false},
                     {"configured", true}, {"credential", "oauth"}, {"models", 1}};
  // Differs from the stored record in the model count alone: 1 means the stored list was served, 2
  // means the refresh has landed.
  json fresh = acme;
  fresh["models"] = 2;
  quorvel::testing::write_file(quorvel::testing::test_home() / "provider-auth.json",
                               json::array({acme}).dump());
  (void)expired_sign_ins().mark_sign_in_expired("acme");
  play({emit_event({{"event", "list"}, {"providers", {fresh}}}), "wait_eof"});

  std::vector<std::thread> spawned;
  int changes = 0;
  // The threads are collected, not detached, so that the test can join a refresh before it looks
  // at the results. The counter is a plain int and is read only after such a join.
  RefreshHooks hooks{
      .spawn = [&](std::function<void()> task) { spawned.emplace_back(std::move(task)); },
      .changed = [&] { ++changes; }};
  // Returns the list from the file, still with 1 model, while the refresh runs. The expired mark
  // set above is merged into it.
  auto stored = cached_provider_auth(hooks);
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ((*stored)[0].models, 1u);
  EXPECT_TRUE((*stored)[0].expired);
  // One refresh at a time: the second call starts none while the first runs.
  ASSERT_TRUE(cached_provider_auth(hooks));
  // Holds however the threads are scheduled: if the first refresh has already finished, the list
  // is fresh and the second call has no reason to start another.
  ASSERT_EQ(spawned.size(), 1u);
  spawned[0].join();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(load_provider_auth()->at(0).models, 2u);
  EXPECT_NE(quorvel::testing::read_file(quorvel::testing::test_home() / "provider-auth.json")
                .find("\"models\":2"),
            std::string::npos);

  // Fresh for 90 seconds: no refresh; then one, silent when the list is the
  // same. Stale (after a sign-in) with pi failing: the stored list is not a
  // fallback.
  clock->advance(89s);
  ASSERT_TRUE(cached_provider_auth(hooks));
  EXPECT_EQ(spawned.size(), 1u);
  // 89 s and 1 s make exactly 90 s, at which point the list is already due. The refresh fetches
  // the same list, so changed is not called and the counter stays at 1.
  clock->advance(1s);
  play({emit_event({{"event", "list"}, {"providers", {fresh}}}), "wait_eof"});
  ASSERT_TRUE(cached_provider_auth(hooks));
  ASSERT_EQ(spawned.size(), 2u);
  spawned[1].join();
  EXPECT_EQ(changes, 1);
  // Without the runtime (the agent link asks so) a due list is refreshed all
  // the same, with nobody to tell.
  clock->advance(90s);
  fresh["models"] = 3;
  play({emit_event({{"event", "list"}, {"providers", {fresh}}}), "wait_eof"});
  // Without hooks the test gets no thread to join, so it has to poll until the third count shows
  // up.
  ASSERT_TRUE(cached_provider_auth({}));
  EXPECT_TRUE(quorvel::testing::wait_until([] { return load_provider_auth()->at(0).models == 3; }));
  EXPECT_EQ(changes, 1);
  // A stale mark is stronger than age: the next call waits for pi and passes on its failure, where
  // a list that is merely due would be served from the store.
  mark_provider_auth_stale();
  play({"exit 1"});
  auto failed = cached_provider_auth(hooks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "pi ended before it could list its providers: ");
  (void)expired_sign_ins().clear_sign_in_expired("acme");
  reset_provider_auth_for_tests();
}

TEST(ProviderAuthFile, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Has no oauth, credential or expired key, which makes those three the optional ones.
  const std::string record =
      R"({"id":"a","name":"A","apiKey":false,"configured":false,"models":0})";
  // In the array form the values go by position, in the order in which provider_auth_text writes
  // its keys: id, name, apiKey, oauth, configured, credential, models, expired. The nested array
  // is the oauth record, read by position too.
  const Case cases[] = {
      {"absent optional keys", "[" + record + "]", true},
      {"the array form", R"([["a","A",true,["Acc",null,true],true,"oauth",2,false]])", true},
      {"a key given twice",
       R"([{"id":"a","id":"b","name":"A","apiKey":false,"configured":false,"models":0}])", false},
      {"a fractional count",
       R"([{"id":"a","name":"A","apiKey":false,"configured":false,"models":1.5}])", false},
      {"text after the array", "[]x", false},
      {"a string for a boolean",
       R"([{"id":"a","name":"A","apiKey":"yes","configured":false,"models":0}])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_provider_auth_text(c.text).has_value(), c.readable) << c.what;
}

TEST_F(LoginRunTest, ALoanIsReadAsPiGivesItAndItsFailuresAreClassified) {
  const json credential = {{"type", "api_key"}, {"key", "sk-lent"}};
  play({emit_event({{"event", "lease"},
                    {"provider", "openai"},
                    {"credential", credential},
                    {"expires", 1700000000000}}),
        "wait_eof"});
  auto lease = lend_sign_in("openai");
  ASSERT_TRUE(lease) << lease.error().chain();
  // The loan comes back with the credential unchanged and without the tag and the event name. The
  // expiry is larger than 32 bits can hold, so it must be kept in a wider type.
  EXPECT_EQ(serialize_lease(*lease),
            (json{{"credential", credential}, {"expires", 1700000000000}, {"provider", "openai"}}));

  // Everything is right except the expiry, which is text where a number is needed.
  play({emit_event({{"event", "lease"},
                    {"provider", "openai"},
                    {"credential", credential},
                    {"expires", "soon"}}),
        "wait_eof"});
  auto shapeless = lend_sign_in("openai");
  ASSERT_FALSE(shapeless);
  EXPECT_EQ(shapeless.error().text(), "pi's loan was not the shape expected");
  // An error chain may end up being shown or logged, so the reason for a failed read must not
  // quote the lent key.
  EXPECT_EQ(shapeless.error().chain().find("sk-lent"), std::string::npos);
  // A malformed loan says nothing about the sign-in itself, so it is not classified as missing or
  // expired.
  EXPECT_EQ(is_sign_in_failure(shapeless.error()), SignInFailure::kUnreachable);

  // The two providers disagree. Reading must fail here instead of picking one, or a credential
  // could be filed under the wrong provider.
  play({emit_text(R"({"quorvel":"login","event":"lease","provider":"openai",)"
                  R"("provider":"xai","credential":{"type":"api_key","key":"sk-lent"},)"
                  R"("expires":1700000000000})"),
        "wait_eof"});
  auto twice = lend_sign_in("openai");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "pi's loan was not the shape expected");
  EXPECT_NE(twice.error().chain().find("duplicate field `provider`"), std::string::npos)
      << twice.error().chain();

  play({emit_event({{"event", "error"},
                    {"message", "openai is not signed in on this computer"},
                    {"code", "sign_in_required"}}),
        "wait_eof"});
  auto missing = lend_sign_in("openai");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "openai could not be lent to the cloud task");
  // The classification comes from the code in the event, and it survives the outer sentence that
  // lend_sign_in puts around the script's message.
  EXPECT_EQ(is_sign_in_failure(missing.error()), SignInFailure::kMissing);

  // No code is given this time, so the message is all that can tell an expired sign-in from other
  // failures; a change to its wording would affect this.
  play(
      {emit_event({{"event", "error"}, {"message", "OAuth refresh failed for openai: status=401"}}),
       "wait_eof"});
  auto expired = lend_sign_in("openai");
  ASSERT_FALSE(expired);
  EXPECT_EQ(is_sign_in_failure(expired.error()), SignInFailure::kExpired);
}

}  // namespace
}  // namespace quorvel::login
