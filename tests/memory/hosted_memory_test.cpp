/*
 * Runs the hosted memory client against a scripted service and checks what it answers, caches and
 * refuses. Tests queue statuses, bodies or delays through control(), then call either
 * send_memory_query directly or the client, which adds workspace and key lookup, time limits and a
 * snapshot cache. A cached snapshot is found only under its workspace and key fingerprint. The
 * service's request log shows which calls reached it. The script has to be set before the call it
 * shapes, and a request needs both a connected workspace and a stored key.
 */
#include "memory/hosted_memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "memory_fixture.h"

namespace quorvel::memory {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST_F(HostedMemoryTest, RefusedStatusesBecomeFixedErrorObjects) {
  // The code is picked in steps. One sent by the service is kept, as with mutation_conflict; a 409
  // without one becomes memory_conflict; any other status is put into the name, so 500 gives
  // memory_500. A body that is empty or not JSON gives the unreadable sentence instead.
  const struct {
    int status;
    std::string body;
    std::string code;  // empty: the unreadable sentence
    Json revision;     // compared when the answer carries one
  } cases[] = {
      {409, R"({"error":{"code":"mutation_conflict","message":"service words"},"revision":"r9"})",
       "mutation_conflict", "r9"},
      {409, "{}", "memory_conflict", nullptr},
      {500, R"({"error":{"message":"stack trace"}})", "memory_500", {}},
      {500, "", "", {}},
      {401, "{}", "memory_401", {}},
      {404, "{}", "memory_404", {}},
      {413, "{}", "memory_413", {}},
      {422, "not json", "", {}},
  };
  for (const auto& c : cases) {
    control({{"answers", Json::array({Json::array({c.status, c.body})})}});
    auto answer = send_memory_query(connection_, "ok-key", Json{{"operation", "read"}});
    // The same answer breaking off after its head is unreadable, not unreachable.
    control({{"answers", Json::array({Json::array({c.status, c.body, 64})})}});
    auto cut = send_memory_query(connection_, "ok-key", Json{{"operation", "read"}});
    ASSERT_FALSE(cut) << c.status;
    EXPECT_EQ(cut.error().text(), kMemoryUnreadable) << c.status;
    if (c.code.empty()) {
      ASSERT_FALSE(answer) << c.status;
      EXPECT_EQ(answer.error().text(), kMemoryUnreadable);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["error"]["code"], c.code) << c.body;
    // The service's own wording must not get through: "service words" and "stack trace" from the
    // bodies above are replaced by fixed sentences.
    EXPECT_EQ((*answer)["error"]["message"].get<std::string>().find("service"), std::string::npos);
    EXPECT_EQ((*answer)["error"]["message"].get<std::string>().find("stack"), std::string::npos);
    if (c.status == 409) {
      EXPECT_EQ((*answer)["revision"], c.revision);
    }
  }
  auto message = [&](int status) {
    control({{"answers", Json::array({Json::array({status, "{}"})})}});
    return (*send_memory_query(connection_, "k", Json::object()))["error"]["message"];
  };
  EXPECT_EQ(message(401), kReconnectForMemory);
  EXPECT_EQ(message(503),
            "Workspace memory is temporarily unavailable. Local notes remain intact.");

  // The address, the method and the key: the snapshot is a GET, a query a POST.
  ASSERT_TRUE(send_memory_query(connection_, "ok-key", std::nullopt));
  auto seen = requests();
  EXPECT_EQ(seen.back()[0], "GET");
  EXPECT_EQ(seen.back()[1], "/v1/vaults/c1/memory");
  EXPECT_EQ(seen.back()[2], "ok-key");
  EXPECT_EQ(seen.front()[1], "/v1/vaults/c1/memory/query");

  // Nothing is expected to listen on port 1, so the connection fails before any answer and gives
  // the unreachable sentence, not the unreadable one.
  projects::NimbraConnection nowhere = connection_;
  nowhere.base_url = "http://127.0.0.1:1";
  EXPECT_EQ(send_memory_query(nowhere, "k", std::nullopt).error().text(),
            kMemoryServiceUnreachable);
  // The address is still the dead one, so getting the ID error shows that the ID is checked before
  // connecting. It becomes part of the request path, where "../" would lead elsewhere.
  nowhere.corpus_id = "../x";
  EXPECT_EQ(send_memory_query(nowhere, "k", std::nullopt).error().text(), "Invalid zuf corpus ID.");
}

TEST_F(HostedMemoryTest, SnapshotsAreCachedForTwoMinutesUnderTheirKey) {
  auto memory = client();
  const auto held = access("ok-key");
  EXPECT_FALSE(memory->cached_memory_snapshot("w", held.fingerprint));
  auto loaded = memory->start_memory_snapshot_load("w", held).get();
  ASSERT_EQ(kind(loaded), "answer");
  EXPECT_EQ(std::get<Json>(loaded)["repositories"].size(), 2u);

  EXPECT_TRUE(memory->cached_memory_snapshot("w", held.fingerprint));
  // Workspace and fingerprint must both match; a snapshot loaded with one key is not shown to the
  // holder of another.
  EXPECT_FALSE(memory->cached_memory_snapshot("w", access("other-key").fingerprint));
  EXPECT_FALSE(memory->cached_memory_snapshot("elsewhere", held.fingerprint));
  // 119 s is still within the two minutes; 2 s more makes 121 s, and the snapshot is gone.
  clock_->advance(119s);
  EXPECT_TRUE(memory->cached_memory_snapshot("w", held.fingerprint));
  clock_->advance(2s);
  EXPECT_FALSE(memory->cached_memory_snapshot("w", held.fingerprint));

  // Invalidation forgets a fresh one at once.
  ASSERT_EQ(kind(memory->start_memory_snapshot_load("w", held).get()), "answer");
  EXPECT_TRUE(memory->cached_memory_snapshot("w", held.fingerprint));
  memory->invalidate_memory_snapshot("w");
  EXPECT_FALSE(memory->cached_memory_snapshot("w", held.fingerprint));
}

TEST_F(HostedMemoryTest, FailedLoadsPublishTheirKindAndCacheNothing) {
  auto memory = client();
  const auto held = access("ok-key");
  // A 200 is not enough for an answer: without "repositories", or with an object in its place, it
  // is a bad reply.
  const struct {
    int status;
    std::string body;
    std::string kind;
  } cases[] = {
      {410, "{}", "signed_out"},      {403, "{}", "refused"},
      {200, "{}", "bad_reply"},       {200, R"({"repositories":{}})", "bad_reply"},
      {502, "<html>", "unreachable"},
  };
  for (const auto& c : cases) {
    control({{"answers", Json::array({Json::array({c.status, c.body})})}});
    EXPECT_EQ(kind(memory->start_memory_snapshot_load("w", held).get()), c.kind)
        << c.status << c.body;
    EXPECT_FALSE(memory->cached_memory_snapshot("w", held.fingerprint));
  }
}

TEST_F(HostedMemoryTest, StartsTogetherShareOneLoadAndAWriteKeepsItOutOfTheCache) {
  write_workspace(true);
  store_key("ok-key");
  auto memory = client();
  const auto held = access("ok-key");
  // The delay keeps the first load unfinished while the second starts, so the second can join it
  // and the service sees one request.
  control({{"delayMs", 400}});
  auto first = memory->start_memory_snapshot_load(kWorkspace, held);
  auto second = memory->start_memory_snapshot_load(kWorkspace, held);
  EXPECT_EQ(kind(first.get()), "answer");
  EXPECT_EQ(kind(second.get()), "answer");
  EXPECT_EQ(snapshot_requests(), 1u);
  EXPECT_TRUE(memory->cached_memory_snapshot(kWorkspace, held.fingerprint));

  // A write that runs while a load completes: the load's waiters get its
  // answer, the cache does not.
  memory->invalidate_memory_snapshot(kWorkspace);
  auto load = memory->start_memory_snapshot_load(kWorkspace, held);
  // The service holds the load's answer for 400 ms once it has the question.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return snapshot_requests() == 2; }));
  Json write{{"operation", "write"},
             {"scope", "personal"},
             {"arguments",
              {{"path", "a.md"},
               {"content", "x"},
               {"revision", "p1"},
               {"mutationId", "3f2a1c9e-8b7d-4e6f-9a0b-1c2d3e4f5a6b"}}}};
  std::thread writer([&] { EXPECT_TRUE(memory->hosted_memory_request(kWorkspace, write)); });
  EXPECT_EQ(kind(load.get()), "answer");
  // The join must come before the cache check, or the check could run before the write has
  // finished its part.
  writer.join();
  EXPECT_FALSE(memory->cached_memory_snapshot(kWorkspace, held.fingerprint));
  EXPECT_EQ(snapshot_requests(), 2u);
}

TEST_F(HostedMemoryTest, RequestsNeedAConnectionAndAKey) {
  auto memory = client();
  // The same request is repeated while the setup grows, so each failure names the next thing
  // missing: the workspace, then its connection, then the key.
  const Json status{{"operation", "status"}, {"scope", "personal"}, {"arguments", Json::object()}};
  EXPECT_EQ(memory->hosted_memory_request(kWorkspace, status).error().text(),
            "Workspace no longer exists.");
  write_workspace(false);
  EXPECT_EQ(memory->hosted_memory_request(kWorkspace, status).error().text(), kNoMemoryConnection);
  auto unconnected = projects::find_workspace(env_, kWorkspace).value();
  EXPECT_FALSE(memory->resolve_memory_access(unconnected));

  write_workspace(true);
  EXPECT_EQ(memory->hosted_memory_request(kWorkspace, status).error().text(), kReconnectForMemory);
  auto workspace = projects::find_workspace(env_, kWorkspace).value();
  // A missing key is a value of its own, unlike the missing connection above, which gives no value
  // at all.
  EXPECT_TRUE(std::holds_alternative<MemoryNoToken>(*memory->resolve_memory_access(workspace)));
  EXPECT_TRUE(
      std::holds_alternative<harness::HostedMemory::NoToken>(memory->import_state(workspace)));

  store_key("ok-key");
  auto answer = memory->hosted_memory_request(kWorkspace, status);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["repositoryId"], "repo-personal");
  auto resolved = memory->resolve_memory_access(workspace);
  ASSERT_TRUE(resolved && std::holds_alternative<MemoryAccess>(*resolved));
  const auto& held = std::get<MemoryAccess>(*resolved);
  // The fingerprint is derived from the connection and the key together, and 64 characters long
  // whatever the key.
  EXPECT_EQ(held.fingerprint, memory_key_fingerprint(connection_, "ok-key"));
  EXPECT_EQ(held.fingerprint.size(), 64u);

  // The prefetch of a project of the workspace warms the cache.
  memory->prefetch_workspace_memory("/repo/app");
  // The prefetch hands back nothing to wait on, so the cache is polled for up to 200 times 10 ms,
  // about 2 s.
  for (int i = 0; i < 200 && !memory->cached_memory_snapshot(kWorkspace, held.fingerprint); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(memory->cached_memory_snapshot(kWorkspace, held.fingerprint));
  const auto before = snapshot_requests();
  memory->prefetch_workspace_memory("/repo/app");
  memory->prefetch_workspace_memory("/repo/elsewhere");
  // Gives a load started by mistake time to show up in the request log before the counts are
  // compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(snapshot_requests(), before);
}

// Limits shortened in proportion: an answer that comes later than a query
// may wait, but within a write's time, fails the query and the snapshot and
// serves the write; a slower one fails the write too.
TEST_F(HostedMemoryTest, QueriesGiveUpSoonerThanWrites) {
  // Pins the real limits, since the rest of this test runs with shortened ones.
  EXPECT_EQ(MemoryTimeLimits{}.query, 45s);
  EXPECT_EQ(MemoryTimeLimits{}.write, 120s);
  write_workspace(true);
  store_key("ok-key");
  // The query limit is 300 ms and the write limit 1500 ms. The 700 ms delay falls between them,
  // and the 1900 ms one exceeds both.
  auto memory = client({300ms, 1500ms});
  // The revision follows the order of the calls: the write starts from p1 and yields p2, which the
  // append then has to name.
  const auto write = [](std::string_view operation, const char* mutation) {
    return Json{{"operation", operation},
                {"scope", "personal"},
                {"arguments",
                 {{"path", "notes.md"},
                  {"content", "x"},
                  {"revision", operation == "write" ? "p1" : "p2"},
                  {"mutationId", mutation}}}};
  };
  control({{"delayMs", 700}});
  const Json list{{"operation", "list"}, {"scope", "personal"}, {"arguments", Json::object()}};
  EXPECT_EQ(memory->hosted_memory_request(kWorkspace, list).error().text(),
            kMemoryServiceUnreachable);
  // Loading a snapshot falls under the shorter query limit.
  EXPECT_EQ(kind(memory->start_memory_snapshot_load(kWorkspace, access("ok-key")).get()),
            "unreachable");
  auto wrote = memory->hosted_memory_request(
      kWorkspace, write("write", "3f2a1c9e-8b7d-4e6f-9a0b-1c2d3e4f5a60"));
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ((*wrote)["revision"], "p2");
  auto appended = memory->hosted_memory_request(
      kWorkspace, write("append", "3f2a1c9e-8b7d-4e6f-9a0b-1c2d3e4f5a61"));
  ASSERT_TRUE(appended) << appended.error().text();

  control({{"delayMs", 1900}});
  EXPECT_EQ(memory
                ->hosted_memory_request(kWorkspace,
                                        write("write", "3f2a1c9e-8b7d-4e6f-9a0b-1c2d3e4f5a62"))
                .error()
                .text(),
            kMemoryServiceUnreachable);
}

TEST_F(HostedMemoryTest, ImportStatusOfAProjectNeverImported) {
  auto memory = client();
  // With no import on record the status is still a full object: zero counts, not complete, not
  // pending and a null error, so a caller need not treat it as a special case.
  Json status = memory->import_status(dir(), "repo-personal", "/repo/app");
  EXPECT_EQ(status["imported"], 0);
  EXPECT_EQ(status["retained"], 0);
  EXPECT_EQ(status["complete"], false);
  EXPECT_TRUE(status["lastError"].is_null());
  EXPECT_EQ(status["pending"], false);
  EXPECT_TRUE(status["legacyCopy"].get<std::string>().starts_with("Use personal list/read/search"));
}

}  // namespace
}  // namespace quorvel::memory
