// The launch registry and the two existence queries on a real store file.
#include "workflow/runs/launch_registry.h"

#include <gtest/gtest.h>

#include "workflow/store/store_fixture.h"

namespace quorvel::workflow {
namespace {

namespace fs = std::filesystem;

// The answer, or the error's sentence.
std::string answer(const Result<bool>& result) {
  // Text in place of a bare bool keeps an error apart from a plain "false", and a failing
  // comparison then prints the error's own sentence.
  return result ? (*result ? "true" : "false") : result.error().chain();
}

// The slot is held by the object that begin() returns and is freed by its destructor. The test
// covers a refused second launch, a move, an exception and a plain release.
TEST(WorkflowLaunches, OneLaunchPerSessionReleasedOnEveryPath) {
  {
    auto first = WorkflowLaunch::begin("launch-a");
    ASSERT_TRUE(first);
    auto second = WorkflowLaunch::begin("launch-a");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), kLaunchAlreadyRunning);
    EXPECT_TRUE(workflow_launch_in_progress("launch-a"));
    EXPECT_FALSE(workflow_launch_in_progress("launch-b"));
    // Ownership passes to `moved`, which is destroyed before `first`. The emptied `first` must
    // then do no harm when its own destructor runs.
    auto moved = std::move(*first);
  }
  EXPECT_FALSE(workflow_launch_in_progress("launch-a"));
  try {
    // Unwinding destroys `held` before the handler is entered, so the begin() after the try block
    // succeeds only if that destructor freed the slot.
    auto held = WorkflowLaunch::begin("launch-a");
    throw std::runtime_error("launch failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(WorkflowLaunch::begin("launch-a"));
}

TEST(WorkflowLaunches, ExistenceQueriesReadTheStoreWithoutCreatingIt) {
  testing::TempDir dir;
  // Not even the parent directory exists, so a query that opened the store in creating mode would
  // leave a trace that the check below finds.
  const fs::path db = dir / "orchestration" / "runtime.sqlite";
  EXPECT_EQ(answer(session_has_active_run(db, "s1")), "false");
  EXPECT_FALSE(workflow_chat_admission(db, "s1"));
  EXPECT_FALSE(fs::exists(db.parent_path()));
  {
    // A launch counts as an active run before a row, or even a store file, exists, and only for
    // its own session.
    auto launch = WorkflowLaunch::begin("s1");
    EXPECT_EQ(answer(session_has_active_run(db, "s1")), "true");
    EXPECT_TRUE(workflow_chat_admission(db, "s1"));
    EXPECT_EQ(answer(session_has_active_run(db, "s2")), "false");
  }
  fs::create_directories(db.parent_path());
  {
    auto store = store::testing_support::open_store(db);
    // Each run has its own session and workspace, so the runs cannot stand in each other's way and
    // each status is asked about alone.
    const std::pair<const char*, const char*> runs[] = {
        {"p", "paused"}, {"c", "cancelling"}, {"r", "running"}, {"n", "needs_reconciliation"}};
    for (const auto& [id, status] : runs) {
      ASSERT_TRUE(store::insert_new_run(
          store, {store::testing_support::make_run(id, std::string("s-") + id,
                                                   std::string("/") + id, status),
                  std::nullopt}));
    }
    // Makes the run's state unreadable as JSON. It must still count as active, so the queries
    // cannot depend on parsing that column.
    ASSERT_TRUE(store.connection.execute("UPDATE runs SET state='x' WHERE id='r'"));
  }
  struct Case {
    const char* session;
    bool active;
    bool chat;
  };
  // All four statuses are active, but only "cancelling" lets chat in.
  for (const auto& c : {Case{"s-p", true, false}, Case{"s-c", true, true}, Case{"s-r", true, false},
                        Case{"s-n", true, false}, Case{"s-none", false, false}}) {
    SCOPED_TRACE(c.session);
    EXPECT_EQ(answer(session_has_active_run(db, c.session)), c.active ? "true" : "false");
    EXPECT_EQ(workflow_chat_admission(db, c.session), c.chat);
  }
  auto all = active_workflow_runs(db, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  // "n" was inserted last and yet comes first, so the list is not in insertion order.
  EXPECT_EQ(all->front(), (ActiveRunId{"n", "s-n"}));
  auto one = active_workflow_runs(db, std::string("s-c"));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<ActiveRunId>{{"c", "s-c"}}));
}

// The questions are asked on a connection kept between them: a run written
// after a question is seen by the next one, and a store made anew in the
// same place is read as the new file.
TEST(WorkflowLaunches, QuestionsSeeLaterRunsAndAStoreMadeAnew) {
  testing::TempDir dir;
  const fs::path db = dir / "orchestration" / "runtime.sqlite";
  fs::create_directories(db.parent_path());
  // Uses "cancelling" because it is the status that makes both questions answer yes, so one insert
  // flips both.
  auto add_run = [&](store::WorkflowStore& store, const char* id, const char* session) {
    ASSERT_TRUE(store::insert_new_run(
        store, {store::testing_support::make_run(id, session, std::string("/") + id, "cancelling"),
                std::nullopt}));
  };
  {
    auto store = store::testing_support::open_store(db);
    // Asked while the store is still empty, so that a connection already exists when the run is
    // added.
    EXPECT_FALSE(workflow_chat_admission(db, "s-a"));
    EXPECT_EQ(answer(session_has_active_run(db, "s-a")), "false");
    add_run(store, "a", "s-a");
    EXPECT_TRUE(workflow_chat_admission(db, "s-a"));
    EXPECT_EQ(answer(session_has_active_run(db, "s-a")), "true");
  }
  // The file goes away under the kept connection. An answer of true for "s-a" below would come
  // from the deleted file.
  fs::remove_all(db.parent_path());
  fs::create_directories(db.parent_path());
  {
    auto store = store::testing_support::open_store(db);
    add_run(store, "b", "s-b");
    EXPECT_FALSE(workflow_chat_admission(db, "s-a"));
    EXPECT_TRUE(workflow_chat_admission(db, "s-b"));
  }
  fs::remove_all(db.parent_path());
  EXPECT_FALSE(workflow_chat_admission(db, "s-b"));
  EXPECT_EQ(answer(session_has_active_run(db, "s-b")), "false");
  // Asking after the removal must neither repeat the old answer nor bring the directory back.
  EXPECT_FALSE(fs::exists(db.parent_path()));
}

}  // namespace
}  // namespace quorvel::workflow
