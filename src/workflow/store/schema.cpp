/*
 * Creates the workflow database's tables and indexes and brings an older database up to
 * kSchemaVersion. create_workflow_schema drives it: file modes first, then the tables, the upgrade
 * if the version seen is old, the late judgement columns, the lookup indexes and the change
 * numbers of runs that lack one. An upgrade runs under a migration file lock and an exclusive
 * reader lock, copies a database that holds data, then rewrites old events and runs in one
 * transaction. The steps share the caller's connection, and the stored user_version tells a later
 * open which of them are already done.
 */
#include "workflow/store/schema.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "workflow/log_targets.h"
#include "workflow/store/host_locks.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store {
namespace fs = std::filesystem;
namespace {

// Runs on each open, so its statements must leave existing tables and rows alone. In one_writer,
// json_valid guards json_extract, which raises an error on malformed JSON; an active row with
// unreadable state therefore still counts as its workspace's writer. An active run whose analysis
// is true extracts as 1, falls outside the index and can share the workspace. The counter is
// seeded once from the highest sequence, 41 if that is the maximum and 0 if there is none; later
// opens ignore the insert.
constexpr std::string_view kMainBatch = R"sql(
CREATE TABLE IF NOT EXISTS runs(id TEXT PRIMARY KEY, session TEXT NOT NULL, workspace TEXT NOT NULL, active INTEGER NOT NULL, revision INTEGER NOT NULL, state TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS one_writer ON runs(workspace) WHERE active=1 AND CASE WHEN json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END=0;
CREATE TABLE IF NOT EXISTS events(run_id TEXT NOT NULL, revision INTEGER NOT NULL, state TEXT NOT NULL, PRIMARY KEY(run_id,revision));
CREATE TABLE IF NOT EXISTS owners(run_id TEXT PRIMARY KEY, epoch TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tool_leases(workspace TEXT PRIMARY KEY, owner TEXT NOT NULL, calls TEXT NOT NULL, active INTEGER NOT NULL, epoch TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS session_fences(session TEXT PRIMARY KEY, generation INTEGER NOT NULL, retired INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS retired_scopes(session TEXT NOT NULL, scope TEXT NOT NULL, PRIMARY KEY(session,scope));
CREATE TABLE IF NOT EXISTS retired_workspaces(session TEXT NOT NULL, workspace TEXT NOT NULL, PRIMARY KEY(session,workspace));
CREATE TABLE IF NOT EXISTS session_stops(session TEXT PRIMARY KEY, active INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS stop_epochs(session TEXT PRIMARY KEY, epoch TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS changes(run_id TEXT PRIMARY KEY, sequence INTEGER NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS judgements(id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, subject TEXT NOT NULL, hook TEXT NOT NULL, question TEXT NOT NULL, kind TEXT NOT NULL, value REAL, choice TEXT, confidence REAL, backend TEXT NOT NULL DEFAULT 'typesafe');
CREATE INDEX IF NOT EXISTS judgements_by_subject ON judgements(subject, at);
CREATE TABLE IF NOT EXISTS check_history(id INTEGER PRIMARY KEY AUTOINCREMENT, workspace TEXT NOT NULL, command TEXT NOT NULL, kind TEXT NOT NULL, at INTEGER NOT NULL, outcome TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS check_history_by_command ON check_history(workspace, command, id);
CREATE TABLE IF NOT EXISTS lessons_settled(workspace TEXT NOT NULL, id TEXT NOT NULL, how TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(workspace,id));
INSERT OR IGNORE INTO counters VALUES ('changes',(SELECT COALESCE(MAX(sequence),0) FROM changes));
)sql";

// Executed inside the conversion transaction, since converting a record writes to these tables. An
// empty database below version 2 passes through the same step and gets them there.
constexpr std::string_view kSecondBatch = R"sql(
CREATE TABLE IF NOT EXISTS objects(hash TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS attempts(run_id TEXT NOT NULL, id TEXT NOT NULL, position INTEGER NOT NULL, state TEXT NOT NULL, PRIMARY KEY(run_id,id));
CREATE TABLE IF NOT EXISTS traces(run_id TEXT NOT NULL, attempt_id TEXT NOT NULL, sequence INTEGER NOT NULL, revision INTEGER NOT NULL, state TEXT NOT NULL, PRIMARY KEY(run_id,attempt_id,sequence,revision));
CREATE TABLE IF NOT EXISTS corrupt_records(source TEXT NOT NULL, key TEXT NOT NULL, raw TEXT NOT NULL, error TEXT NOT NULL, detected_at INTEGER NOT NULL, PRIMARY KEY(source,key));
)sql";

// IF NOT EXISTS compares only the name, so an index called one_writer with another definition
// would survive the main batch. Dropping it first forces the present condition.
constexpr std::string_view kRebuildOneWriter =
    "DROP INDEX IF EXISTS one_writer;"
    "CREATE UNIQUE INDEX one_writer ON runs(workspace) WHERE active=1 AND CASE WHEN "
    "json_valid(state) THEN COALESCE(json_extract(state,'$.analysis'),0) ELSE 0 END=0;";

constexpr std::string_view kRunsIndexes =
    "CREATE INDEX IF NOT EXISTS runs_by_session ON runs(session, active);"
    "CREATE INDEX IF NOT EXISTS runs_by_workspace ON runs(workspace, active);";

struct AddedColumn {
  std::string_view name;
  std::string_view statement;
};
// The main batch does not alter an existing judgements table, so columns it may lack are added one
// by one. A table it has just created already has backend and needs only the other five. SQLite
// accepts an added NOT NULL column only with a non-null default.
constexpr std::array<AddedColumn, 6> kAddedJudgementColumns = {{
    {"backend", "ALTER TABLE judgements ADD COLUMN backend TEXT NOT NULL DEFAULT 'typesafe';"},
    {"latency_ms", "ALTER TABLE judgements ADD COLUMN latency_ms INTEGER;"},
    {"request_bytes", "ALTER TABLE judgements ADD COLUMN request_bytes INTEGER;"},
    {"model", "ALTER TABLE judgements ADD COLUMN model TEXT;"},
    {"outcome", "ALTER TABLE judgements ADD COLUMN outcome INTEGER;"},
    {"settled_at", "ALTER TABLE judgements ADD COLUMN settled_at INTEGER;"},
}};

Result<void> chmod_private(const fs::path& path) {
  while (::chmod(path.c_str(), 0600) != 0) {
    if (errno == EINTR) continue;
    return fail_errno(errno);
  }
  return ok();
}

Result<void> set_user_version(Connection& connection, int version) {
  // The number is one of our constants, never outside text.
  return connection.execute("PRAGMA user_version=" + std::to_string(version));
}

// Must be called outside a transaction, because SQLite refuses VACUUM inside one.
Result<void> back_up(Connection& connection, const fs::path& database_path, std::uint32_t version) {
  const fs::path backup = sibling_with_extension(database_path, std::string(kBackupTemplateStart) +
                                                                    std::to_string(kSchemaVersion) +
                                                                    "-" + uuid_v4() + ".sqlite");
  // The file is created here, before SQLite opens it, so the copy has owner-only mode from the
  // start. O_EXCL ensures a new, empty file, and VACUUM INTO accepts an existing file only when it
  // is empty. The descriptor is kept for the fsync below.
  const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(Error::with_cause("Could not create the workflow migration backup",
                                  Error::from_errno(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string text = backup.string();
  if (!text::is_valid_utf8(text)) return fail("Workflow backup path is not UTF-8");
  auto vacuum = QV_TRY(connection.prepare("VACUUM main INTO ?"));
  vacuum.bind(1, text);
  if (auto done = vacuum.run(); !done) {
    return fail("Could not back up workflow storage before migration: " + done.error().text());
  }
  // Linux has no F_FULLFSYNC; fsync reaches stable storage here.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return fail(
        Error::with_cause("Could not make the workflow backup durable", Error::from_errno(errno)));
  }
  log::info(kWorkflowStoreLogTarget, "Workflow schema {} backup: {}", version, text);
  return ok();
}

// One savepoint per record: a record that cannot be converted is put back as
// it was and quarantined, and the upgrade goes on.
Result<void> in_savepoint(Connection& connection, const std::function<Result<void>()>& convert,
                          const std::function<Result<void>(const Error&)>& quarantine) {
  // A savepoint nests inside the upgrade's open transaction, so undoing one record, with any
  // objects or attempts it stored, leaves the records before it converted.
  QV_TRY_VOID(connection.execute("SAVEPOINT convert_record"));
  auto converted = convert();
  if (converted) return connection.execute("RELEASE convert_record");
  // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so it must also be
  // released. Quarantine comes after both, or its own rows would be undone too. An error from it
  // is returned and ends the whole upgrade.
  QV_TRY_VOID(connection.execute("ROLLBACK TO convert_record; RELEASE convert_record"));
  return quarantine(converted.error());
}

bool is_trace_kind(const Json& value) {
  if (!value.is_object() || !value.contains("kind")) return false;
  return value["kind"] == "trace" || value["kind"] == "legacy_trace";
}

// An old record with its attempts put inside it, read as a run: a record
// that does not read is quarantined rather than rewritten at the new version.
Result<WorkflowRun> decode_legacy_run(Connection& connection, const Json& value) {
  std::vector<Json> attempts = QV_TRY(run_id_and_attempts(connection, value));
  Json legacy = value;
  legacy["attempts"] = Json(std::move(attempts));
  return decode_workflow_run(legacy);
}

// Rewrites one event in place. A trace moves whole into an object and the event keeps only a
// reference to it; anything else must read as a run and becomes a checkpoint. A returned error
// makes in_savepoint restore the event and quarantine it.
Result<void> convert_event(Connection& connection, const std::string& run_id, std::int64_t revision,
                           const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, tested on the next line,
  // instead of a throw.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(std::string(kRecordUnreadable));
  Json converted;
  if (is_trace_kind(value)) {
    converted = Json{{"kind", "legacy_trace"},
                     {"evidence", QV_TRY(put_workflow_object(connection, value))}};
  } else {
    const WorkflowRun run = QV_TRY(decode_legacy_run(connection, value));
    // Events have no session column, so the session to compare with comes from the run's row. An
    // event whose run row is gone fails here and is quarantined.
    auto owner = QV_TRY(connection.prepare("SELECT session FROM runs WHERE id=?"));
    owner.bind(1, run_id);
    if (!QV_TRY(owner.step())) return fail(std::string(kNoRows));
    const std::string session = owner.column_text(0);
    // The sign test is needed beside the cast: a stored revision of -1 casts to
    // 18446744073709551615, which a record could carry as its unsigned revision.
    if (run.id != run_id || run.session_id != session ||
        run.revision != static_cast<std::uint64_t>(revision) || revision < 0) {
      return fail(std::string(kCheckpointMismatch));
    }
    const Json serialized = QV_TRY(serialize_workflow_run(run));
    converted = QV_TRY(encode_run_record(connection, serialized, nullptr, nullptr)).checkpoint;
  }
  auto update =
      QV_TRY(connection.prepare("UPDATE events SET state=? WHERE run_id=? AND revision=?"));
  update.bind(1, json_text(converted)).bind(2, run_id).bind(3, revision);
  return update.execute();
}

// Checks the row's identity, reads the old record as a run, and writes it back in two parts: the
// attempts table is filled from the checkpoint form, the row takes the row form. The revision
// column stays as it was.
Result<void> convert_run(Connection& connection, const std::string& id, const std::string& session,
                         const std::string& workspace, std::int64_t revision,
                         const std::string& text) {
  const Json value = QV_TRY(decode_run_state(text, id, session, workspace, revision));
  const Json run = QV_TRY(serialize_workflow_run(QV_TRY(decode_legacy_run(connection, value))));
  const StoredForms forms = QV_TRY(encode_run_record(connection, run, nullptr, nullptr));
  QV_TRY_VOID(upsert_run_attempts(connection, id, forms.checkpoint));
  auto update = QV_TRY(connection.prepare("UPDATE runs SET state=? WHERE id=?"));
  update.bind(1, json_text(forms.row)).bind(2, id);
  return update.execute();
}

Result<void> convert_records(Connection& connection) {
  QV_TRY_VOID(connection.execute(kSecondBatch));
  // Serves both loops. Rows are read fully into a vector before any is converted, because SQLite
  // does not define whether a SELECT still being stepped sees updates to its own table. Events
  // leave session and workspace empty.
  struct Row {
    std::string id, session, workspace, state;
    std::int64_t revision = 0;
  };
  std::vector<Row> events;
  {
    auto query = QV_TRY(
        connection.prepare("SELECT run_id,revision,state FROM events ORDER BY run_id,revision"));
    while (QV_TRY(query.step()))
      events.push_back({query.column_text(0), {}, {}, query.column_text(2), query.column_int(1)});
  }
  for (const auto& row : events) {
    QV_TRY_VOID(in_savepoint(
        connection, [&] { return convert_event(connection, row.id, row.revision, row.state); },
        [&](const Error& error) {
          // corrupt_records is keyed by source and key, so an event needs its revision in the key:
          // revision 7 of run r1 becomes "r1/7".
          return quarantine_record(connection, "events",
                                   row.id + "/" + std::to_string(row.revision), row.state,
                                   error.chain());
        }));
  }
  std::vector<Row> runs;
  {
    auto query = QV_TRY(
        connection.prepare("SELECT id,session,workspace,revision,state FROM runs ORDER BY rowid"));
    while (QV_TRY(query.step())) {
      runs.push_back({query.column_text(0), query.column_text(1), query.column_text(2),
                      query.column_text(4), query.column_int(3)});
    }
  }
  for (const auto& row : runs) {
    QV_TRY_VOID(in_savepoint(
        connection,
        [&] {
          return convert_run(connection, row.id, row.session, row.workspace, row.revision,
                             row.state);
        },
        [&](const Error& error) {
          return quarantine_record(connection, "runs", row.id, row.state, error.chain());
        }));
  }
  // Stamped last and in the same transaction as the records, so version 2 means that the
  // conversion was committed in full.
  return set_user_version(connection, 2);
}

// Called with the migration lock held.
Result<void> open_workflow_database(int reader_fd, Connection& connection,
                                    const fs::path& database_path, std::uint32_t version) {
  if (auto exclusive = detail::try_flock(reader_fd, LOCK_EX); !exclusive) {
    return fail(Error::with_cause(std::string(kCloseOtherInstances), exclusive.error()));
  }
  // The main batch has already created these tables, so the query works on a new database too,
  // where it gives 0 and no backup is made.
  const bool holds_data =
      QV_TRY(connection.query_int("SELECT EXISTS(SELECT 1 FROM runs) OR EXISTS(SELECT 1 FROM "
                                  "events) OR EXISTS(SELECT 1 FROM "
                                  "tool_leases)")) != 0;
  if (holds_data) QV_TRY_VOID(back_up(connection, database_path, version));
  if (version < 3) {
    // The lambda catches the early returns of QV_TRY, so that a failure at any step, commit
    // included, reaches the rollback and the wrapped error below.
    auto converted = [&]() -> Result<void> {
      auto transaction = QV_TRY(Transaction::begin(connection));
      // At version 2 the records are already converted, as when an earlier upgrade ended before
      // its last step, and converting them again is skipped.
      if (QV_TRY(read_user_version(connection)) != 2) QV_TRY_VOID(convert_records(connection));
      return transaction.commit();
    }();
    if (!converted) {
      connection.rollback_quietly();
      return fail(Error::with_cause(std::string(kUpgradeFailed), converted.error()));
    }
  }
  // The final version is set only after the index is rebuilt, so an interruption between the two
  // makes the next open repeat the rebuild.
  QV_TRY_VOID(connection.execute(kRebuildOneWriter));
  return set_user_version(connection, kSchemaVersion);
}

Result<void> upgrade_check(Connection& connection, const fs::path& database_path) {
  const fs::path migration_path = sibling_with_extension(database_path, "migration.lock");
  const int fd = QV_TRY(detail::open_lock_file(migration_path, true));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int code = 0;
  // flock blocks until another upgrading process lets go. A signal can interrupt the wait with
  // EINTR, which is retried; other errors end the loop with code nonzero.
  while ((code = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (code != 0) {
    return fail(Error::with_cause("Could not reserve workflow storage migration",
                                  Error::from_errno(errno)));
  }
  // Read again under the lock: the caller's version dates from before the wait, during which
  // another process may have finished the upgrade. The lock is held until closer runs, after the
  // upgrade has returned.
  const std::uint32_t version = QV_TRY(read_user_version(connection));
  if (version >= kSchemaVersion) return ok();
  return detail::with_reader_lock_released(database_path, [&](int reader_fd) {
    return open_workflow_database(reader_fd, connection, database_path, version);
  });
}

}  // namespace

// SQLite keeps this number as a signed 32-bit value. A negative one wraps, -1 to 4294967295, and
// then counts as newer than kSchemaVersion.
Result<std::uint32_t> read_user_version(Connection& connection) {
  const std::int64_t version = QV_TRY(connection.query_int("PRAGMA user_version"));
  return static_cast<std::uint32_t>(version);
}

// Only lists the ALTER statements still needed and runs none, so it can serve both as a cheap test
// and as the work list.
Result<std::vector<std::string>> add_judgement_columns(Connection& connection) {
  std::set<std::string> present;
  auto query = QV_TRY(connection.prepare("SELECT name FROM pragma_table_info('judgements')"));
  while (QV_TRY(query.step())) present.insert(query.column_text(0));
  std::vector<std::string> statements;
  for (const auto& column : kAddedJudgementColumns) {
    if (!present.contains(std::string(column.name))) statements.emplace_back(column.statement);
  }
  return statements;
}

// version_seen is the version the caller read earlier; it only decides whether to take the upgrade
// path, which reads the number anew.
Result<void> create_workflow_schema(Connection& connection, const fs::path& database_path,
                                    std::uint32_t version_seen) {
  QV_TRY_VOID(chmod_private(database_path));
  // SQLite gives the journal the database's mode, but a journal left by an
  // older build may be wider.
  const fs::path journal = database_path.string() + "-journal";
  if (::access(journal.c_str(), F_OK) == 0) QV_TRY_VOID(chmod_private(journal));
  // Must precede the upgrade, which queries runs, events and tool_leases.
  QV_TRY_VOID(connection.execute(kMainBatch));
  if (version_seen < kSchemaVersion) QV_TRY_VOID(upgrade_check(connection, database_path));
  // The first call avoids a transaction when nothing is missing. The list is made again inside the
  // transaction, since another process may have added a column in between and adding it twice is
  // an error.
  if (!QV_TRY(add_judgement_columns(connection)).empty()) {
    auto added = [&]() -> Result<void> {
      auto transaction = QV_TRY(Transaction::begin(connection));
      for (const auto& statement : QV_TRY(add_judgement_columns(connection))) {
        QV_TRY_VOID(connection.execute(statement));
      }
      return transaction.commit();
    }();
    if (!added) return added;
  }
  QV_TRY_VOID(connection.execute(kRunsIndexes));
  // Runs without a row in changes get a sequence here. The ids are collected first because
  // record_run_change writes to the table the query reads. If a call fails, runs already numbered
  // drop out of the query at the next open.
  std::vector<std::string> unchanged;
  {
    auto query = QV_TRY(
        connection.prepare("SELECT id FROM runs WHERE id NOT IN (SELECT run_id FROM changes)"));
    while (QV_TRY(query.step())) unchanged.push_back(query.column_text(0));
  }
  for (const auto& id : unchanged) QV_TRY_VOID(record_run_change(connection, id));
  return ok();
}

}  // namespace quorvel::workflow::store
