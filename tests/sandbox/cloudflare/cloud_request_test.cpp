/*
 * Checks how one request to the cloud service becomes a JSON body or a one-sentence error, and
 * when it is sent again. The tests build up in layers: plain statuses and bodies, the Retry-After
 * header, task calls that renew a refused token, and the wait for a free sandbox on top of these.
 * Each scripts a path's answers in order, makes the call, and then reads the recorded requests to
 * see how many tries were made and with which token. Token entries are cached by task id, so
 * install and forget_task_credential also affect calls already under way.
 */
#include "sandbox/cloudflare/cloud_request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "sandbox/cloudflare/free_sandbox_wait.h"
#include "sandbox/cloudflare/task_credential.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::testing {
namespace {

using quorvel::testing::ScriptedResponse;
using Json = nlohmann::ordered_json;

// The waiting tests pair this text with a 503. Neither the status nor the text is enough alone, as
// OnlyTheCapacityAnswerIsWaitedOn shows.
const std::string kCapacity = R"({"error":"No cloud sandbox is free right now - 12 in use"})";

// Caches a token for kTask with a lifetime of 600000 ms, which is 10 minutes, and returns the
// shared entry. The doubled braces are fmt's escape for JSON's own.
CredentialEntry install(const CloudSandboxClient& client, const std::string& token = "tt-1") {
  return install_task_credential(
      kTask,
      Json::parse(fmt::format(R"({{"taskToken":{{"token":"{}","expiresInMs":600000}}}})", token)),
      client, nullptr);
}

// The client is taken by value, so the caller's own copy stays without a credential.
CloudSandboxClient with_credential(CloudSandboxClient client, CredentialEntry entry) {
  client.credential = std::move(entry);
  return client;
}

TEST_F(CloudTest, StatusesBecomeOneSentence) {
  struct Case {
    ScriptedResponse answer;
    std::optional<std::string> error;  // none: the body comes back
  };
  // A refused workspace key gets a fixed sentence in place of the service's "bad key". Otherwise
  // the service's error is used if it is a string; an HTML page or the number 7 falls back to the
  // HTTP status.
  const Case cases[] = {
      {{200, {}, R"({"ok":true})"}, std::nullopt},
      {{401, {}, R"({"error":"bad key"})"}, std::string(kWorkspaceKeyRefused)},
      {{500, {}, "<html><body>Bad gateway</body></html>"}, "The cloud sandbox answered HTTP 500"},
      {{409, {}, R"({"error":"That task is already starting."})"},
       "That task is already starting."},
      {{404, {}, R"({"error":7})"}, "The cloud sandbox answered HTTP 404"},
  };
  for (const auto& c : cases) {
    service.script("/v1/probe", {c.answer});
    const auto answer = send_cloud_request(client(), "POST", "/v1/probe", Json::object());
    if (c.error) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), *c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().chain();
      EXPECT_EQ(*answer, Json::parse(c.answer.body));
    }
  }
  // The workspace key's refusal was never sent again.
  EXPECT_EQ(requests_to("/v1/probe").size(), std::size(cases));
  const auto sent = requests_to("/v1/probe").front();
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(sent.header("x-quorvel-vault"), std::string(kVault));
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, "{}");
}

TEST_F(CloudTest, AnEmptyOrForeignBodyIsNullAndNoAnswerKeepsItsCause) {
  // A body cut off after the head is an empty one: the status still stands.
  ScriptedResponse cut{409, {}, R"({"error":"That task)"};
  cut.missing = 40;
  // The two cut answers serve the two calls that follow: one looks at the status and body, the
  // other at the sentence made from them.
  service.script("/v1/cut", {cut, cut});
  const auto kept = send_for_status(std::chrono::seconds(5), "GET", client(), "/v1/cut");
  ASSERT_TRUE(kept) << kept.error().chain();
  EXPECT_EQ(kept->status, 409);
  EXPECT_TRUE(kept->body.is_null());
  EXPECT_EQ(send_cloud_request(client(), "GET", "/v1/cut").error().text(),
            "The cloud sandbox answered HTTP 409");

  // An empty body and one that is not JSON are both read as null, and the status stays 200:
  // reading the body does not fail the call.
  service.script("/v1/empty", {{200, {}, ""}, {200, {}, "plain words"}});
  for (int i = 0; i < 2; ++i) {
    const auto answer = send_for_status(std::chrono::seconds(5), "GET", client(), "/v1/empty");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.is_null());
  }
  auto unreachable = client();
  // Nothing listens on this port, so the connection itself fails. The user's sentence is the
  // general one, and the cause beneath it is kept for whoever reads the error chain.
  unreachable.base_url =
      fmt::format("http://127.0.0.1:{}", quorvel::testing::closed_loopback_port());
  const auto answer = send_cloud_request(unreachable, "GET", "/v1/empty");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kNoAnswer);
  ASSERT_NE(answer.error().cause(), nullptr);

  // The answer comes after 2000 ms, ten times the 200 ms the call may take, and a timeout reads
  // the same as no connection.
  service.script("/v1/slow", {{200, {}, "{}", std::chrono::milliseconds(2000)}});
  const auto slow = send_for_status(std::chrono::milliseconds(200), "GET", client(), "/v1/slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), kNoAnswer);
}

TEST(CloudRetryAfter, IsAPositiveWholeNumberOfSeconds) {
  // One plus sign and surrounding blanks are accepted. Zero, negative numbers, fractions and the
  // date form give no delay, and neither does the number of twenty nines, which does not fit in 64
  // bits.
  const std::pair<std::string, std::optional<long>> cases[] = {
      {"120", 120},
      {"+30", 30},
      {" 7\t", 7},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"++3", std::nullopt}};
  for (const auto& [text, seconds] : cases) {
    http::Response response;
    response.headers = {{"Retry-After", text}};
    const auto delay = retry_after_delay(response);
    EXPECT_EQ(delay ? std::optional<long>(delay->count()) : std::nullopt, seconds) << text;
  }
  // A response without the header gives no delay either.
  EXPECT_EQ(retry_after_delay(http::Response{}), std::nullopt);
}

TEST_F(CloudTest, ATaskCallCarriesItsTokenAndRenewsItOnceWhenRefused) {
  const auto entry = install(client());
  service.script("/v1/tasks/" + std::string(kTask) + "/token",
                 {{200, {}, R"({"taskToken":{"token":"tt-2","expiresInMs":600000}})"}});
  // The first try is refused and the second succeeds, so a good answer proves that the call was
  // repeated after the renewal.
  service.script(task_path("/exec"), {{401, {}, "{}"}, {200, {}, R"({"ran":true})"}});
  const auto body = Json::object();
  const auto answer = send_checked(std::chrono::seconds(5), "POST",
                                   with_credential(client(), entry), task_path("/exec"), &body);
  ASSERT_TRUE(answer) << answer.error().chain();
  const auto calls = requests_to(task_path("/exec"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("authorization"), "Bearer tt-1");
  EXPECT_EQ(calls[1].header("authorization"), "Bearer tt-2");
  // The repeated call still goes as a task call, without the vault header.
  EXPECT_EQ(calls[1].header("x-quorvel-vault"), std::nullopt);
  // The renewal itself goes with the workspace key.
  const auto renewals = requests_to(task_path("/token"));
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(renewals[0].body, "{}");

  // This 401 is repeated for every try. The call starts with tt-2, renews once, is refused again
  // and stops there.
  service.script(task_path("/exec"), {{401, {}, "{}"}});
  const auto refused = send_checked(std::chrono::seconds(5), "POST",
                                    with_credential(client(), entry), task_path("/exec"), &body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kTaskCredentialRefused);
  // One renewal from each of the two calls makes 2; a call that kept renewing would push the count
  // higher.
  EXPECT_EQ(requests_to(task_path("/token")).size(), 2u);
}

TEST_F(CloudTest, AStoppedTasksCallFailsWithoutSending) {
  const auto entry = install(client());
  // The client below still holds the entry after it is forgotten, so the entry itself must know
  // that its task has stopped. The call then fails before anything is sent.
  forget_task_credential(kTask);
  const auto body = Json::object();
  const auto answer = send_checked(std::chrono::seconds(5), "POST",
                                   with_credential(client(), entry), task_path("/exec"), &body);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kTaskStopped);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudTest, TheWaitForAFreeSandboxGrowsAndEnds) {
  service.script(task_path("/fs/stat"),
                 {{503, {}, kCapacity}, {503, {}, kCapacity}, {200, {}, R"({"exists":false})"}});
  const auto body = Json{{"path", "/workspace/missing"}};
  const auto answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), client(), kTask,
                                                  task_path("/fs/stat"), &body);
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, Json::parse(R"({"exists":false})"));
  const auto tries = requests_to(task_path("/fs/stat"));
  ASSERT_EQ(tries.size(), 3u);
  // The gaps follow the fixture's schedule of 20 ms and then 40 ms. Only lower bounds are checked,
  // because a busy machine can make a gap longer.
  EXPECT_GE(tries[1].at - tries[0].at, std::chrono::milliseconds(20));
  EXPECT_GE(tries[2].at - tries[1].at, std::chrono::milliseconds(40));
  // The log gives whole seconds, so the wait of 40 ms and the total of about 60 ms both show as
  // 0s.
  const auto log = quorvel::testing::log_text();
  EXPECT_NE(log.find(fmt::format("sandbox {}: no cloud sandbox free; wait 2 of 0s", kTask)),
            std::string::npos);
  EXPECT_NE(log.find(fmt::format("sandbox {}: a sandbox was free after 2 waits, 0s in all", kTask)),
            std::string::npos);
  // The workspace key must not reach the log.
  EXPECT_EQ(log.find(std::string(kKey)), std::string::npos);
}

TEST_F(CloudTest, TheWaitGivesUpWithHowLongItWaited) {
  auto short_wait = client();
  // The single step is used for each wait. Two waits come to 1200 ms and fit into 1500, while a
  // third would make 1800, so the call gives up after 2 waits and reports 1200 ms as 1 s.
  short_wait.wait_schedule = {std::chrono::milliseconds(600)};
  short_wait.wait_limit = std::chrono::milliseconds(1500);
  service.script(task_path("/checkpoint"), {{503, {}, kCapacity}});
  auto answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), short_wait, kTask,
                                            task_path("/checkpoint"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            "No cloud sandbox was free after 2 waits over 1 s. Try again in a few minutes.");

  // With a limit of 1000 ms one wait of 600 fits and a second would reach 1200. The message then
  // says "1 wait" in the singular, and 600 ms is shown as 0 s.
  short_wait.wait_limit = std::chrono::milliseconds(1000);
  answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), short_wait, kTask,
                                       task_path("/checkpoint"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(),
            "No cloud sandbox was free after 1 wait over 0 s. Try again in a few minutes.");

  // A Retry-After beyond the limit gives up at once.
  service.script(task_path("/checkpoint"), {{503, {{"Retry-After", "400"}}, kCapacity}});
  // The earlier calls used the same path, so the new try is counted from here.
  const auto before = requests_to(task_path("/checkpoint")).size();
  answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), client(), kTask,
                                       task_path("/checkpoint"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "No cloud sandbox was free. Try again in a few minutes.");
  EXPECT_EQ(requests_to(task_path("/checkpoint")).size(), before + 1);
  EXPECT_NE(quorvel::testing::log_text().find("still no cloud sandbox free after 0 waits"),
            std::string::npos);
}

TEST_F(CloudTest, OnlyTheCapacityAnswerIsWaitedOn) {
  // The first two have the status without the capacity text, the third has the text with status
  // 429. None is waited on, and each gives its usual sentence.
  const std::pair<ScriptedResponse, std::string> cases[] = {
      {{503, {}, R"({"error":"Maintenance until noon"})"}, "Maintenance until noon"},
      {{503, {}, "Service Unavailable"}, "The cloud sandbox answered HTTP 503"},
      {{429, {}, kCapacity}, "No cloud sandbox is free right now - 12 in use"},
  };
  for (const auto& [response, text] : cases) {
    // A second try would meet the 200 and succeed, so the failure below shows that the call
    // stopped at the first answer.
    service.script(task_path("/fs/write"), {response, {200, {}, "{}"}});
    const auto answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), client(), kTask,
                                                    task_path("/fs/write"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), text);
  }
  EXPECT_EQ(requests_to(task_path("/fs/write")).size(), std::size(cases));
}

TEST_F(CloudTest, AWaitingCallTakesUpTheCredentialOfATaskStartedAgain) {
  const auto old_entry = install(client(), "tt-old");
  service.script(task_path("/checkpoint"), {{503, {}, kCapacity}, {200, {}, "{}"}});
  // The thread acts once the first try is recorded, which puts the restart inside the call's wait
  // and not before it.
  std::thread restart([&] {
    // Stopped and started again while the call waits.
    quorvel::testing::wait_until([&] { return requests_to(task_path("/checkpoint")).size() == 1; });
    forget_task_credential(kTask);
    install(client(), "tt-new");
  });
  auto waiting = with_credential(client(), old_entry);
  // The wait of 300 ms leaves the other thread time to forget the old credential and install the
  // new one before the second try.
  waiting.wait_schedule = {std::chrono::milliseconds(300)};
  const auto answer = wait_for_free_cloud_sandbox(std::chrono::seconds(5), waiting, kTask,
                                                  task_path("/checkpoint"));
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  restart.join();
  ASSERT_TRUE(answer) << answer.error().chain();
  const auto tries = requests_to(task_path("/checkpoint"));
  ASSERT_EQ(tries.size(), 2u);
  // The client was given tt-old, so the new token can only come from looking the task's credential
  // up again after the wait.
  EXPECT_EQ(tries[1].header("authorization"), "Bearer tt-new");
}

}  // namespace
}  // namespace quorvel::sandbox::testing
