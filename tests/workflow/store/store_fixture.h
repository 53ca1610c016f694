// Helpers shared by the workflow store tests: run records and direct reads of
// the database file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "base/ids.h"
#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::store::testing_support {

// A valid run record with one running attempt.
inline Json make_run(const std::string& id, const std::string& session,
                     const std::string& workspace, const std::string& status = "running",
                     bool analysis = false) {
  WorkflowRun run = sample_run(id, session, workspace);
  run.workflow = "build";
  run.analysis = analysis;
  auto value = serialize_workflow_run(run);
  if (!value) ADD_FAILURE() << value.error().chain();
  (*value)["status"] = status;
  return *value;
}

// A gate receipt as a run's evidence stores it, with no checks or changes.
inline Json gate_receipt_json(const std::string& attempt, const std::string& scope,
                              const std::string& outcome) {
  return {{"attemptId", attempt},
          {"stage", "verify"},
          {"route", 0},
          {"scope", scope},
          {"at", 1},
          {"outcome", outcome},
          {"reviewed", "plan"},
          {"checks", Json::array()},
          {"facts", Json::array()},
          {"changed", Json::array()},
          {"changedTotal", 0},
          {"tier", "low"},
          {"tierReasons", Json::array()}};
}

inline WorkflowStore open_store(const std::filesystem::path& path,
                                const std::string& epoch = current_host_epoch()) {
  auto store = open_workflow_store(path, epoch);
  if (!store) ADD_FAILURE() << store.error().chain();
  return std::move(*store);
}

// A single integer from a plain read-only connection of our own.
inline std::int64_t query_int(const std::filesystem::path& path, const std::string& sql) {
  auto connection = Connection::open(path, Connection::Mode::read_only, 5000);
  if (!connection) return -1;
  auto value = connection->query_int(sql);
  if (!value) {
    ADD_FAILURE() << sql << ": " << value.error().chain();
    return -1;
  }
  return *value;
}

inline std::string query_text(const std::filesystem::path& path, const std::string& sql) {
  auto connection = Connection::open(path, Connection::Mode::read_only, 5000);
  if (!connection) return {};
  auto statement = connection->prepare(sql);
  if (!statement) return {};
  auto row = statement->step();
  return row && *row ? statement->column_text(0) : std::string();
}

inline unsigned file_mode(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777;
}

// A store on a real file in a temporary folder, with run insertion.
class StoreFileTest : public ::testing::Test {
 protected:
  ::quorvel::testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "runtime.sqlite";
  WorkflowStore store_ = open_store(path_);

  void insert(Json run) {
    auto inserted = insert_new_run(store_, {std::move(run), std::nullopt});
    ASSERT_TRUE(inserted) << inserted.error().chain();
  }
  std::int64_t count(const std::string& sql) { return query_int(path_, sql); }
};

}  // namespace quorvel::workflow::store::testing_support
