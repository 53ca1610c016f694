/*
 * Exercises the token a cloud task's calls carry: how it is parsed, installed, renewed and lost. A
 * start's answer becomes an entry that callers hold by pointer, and the entry's generation tells a
 * renewal whether the token a caller saw refused is still the current one. Renewals go to the
 * task's /token path, where the scripted service answers, so a script is set before the call or
 * clock step that may use it. Tests of the background refresher run on a ManualClock and wait
 * until it sleeps before moving time.
 */
#include "sandbox/cloudflare/task_credential.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "cloud_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::testing {
namespace {

using quorvel::testing::ScriptedResponse;
using Json = nlohmann::ordered_json;

Json start_answer(const std::string& token, long lifetime_ms = 600000) {
  return Json{{"taskToken", {{"token", token}, {"expiresInMs", lifetime_ms}}}};
}

// The same shape as start_answer(), but as text, since it serves as the body of a scripted HTTP
// response.
std::string token_answer(const std::string& token, long lifetime_ms = 600000) {
  return Json{{"taskToken", {{"token", token}, {"expiresInMs", lifetime_ms}}}}.dump();
}

TEST(TaskToken, ParsesEitherLifetimeAndRefusesNoneOrTooShort) {
  const ManualClock clock;
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
          .count();
  // Fractions of a millisecond are cut off, not rounded: 1500.9 becomes 1500.
  const auto parsed = parse_task_token(Json::parse(R"({"token":"a","expiresInMs":1500.9})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, "a");
  EXPECT_EQ(parsed->lifetime, std::chrono::milliseconds(1500));
  // expiresAt is a point in time, so the lifetime is what remains of it on the given clock. The
  // manual clock stands still between the two readings, which makes the 60000 exact.
  const auto at = parse_task_token(Json{{"token", "b"}, {"expiresAt", now_ms + 60000}}, clock);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->lifetime, std::chrono::milliseconds(60000));
  // Refused in turn: an empty token, a lifetime that cuts down to 0 ms, an expiry already past, no
  // lifetime, a lifetime given as a string, a value that is no object, and a token that is no
  // string.
  for (const auto& value :
       {Json::parse(R"({"token":"","expiresInMs":1000})"),
        Json::parse(R"({"token":"c","expiresInMs":0.5})"),
        Json{{"token", "d"}, {"expiresAt", now_ms - 1000}}, Json::parse(R"({"token":"e"})"),
        Json::parse(R"({"token":"f","expiresInMs":"1000"})"), Json::parse(R"(["token"])"),
        Json::parse(R"({"token":7,"expiresInMs":1000})")})
    EXPECT_EQ(parse_task_token(value, clock), std::nullopt) << value.dump();
  // A lifetime without end still gives representable times.
  EXPECT_TRUE(parse_task_token(Json::parse(R"({"token":"g","expiresInMs":1e300})")));
}

TEST_F(CloudTest, AStartWithoutATokenInstallsNoneAndForgetsTheOldOne) {
  // The old entry is kept so the test can see what a caller still holding it gets once a later
  // start has dropped it.
  const auto old_entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  ASSERT_NE(old_entry, nullptr);
  // An empty token counts as no token. The install returns null, and it also removes the earlier
  // entry, so calls can't go on with a token from the previous start.
  EXPECT_EQ(install_task_credential(kTask, start_answer(""), client(), nullptr), nullptr);
  EXPECT_EQ(find_task_credential(kTask), nullptr);
  EXPECT_EQ(current_task_token(old_entry).error().text(), kTaskStopped);
  EXPECT_EQ(
      install_task_credential(kTask, Json{{"taskTokenError", "tokens are off for this vault"}},
                              client(), nullptr),
      nullptr);
  const auto log = quorvel::testing::log_text();
  EXPECT_NE(log.find(fmt::format("sandbox {}: no task token, so its calls carry the workspace key: "
                                 "the cloud sandbox issued none",
                                 kTask)),
            std::string::npos);
  // Where the answer carries taskTokenError, its text takes the place of the general reason in the
  // log line.
  EXPECT_NE(log.find("carry the workspace key: tokens are off for this vault"), std::string::npos);
  EXPECT_EQ(log.find("tt-1"), std::string::npos);
}

TEST_F(CloudTest, AStartAgainReusesTheEntryOnlyUnderTheSameKeyAndVault) {
  const auto first = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  // Under the same key and vault the entry is updated in place: holders of the first pointer see
  // tt-2, and the generation goes from 1 to 2.
  const auto again = install_task_credential(kTask, start_answer("tt-2"), client(), nullptr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(snapshot_task_credential(first)->token, "tt-2");
  EXPECT_EQ(snapshot_task_credential(first)->generation, 2u);

  auto other_vault = client();
  // Without the vault the client no longer matches the entry, so a new one is made and the old one
  // voided instead of its token being swapped.
  other_vault.vault.reset();
  const auto replaced = install_task_credential(kTask, start_answer("tt-3"), other_vault, nullptr);
  ASSERT_NE(replaced, first);
  EXPECT_EQ(current_task_token(first).error().text(), kTaskStopped);
  EXPECT_EQ(find_task_credential(kTask), replaced);
  EXPECT_EQ(current_task_token(replaced)->token->token, "tt-3");
}

TEST_F(CloudTest, ABurstOfRefusedCallsRenewsOnce) {
  const auto entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  // Read once before the threads start, so all ten callers report the same refused generation. A
  // caller that comes after the renewal finds a newer generation and takes that token without
  // asking.
  const auto seen = snapshot_task_credential(entry)->generation;
  // The answer is held back 200 ms so that the other callers arrive while the first renewal is
  // still under way.
  service.script(task_path("/token"),
                 {{200, {}, token_answer("tt-2"), std::chrono::milliseconds(200)}});
  std::vector<std::thread> callers;
  // Sized before the threads start; each thread writes only its own slot, so no lock is needed.
  std::vector<std::string> tokens(10);
  for (int i = 0; i < 10; ++i)
    callers.emplace_back([&, i] {
      const auto renewed = renew_task_credential(entry, seen);
      tokens[i] = renewed ? renewed->token : renewed.error().text();
    });
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(requests_to(task_path("/token")).size(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, "tt-2");
}

TEST_F(CloudTest, ARefusedRenewalLapsesTheEntryOnce) {
  struct Case {
    std::string refusal;
    std::string text;
  };
  // A bare "unauthorized" or an empty body adds nothing to the fixed sentence, while other text
  // from the service is appended to it.
  const Case cases[] = {
      {R"({"error":"unauthorized"})", std::string(kCredentialLapsed)},
      {R"({"error":"member removed"})",
       std::string(kCredentialLapsed) + " The cloud sandbox said: member removed"},
      {"", std::string(kCredentialLapsed)},
  };
  EXPECT_EQ(kCredentialLapsed.size(), 178u);
  for (const auto& c : cases) {
    std::vector<std::string> hooked;
    const auto entry = install_task_credential(kTask, start_answer("tt-1"), client(),
                                               [&](std::string text) { hooked.push_back(text); });
    service.script(task_path("/token"), {{403, {}, c.refusal}});
    // Read from the entry rather than assumed to be 1, so the case holds whether the install
    // reused an entry or made a new one.
    const auto seen = snapshot_task_credential(entry)->generation;
    EXPECT_EQ(renew_task_credential(entry, seen).error().text(), c.text);
    // The lapse is remembered with its text, so later renewals and token requests fail the same
    // way.
    EXPECT_EQ(renew_task_credential(entry, seen).error().text(), c.text);
    EXPECT_EQ(task_token_for_request(entry).error().text(), c.text);
    // Three calls failed, yet the hook ran once: it reports the change to lapsed, not each
    // refusal.
    EXPECT_EQ(hooked, std::vector<std::string>{c.text});
  }
  EXPECT_NE(quorvel::testing::log_text().find(
                fmt::format("sandbox {}: the task's credential lapsed; pausing it", kTask)),
            std::string::npos);
}

TEST_F(CloudTest, ATransientRenewalFailureLeavesTheEntryIssued) {
  // A busy service, an error page and a success without a usable token. None of them says that the
  // credential itself is refused, so the entry must survive them.
  const std::pair<ScriptedResponse, std::string> cases[] = {
      {{429, {}, R"({"error":"Slow down"})"}, "Slow down"},
      {{502, {}, "<html>"}, "The cloud sandbox answered HTTP 502"},
      {{200, {}, R"({"taskToken":{"token":""}})"}, std::string(kNoTokenRenewed)},
  };
  const auto entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  for (const auto& [response, text] : cases) {
    service.script(task_path("/token"), {response});
    // Generation 1 stays right through the loop because a failed renewal doesn't advance it. If it
    // did, the next call would count as out of date and get the current token back instead of an
    // error.
    EXPECT_EQ(renew_task_credential(entry, 1).error().text(), text);
    EXPECT_EQ(snapshot_task_credential(entry)->token, "tt-1");
  }
}

// A client whose waits and token times follow `clock`.
CloudSandboxClient on_clock(CloudSandboxClient client, std::shared_ptr<ManualClock> clock) {
  // The client is taken by value, so the caller's own keeps its clock.
  client.clock = std::move(clock);
  return client;
}

// Real time, not the manual clock's: the longest a test waits for the refresher's thread to catch
// up.
constexpr std::chrono::seconds kSettle{5};

TEST_F(CloudTest, AnExpiredTokenIsRenewedBeforeTheCall) {
  service.script(task_path("/token"), {{200, {}, token_answer("tt-2")}});
  const auto clock = std::make_shared<ManualClock>();
  const auto entry =
      install_task_credential(kTask, start_answer("tt-1", 30), on_clock(client(), clock), nullptr);
  // 40 ms is past the 30 ms life and also past its half, so the refresher may renew before the
  // call does. Either way the call must return tt-2.
  clock->advance(std::chrono::milliseconds(40));
  const auto token = task_token_for_request(entry);
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(token->token, "tt-2");
}

TEST_F(CloudTest, TheRefresherRenewsAtHalfLifeWithTheCurrentToken) {
  service.script(task_path("/token"), {{200, {}, token_answer("tt-2")}});
  const auto clock = std::make_shared<ManualClock>();
  const auto entry =
      install_task_credential(kTask, start_answer("tt-1", 600), on_clock(client(), clock), nullptr);
  // The refresher has to be asleep before time moves. Otherwise it could work out its wake time
  // from the already advanced clock and miss the 300 ms mark.
  ASSERT_TRUE(clock->await_sleepers(1, kSettle));
  clock->advance(std::chrono::milliseconds(299));
  ASSERT_TRUE(clock->await_sleepers(1, kSettle));
  EXPECT_TRUE(requests_to(task_path("/token")).empty());
  clock->advance(std::chrono::milliseconds(1));
  // The renewal runs on the refresher's thread, so the new token is polled for rather than
  // expected at once.
  ASSERT_TRUE(quorvel::testing::wait_until(
      [&] { return snapshot_task_credential(entry)->token == "tt-2"; }, kSettle));
  const auto renewals = requests_to(task_path("/token"));
  ASSERT_EQ(renewals.size(), 1u);
  // While the old token is still valid it authorizes its own renewal, and the workspace key is not
  // used.
  EXPECT_EQ(renewals[0].header("authorization"), "Bearer tt-1");
  // Voiding ends it: nothing more is asked.
  void_task_credential(entry);
  EXPECT_EQ(current_task_token(entry).error().text(), kTaskStopped);
}

TEST_F(CloudTest, TheRefresherBacksOffButNotPastExpiry) {
  service.script(task_path("/token"), {{429, {}, R"({"error":"busy"})"}});
  const auto clock = std::make_shared<ManualClock>();
  const auto entry = install_task_credential(kTask, start_answer("tt-1", 2400),
                                             on_clock(client(), clock), nullptr);
  ASSERT_TRUE(clock->await_sleepers(1, kSettle));
  // At half life (1.2 s) with the token, 0.5 s later again, then, the next
  // back-off (1 s) cut at the expiry (2.4 s), with the workspace key: each
  // try comes at its time and not a millisecond before.
  const auto tries_after = [&](std::chrono::milliseconds step) {
    clock->advance(step);
    EXPECT_TRUE(clock->await_sleepers(1, kSettle));
    return requests_to(task_path("/token")).size();
  };
  // The steps add up to the three wake times: 1199 + 1 = 1200 ms, then 499 + 1 more gives 1700 ms,
  // then 699 + 1 more gives 2400 ms. The full 1 s back-off would have ended at 2700 ms, after the
  // expiry.
  EXPECT_EQ(tries_after(std::chrono::milliseconds(1199)), 0u);
  EXPECT_EQ(tries_after(std::chrono::milliseconds(1)), 1u);
  EXPECT_EQ(tries_after(std::chrono::milliseconds(499)), 1u);
  EXPECT_EQ(tries_after(std::chrono::milliseconds(1)), 2u);
  EXPECT_EQ(tries_after(std::chrono::milliseconds(699)), 2u);
  EXPECT_EQ(tries_after(std::chrono::milliseconds(1)), 3u);
  const auto tries = requests_to(task_path("/token"));
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_EQ(tries[0].header("authorization"), "Bearer tt-1");
  EXPECT_EQ(tries[1].header("authorization"), "Bearer tt-1");
  // At the expiry the token can no longer vouch for itself, so the renewal falls back to the
  // workspace key.
  EXPECT_EQ(tries[2].header("authorization"), "Bearer " + std::string(kKey));
  // Failed tries leave the old token in the entry even once it has expired.
  EXPECT_EQ(snapshot_task_credential(entry)->token, "tt-1");
}

}  // namespace
}  // namespace quorvel::sandbox::testing
