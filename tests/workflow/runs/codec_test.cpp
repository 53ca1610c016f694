// The object codec and the transition frame on a real SQLite file: what rows
// a revision writes, what is shared, what reads back, and what is refused.
#include "workflow/store/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "testing/temp_dir.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"

namespace quorvel::workflow::store {
namespace {
namespace fs = std::filesystem;

class WorkflowCodec : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path path_ = dir_ / "runtime.sqlite";
  WorkflowStore store_ = open();

  WorkflowStore open() {
    auto store = open_workflow_store(path_, current_host_epoch());
    if (!store) ADD_FAILURE() << store.error().chain();
    return std::move(*store);
  }
  std::int64_t count(const std::string& sql) {
    auto value = store_.connection.query_int(sql);
    if (!value) ADD_FAILURE() << sql << ": " << value.error().chain();
    return value ? *value : -1;
  }
  Json insert(const WorkflowRun& run) {
    auto value = serialize_workflow_run(run);
    EXPECT_TRUE(value);
    auto inserted = insert_new_run(store_, {*value, std::nullopt});
    EXPECT_TRUE(inserted) << inserted.error().chain();
    return *value;
  }
  Result<Json> change(const RunOperation& operation, TransitionKind kind = TransitionKind::full) {
    return transition_run(store_, "r1", "s1", operation, kind);
  }
  Result<Json> load(bool hydrated = true) { return load_session_run(store_, "r1", "s1", hydrated); }
  Json stored_row() {
    auto statement = store_.connection.prepare("SELECT state FROM runs WHERE id='r1'");
    EXPECT_TRUE(statement && statement->step());
    return Json::parse(statement->column_text(0));
  }
};

TEST_F(WorkflowCodec, NullManifestsStoreNothingAndEqualValuesShareOneObject) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  run.attempts.push_back(sample_attempt("a2"));
  run.attempts.back().prompt = run.attempts.front().prompt;
  run.attempts.push_back(sample_attempt("a3"));
  run.attempts.back().prompt = "";
  insert(run);
  const Json row = stored_row();
  EXPECT_TRUE(row["baseline"].is_null());
  EXPECT_TRUE(row["routeBaseline"].is_null());
  EXPECT_FALSE(row.contains("verifiedFiles"));
  EXPECT_EQ(row["attempts"], Json::array({"r1-a1", "a2", "a3"}));
  // Two equal prompts share a row; the empty prompt is stored as "". The
  // checkpoint carries the encoded attempts themselves, not objects of them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE substr(value,1,1)='\"'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE substr(value,1,1)='{'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE value='\"\"'"), 1);
  {
    auto checkpoint = store_.connection.prepare("SELECT state FROM events");
    ASSERT_TRUE(checkpoint && *checkpoint->step());
    const Json value = Json::parse(checkpoint->column_text(0));
    ASSERT_EQ(value["attempts"].size(), 3u);
    EXPECT_EQ(value["attempts"][1]["id"], "a2");
    EXPECT_EQ(value["attempts"][1]["prompt"], value["attempts"][0]["prompt"]);
    EXPECT_TRUE(value["attempts"][1]["prompt"].contains("$object"));
    EXPECT_EQ(value["attempts"][1]["events"]["count"], 0);
  }

  auto back = load();
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ((*back)["attempts"][1]["prompt"], run.attempts.front().prompt);
  EXPECT_EQ((*back)["attempts"][2]["prompt"], "");
  auto light = load(false);
  ASSERT_TRUE(light) << light.error().chain();
  EXPECT_EQ((*light)["attempts"][0]["prompt"], "");
  EXPECT_TRUE((*light)["attempts"][0]["result"].is_null());
}

TEST_F(WorkflowCodec, EventsAreWrittenOncePerChangeAndOldRevisionsReadTheirOwn) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  run.attempts[0].events = {AnyJson{{"kind", "start"}},
                            AnyJson{{"kind", "tool_start"}, {"tool", "bash"}}};
  insert(run);  // revision 1
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 2);
  auto attempt_row = store_.connection.prepare("SELECT state FROM attempts");
  ASSERT_TRUE(attempt_row && attempt_row->step());
  const Json reference = Json::parse(attempt_row->column_text(0))["events"];
  *attempt_row = Statement();
  EXPECT_EQ(reference, (Json{{"count", 2}, {"last", "tool_start bash"}, {"revision", 1}}));

  // Appending one event: one trace row, the attempts row, no checkpoint.
  ASSERT_TRUE(change([](Json& r) {
    r["attempts"][0]["events"].push_back({{"kind", "usage"}});
    return ok();
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE run_id='r1'"), 1);

  // Rewriting event 1 at revision 3: one row at (1, 3); revision 2 still reads the old one.
  ASSERT_TRUE(change([](Json& r) {
    r["attempts"][0]["events"][1] = {{"kind", "tool_end"}, {"tool", "bash"}};
    r["status"] = "paused";
    return ok();
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE sequence=1 AND revision=3"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE run_id='r1'"), 2);
  Json old_reference = {{"count", 3}, {"last", "usage"}, {"revision", 2}};
  Json encoded = {{"id", "r1-a1"}, {"prompt", nullptr}, {"events", old_reference}};
  auto old = load_attempt_with_traces(store_.connection, "r1", encoded, true);
  ASSERT_TRUE(old) << old.error().chain();
  EXPECT_EQ((*old)["events"][1]["kind"], "tool_start");
  auto now = load();
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["attempts"][0]["events"][1]["kind"], "tool_end");

  // An unchanged attempt is carried over as stored: no new trace rows.
  ASSERT_TRUE(change([](Json& r) {
    r["status"] = "running";
    return ok();
  }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM traces"), 4);

  old_reference["count"] = 9;
  encoded["events"] = old_reference;
  auto short_trace = load_attempt_with_traces(store_.connection, "r1", encoded, true);
  ASSERT_FALSE(short_trace);
  EXPECT_EQ(short_trace.error().text(), "Workflow trace is incomplete");

  // A damaged trace row fails with the parser's own message.
  auto damage = store_.connection.prepare("UPDATE traces SET state='{oops' WHERE sequence=0");
  ASSERT_TRUE(damage);
  ASSERT_TRUE(damage->execute());
  *damage = Statement();
  auto unreadable = load_attempt_with_traces(store_.connection, "r1", encoded, true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), unparsable_text("{oops").text());
}

TEST_F(WorkflowCodec, ObjectsAreCheckedAgainstTheirHash) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  run.baseline = AnyJson{{"files", {{"a", "1"}}}, {"hash", "h"}};
  insert(run);
  const Json reference = stored_row()["baseline"];
  const std::string hash = reference["$object"];
  const auto set_value = [&](const std::string& text) {
    auto update = store_.connection.prepare("UPDATE objects SET value=? WHERE hash=?");
    ASSERT_TRUE(update);
    update->bind(1, text).bind(2, hash);
    ASSERT_TRUE(update->execute());
  };
  set_value("{ \"hash\" : \"h\", \"files\" : {\"a\":\"1\"} }");  // same value, other text
  auto same = load_workflow_object(store_.connection, reference);
  ASSERT_TRUE(same) << same.error().chain();
  EXPECT_EQ((*same)["hash"], "h");

  struct Case {
    const char* what;
    std::function<Result<Json>()> read;
    std::string message;
  };
  const Case cases[] = {
      {"changed value",
       [&] {
         set_value(R"({"hash":"x"})");
         return load_workflow_object(store_.connection, reference);
       },
       "Workflow evidence failed its integrity check"},
      {"not JSON",
       [&] {
         set_value("{oops");
         return load_workflow_object(store_.connection, reference);
       },
       "Workflow evidence is unreadable"},
      {"no row",
       [&] {
         return load_workflow_object(store_.connection, Json{{"$object", "00"}});
       },
       "Workflow evidence is missing"},
      {"not a reference", [&] { return load_workflow_object(store_.connection, Json("abc")); },
       "Invalid evidence reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = c.read();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), c.message);
  }
  // The run itself is set aside once a full read meets the damage.
  auto broken = change([](Json&) { return ok(); });
  ASSERT_FALSE(broken);
  // The parser's own message comes with it.
  EXPECT_TRUE(broken.error().text().starts_with(
      "Workflow evidence is unreadable: Workflow evidence is unreadable: " +
      unparsable_text("{oops").text()))
      << broken.error().text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrupt_records WHERE key='r1'"), 1);
}

TEST_F(WorkflowCodec, SettlingTransitionsKeepManifestsAndTouchOnlyTheRunningAttempt) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  run.baseline = AnyJson{{"hash", "base"}};
  run.attempts[0].status = "completed";
  run.attempts[0].result = "the plan";
  run.attempts.push_back(sample_attempt("a2", WorkflowStage::worker));
  insert(run);
  const Json baseline_reference = stored_row()["baseline"];

  auto settled = change(
      [](Json& r) {
        r["attempts"][1]["status"] = "interrupted";
        r["status"] = "needs_reconciliation";
        return ok();
      },
      TransitionKind::settling);
  ASSERT_TRUE(settled) << settled.error().chain();
  EXPECT_EQ(stored_row()["baseline"], baseline_reference);
  EXPECT_FALSE(stored_row().contains("verifiedFiles"));
  auto back = load();
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["attempts"][0]["result"], "the plan");  // the light copy was never written
  EXPECT_EQ((*back)["baseline"]["hash"], "base");

  struct Case {
    const char* what;
    RunOperation operation;
    std::string_view message;
  };
  const Case cases[] = {
      {"finished attempt",
       [](Json& r) {
         r["attempts"][0]["status"] = "failed";
         return ok();
       },
       kSettlingRewrite},
      {"manifest",
       [](Json& r) {
         r["verifiedFiles"] = {{"f", 1}};
         return ok();
       },
       kSettlingManifests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = change(c.operation, TransitionKind::settling);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.message);
  }
  EXPECT_EQ(count("SELECT revision FROM runs"), 2);
}

TEST_F(WorkflowCodec, ChangeThatBreaksTheRecordIsRefusedAndWritesNothing) {
  insert(sample_run("r1", "s1", "/w"));
  const Json intake = {{"intent", "fix"},        {"intentConfidence", 0.5}, {"hard", 0.1},
                       {"hardSignal", "s"},      {"nativeUi", 0},           {"route", "logic"},
                       {"routeConfidence", 0.5}, {"model", "juvo"}};
  const RunOperation bad[] = {
      [&](Json& r) {
        r["intake"] = intake;
        r["intake"]["subtle"] = std::numeric_limits<double>::quiet_NaN();
        return ok();
      },
      [](Json& r) {
        r["status"] = "lost";
        return ok();
      },
  };
  for (const auto& operation : bad) {
    auto refused = change(operation);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with(kCouldNotPersist)) << refused.error().text();
  }
  EXPECT_EQ(count("SELECT revision FROM runs"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM corrupt_records"), 0);
  ASSERT_TRUE(change([&](Json& r) {
    r["intake"] = intake;
    return ok();
  }));
  EXPECT_EQ(count("SELECT revision FROM runs"), 2);
}

}  // namespace
}  // namespace quorvel::workflow::store
