// Signing the agent in through the application's dispatch: an API-key
// sign-in with the real pinned pi and its sign-in script for the custom
// provider pointing at the mock model server, listed, lent and signed out;
// and the OAuth road played by the scripted fake pi (pages opened only when
// https, a pasted code answered, cancelling, a pi that ends at once).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "harness/extension_bundle.h"
#include "login/expired_sign_ins.h"
#include "login/interactive_sign_in.h"
#include "login/lend.h"
#include "login/login_run.h"
#include "login/provider_auth.h"
#include "testing/dispatched_app.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Match = std::function<bool(const std::string& event, const json& payload)>;

// The first event since `from` that matches, pumping for up to a minute.
std::optional<json> wait_for(shell::NullApp& app, std::size_t& from, const Match& match) {
  // `from` is the caller's place in the event list and moves on with each call. Everything passed
  // over while looking for a match is used up too, so a test has to wait for events in the order
  // they come: waiting for "done" first would skip the "prompt" before it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The list is taken again on every round because pumping adds to it; `from` stays valid only
    // as long as earlier events keep their index.
    auto events = app.events();
    for (; from < events.size(); ++from) {
      // The place is moved past the match before returning. A prompt found at index 4 leaves
      // `from` at 5, so the next wait can't find the same event again.
      if (match(events[from].first, events[from].second)) return events[from++].second;
    }
    app.pump(50ms);
  }
  return std::nullopt;
}

// Every step of a sign-in comes under the one event name "provider_login", with the step named
// inside the payload. The outer name is compared first, so payloads of other events, which may
// have another shape, are not looked into.
Match sign_in_event(std::string name) {
  return [name](const std::string& event, const json& payload) {
    return event == "provider_login" && payload.value("event", "") == name;
  };
}

Match list_changed() {
  return [](const std::string& event, const json&) { return event == "provider_auth_changed"; };
}

// Takes the text of a "provider_auth_list" answer. Text that is not JSON throws here, which is why
// the tests assert that the reply is ok first. A provider that is not listed gives nullopt, so a
// caller can also check for absence.
std::optional<json> provider_of(const std::string& list, std::string_view id) {
  for (const auto& view : json::parse(list)) {
    if (view["id"] == id) return view;
  }
  return std::nullopt;
}

TEST(SignInThroughDispatch, AnApiKeySignInWithTheRealPiIsListedLentAndSignedOut) {
  testing::DispatchedApp f(json::array());
  auto& app = *f.app;
  login::reset_provider_auth_for_tests();
  // Starting at 0 takes in every event since the application was made; the waits below then share
  // this one place.
  std::size_t seen = 0;

  auto before = app.invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(before.ok) << before.text;
  auto mock = provider_of(before.text, "mock");
  ASSERT_TRUE(mock) << before.text;
  // A null credential means nothing is signed in yet, while "apiKey" says this provider can be
  // signed in with a key. Both are needed for the change seen after the sign-in to mean something.
  EXPECT_EQ((*mock)["credential"], nullptr);
  EXPECT_TRUE((*mock)["apiKey"]);
  EXPECT_FALSE(provider_of(before.text, "openai-codex"));
  EXPECT_TRUE(std::filesystem::exists(f.home.app() / "provider-auth.json"));

  auto refused =
      app.invoke_sync("provider_login_start", json{{"provider", "mock"}, {"kind", "password"}});
  EXPECT_EQ(refused.text, "kind must be oauth or api_key");
  // Besides refusing an answer nobody asked for, this shows that the start refused above left no
  // run behind.
  EXPECT_EQ(app.invoke_sync("provider_login_answer", json{{"id", "x"}, {"text", "y"}}).text,
            "no sign-in is running");

  auto started =
      app.invoke_sync("provider_login_start", json{{"provider", "mock"}, {"kind", "api_key"}});
  ASSERT_TRUE(started.ok) << started.text;
  auto prompt = wait_for(app, seen, sign_in_event("prompt"));
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["provider"], "mock");
  EXPECT_EQ((*prompt)["data"]["kind"], "secret");
  // The answer has to carry the id that came with the prompt, so it is read from the event instead
  // of being written into the test.
  auto answered = app.invoke_sync("provider_login_answer",
                                  json{{"id", (*prompt)["data"]["id"]}, {"text", "sk-e2e-secret"}});
  ASSERT_TRUE(answered.ok) << answered.text;
  auto done = wait_for(app, seen, sign_in_event("done"));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["data"], (json{{"provider", "mock"}, {"type", "api_key"}}));
  // The place is already past "done", so this is a change announced after the sign-in finished,
  // not one left from the first listing.
  ASSERT_TRUE(wait_for(app, seen, list_changed()));

  auto after = app.invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(after.ok) << after.text;
  mock = provider_of(after.text, "mock");
  ASSERT_TRUE(mock);
  EXPECT_EQ((*mock)["credential"], "api_key");
  EXPECT_TRUE((*mock)["configured"]);

  // The key reached pi's own file and nothing the page was sent.
  EXPECT_NE(testing::read_file(f.home.app() / "pi-agent" / "auth.json").find("sk-e2e-secret"),
            std::string::npos);
  // All events from the application's start are searched, not only those after `seen`, so a key
  // echoed in a prompt, a progress step or the "done" event would be found.
  for (const auto& [event, payload] : app.events()) {
    EXPECT_EQ(payload.dump().find("sk-e2e-secret"), std::string::npos) << event;
  }

  // Lending is called directly, not through a command. The lease does hold the key itself, unlike
  // anything sent to the page.
  auto lease = login::lend_sign_in("mock");
  ASSERT_TRUE(lease) << lease.error().chain();
  EXPECT_EQ(login::serialize_lease(*lease)["credential"],
            (json{{"type", "api_key"}, {"key", "sk-e2e-secret"}}));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Both sides are milliseconds since the epoch. 11 * 3'600'000 is 39,600,000 ms, so the lease
  // must still have more than eleven hours to run.
  EXPECT_GT(lease->expires, static_cast<std::uint64_t>(now_ms.count() + 11 * 3'600'000));
  EXPECT_TRUE(login::lendable_provider_sign_ins().contains("mock"));

  // The session has no row here, so the answer follows from the model given: the provider part
  // "openai-codex" of "openai-codex/gpt" is answered as "openai".
  auto in_use = app.invoke_sync("sign_in_providers_in_use",
                                json{{"sessionId", "s-none"}, {"model", "openai-codex/gpt"}});
  ASSERT_TRUE(in_use.ok) << in_use.text;
  EXPECT_EQ(json::parse(in_use.text).at(0), "openai");
  // Asking reads the workflow runs there are; it makes no database.
  EXPECT_FALSE(std::filesystem::exists(workflow::store::workflow_database_path(f.home.app())));

  auto signed_out = app.invoke_sync("provider_logout", json{{"provider", "mock"}}, 90s);
  ASSERT_TRUE(signed_out.ok) << signed_out.text;
  auto last = app.invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(last.ok) << last.text;
  EXPECT_EQ((*provider_of(last.text, "mock"))["credential"], nullptr);
  // The list alone could forget the sign-in while the key stayed on disk, so pi's own file is read
  // again as well.
  EXPECT_EQ(testing::read_file(f.home.app() / "pi-agent" / "auth.json").find("sk-e2e-secret"),
            std::string::npos);
}

// A sign-in run starts pi as a session's agent would: with the context
// window cap of the settings applied to pi's model files.
TEST(SignInThroughDispatch, ASignInRunCapsPisModelFilesAsTheSettingsSay) {
  testing::DispatchedApp f(json::array());
  auto& app = *f.app;
  login::reset_provider_auth_for_tests();
  const auto agent_dir = f.home.app() / "pi-agent";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any command can start pi. The model's window of 200000 is chosen above the cap of
  // 100000 set next, otherwise there would be nothing to cut.
  std::ofstream(agent_dir / "models-store.json")
      << R"({"mock":{"models":[{"id":"wide","contextWindow":200000}]}})";
  auto capped = app.invoke_sync("set_context_window_cap", json::parse(R"({"cap":100000})"));
  ASSERT_TRUE(capped.ok) << capped.text;

  // Listing the sign-ins is what starts the run here. Its answer is only checked for success; the
  // effect looked for is in the model files.
  auto listed = app.invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(listed.ok) << listed.text;
  // The cap is written as an override in models.json, under the provider and model id, and not
  // into models-store.json where the model was described.
  const auto models = json::parse(testing::read_file(agent_dir / "models.json"));
  EXPECT_EQ(models["providers"]["mock"]["modelOverrides"]["wide"]["contextWindow"], 100000)
      << models.dump();

  // Cap, model file and sign-in state are put back so that a test running later in this process
  // does not meet a capped model.
  ASSERT_TRUE(app.invoke_sync("set_context_window_cap", json::parse(R"({"cap":0})")).ok);
  std::filesystem::remove(agent_dir / "models-store.json");
  login::reset_provider_auth_for_tests();
}

// Refreshing the model lists reads the sign-in list again in the
// background, so a sign-in made outside the application is announced.
TEST(SignInThroughDispatch, RefreshingTheModelsRefreshesTheSignInListAndAnnouncesItsChange) {
  testing::DispatchedApp f(json::array());
  auto& app = *f.app;
  login::reset_provider_auth_for_tests();
  auto before = app.invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(before.ok) << before.text;
  EXPECT_EQ((*provider_of(before.text, "mock"))["credential"], nullptr);
  // Counting starts after the first listing, so a change announced by that listing cannot be taken
  // for the one the refresh must bring.
  std::size_t seen = app.events().size();

  // Written straight into pi's file, past every command of the application, so only reading the
  // list again can discover it. The temporary stream closes the file before the refresh is asked
  // for.
  std::ofstream(f.home.app() / "pi-agent" / "auth.json")
      << R"({"mock":{"type":"api_key","key":"sk-outside"}})";
  auto refreshed = app.invoke_sync("refresh_models", json::object());
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  // The refresh can answer before the background reading is done, so the test waits for the
  // announcement before it asks for the list.
  ASSERT_TRUE(wait_for(app, seen, list_changed()));
  auto after = app.invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(after.ok) << after.text;
  EXPECT_EQ((*provider_of(after.text, "mock"))["credential"], "api_key");
  std::filesystem::remove(f.home.app() / "pi-agent" / "auth.json");
  login::reset_provider_auth_for_tests();
}

// The first `length` hexadecimal digits of the MD5 of `text`: how pi's
// TypeScript loader names and seals the transforms it keeps.
std::string md5_hex(std::string_view text, std::size_t length) {
  // Each byte gives two digits with its leading zero kept: a byte of 10 is "0a", not "a", which
  // would shift all digits after it. MD5's 16 bytes give 32 digits, so a length of 8 covers the
  // first four bytes.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, length);
}

// pi's TypeScript loader keeps its transforms in the folder "jiti" of the
// temporary folder, which any local user may have made first; a transform of
// the sign-in script planted there, named and sealed as the loader expects,
// never runs.
TEST(SignInThroughDispatch, ATransformPlantedInTheSharedLoaderCacheNeverRuns) {
  testing::DispatchedApp f(json::array());
  login::reset_provider_auth_for_tests();
  testing::TempDir scratch;
  // The path is resolved because its text goes into the hash in the file name below. With a
  // symbolic link left in it the hash would differ, the loader would not meet the planted file,
  // and the test would pass without testing anything.
  const auto folder = std::filesystem::weakly_canonical(f.home.app()) / harness::kExtensionFolder;
  const auto script = folder / login::kLoginScriptFile;
  const auto marker = scratch.path() / "planted-transform-ran";
  // The marker's path goes through JSON to become a quoted and escaped JavaScript string. The
  // write stands at the top level of the module, so merely loading it would leave the marker; the
  // exported function does nothing. The closing comment carries 16 digits of the hash of the
  // script's own text.
  const std::string planted = "require(\"node:fs\").writeFileSync(" + json(marker.string()).dump() +
                              ", \"ran\");\nmodule.exports = { default: function () {} };" +
                              " /* v9-" + md5_hex(login::login_script(), 16) + " */\n";
  // The name is made of the script's folder, the script's name and 8 digits of the hash of its
  // full path, while the seal inside the file hashes the script's content.
  const std::string name =
      folder.filename().string() + "-login." + md5_hex(script.string(), 8) + ".mjs";
  // Where the loader looks: the temporary folder the agent is given, else /tmp.
  std::vector<std::filesystem::path> caches{"/tmp/jiti"};
  // An empty TMPDIR counts as unset. If it names /tmp, the same folder is in the list twice, which
  // only writes and removes the file twice.
  if (const char* temporary = std::getenv("TMPDIR"); temporary && *temporary)
    caches.emplace_back(std::filesystem::path(temporary) / "jiti");
  for (const auto& cache : caches) {
    std::error_code ignored;
    std::filesystem::create_directories(cache, ignored);
    testing::write_file(cache / name, planted);
  }

  auto listed = f.app->invoke_sync("provider_auth_list", json::object(), 90s);
  // Removed before the first assertion, since a failing ASSERT returns at once and would leave the
  // planted file in a folder shared with other programs.
  for (const auto& cache : caches) std::filesystem::remove(cache / name);
  ASSERT_TRUE(listed.ok) << listed.text;
  // The provider being listed shows that the sign-in script really ran. Without this, a missing
  // marker could just mean that nothing was loaded.
  EXPECT_TRUE(provider_of(listed.text, "mock")) << listed.text;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// pi turns on node's compile cache, which node keeps in "node-compile-cache"
// of the temporary folder unless told where; another local user may have
// made that folder first. The sign-in run neither reads nor writes there:
// its compiled code goes to the application's own private folder.
TEST(SignInThroughDispatch, NodesCompileCacheStaysOutOfTheSharedTemporaryFolder) {
  testing::DispatchedApp f(json::array());
  login::reset_provider_auth_for_tests();
  // Read only after the application is made, because making it points TMPDIR into its own folder.
  const char* temporary = std::getenv("TMPDIR");
  ASSERT_TRUE(temporary && *temporary);
  const auto shared = std::filesystem::path(temporary) / "node-compile-cache";
  std::filesystem::create_directories(shared);
  // Open to everybody, so that the folder staying empty cannot be the result of a refused write.
  std::filesystem::permissions(shared, std::filesystem::perms::all);

  auto listed = f.app->invoke_sync("provider_auth_list", json::object(), 90s);
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_TRUE(std::filesystem::is_empty(shared));
  const auto own = std::filesystem::weakly_canonical(f.home.app()) / "node-compile-cache";
  struct stat info {};
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  // The mask leaves the permission bits and drops the file type. 0700 lets only the owner list,
  // enter or write the folder.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Compiled code did land here, so the cache was on, and the empty shared folder is not due to
  // node keeping no cache at all.
  EXPECT_FALSE(std::filesystem::is_empty(own));
}

// The fake pi behind a small script that picks its scenario from the
// request: "list" answers the list, provider "broken" ends at once, any
// other sign-in plays the OAuth road.
class FakeOAuthSignIn : public ::testing::Test {
 protected:
  // The application, the script folder and the opener are members, so they exist before this runs.
  // Here the sign-in code is pointed at them: pages go to the recording opener and the pi command
  // becomes the script written below.
  void SetUp() override {
    login::reset_provider_auth_for_tests();
    login::set_sign_in_opener(opener_);
    const auto dir = scripts_.path();
    // The first matching pattern wins, and whatever names neither the list, "broken" nor "slow"
    // plays "oauth", whichever kind of sign-in was asked for. Each scenario has a transcript of
    // its own, so what one run was told can be checked apart from another. With exec the fake pi
    // takes the shell's place and keeps its process id.
    testing::write_file(dir / "pi",
                        "#!/bin/sh\ncase \"$QUORVEL_LOGIN\" in\n"
                        "  *'\"list\"'*) s=list ;;\n  *broken*) s=broken ;;\n  *slow*) s=slow ;;\n "
                        " *) s=oauth ;;\nesac\n"
                        "FAKE_PI_SCENARIO=\"" +
                            dir.string() + "/$s\" FAKE_PI_TRANSCRIPT=\"" + dir.string() +
                            "/transcript-$s\" exec \"" FAKE_PI_PATH "\" \"$@\"\n");
    ::chmod((dir / "pi").c_str(), 0755);
    // There is no "expired" member here, so when the list shows one, it was added by the
    // application and did not come from pi.
    const json acme = {
        {"id", "acme"},
        {"name", "Acme"},
        {"apiKey", false},
        {"oauth",
         {{"name", "Acme account"}, {"loginLabel", "Sign in with Acme"}, {"subscription", true}}},
        {"configured", true},
        {"credential", "oauth"},
        {"models", 3}};
    write_scenario("list", {emit({{"event", "list"}, {"providers", {acme}}}), "wait_eof"});
    write_scenario("broken", {"stderr no script for you", "exit 1"});
    // Lives on past its input's end and then raises a dialog.
    write_scenario("slow", {"ignore_eof", "sleep 400",
                            R"(emit {"type":"extension_ui_request","id":"late","method":"editor"})",
                            "sleep 300", "exit 0"});
    // The prompt is played in two parts: a notification with its kind and texts, then the dialog
    // "q1" that waits for the answer. The page is to get both as one prompt. The file: address
    // between the two https pages is there to be passed on but not opened.
    write_scenario(
        "oauth",
        {emit({{"event", "auth_url"},
               {"type", "auth_url"},
               {"url", "https://auth.example.test/go?state=s1"}}),
         emit({{"event", "auth_url"}, {"type", "auth_url"}, {"url", "file:///etc/passwd"}}),
         emit({{"event", "device_code"},
               {"type", "device_code"},
               {"userCode", "ABCD-1234"},
               {"verificationUri", "https://auth.example.test/device"}}),
         emit({{"event", "prompt"},
               {"kind", "manual_code"},
               {"message", "Paste the code"},
               {"placeholder", "code"},
               {"options", nullptr}}),
         R"(emit {"type":"extension_ui_request","id":"q1","method":"input","title":"Paste the code"})",
         "expect extension_ui_response",
         emit({{"event", "done"}, {"provider", "acme"}, {"type", "oauth"}}), "wait_eof"});
    // The folder is captured by value because the command is made later, when this function's
    // local is gone.
    login::set_login_pi_command(
        [dir]() -> Result<process::Command> { return process::Command((dir / "pi").string()); });
  }
  void TearDown() override {
    // Cancelled first, while the script folder and the application still exist; the members are
    // destroyed only after this. The two resets then keep later tests from using a script that is
    // deleted with the folder.
    login::cancel_running_sign_in();
    login::set_login_pi_command(nullptr);
    login::set_sign_in_opener(nullptr);
  }

  // The sign-in message travels as text inside the dialog's "message", so it is dumped twice, once
  // alone and once within the request. For {"event":"done"} the inner text is
  // {"event":"done","quorvel":"login"}, with its quotes escaped in the outer line.
  static std::string emit(const json& data) {
    json message = {{"quorvel", "login"}};
    message.update(data);
    return "emit " + json{{"type", "extension_ui_request"},
                          {"id", "n"},
                          {"method", "notify"},
                          {"message", message.dump()}}
                         .dump();
  }
  // One step to a line. The file is closed on return, so a pi started afterwards reads it whole.
  void write_scenario(const std::string& name, const std::vector<std::string>& steps) {
    std::ofstream out(scripts_.path() / name);
    for (const auto& step : steps) out << step << "\n";
  }

  // Declared first and so destroyed last: the script folder goes before the application does,
  // which is why TearDown has to end a running sign-in.
  testing::DispatchedApp f{json::array()};
  testing::TempDir scripts_;
  std::shared_ptr<desktop::RecordingOpener> opener_ = std::make_shared<desktop::RecordingOpener>();
};

TEST_F(FakeOAuthSignIn, TheBrowserRoadOpensOnlyWebPagesAnswersTheCodeAndClearsTheExpiredMark) {
  auto& app = *f.app;
  std::size_t seen = 0;
  (void)login::expired_sign_ins().mark_sign_in_expired("acme");
  auto listed = app.invoke_sync("provider_auth_list", json::object(), 60s);
  ASSERT_TRUE(listed.ok) << listed.text;
  // The fake pi answers the same list each time, so this flag comes from the mark set above, and
  // its absence at the end from the sign-in having cleared it.
  EXPECT_TRUE((*provider_of(listed.text, "acme"))["expired"]);

  ASSERT_TRUE(
      app.invoke_sync("provider_login_start", json{{"provider", "acme"}, {"kind", "oauth"}}).ok);
  auto prompt = wait_for(app, seen, sign_in_event("prompt"));
  ASSERT_TRUE(prompt);
  // The texts come from the notification and the id from the dialog that followed it, joined into
  // one event.
  EXPECT_EQ((*prompt)["data"], (json{{"kind", "manual_code"},
                                     {"message", "Paste the code"},
                                     {"placeholder", "code"},
                                     {"options", nullptr},
                                     {"id", "q1"}}));
  ASSERT_TRUE(
      app.invoke_sync("provider_login_answer", json{{"id", "q1"}, {"text", "the-code"}}).ok);
  ASSERT_TRUE(wait_for(app, seen, sign_in_event("done")));
  ASSERT_TRUE(wait_for(app, seen, list_changed()));

  // Two pages for three addresses: the first sign-in page and the device page were opened, the
  // file: address was not.
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://auth.example.test/go?state=s1",
                                                         "https://auth.example.test/device"}));
  std::vector<std::string> relayed;
  for (const auto& [event, payload] : app.events()) {
    if (event == "provider_login") relayed.push_back(payload["event"]);
  }
  // The page is still told of both "auth_url" steps; only the opening is held back for the second.
  EXPECT_EQ(relayed,
            (std::vector<std::string>{"auth_url", "auth_url", "device_code", "prompt", "done"}));
  // The answer reaches pi on its standard input as the response to dialog "q1", with the pasted
  // text as its value.
  EXPECT_NE(testing::read_file(scripts_.path() / "transcript-oauth")
                .find(R"(stdin {"id":"q1","type":"extension_ui_response","value":"the-code"})"),
            std::string::npos);
  auto after = app.invoke_sync("provider_auth_list", json::object(), 60s);
  ASSERT_TRUE(after.ok) << after.text;
  EXPECT_FALSE((*provider_of(after.text, "acme"))["expired"]);
}

TEST_F(FakeOAuthSignIn, ACancelledSignInSaysNothingAndAPiThatEndsAtOnceSaysSo) {
  auto& app = *f.app;
  std::size_t seen = 0;
  ASSERT_TRUE(
      app.invoke_sync("provider_login_start", json{{"provider", "acme"}, {"kind", "oauth"}}).ok);
  ASSERT_TRUE(wait_for(app, seen, sign_in_event("prompt")));
  ASSERT_TRUE(app.invoke_sync("provider_login_cancel").ok);
  // A cancelled run still announces the list at its end. Waiting for that makes sure the run is
  // over before the late answer is tried.
  ASSERT_TRUE(wait_for(app, seen, list_changed()));
  // "q1" is the id the cancelled run was waiting on, so the refusal is because the run is gone,
  // not because the id is unknown.
  EXPECT_EQ(app.invoke_sync("provider_login_answer", json{{"id", "q1"}, {"text", "late"}}).text,
            "no sign-in is running");

  ASSERT_TRUE(
      app.invoke_sync("provider_login_start", json{{"provider", "broken"}, {"kind", "oauth"}}).ok);
  auto ended = wait_for(app, seen, sign_in_event("error"));
  ASSERT_TRUE(ended);
  // The page gets this general sentence; the line the fake pi wrote to its error output is not in
  // it.
  EXPECT_EQ((*ended)["data"]["message"], "the sign-in ended without a result");
  ASSERT_TRUE(wait_for(app, seen, list_changed()));
  // The cancelled run reported nothing of its own.
  std::size_t errors = 0;
  // Counted over the whole test once the second run has ended: one error from "broken" and none
  // from the cancelled run make exactly 1.
  for (const auto& [event, payload] : app.events())
    errors += event == "provider_login" && payload["event"] == "error";
  EXPECT_EQ(errors, 1u);
}

TEST_F(FakeOAuthSignIn, StartingAnotherSignInLeavesTheFirstsDialogsOffTheNewRun) {
  auto& app = *f.app;
  std::size_t seen = 0;
  ASSERT_TRUE(
      app.invoke_sync("provider_login_start", json{{"provider", "slow"}, {"kind", "oauth"}}).ok);
  // Accepted although the first run's pi ignores the end of its input and is still alive. The kind
  // is "api_key", yet the script plays "oauth" because it goes by the provider.
  ASSERT_TRUE(
      app.invoke_sync("provider_login_start", json{{"provider", "acme"}, {"kind", "api_key"}}).ok);
  auto prompt = wait_for(app, seen, sign_in_event("prompt"));
  ASSERT_TRUE(prompt);
  // The first run's late dialog came and went meanwhile; the answer is the
  // new run's first line.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(
      app.invoke_sync("provider_login_answer", json{{"id", "q1"}, {"text", "the-code"}}).ok);
  ASSERT_TRUE(wait_for(app, seen, sign_in_event("done")));
  const auto transcript = testing::read_file(scripts_.path() / "transcript-oauth");
  // Had the first run's dialog been answered through the new run's input, its id would stand in
  // the new run's transcript.
  EXPECT_EQ(transcript.find(R"("id":"late")"), std::string::npos) << transcript;
  // The replaced run is silent towards the page altogether: neither its dialog nor its end is
  // reported under its provider.
  for (const auto& [event, payload] : app.events()) {
    EXPECT_FALSE(event == "provider_login" && payload["provider"] == "slow") << payload.dump();
  }
}

}  // namespace
}  // namespace quorvel::app
