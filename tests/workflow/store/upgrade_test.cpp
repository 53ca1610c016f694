// Schema upgrades of real files written in the older layouts: the backup,
// record conversion with quarantine, the index rebuild and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/hash.h"
#include "workflow/store/schema.h"
#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// These are the tables that files of version 2 and later already have. write_old_file leaves them
// out for versions 0 and 1, so there the upgrade has to create objects, attempts and
// corrupt_records before it can move anything into them.
const std::string kSecondBatchOfSchemaTwo =
    "CREATE TABLE objects(hash TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE attempts(run_id TEXT NOT NULL, id TEXT NOT NULL, position INTEGER NOT NULL, "
    "state TEXT NOT NULL, PRIMARY KEY(run_id,id));"
    "CREATE TABLE traces(run_id TEXT NOT NULL, attempt_id TEXT NOT NULL, sequence INTEGER NOT "
    "NULL, revision INTEGER NOT NULL, state TEXT NOT NULL, "
    "PRIMARY KEY(run_id,attempt_id,sequence,revision));"
    "CREATE TABLE corrupt_records(source TEXT NOT NULL, key TEXT NOT NULL, raw TEXT NOT NULL, "
    "error TEXT NOT NULL, detected_at INTEGER NOT NULL, PRIMARY KEY(source,key));";

// The tables an old build wrote, without the second batch and with an old
// judgements table.
void write_old_file(const fs::path& path, int version, const std::string& rows_sql) {
  // The ASSERT macros return from the enclosing function, which must be void, so a failure here
  // ends this helper but not the test that called it.
  auto raw = Connection::open(path, Connection::Mode::read_write_create, 1000);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->execute(
      "CREATE TABLE runs(id TEXT PRIMARY KEY, session TEXT NOT NULL, workspace TEXT NOT NULL, "
      "active INTEGER NOT NULL, revision INTEGER NOT NULL, state TEXT NOT NULL);"
      "CREATE TABLE events(run_id TEXT NOT NULL, revision INTEGER NOT NULL, state TEXT NOT NULL, "
      "PRIMARY KEY(run_id,revision));"
      "CREATE TABLE tool_leases(workspace TEXT PRIMARY KEY, owner TEXT NOT NULL, calls TEXT NOT "
      "NULL, active INTEGER NOT NULL, epoch TEXT NOT NULL);"
      "CREATE TABLE judgements(id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, subject "
      "TEXT NOT NULL, hook TEXT NOT NULL, question TEXT NOT NULL, kind TEXT NOT NULL, value REAL, "
      "choice TEXT, confidence REAL);"
      "INSERT INTO judgements(at,subject,hook,question,kind) VALUES (1,'s1','h','q','bool');" +
      (version >= 2 ? kSecondBatchOfSchemaTwo : std::string()) + rows_sql +
      "PRAGMA user_version=" + std::to_string(version) + ";"));
}

// Matches on prefix and suffix because the middle of a backup's name varies. The suffix test also
// leaves out SQLite side files such as those ending in "-wal". Directory order is unspecified, so
// callers check the count before they use an entry.
std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("runtime.before-schema-5-") && name.ends_with(".sqlite")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Turns a JSON value into an SQL string literal by doubling each single quote: the text
// {"a":"it's"} becomes '{"a":"it''s"}'. The stored text is then exactly json_text(value), which
// lets the tests compare it byte for byte after the upgrade.
std::string sql_text(const Json& value) {
  std::string text = json_text(value);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// One file mixes records that convert with three that cannot: an event whose revision differs from
// its key, an event without a run, and a run that is not JSON. The upgrade must still succeed as a
// whole and set aside just the bad ones.
TEST(WorkflowStoreUpgrade, SchemaZeroConvertsRecordsAndQuarantinesTheUnreadable) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  Json run = make_run("r1", "s1", "/w1");
  // Has to equal the revision column of the r1 row below, or the run itself would be a mismatch
  // too.
  run["revision"] = 3;
  Json checkpoint = run;
  checkpoint["revision"] = 2;
  Json trace = {{"kind", "trace"}, {"event", "tool started"}};
  Json mismatched = run;
  mismatched["revision"] = 4;  // stored under revision 3
  // No row for this id goes into runs, so its event belongs to no run.
  Json ghost = make_run("ghost", "s9", "/w9");
  const std::string rows = "INSERT INTO runs VALUES ('r1','s1','/w1',1,3," + sql_text(run) +
                           ");"
                           "INSERT INTO runs VALUES ('r2','s1','/w2',0,5,'{not json');"
                           "INSERT INTO events VALUES ('r1',1," +
                           sql_text(trace) +
                           ");"
                           "INSERT INTO events VALUES ('r1',2," +
                           sql_text(checkpoint) +
                           ");"
                           "INSERT INTO events VALUES ('r1',3," +
                           sql_text(mismatched) +
                           ");"
                           "INSERT INTO events VALUES ('ghost',1," +
                           sql_text(ghost) + ");";
  write_old_file(path, 0, rows);
  // The object's hash is taken over the stored text, so this must be the same serialization that
  // sql_text put into the row.
  const std::string original_trace = json_text(trace);

  auto store = open_workflow_store(path, current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 5);

  // The trace row now points at its old value, stored once by hash.
  const Json converted =
      Json::parse(query_text(path, "SELECT state FROM events WHERE run_id='r1' AND revision=1"));
  const std::string hash = hash::sha256_hex(original_trace);
  EXPECT_EQ(converted, (Json{{"kind", "legacy_trace"}, {"evidence", {{"$object", hash}}}}));
  EXPECT_EQ(query_text(path, "SELECT value FROM objects WHERE hash='" + hash + "'"),
            original_trace);

  // The run row lists its attempts by id; the attempt has its own row.
  const Json row = Json::parse(query_text(path, "SELECT state FROM runs WHERE id='r1'"));
  EXPECT_EQ(row["attempts"], Json::array({"r1-a1"}));
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM attempts WHERE run_id='r1'"), 1);

  // Unreadable records keep their text in quarantine; the run's revision rose.
  EXPECT_EQ(
      query_text(path, "SELECT error FROM corrupt_records WHERE source='events' AND key='r1/3'"),
      kCheckpointMismatch);
  EXPECT_EQ(
      query_int(path,
                "SELECT COUNT(*) FROM corrupt_records WHERE source='events' AND key='ghost/1'"),
      1);
  EXPECT_EQ(query_text(path, "SELECT raw FROM corrupt_records WHERE source='runs' AND key='r2'"),
            "{not json");
  // The row was written at revision 5, and setting it aside raises that by one to 6 while the
  // state text stays as it was.
  EXPECT_EQ(query_int(path, "SELECT revision FROM runs WHERE id='r2'"), 6);
  EXPECT_EQ(query_text(path, "SELECT state FROM runs WHERE id='r2'"), "{not json");
  // The old table had no such column; the row that write_old_file inserted receives this value in
  // the upgrade.
  EXPECT_EQ(query_text(path, "SELECT backend FROM judgements"), "typesafe");

  // The backup is private and holds the file exactly as it was.
  const auto backups = backups_in(dir.path());
  // A fatal assertion, because the lines below index the first backup.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(file_mode(backups[0]), 0600u);
  EXPECT_EQ(query_text(backups[0], "SELECT state FROM events WHERE run_id='r1' AND revision=1"),
            original_trace);
  // Still 0, so the copy was taken before the upgrade changed the version.
  EXPECT_EQ(query_int(backups[0], "PRAGMA user_version"), 0);
}

// Matching ids and revisions are not enough: a record that does not read as
// a run keeps its old text and is set aside, not rewritten at version 5.
TEST(WorkflowStoreUpgrade, RecordsThatDoNotReadAsARunAreQuarantined) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  Json good = make_run("r1", "s1", "/w1");
  Json bad_run = make_run("r2", "s1", "/w2");
  // A number where a string belongs. The id, session, workspace and revision still agree with the
  // row, so only decoding the whole record can reveal the problem.
  bad_run["workflow"] = 7;
  // Damages the checkpoint of r1 but not its run row, which shows that the two are judged
  // separately.
  Json bad_checkpoint = good;
  bad_checkpoint["workflow"] = 7;
  const std::string rows = "INSERT INTO runs VALUES ('r1','s1','/w1',1,1," + sql_text(good) +
                           ");"
                           "INSERT INTO runs VALUES ('r2','s1','/w2',1,1," +
                           sql_text(bad_run) +
                           ");"
                           "INSERT INTO events VALUES ('r1',1," +
                           sql_text(bad_checkpoint) + ");";
  write_old_file(path, 1, rows);
  auto store = open_workflow_store(path, current_host_epoch());
  ASSERT_TRUE(store) << store.error().chain();
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 5);

  EXPECT_EQ(
      query_text(path, "SELECT raw FROM corrupt_records WHERE source='events' AND key='r1/1'"),
      json_text(bad_checkpoint));
  // Quarantine adds a copy: the event row itself also keeps its old text.
  EXPECT_EQ(query_text(path, "SELECT state FROM events WHERE run_id='r1'"),
            json_text(bad_checkpoint));
  EXPECT_EQ(query_text(path, "SELECT raw FROM corrupt_records WHERE source='runs' AND key='r2'"),
            json_text(bad_run));
  EXPECT_NE(query_text(path, "SELECT error FROM corrupt_records WHERE key='r2'")
                .find("invalid type: integer `7`"),
            std::string::npos);
  EXPECT_EQ(query_text(path, "SELECT state FROM runs WHERE id='r2'"), json_text(bad_run));
  // From revision 1 to 2, the same single step as for text that is not JSON.
  EXPECT_EQ(query_int(path, "SELECT revision FROM runs WHERE id='r2'"), 2);
  // The readable run is rewritten in the current form.
  EXPECT_EQ(Json::parse(query_text(path, "SELECT state FROM runs WHERE id='r1'"))["attempts"],
            Json::array({"r1-a1"}));
  // The checkpoint r1/1 and the run r2 make two; a third would mean that the readable run was set
  // aside as well.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM corrupt_records"), 2);
}

// From version 2 on, run records are left as they are, while the version, the index and the change
// rows are still brought up to date. The version 0 case covers a file without runs.
TEST(WorkflowStoreUpgrade, LaterSchemasOnlyRebuildTheIndex) {
  struct Case {
    int version;
    bool with_data;
    std::size_t backups;
  };
  // The first case expects no backup although write_old_file always inserts a judgements row, so
  // that row alone does not call for one. The other cases hold one run each and expect one backup.
  for (const Case c : {Case{0, false, 0}, Case{2, true, 1}, Case{3, true, 1}, Case{4, true, 1}}) {
    SCOPED_TRACE(c.version);
    testing::TempDir dir;
    const fs::path path = dir / "runtime.sqlite";
    // A state that is not a current record: only a conversion would touch it.
    const std::string rows =
        c.with_data ? "INSERT INTO runs VALUES ('r1','s1','/w1',0,1,'{\"old\":true}');" : "";
    write_old_file(path, c.version, rows);
    ASSERT_TRUE(open_workflow_store(path, current_host_epoch()));
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 5);
    EXPECT_EQ(backups_in(dir.path()).size(), c.backups);
    EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM sqlite_master WHERE name='one_writer'"), 1);
    // Without data there is no run to read back and no change to count.
    if (c.with_data) {
      EXPECT_EQ(query_text(path, "SELECT state FROM runs"), "{\"old\":true}");
      // A conversion would have set this state aside, since it does not read as a run; zero rows
      // shows that none ran.
      EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM corrupt_records"), 0);
      // The single run gives a single change row.
      EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM changes"), 1);
    }
  }
}

// An upgrade must not start while another instance has the file open. The test plays that instance
// by holding the lock file next to the database, first to see the refusal and then to see that it
// leaves nothing behind.
TEST(WorkflowStoreUpgrade, AnotherOpenInstanceHoldsTheUpgradeBack) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  write_old_file(path, 4, "INSERT INTO runs VALUES ('r1','s1','/w1',0,1,'{}');");
  // The other instance's shared hold of the reader lock.
  const int other = ::open((dir / "runtime.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // flock belongs to the open file description, so this separate open conflicts with the store's
  // own even within one process. A shared hold admits other shared holders but keeps out an
  // exclusive one.
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  auto refused = open_workflow_store(path, current_host_epoch());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCloseOtherInstances);
  // The refusal came before the schema changed, so the file is still at version 4.
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 4);
  ::close(other);
  // Our shared lock was taken back, so the next open upgrades.
  ASSERT_TRUE(open_workflow_store(path, current_host_epoch()));
  // Closing the descriptor released the other hold, and the same file now goes from 4 to 5.
  EXPECT_EQ(query_int(path, "PRAGMA user_version"), 5);
}

}  // namespace
}  // namespace quorvel::workflow::store
