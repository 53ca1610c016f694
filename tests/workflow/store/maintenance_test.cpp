// Pruning: which finished runs go under which session index, what goes with
// them, which objects survive, and the files beside the database.
#include "workflow/store/maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// A hundred days in milliseconds. Seeded ages are subtracted from it in unsigned arithmetic, so an
// age must stay below 100 days or updatedAt would wrap. A run with updatedAt 0 is therefore
// exactly 100 days old.
constexpr std::uint64_t kNow = 100ull * 86'400'000;
constexpr std::uint64_t kDay = 86'400'000;

// Finished runs of several ages and sessions, one active, one quarantined.
void seed(WorkflowStore& store) {
  // The age is in milliseconds before kNow, not a timestamp; the loop below turns it into
  // updatedAt.
  struct Row {
    const char* id;
    const char* session;
    const char* status;
    std::uint64_t age;
  };
  // Each row sits on one side of a rule. At 31 days month_old is past the 30-day limit, while
  // orphan at 2 days and fresh_orphan at half a day straddle the one-day limit for sessions
  // missing from the index. The two 40-day rows are old enough to go by age, so only the paused
  // status and the quarantine can keep them.
  for (const Row row : {Row{"month_old", "known", "completed", 31 * kDay},
                        Row{"orphan", "gone", "cancelled", 2 * kDay},
                        Row{"fresh_orphan", "gone", "completed", kDay / 2},
                        Row{"known_recent", "known", "completed", 2 * kDay},
                        Row{"active_old", "known", "paused", 40 * kDay},
                        Row{"quarantined_old", "known", "completed", 40 * kDay}}) {
    Json run = make_run(row.id, row.session, std::string("/w/") + row.id, row.status);
    run["updatedAt"] = kNow - row.age;
    run["attempts"][0]["status"] = "completed";
    // A failed ASSERT returns from this helper only, not from the calling test, and it compiles
    // here because the function returns void.
    ASSERT_TRUE(insert_new_run(store, {run, std::nullopt}));
  }
  // Quarantine comes after the insert because it marks a row that already exists, by table name
  // and id. The run itself stays in the runs table, which is why it can appear among the kept ids.
  ASSERT_TRUE(quarantine_record(store.connection, "runs", "quarantined_old", "{}", "test"));
}

// Reads the surviving ids through a fresh read-only connection, so it sees what pruning committed
// to the file. The set makes the comparison independent of row order.
std::set<std::string> remaining(const fs::path& path) {
  std::set<std::string> ids;
  auto connection = Connection::open(path, Connection::Mode::read_only, 1000);
  auto query = connection->prepare("SELECT id FROM runs");
  while (query->step().value_or(false)) ids.insert(query->column_text(0));
  return ids;
}

// The same six runs are pruned twice, once without a session index and once with an index that
// knows only the session "known". The difference between the two results is what the index adds to
// the age rule.
TEST(WorkflowStoreMaintenance, PrunesByAgeAndByTrustedSessionIndex) {
  struct Case {
    const char* name;
    std::optional<SessionIds> sessions;
    std::set<std::string> kept;
  };
  // These four survive with the index as well as without it.
  const std::set<std::string> always = {"fresh_orphan", "known_recent", "active_old",
                                        "quarantined_old"};
  // Without an index only month_old goes, so 6 - 5 = 1 run is counted. With one, orphan goes too,
  // since its session "gone" is not listed and it is 2 days old, giving 6 - 4 = 2. The
  // half-day-old fresh_orphan belongs to the same missing session and stays.
  const Case cases[] = {
      {"no index: only the 30-day rule",
       std::nullopt,
       {"orphan", "fresh_orphan", "known_recent", "active_old", "quarantined_old"}},
      {"index with rows: day-old orphans go", SessionIds{"known"}, always},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir / "runtime.sqlite";
    {
      // The inner scope closes the seeding store before pruning, which is given the path and not
      // this connection.
      auto store = open_store(path);
      seed(store);
    }
    auto pruned = prune_workflow_store(path, current_host_epoch(), c.sessions, kNow);
    ASSERT_TRUE(pruned) << pruned.error().chain();
    EXPECT_EQ(remaining(path), c.kept);
    EXPECT_EQ(pruned->counts.runs, 6 - c.kept.size());
    // month_old is pruned in both cases, so these checks hold whichever index was passed. Its rows
    // in the four dependent tables must go along with the run.
    EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM events WHERE run_id='month_old'"), 0);
    EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM attempts WHERE run_id='month_old'"), 0);
    EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM owners WHERE run_id='month_old'"), 0);
    EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM changes WHERE run_id='month_old'"), 0);
  }
}

// Both a true flag and at least one id are needed. An empty list yields nullopt and not an empty
// set, because an empty set would make each session look unknown and its day-old finished runs
// prunable.
TEST(WorkflowStoreMaintenance, OnlyAnIndexFileWithRowsIsTrusted) {
  EXPECT_EQ(trusted_session_ids(false, {"a"}), std::nullopt);
  EXPECT_EQ(trusted_session_ids(true, {}), std::nullopt);
  EXPECT_EQ(trusted_session_ids(true, {"a", "b"}), (SessionIds{"a", "b"}));
}

// Two finished runs differ in age and baseline but share their prompt. Pruning the older one must
// drop only the object that no remaining run refers to.
TEST(WorkflowStoreMaintenance, ObjectsLiveWhileAnythingRefersToThem) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  std::string kept_hash, lost_hash;
  {
    auto store = open_store(path);
    const Json kept = {{"baseline", "kept"}};
    const Json lost = {{"baseline", "lost"}};
    // The hashes are worked out from the values themselves, so the checks can look up each object
    // after the run that named it is gone.
    kept_hash = workflow_value_hash(kept);
    lost_hash = workflow_value_hash(lost);
    Json old_run = make_run("old", "s", "/w1", "completed");
    // Zero puts this run 100 days before kNow, past the 30-day limit; the other run has age zero.
    old_run["updatedAt"] = 0;
    old_run["baseline"] = lost;
    Json live_run = make_run("live", "s", "/w2", "completed");
    live_run["updatedAt"] = kNow;
    live_run["baseline"] = kept;
    ASSERT_TRUE(insert_new_run(store, {old_run, std::nullopt}));
    ASSERT_TRUE(insert_new_run(store, {live_run, std::nullopt}));
  }
  auto pruned = prune_workflow_store(path, current_host_epoch(), std::nullopt, kNow);
  ASSERT_TRUE(pruned) << pruned.error().chain();
  // The lost baseline; the prompt both runs share stays.
  EXPECT_EQ(pruned->counts.objects, 1u);
  // Objects are stored as JSON text, hence the double quotes inside the SQL literal. A count of 1
  // also shows that the two runs shared a single row.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM objects WHERE value='\"Plan the change.\"'"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM objects WHERE hash='" + kept_hash + "'"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM objects WHERE hash='" + lost_hash + "'"), 0);
}

// The outcome of a judgement is worked out from the run it is about, so it has to be settled while
// that run's attempts can still be read. The judgement row outlives the run.
TEST(WorkflowStoreMaintenance, APrunedRunHasItsJudgementOutcomesWrittenFirst) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  {
    auto store = open_store(path);
    Json run = make_run("old", "s", "/w1", "completed");
    run["updatedAt"] = 0;
    run["attempts"][0]["stage"] = "worker";
    run["attempts"][0]["status"] = "completed";
    ASSERT_TRUE(insert_new_run(store, {run, std::nullopt}));
    // Inserted directly and without outcome or settled_at, so the row starts unsettled and only
    // pruning can fill those columns.
    ASSERT_TRUE(store.connection.execute(
        "INSERT INTO judgements(at,subject,hook,question,kind,value) VALUES "
        "(0,'old','triage','retry_same_seat','noul',0.1)"));
  }
  auto pruned = prune_workflow_store(path, current_host_epoch(), std::nullopt, kNow);
  ASSERT_TRUE(pruned) << pruned.error().chain();
  EXPECT_EQ(pruned->counts.runs, 1u);
  // The completed worker attempt settles this question as 1, whatever the predicted value of 0.1
  // was.
  EXPECT_EQ(query_int(path, "SELECT outcome FROM judgements WHERE subject='old'"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM judgements WHERE settled_at IS NOT NULL"), 1);
}

TEST(WorkflowStoreMaintenance, TrashesOldBackupsAndLocksOfEndedInstancesOnly) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  { auto store = open_store(path); }
  // An hour back is the base age. The touch helper adds minutes to it, so a larger argument makes
  // a younger file: backups a, b and c end up 60, 50 and 40 minutes old.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto touch = [&](const std::string& name, std::chrono::minutes back) {
    testing::write_file(dir / name, "");
    fs::last_write_time(dir / name, old + back);
    return dir / name;
  };
  const auto oldest = touch("runtime.before-schema-5-a.sqlite", std::chrono::minutes(0));
  touch("runtime.before-schema-5-b.sqlite", std::chrono::minutes(10));
  touch("runtime.before-schema-5-c.sqlite", std::chrono::minutes(20));
  const auto dead = touch("runtime.host-" + uuid_v4() + ".lock", std::chrono::minutes(0));
  const auto live = touch("runtime.host-" + uuid_v4() + ".lock", std::chrono::minutes(0));
  // flock belongs to the open file, so a lock held through this descriptor also conflicts with
  // another open of the same file in this process. That makes the file look like the lock of a
  // running instance.
  const int held = ::open(live.c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  testing::write_file(dir / ("runtime.host-" + uuid_v4() + ".lock"), "");  // too young
  // Old enough to go, but the part after "host-" is no UUID, so it must be left alone.
  touch("runtime.host-not-a-uuid.lock", std::chrono::minutes(0));

  auto pruned = prune_workflow_store(path, current_host_epoch(), std::nullopt, kNow);
  ::close(held);
  ASSERT_TRUE(pruned) << pruned.error().chain();
  // The vector comparison fixes the order too: lock files first, then backups. Only the oldest of
  // the three backups is listed, and of the locks only the one that is old, unheld and named by a
  // UUID.
  EXPECT_EQ(pruned->trash, (std::vector<fs::path>{dead, oldest}));
}

}  // namespace
}  // namespace quorvel::workflow::store
