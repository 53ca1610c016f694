/*
 * Drives start, status, stop and delete of a cloud task against a scripted HTTP service. The tests
 * look at up to three places: the value or error text returned, the requests the service saw, and
 * what stays behind in the credential cache and the lifecycle record. An answer has to be scripted
 * before the call that consumes it, and a sandbox record has to be written before a stop can be
 * recorded. The cached credential links the calls: a status or a stop goes with its token, and a
 * stopped reading, a stop or a delete makes that token unusable for whoever still holds the entry.
 */
#include "sandbox/cloudflare/task_status.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "cloud_fixture.h"
#include "platform/http/http_client.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloudflare_services.h"
#include "sandbox/cloudflare/task_credential.h"
#include "sandbox/cloudflare/task_start.h"
#include "sandbox/store/lifecycle_record.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::testing {
namespace {

using quorvel::testing::ScriptedResponse;
using Json = nlohmann::ordered_json;

// Builds the part of a start's answer that installing a credential needs. The lifetime of 600000
// ms is ten minutes, so no token runs out during a test, and one becomes unusable only because a
// call voided it or a renewal was refused.
Json start_answer(const std::string& token) {
  return Json{{"taskToken", {{"token", token}, {"expiresInMs", 600000}}}};
}

// Two kinds of doubt are treated differently. A `starting` that is not a boolean, such as "yes",
// reads as None and the phase still counts, while a phase that is absent, null or unknown makes
// the whole reading an error.
TEST_F(CloudTest, TheStatusAnswerGivesAPhaseOrTheUnknownPhaseText) {
  struct Case {
    std::string body;
    std::string reading;  // the debug form, or the error
  };
  // The text in brackets tells the failures apart. A body without a phase string, even one that is
  // an array and not an object, ends in (None), and an unknown word is quoted with its inner
  // quotes escaped.
  const std::string unknown = "the Worker answered a status with no phase this build knows ";
  const Case cases[] = {
      {R"({"phase":"running","starting":true})",
       "StatusReading { phase: Running, starting: Some(true) }"},
      {R"({"phase":"running"})", "StatusReading { phase: Running, starting: None }"},
      {R"({"phase":"stopped","starting":"yes"})",
       "StatusReading { phase: Stopped, starting: None }"},
      {R"({"phase":"missing","other":1})", "StatusReading { phase: Missing, starting: None }"},
      {R"({"starting":false})", unknown + "(None)"},
      {R"({"phase":null})", unknown + "(None)"},
      {R"({"phase":"paused \"now\""})", unknown + R"((Some("paused \"now\"")))"},
      {R"(["running"])", unknown + "(None)"},
  };
  for (const auto& c : cases) {
    service.script(task_path("/status"), {{200, {}, c.body}});
    const auto reading = fetch_cloud_task_status(client(), kTask, std::chrono::seconds(5));
    EXPECT_EQ(reading ? debug_text(*reading) : reading.error().text(), c.reading) << c.body;
  }
  // With an HTTP failure the body is not read as a status: the service's own `error` sentence
  // becomes the error text.
  service.script(task_path("/status"), {{503, {}, R"({"error":"Down for upkeep"})"}});
  EXPECT_EQ(fetch_cloud_task_status(client(), kTask, std::chrono::seconds(5)).error().text(),
            "Down for upkeep");
}

// A start whose connection was never made did not reach the service: an
// error, with no status to ask. One that reached it and then ran out of its
// own time limit may have started the task: the status is asked, and a task
// that is not starting ends the start with the time limit's sentence.
TEST_F(CloudTest, OnlyAStartThatReachedTheServiceIsAskedAboutAfterItsTimeLimit) {
  // A listener whose queue of connections is full: a new one is never accepted.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, so the system picks a free one at the bind. getsockname below writes
  // it back into `address`, which the queued connects and the base URL then use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking sockets let each connect return at once. A blocking one would hang the test as
    // soon as the queue is full.
    queued.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    (void)::connect(queued.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // The 200 ms for connecting is shorter than the 300 ms a start may take, so against the full
  // queue the connection gives up first and the error counts as a connect timeout, not as a start
  // that took too long.
  const http::Client http(std::chrono::seconds(10), std::chrono::milliseconds(200));
  StartPolicy policy;
  policy.start_time_limit = std::chrono::milliseconds(300);
  policy.status_time_limit = std::chrono::milliseconds(300);
  policy.poll_interval = std::chrono::milliseconds(20);
  policy.poll_limit = std::chrono::milliseconds(200);

  auto unreachable = client();
  unreachable.base_url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  unreachable.http = &http;
  const auto refused = start_cloud_task(kTask, unreachable, Json::object(), policy);
  // The queue has to stay full until the start has returned. Closing the listener earlier would
  // turn the silent wait into a refused connection, which is a different error.
  for (const int fd : queued) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kNoAnswer);
  EXPECT_TRUE(http::connect_timed_out(refused.error())) << refused.error().chain();

  // This service does accept the connection, but it answers after 2000 ms against a limit of 300
  // ms. The request has arrived by then, so the start goes on to ask for the status.
  service.script(task_path("/start"), {{200, {}, "{}", std::chrono::milliseconds(2000)}});
  service.script(task_path("/status"), {{200, {}, R"({"phase":"stopped"})"}});
  auto slow = client();
  slow.http = &http;
  const auto late = start_cloud_task(kTask, slow, Json::object(), policy);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), kStartTookTooLong);
  EXPECT_FALSE(http::connect_timed_out(late.error()));
  // One request is enough: a stopped phase without `starting` ends the polling at the first
  // answer, well before the 200 ms poll limit.
  EXPECT_EQ(requests_to(task_path("/status")).size(), 1u);
}

// Stopped and missing are both a plain false, so a caller learns of a failed question only through
// the error. No credential is installed here, which is why the status request carries the
// workspace key.
TEST_F(CloudTest, IsRunningOnlyForARunningTaskAndPassesErrorsOn) {
  write_sandbox(kTask);
  const std::pair<std::string, bool> cases[] = {{R"({"phase":"running"})", true},
                                                {R"({"phase":"stopped"})", false},
                                                {R"({"phase":"missing"})", false}};
  for (const auto& [body, running] : cases) {
    service.script(task_path("/status"), {{200, {}, body}});
    const auto answer = cloud_task_is_running(kTask, env);
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(*answer, running) << body;
  }
  service.script(task_path("/status"), {{401, {}, "{}"}});
  EXPECT_EQ(cloud_task_is_running(kTask, env).error().text(), kWorkspaceKeyRefused);
  EXPECT_EQ(requests_to(task_path("/status")).back().header("authorization"),
            "Bearer " + std::string(kKey));
}

// The cache is compared by entry, not by token text: the same entry must still be found after a
// harmless reading, and none after a stopped one. The old entry, still held here, then answers
// with the stopped error.
TEST_F(CloudTest, AStoppedReadingVoidsTheTokenItSawAndNoOther) {
  write_sandbox(kTask);
  // Running and missing never void.
  auto entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  for (const auto* phase : {"running", "missing"}) {
    service.script(task_path("/status"), {{200, {}, fmt::format(R"({{"phase":"{}"}})", phase)}});
    ASSERT_TRUE(cloud_task_status(kTask, env));
    EXPECT_EQ(find_task_credential(kTask), entry);
  }
  EXPECT_EQ(requests_to(task_path("/status")).back().header("authorization"), "Bearer tt-1");

  service.script(task_path("/status"), {{200, {}, R"({"phase":"stopped"})"}});
  EXPECT_EQ(cloud_task_status(kTask, env).value(), CloudTaskPhase::kStopped);
  EXPECT_EQ(find_task_credential(kTask), nullptr);
  EXPECT_EQ(current_task_token(entry).error().text(), kTaskStopped);
  EXPECT_NE(quorvel::testing::log_text().find(fmt::format(
                "sandbox {}: the task is stopped on zuf, so its token is voided", kTask)),
            std::string::npos);

  // A token renewed while the reading was under way stays.
  entry = install_task_credential(kTask, start_answer("tt-2"), client(), nullptr);
  // The timing makes the overlap: the status is asked while tt-2 is current, tt-3 is stored after
  // about 100 ms, and the stopped answer arrives after 300 ms. It speaks of the time of tt-2, so
  // it must not void the newer token.
  service.script(task_path("/status"),
                 {{200, {}, R"({"phase":"stopped"})", std::chrono::milliseconds(300)}});
  std::thread renewal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(store_task_token(entry, "tt-3", std::chrono::minutes(10)));
  });
  // The client is given the entry itself, so the reading is tied to the credential that it was
  // sent with.
  auto holder = client();
  holder.credential = entry;
  // The check does not end the test when it fails, so the join below is still reached. Leaving the
  // scope with a joinable thread would terminate the process.
  EXPECT_EQ(read_cloud_task_phase(std::chrono::seconds(5), holder, kTask).value(),
            CloudTaskPhase::kStopped);
  renewal.join();
  EXPECT_EQ(find_task_credential(kTask), entry);
  EXPECT_EQ(snapshot_task_credential(entry)->token, "tt-3");
}

TEST_F(CloudTest, AStopRecordsItselfWhateverTheCloudSaid) {
  write_sandbox(kTask);
  const auto entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  service.script(task_path("/stop"), {{200, {}, "{}"}});
  // The result has two layers. The outer one fails when the stop cannot be recorded, and the inner
  // optional holds the cloud's error, so nullopt means that the cloud agreed and the record was
  // written.
  const auto stopped = stop_cloud_task(kTask, env);
  ASSERT_TRUE(stopped) << stopped.error().chain();
  EXPECT_EQ(*stopped, std::nullopt);
  const auto sent = requests_to(task_path("/stop"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tt-1");
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(find_task_credential(kTask), nullptr);
  EXPECT_EQ(current_task_token(entry).error().text(), kTaskStopped);
  const auto record = load_sandbox_lifecycle(kTask);
  ASSERT_TRUE(record);
  const auto first_stop = record->stopped_at;
  EXPECT_TRUE(first_stop);

  // 404 and 409 are the mapped errors, and the first stop time stays.
  for (const auto& answer : {ScriptedResponse{404, {}, R"({"error":"No such task"})"},
                             ScriptedResponse{409, {}, "{}"}}) {
    // The 404 brings its own sentence and is passed on as it stands. The 409 has an empty object
    // as its body, so the text is made from the status number.
    service.script(task_path("/stop"), {answer});
    const auto again = stop_cloud_task(kTask, env);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again);
    EXPECT_EQ((*again)->text(),
              answer.status == 404 ? "No such task" : "The cloud sandbox answered HTTP 409");
  }
  EXPECT_EQ(load_sandbox_lifecycle(kTask)->stopped_at, first_stop);
}

TEST_F(CloudTest, AStopWithAVoidedOrLapsedCredential) {
  write_sandbox(kTask);
  // Refused: the stop goes with the workspace key alone.
  service.script(task_path("/token"), {{403, {}, "{}"}});
  auto entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  // The scripted 403 makes this renewal fail. From then on tt-1 is no longer used, and the stop
  // below falls back to the workspace key.
  ASSERT_FALSE(renew_task_credential(entry, snapshot_task_credential(entry)->generation));
  service.script(task_path("/stop"), {{200, {}, "{}"}});
  EXPECT_EQ(stop_cloud_task(kTask, env).value(), std::nullopt);
  EXPECT_EQ(requests_to(task_path("/stop")).back().header("authorization"),
            "Bearer " + std::string(kKey));

  // Voided but still cached: nothing is sent, and the stop is still recorded.
  entry = install_task_credential(kTask, start_answer("tt-2"), client(), nullptr);
  void_task_credential(entry);
  // The service keeps the requests of the first half of the test, so the check compares counts and
  // does not expect an empty list.
  const auto before = service.requests().size();
  const auto stopped = stop_cloud_task(kTask, env);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(*stopped);
  EXPECT_EQ((*stopped)->text(), kTaskStopped);
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(find_task_credential(kTask), nullptr);
}

TEST_F(CloudTest, AStopOfARetiredSandboxSendsNothingAndARecordMissingFails) {
  write_sandbox(kTask, SandboxBackend::kRetired);
  // A retired sandbox has no cloud task to reach, so the cloud part succeeds without a request and
  // only the stop time is written.
  EXPECT_EQ(stop_cloud_task(kTask, env).value(), std::nullopt);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(load_sandbox_lifecycle(kTask)->stopped_at);

  const std::string other = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  // There is no record for this id yet, so the outer result fails, unlike the case below, where
  // the record exists and only the client is lacking.
  EXPECT_FALSE(stop_cloud_task(other, env));
  EXPECT_FALSE(load_sandbox_lifecycle(other)->stopped_at);

  // A client that cannot be built is the stop error, the stop recorded.
  write_sandbox(other);
  connect_workspace(std::nullopt);
  const auto stopped = stop_cloud_task(other, env);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(*stopped);
  EXPECT_EQ((*stopped)->text(), kConnectWorkspace);
  EXPECT_TRUE(load_sandbox_lifecycle(other)->stopped_at);
}

// The key is used although tt-1 is cached, unlike a stop, which prefers the token. A 404 is
// success because the task is gone either way, so a delete can be repeated.
TEST_F(CloudTest, ADeleteGoesWithTheWorkspaceKeyAndAGoneTaskCountsAsDeleted) {
  write_sandbox(kTask);
  const auto entry = install_task_credential(kTask, start_answer("tt-1"), client(), nullptr);
  const std::pair<ScriptedResponse, std::optional<std::string>> cases[] = {
      {{200, {}, "{}"}, std::nullopt},
      {{404, {}, R"({"error":"No such task"})"}, std::nullopt},
      {{500, {}, R"({"error":"Storage unavailable"})"}, "Storage unavailable"},
  };
  for (const auto& [answer, error] : cases) {
    service.script("/v1/tasks/" + std::string(kTask), {answer});
    const auto deleted = delete_cloud_task(kTask, env);
    EXPECT_EQ(deleted ? std::nullopt : std::optional(deleted.error().text()), error);
  }
  EXPECT_EQ(current_task_token(entry).error().text(), kTaskStopped);
  for (const auto& request : requests_to("/v1/tasks/" + std::string(kTask))) {
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.header("authorization"), "Bearer " + std::string(kKey));
  }
  // Read after all three deletes, so the log of the failing 500 is covered too: neither the key
  // nor the token may appear in it.
  const auto log = quorvel::testing::log_text();
  EXPECT_EQ(log.find(std::string(kKey)), std::string::npos);
  EXPECT_EQ(log.find("tt-1"), std::string::npos);
}

TEST_F(CloudTest, TheStoresCloudServicesAreAnsweredByTheClient) {
  write_sandbox(kTask);
  const auto services = cloudflare_sandbox_services(env);
  EXPECT_EQ(services->base_url(), service.base_url());
  const auto reached = services->cloud_client_for_sandbox(kTask);
  ASSERT_TRUE(reached) << reached.error().chain();
  EXPECT_EQ(reached->base_url, service.base_url());
  EXPECT_EQ(reached->bearer, kKey);
  EXPECT_EQ(reached->vault, std::string(kVault));
  service.script(task_path("/status"), {{200, {}, R"({"phase":"running"})"}});
  EXPECT_EQ(cloud_task_is_running(*services, kTask).value(), true);
  // Going through the services only sends the stop. The record stays without a stop time, which
  // stop_cloud_task would have written even after this failure.
  service.script(task_path("/stop"), {{500, {}, R"({"error":"Stop failed"})"}});
  EXPECT_EQ(services->request_task_stop(kTask).error().text(), "Stop failed");
  EXPECT_FALSE(load_sandbox_lifecycle(kTask)->stopped_at);
}

}  // namespace
}  // namespace quorvel::sandbox::testing
