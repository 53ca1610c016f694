// The device sign-in against the fake team service: the polling task's
// retries, slow-downs and ends, a cancel while it waits, and what the
// completion connects (a new workspace, the workspace that already holds the
// team workspace, or nothing when another workspace uses it).
#include "team/device_sign_in.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../projects/team/fake_team_service.h"
#include "base/json_codec.h"
#include "platform/http/http_client.h"
#include "projects/team/team_connection.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_standing.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/store/state_record.h"
#include "team/connection_events.h"
#include "team/connection_list.h"
#include "team/corpus.h"
#include "team/hosted_index.h"
#include "team/team_context.h"
#include "team/team_members.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs a whole sign-in on the test's own thread. Because spawn calls the task directly,
// start_device_sign_in returns only when the polling has ended, and a test can read the events,
// polls and registry right after it.
class DeviceSignInTest : public ::testing::Test {
 protected:
  DeviceSignInTest() {
    // Each call copies rows_ as it stands at that moment, so a test can add a session after the
    // fixture is built.
    context_.env = projects::workspace_env_in(data_.path(), [this] {
      return Result<store::SharedSessionRows>(std::make_shared<const store::SessionRows>(rows_));
    });
    context_.service_base = [this] { return service_.base(); };
    context_.emit_nimbra_connect = [this](const Json& payload) {
      std::lock_guard hold(mutex_);
      events_.push_back(payload);
    };
    // The polling runs on the caller, its pauses recorded and skipped.
    context_.spawn = [](std::function<void()> task) { task(); };
    // The wait is noted before on_pause_ runs, so pauses_.size() already counts the current pause
    // inside the hook. The second argument is ignored here: a sign-in that ended during a pause
    // has to be noticed by the task itself once the pause returns.
    context_.pause = [this](std::chrono::milliseconds wait, const std::function<bool()>&) {
      pauses_.push_back(wait);
      if (on_pause_) on_pause_();
    };
  }
  // The pending sign-ins are shared by the whole process, not held by the context, so an entry
  // left behind would reach the next test.
  ~DeviceSignInTest() override { projects::pending_sign_ins().lock()->clear(); }

  // Tells the fake service how to answer from now on. A failed assertion leaves only this helper,
  // not the test that called it.
  void script(const Json& change) {
    http::Request request;
    request.method = "POST";
    request.url = service_.url("/control");
    request.body = change.dump();
    ASSERT_TRUE(client_.send(request));
  }
  Json fetched(const std::string& path) {
    http::Request request;
    request.url = service_.url(path);
    return Json::parse(client_.send(request).value().body);
  }
  // Counts the polls the service received, not those the task meant to send. This is how the tests
  // prove that a scripted answer was never asked for.
  std::size_t polls() {
    std::size_t count = 0;
    for (const auto& r : fetched("/requests"))
      if (r[1].get<std::string>().ends_with("/v1/connect/poll")) ++count;
    return count;
  }
  // Gives null when nothing was sent. Looking up a key in that returned null gives null again, so
  // a comparison made directly on the result fails as a plain expectation.
  Json last_event() {
    std::lock_guard hold(mutex_);
    return events_.empty() ? Json() : events_.back();
  }
  // Loaded anew at each call, so a test sees what was stored and not an earlier copy.
  projects::WorkspaceRegistry registry() {
    return projects::load_workspace_registry(context_.env).value();
  }

  // Declared before the client and the context, so it is destroyed after both of them.
  projects::FakeTeamService service_;
  http::Client client_{5s};
  quorvel::testing::TempDir data_;
  TeamContext context_;
  std::mutex mutex_;
  std::vector<Json> events_;
  std::vector<std::chrono::milliseconds> pauses_;
  // Lets a test change something in the middle of a wait, such as moving the clock or cancelling.
  // It stays empty in tests that need no such step.
  std::function<void()> on_pause_;
  store::SessionRows rows_;
};

TEST_F(DeviceSignInTest, ANewWorkspaceIsMadeAfterFourPendingPollsAndNamedAfterTheServiceWorkspace) {
  // Four pending answers and the approval make the five polls counted below.
  script({{"polls", {"pending", "pending", "pending", "pending", "approve"}}});
  auto started = start_device_sign_in(context_, std::nullopt, false);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(polls(), 5u);
  const Json event = last_event();
  EXPECT_EQ(event["event"], "connected");
  // The target is what the sign-in was started for, and it is empty for a new workspace.
  // workspaceId names the workspace that was made, so the two differ here.
  EXPECT_EQ(event["target"], "");
  EXPECT_TRUE(event["message"].is_null());
  auto made = projects::find_workspace(context_.env, event["workspaceId"].get<std::string>());
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->name, "Acme");
  ASSERT_TRUE(made->nimbra);
  EXPECT_EQ(made->nimbra->corpus_id, "corpus1");
  EXPECT_TRUE(projects::pending_sign_ins().lock()->empty());
}

TEST_F(DeviceSignInTest, FailuresAreRetriedUntilTheFifthInARow) {
  // Eight polls fail in all, but the pending answer between them starts the count again. Neither
  // run gets past four, so the approval is reached.
  script(
      {{"polls",
        {"fail", "fail", "fail", "fail", "pending", "fail", "fail", "fail", "fail", "approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(last_event()["event"], "connected");

  // The fifth failure in a row ends the sign-in with the last status in its message. The approval
  // scripted after it is never fetched.
  script({{"polls", {"fail", "fail", "fail", "fail", "fail", "approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(last_event()["event"], "error");
  EXPECT_EQ(last_event()["message"], "zuf answered the sign-in poll with 503.");

  // An approval that carries no key is retried like a failure and gives up at the same limit, but
  // with a sentence of its own instead of a status.
  script({{"polls", {"nokey", "nokey", "nokey", "nokey", "nokey"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(last_event()["message"], std::string(kApprovedWithoutKey));
}

TEST_F(DeviceSignInTest, SlowDownsDoubleTheIntervalUpToFifteenSeconds) {
  script({{"interval", 5}, {"polls", {"slow", "slow", "slow", "approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  // The task waits before each poll, the first included, so four polls make four waits. The
  // interval goes from 5 to 10, then 20 is held to 15, and the third slow-down leaves it at 15.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{5s, 10s, 15s, 15s}));
}

TEST_F(DeviceSignInTest, TheServiceEndingTheSignInIsDeniedOrExpired) {
  script({{"polls", {"denied"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(last_event()["event"], "denied");
  // Nothing was connected, so both fields agree. In a connected event for a new workspace the
  // target is empty while workspaceId is filled.
  EXPECT_EQ(last_event()["target"], last_event()["workspaceId"]);
  script({{"polls", {"expired"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(last_event()["event"], "expired");
}

TEST_F(DeviceSignInTest, ASignInPastItsExpiryEndsExpiredWithoutPollingAgain) {
  // The service grants ten minutes; the clock passes them during the second wait.
  auto clock = std::make_shared<ManualClock>();
  // Has to be in place before the sign-in starts, because the expiry is measured on this clock.
  context_.clock = clock;
  script({{"expiresIn", 600}, {"polls", {"pending", "pending", "approve"}}});
  // The first pause passes normally and one poll follows. During the second the clock moves 601
  // seconds, one past the 600 granted, so the expiry is noticed before another poll goes out and
  // the approval stays unused.
  on_pause_ = [&] {
    if (pauses_.size() == 2) clock->advance(601s);
  };
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(polls(), 1u);
  EXPECT_EQ(last_event()["event"], "expired");
  EXPECT_TRUE(projects::pending_sign_ins().lock()->empty());
  // The one workspace is Personal: none was made for the expired sign-in.
  EXPECT_EQ(registry().workspaces.size(), 1u);
}

TEST_F(DeviceSignInTest, ACancelWhileWaitingStopsThePollingWithoutAnEvent) {
  script({{"polls", {"pending", "pending", "approve"}}});
  // The empty string is the target of a sign-in for a new workspace. Cancelling during the second
  // pause means the task must look again after waiting, before it polls: only the poll after the
  // first pause is counted.
  on_pause_ = [this] {
    if (pauses_.size() == 2) cancel_device_sign_in(context_, "");
  };
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(polls(), 1u);
  // The cancel's own event is the last one: the task sent none.
  EXPECT_EQ(last_event()["event"], "cancelled");
  EXPECT_EQ(registry().workspaces.size(), 1u);
}

TEST_F(DeviceSignInTest, QuittingEndsAWaitingSignInWithoutAnEvent) {
  script({{"polls", {"pending", "pending", "approve"}}});
  // Turns true as soon as the second pause is recorded, so one poll has been sent by then. Unlike
  // a cancel, quitting sends no event at all, yet the pending entry must still be removed.
  context_.stopping = [this] { return pauses_.size() >= 2; };
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(polls(), 1u);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(projects::pending_sign_ins().lock()->empty());
}

// Tests the pause that the application itself uses, which the fixture replaces. It needs real
// threads, since the pause blocks until the manual clock moves.
TEST(ApplicationSignInPause, WaitsOnItsClockAndLooksAtTheSignInEachSlice) {
  auto clock = std::make_shared<ManualClock>();
  const TeamContext context = application_team_context(nullptr, clock);
  // Both flags are shared between the test and the waiting threads, hence atomic.
  std::atomic<bool> current = true;
  std::atomic<bool> returned = false;

  // The whole wait passes on the clock alone.
  std::thread full([&] {
    context.pause(5s, [&] { return current.load(); });
    returned = true;
  });
  // The clock may move only once the thread is asleep on it. An advance made earlier would not
  // count towards the wait, and the join further down could hang.
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  clock->advance(3s);
  // Seeing the thread asleep again proves that it woke after three seconds, found time left and
  // went back to waiting. Only then does checking the flag say anything.
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  EXPECT_FALSE(returned);
  // Three and two seconds make up the five. The wait goes by the time passed on the clock, not by
  // the number of slices slept.
  clock->advance(2s);
  full.join();
  EXPECT_TRUE(returned);

  // A sign-in that stops being current is seen at the end of the slice.
  std::thread cancelled([&] { context.pause(5s, [&] { return current.load(); }); });
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  // Cleared before the clock moves. The other way round, the thread could wake, still find the
  // sign-in current and sleep again, and the join would never return. The 200 ms that follow are
  // enough to end a pause of five seconds.
  current = false;
  clock->advance(200ms);
  cancelled.join();
}

TEST_F(DeviceSignInTest, ATeamWorkspaceAlreadyConnectedElsewhereIsTakenOrReused) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string first = last_event()["workspaceId"];

  // A new-workspace sign-in to the same corpus connects that workspace again.
  script({{"polls", {"approve"}}, {"key", "ok-device-key-2"}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  EXPECT_EQ(last_event()["event"], "connected");
  EXPECT_EQ(last_event()["workspaceId"], first);
  // Personal and the workspace made by the first sign-in: the second added none.
  EXPECT_EQ(registry().workspaces.size(), 2u);

  // Personal choosing it is refused, and its key revoked at the service.
  script({{"polls", {"approve"}}, {"key", "ok-device-key-3"}});
  // Here the target is named, so the holder is not connected in its place. The start itself
  // succeeds, and the refusal arrives as an event once the service has approved.
  auto started = start_device_sign_in(context_, std::string("personal"), false);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(last_event()["event"], "taken");
  EXPECT_EQ(last_event()["otherWorkspaceId"], first);
  EXPECT_EQ(
      last_event()["message"],
      "You chose zuf's Acme, which Acme already uses on this computer. Nothing was connected. Try "
      "again and choose another zuf workspace, or switch to Acme.");
  // Looks through every revocation, so the result does not depend on how many there are or on
  // their order.
  bool revoked = false;
  for (const auto& r : fetched("/revocations")) revoked |= r[1] == "ok-device-key-3";
  EXPECT_TRUE(revoked);
  EXPECT_FALSE(projects::find_workspace(context_.env, "personal")->nimbra);
}

TEST_F(DeviceSignInTest, ANewWorkspacesSignInThatFailsToReuseAnotherNamesNoWorkspace) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string first = last_event()["workspaceId"];
  ASSERT_FALSE(first.empty());

  // The service refuses the new key when the holder's connection is stored.
  script({{"polls", {"approve"}}, {"key", "gone-device-key-2"}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const Json event = last_event();
  EXPECT_EQ(event["event"], "error");
  // The holder exists and has an id, but this sign-in was for a new workspace, so the event must
  // not put the failure on the holder.
  EXPECT_EQ(event["workspaceId"], "");
  EXPECT_EQ(event["target"], "");
  EXPECT_FALSE(event["message"].get<std::string>().empty());
  // Still Personal and the first workspace: the failed sign-in leaves no half-made one behind.
  EXPECT_EQ(registry().workspaces.size(), 2u);
}

TEST_F(DeviceSignInTest, TheStartSaysWhatTheSignInShouldLandOn) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string id = last_event()["workspaceId"];
  // One denial for each of the three starts below. A denied sign-in leaves the stored connection
  // alone, so the second start still finds the name it has to avoid.
  script({{"polls", {"denied", "denied", "denied"}}});
  // The last argument decides how the present connection is used: false asks to land on it again,
  // true asks for a different one. Only one of the two fields is filled at a time.
  auto again = start_device_sign_in(context_, id, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->expects, "Acme \u00b7 Main");
  EXPECT_FALSE(again->avoids);
  auto change = start_device_sign_in(context_, id, true);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->avoids, "Acme \u00b7 Main");
  EXPECT_FALSE(change->expects);
  // Personal has never been connected, so there is nothing to expect and nothing to avoid.
  auto never = start_device_sign_in(context_, std::string("personal"), false);
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->expects || never->avoids);
}

TEST_F(DeviceSignInTest, ARefusedKeyEndsTheConnectionOnceAndTellsThePage) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string id = last_event()["workspaceId"];
  // Copied while the connection exists, because the registry drops it when it ends. The copy still
  // gives the name of the key's entry, also after the later sign-ins of this test.
  const auto connection = *projects::find_workspace(context_.env, id)->nimbra;
  // Replaces the stored key without a new sign-in. The start of the key picks the fake service's
  // answer: one with gone is refused as signed out, one with org as lost access.
  const auto put_key = [&](const std::string& key) {
    const auto path = projects::credentials_path(context_.env, id).value();
    ASSERT_TRUE(projects::write_workspace_credentials(
        path, {{projects::connection_key_name(connection), key}}));
  };

  // 401: ended as revoked, the key forgotten, one event.
  put_key("gone-1");
  auto refused = read_workspace_team(context_, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), std::string(projects::kSignedOut));
  EXPECT_EQ(last_event()["event"], "revoked");
  EXPECT_EQ(last_event()["message"], std::string(projects::kSignedOut));
  // The target is null, not empty, because no sign-in lies behind this event. An empty target
  // would mean a sign-in for a new workspace.
  EXPECT_TRUE(last_event()["target"].is_null());
  auto ended = projects::find_workspace(context_.env, id).value();
  EXPECT_FALSE(ended.nimbra);
  ASSERT_TRUE(ended.nimbra_ended);
  EXPECT_EQ(ended.nimbra_ended->reason, projects::NimbraEndReason::kRevoked);
  EXPECT_EQ(read_workspace_team(context_, id).error().text(), std::string(kSignInToSeeTeam));
  // Counted after the connection has ended. The next read must answer with its own sentence and
  // send nothing more, or the page would be told twice.
  const std::size_t events = events_.size();
  EXPECT_EQ(list_index_repositories(context_, id).error().text(),
            std::string(kSignInToSeeRepositories));
  EXPECT_EQ(events_.size(), events);

  // 404 "Organization not found.": ended as lost access; the key is kept
  // when the service did not confirm its revocation.
  script({{"polls", {"approve"}}});
  // The workspace is named this time, so the ended connection is renewed in place and the id stays
  // valid for the steps below.
  ASSERT_TRUE(start_device_sign_in(context_, id, false));
  put_key("org-1");
  EXPECT_EQ(list_index_repositories(context_, id).error().text(),
            std::string(projects::kAccessLost));
  EXPECT_EQ(last_event()["message"], std::string(projects::kAccessLost));
  EXPECT_EQ(projects::find_workspace(context_.env, id)->nimbra_ended->reason,
            projects::NimbraEndReason::kLostAccess);
  const auto path = projects::credentials_path(context_.env, id).value();
  EXPECT_EQ(
      projects::read_workspace_credentials(path)->at(projects::connection_key_name(connection)),
      "org-1");

  // At launch the standing of each connected workspace is asked: a key
  // refused meanwhile ends its connection.
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, id, false));
  put_key("gone-2");
  // No reader asks for anything here: the refresh alone must find the refused key and end the
  // connection.
  refresh_standings_at_launch(context_);
  EXPECT_FALSE(projects::find_workspace(context_.env, id)->nimbra);
  EXPECT_EQ(last_event()["event"], "revoked");
}

TEST_F(DeviceSignInTest, HostedCorpusRefusalsHaveTheirSentences) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string id = last_event()["workspaceId"];
  // The first 409 lists one current and one behind repository, and only the one behind may be
  // named in the sentence. In the second all are current, so the message stands alone, without the
  // advice on freshness.
  const Json freshness = {{"error", {{"message", "Repository is behind"}}},
                          {"freshness",
                           {{{"repository", "acme/web"}, {"state", "current"}},
                            {{"repository", "acme/api"}, {"state", "behind"}}}}};
  const Json all_current = {{"error", {{"message", "Repository is behind"}}},
                            {"freshness", {{{"repository", "acme/web"}, {"state", "current"}}}}};
  // The answers are used in order, one for each call. The first seven belong to the sentences
  // below, line by line, and the eighth, a 200 with an empty body, to the call after the loop.
  script({{"corpusAnswers",
           {{401, R"({"error":{"message":"nope"}})"},
            {422, R"({"error":{"message":"   "}})"},
            {422, R"({"error":{"message":"no grep here"}})"},
            {409, freshness.dump()},
            {409, all_current.dump()},
            {404, ""},
            {500, R"({"error":{"message":"down"}})"},
            {200, ""}}}});
  // A 422 with a message of blanks gets general advice, while one with text has that text
  // repeated. A status without a rule of its own, such as 404 or 500, gets the common sentence,
  // and the service's own message (down) is left out.
  const std::vector<std::string> sentences = {
      std::string(projects::kSignedOut),
      "zuf cannot run that search on this corpus. Drop the repository or language filter, or use "
      "search_code in place of grep_code.",
      "zuf cannot run that search on this corpus: no grep here",
      "zuf refused: Repository is behind (acme/api is behind). Ask again with \"freshness\": "
      "\"allow_stale\" to read what is indexed, and say which repository is behind.",
      "zuf refused: Repository is behind",
      "zuf corpus query failed (404). Check membership, corpus permissions and plan limits.",
      "zuf corpus query failed (500). Check membership, corpus permissions and plan limits.",
  };
  for (const auto& sentence : sentences) {
    auto called = corpus_call(context_, id, "search_code", Json{{"query", "x"}}, false);
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().text(), sentence);
  }
  auto empty = corpus_call(context_, id, "search_code", Json::object(), false);
  ASSERT_FALSE(empty);
  // An empty body under a 200 is no valid JSON, so the parser's message is returned. Only its
  // position part is checked, which leaves its exact wording free.
  EXPECT_NE(empty.error().text().find(" at line "), std::string::npos) << empty.error().text();
  // A 401 of a corpus call only answers: the connection stays.
  EXPECT_TRUE(projects::find_workspace(context_.env, id)->nimbra);

  // The scripted answers are used up, so the fake service now echoes the request. That shows which
  // action the tool name became and that the arguments arrived unchanged.
  auto outcome =
      corpus_call(context_, id, "record_context_outcome", Json{{"receiptId", "r1"}}, true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ((*outcome)["result"]["action"], "outcomes");
  EXPECT_EQ((*outcome)["result"]["echo"], Json({{"receiptId", "r1"}}));
  EXPECT_EQ((*outcome)["result"]["memory"], "private-v1");

  // Without a key the call is refused before any request.
  const auto path = projects::credentials_path(context_.env, id).value();
  // Clears the stored keys but leaves the connection in the registry, which is how the two can
  // come to disagree.
  ASSERT_TRUE(projects::write_workspace_credentials(path, {}));
  EXPECT_EQ(corpus_call(context_, id, "search_code", Json::object(), false).error().text(),
            std::string(kReconnectCorpus));
}

// One rule for every reader of the service: a body that cannot be read
// (cut off, or over its cap) counts as no body, and the status decides.
TEST_F(DeviceSignInTest, ABodyThatCannotBeReadLeavesTheStatusToDecide) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string id = last_event()["workspaceId"];
  // Three million letters put this body over the cap. Its message, big, must not appear in any
  // sentence, since the body counts as unread.
  const std::string large =
      R"({"error":{"message":"big"},"pad":")" + std::string(3'000'000, 'x') + R"("})";
  // One closing brace is missing. The visible message would otherwise give the sentence for a
  // repository that is behind, so getting the plain 409 sentence proves that the fragment was not
  // used.
  const std::string cut = R"({"error":{"message":"Repository is behind"})";
  const auto failed = [](long status) {
    return fmt::format(
        "zuf corpus query failed ({}). Check membership, corpus permissions and plan limits.",
        status);
  };
  // A refusal can fall back on its status, but a 200 cannot, so the last two rows return the read
  // error itself. In the first of them 2,097,151 letters and two quotes make 2,097,153 bytes, one
  // more than 2 MiB.
  const struct {
    Json answer;
    std::string sentence;
  } calls[] = {
      {{401, large}, std::string(projects::kSignedOut)},
      {{500, large}, failed(500)},
      {{409, large}, failed(409)},
      {{409, cut, 64}, failed(409)},
      {{401, cut, 64}, std::string(projects::kSignedOut)},
      {{200, R"(")" + std::string(2'097'151, 'x') + R"(")"}, std::string(http::kResponseTooLarge)},
      {{200, R"({"hits":[)", 64}, "Transferred a partial file"},
  };
  // Built from the same table that the loop below walks, so each answer meets its own sentence.
  Json answers = Json::array();
  for (const auto& c : calls) answers.push_back(c.answer);
  script({{"corpusAnswers", answers}});
  for (const auto& c : calls) {
    auto called = corpus_call(context_, id, "search_code", Json{{"query", "x"}}, false);
    // Only the first 40 characters are printed, because some of these bodies run to millions.
    ASSERT_FALSE(called) << c.answer.dump().substr(0, 40);
    EXPECT_EQ(called.error().text(), c.sentence) << c.answer.dump().substr(0, 40);
  }
  // The index status: a refusal cut off still ends the connection at once.
  script({{"statusAnswers", {{404, cut, 64}, {401, cut, 64}}}});
  auto not_found = index_status(context_, id);
  ASSERT_TRUE(not_found) << not_found.error().text();
  EXPECT_EQ(*not_found, NimbraIndexStatus{});
  EXPECT_EQ(index_status(context_, id).error().text(), std::string(projects::kSignedOut));
  EXPECT_FALSE(projects::find_workspace(context_.env, id)->nimbra);
}

TEST_F(DeviceSignInTest, TheIndexStatusCountsWhatIsNotAnIndexAsNotIndexed) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string id = last_event()["workspaceId"];
  // Eight answers for eight reads, in order: three in the loop, then one for each read after it.
  // The padded bodies hold 1,048,576 letters plus their JSON, so both exceed 1 MiB.
  script({{"statusAnswers",
           {{404, R"({"error":{"message":" Not found. "}})"},
            {404, "not json"},
            {200, R"({"indexed":"true"})"},
            {200, R"({"indexed":true})"},
            {200, R"({"indexed":true,"refreshedAt":-1})"},
            {200, R"({"indexed":true,"pad":")" + std::string(1'048'576, 'x') + R"("})"},
            {500, ""},
            {401, R"({"pad":")" + std::string(1'048'576, 'x') + R"("})"}}}});
  // Covers the two 404 answers and the 200 whose indexed is a string and not a boolean. All three
  // equal a default status, without an error.
  for (int i = 0; i < 3; ++i) {
    auto status = index_status(context_, id);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, NimbraIndexStatus{}) << i;
  }
  auto bare = index_status(context_, id);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->indexed);
  // Fields the service left out are written as null, or as an empty list for the repositories.
  // Comparing the whole text also fixes the names and order of the fields.
  EXPECT_EQ(
      json::write(*bare),
      R"({"indexed":true,"embeddingVersion":null,"refreshedAt":null,"refresh":null,"limits":{"repositories":null},"repositories":[]})");
  // This answer does say that an index exists, but its refreshedAt is negative. It is reported as
  // unreadable and not counted as not indexed, unlike the string in the loop.
  auto negative = index_status(context_, id);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(
      negative.error().text().starts_with("zuf returned an index status this build cannot read: "));
  // A 200 whose body is too long counts as no index and gives no error. In a corpus call the same
  // condition is an error, as the test before this one shows.
  auto oversized = index_status(context_, id);
  ASSERT_TRUE(oversized) << oversized.error().text();
  EXPECT_FALSE(oversized->indexed);
  EXPECT_EQ(index_status(context_, id).error().text(), "zuf refused the request (500).");
  // Neither the unreadable answer nor the 500 has touched the connection. Of these answers only
  // the 401 that follows ends it.
  EXPECT_TRUE(projects::find_workspace(context_.env, id)->nimbra);
  // A refusal whose body is too long to read is still a refusal: it ends the connection.
  EXPECT_EQ(index_status(context_, id).error().text(), std::string(projects::kSignedOut));
  EXPECT_FALSE(projects::find_workspace(context_.env, id)->nimbra);
}

TEST_F(DeviceSignInTest, UnusableStartAnswersAreRefusedAndNothingIsPending) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"shortcode", std::string(kNoUsableCode)},
      {"elsewhere", std::string(kSignInOnOtherHost)},
      {404, std::string(kSignInNotOffered)},
      {500, "zuf could not start a sign-in (500 Internal Server Error). Try again in a moment."},
  };
  // A start is scripted either as a word for a faulty answer or as a bare status. Each case must
  // fail in the start call itself, before any polling.
  for (const auto& [start, sentence] : cases) {
    script({{"start", start}});
    auto started = start_device_sign_in(context_, std::nullopt, false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), sentence);
  }
  script({{"start", "garbage"}});
  auto garbage = start_device_sign_in(context_, std::nullopt, false);
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find(" at line "), std::string::npos);
  // A service nobody answers for is named, with what to do.
  context_.service_base = [] { return std::string("https://127.0.0.1:1"); };
  auto unreached = start_device_sign_in(context_, std::nullopt, false);
  ASSERT_FALSE(unreached);
  EXPECT_EQ(unreached.error().text(),
            "Quorvel could not reach zuf at 127.0.0.1 to sign in. Check this computer's internet "
            "connection, then choose Sign in to zuf again.");
  // Checked after every kind of failed start, so an entry left by any one of them would show here.
  EXPECT_TRUE(projects::pending_sign_ins().lock()->empty());
}

TEST_F(DeviceSignInTest, TheConnectionListSaysWhoSharesAndWhoHoldsACorpus) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string first = last_event()["workspaceId"];
  ASSERT_TRUE(projects::create_workspace_record(context_.env, "Second"));
  ASSERT_TRUE(projects::create_workspace_record(context_.env, "Third"));
  {
    // Edits the registry directly, because signing in would refuse or reuse a corpus that is
    // already held. Personal is at index 0 and the signed-in workspace at 1, so the two records
    // just created are at 2 and 3.
    auto stored = registry();
    auto connection = *projects::find_in(stored, first)->nimbra;
    auto& second = stored.workspaces[2];
    second.nimbra = connection;
    // The slash at the end makes the two addresses differ as text. They must still count as the
    // same corpus for the sharing below to be found.
    second.nimbra->base_url += "/";
    auto& third = stored.workspaces[3];
    third.nimbra_ended =
        projects::ended_connection(connection, projects::NimbraEndReason::kRevoked, 7);
    ASSERT_TRUE(projects::save_workspace_registry(
        projects::workspaces_json_path(context_.env).value(), stored));
    // The second's key is only blanks.
    const auto path = projects::credentials_path(context_.env, second.id).value();
    // The registry still shows a connection for this workspace, so only the blank key can make its
    // row signed out, with keyMissing as the reason.
    ASSERT_TRUE(projects::write_workspace_credentials(
        path, {{projects::connection_key_name(*second.nimbra), "  "}}));
  }
  const auto stored = registry();
  const std::string second = stored.workspaces[2].id;
  const std::string third = stored.workspaces[3].id;
  const Json rows = workspace_connections(context_).value();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], Json({{"workspaceId", "personal"},
                           {"name", "Ada"},
                           {"state", "local"},
                           {"sharesWith", Json::array()}}));
  EXPECT_EQ(rows[1]["state"], "connected");
  // Sharing goes by the registry and works in both directions. The second workspace is listed
  // although its key is missing.
  EXPECT_EQ(rows[1]["sharesWith"], Json::array({second}));
  EXPECT_EQ(rows[1]["member"]["name"], "Ada Lovelace");
  EXPECT_EQ(rows[2]["state"], "signedOut");
  EXPECT_EQ(rows[2]["endedReason"], "keyMissing");
  EXPECT_EQ(rows[2]["sharesWith"], Json::array({first}));
  EXPECT_EQ(rows[3]["state"], "signedOut");
  EXPECT_EQ(rows[3]["endedReason"], "revoked");
  // The 7 is the time given to ended_connection above, returned unchanged.
  EXPECT_EQ(rows[3]["endedAt"], 7);
  // The third workspace's connection has ended, so it does not share the corpus. Its row names a
  // workspace that still holds it.
  EXPECT_EQ(rows[3]["heldBy"], first);
  EXPECT_FALSE(rows[3].contains("managementUrl"));
}

TEST_F(DeviceSignInTest, SigningOutRevokesTheKeyOrKeepsItWhenTheServiceIsNotReached) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::nullopt, false));
  const std::string id = last_event()["workspaceId"];
  const auto connection = *projects::find_workspace(context_.env, id)->nimbra;
  const auto path = projects::credentials_path(context_.env, id).value();
  // With this key the fake service does not confirm the revocation, which sign-out reports as
  // unreached.
  ASSERT_TRUE(projects::write_workspace_credentials(
      path, {{projects::connection_key_name(connection), "broken-1"}}));
  auto out = sign_workspace_out(context_, id);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ((*out)["key"], "unreached");
  const auto after = projects::find_workspace(context_.env, id).value();
  // Signing out succeeds on this computer even so. It leaves no ended connection either, which
  // sets it apart from a refused key, where nimbra_ended keeps the reason.
  EXPECT_FALSE(after.nimbra || after.nimbra_ended || after.shared_corpus);
  EXPECT_EQ(
      projects::read_workspace_credentials(path)->at(projects::connection_key_name(connection)),
      "broken-1");
  // The key is still in the credentials, but no connection points to it any more, so a second
  // sign-out finds nothing to revoke.
  EXPECT_EQ((*sign_workspace_out(context_, id))["key"], "noKey");

  // An entry that holds no key goes at sign-out, though nothing was revoked.
  script({{"polls", {"approve"}}, {"key", "ok-device-key-4"}});
  ASSERT_TRUE(start_device_sign_in(context_, id, false));
  ASSERT_EQ(last_event()["event"], "connected");
  const auto renewed = *projects::find_workspace(context_.env, id)->nimbra;
  // The connection's entry is only blanks, and the GitHub entry stands beside it. Sign-out must
  // remove the first and leave the second as it is.
  ASSERT_TRUE(projects::write_workspace_credentials(
      path, {{projects::connection_key_name(renewed), "  "}, {"github@github.com", "gho_1"}}));
  EXPECT_EQ((*sign_workspace_out(context_, id))["key"], "noKey");
  EXPECT_EQ(*projects::read_workspace_credentials(path),
            (projects::WorkspaceCredentials{{"github@github.com", "gho_1"}}));

  // A pending sign-in is cancelled even when the workspace is unknown.
  (*projects::pending_sign_ins().lock())["nope"] = projects::PendingSignIn{{}, 99, false};
  // The cancel has to come before the workspace is looked up. If the lookup came first, its error
  // would return early and leave the entry pending.
  EXPECT_EQ(sign_workspace_out(context_, "nope").error().text(), "Workspace no longer exists.");
  EXPECT_FALSE(projects::pending_sign_ins().lock()->contains("nope"));
  EXPECT_EQ(last_event()["event"], "cancelled");
}

TEST_F(DeviceSignInTest, ASandboxThatMayStillRunKeepsTheKeyAtSignOut) {
  script({{"polls", {"approve"}}});
  ASSERT_TRUE(start_device_sign_in(context_, std::string("personal"), false));
  ASSERT_EQ(last_event()["event"], "connected");
  // A sandboxed session of Personal whose sandbox has state and no stop.
  const std::string id = "0199a0b2-0000-7000-8000-00000000a001";
  store::SessionIndexItem row{};
  row.session_id = id;
  row.harness = events::HarnessKind::pi_sandbox();
  row.project_path = "/projects/p";
  // The context reads rows_ through the function set up in the fixture, so the new session is seen
  // without building the context again.
  rows_.push_back(row);
  quorvel::testing::test_home();
  const auto dir = sandbox::sandbox_dir(id).value();
  std::filesystem::create_directories(dir);
  // A state record that shows no stop is enough to count as running, though no sandbox was
  // started.
  quorvel::testing::write_file(dir / "state.json", "{}");
  EXPECT_TRUE(any_session_running(context_, "personal"));
  auto out = sign_workspace_out(context_, "personal");
  ASSERT_TRUE(out) << out.error().text();
  // The sign-out goes through, but the key is reported as in use and not revoked, because a
  // sandbox that may still run could need it.
  EXPECT_EQ((*out)["key"], "inUse");
  std::filesystem::remove_all(dir);
  // The session's row is still in rows_, so it was the sandbox's directory, not the row, that made
  // the session count as running.
  EXPECT_FALSE(any_session_running(context_, "personal"));
}

}  // namespace
}  // namespace quorvel::team
