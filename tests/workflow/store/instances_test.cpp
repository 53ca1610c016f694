// Several instances on one file, as real processes: concurrent writers lose
// nothing, a writer killed inside its transaction leaves the last committed
// state, and the runs of an ended instance are taken over by the next open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "workflow/store/store_fixture.h"

namespace quorvel::workflow::store {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// Runs `body` in a child process with an identity of its own; the child
// reports through its exit code only.
pid_t spawn_instance(const std::function<int(const std::string& epoch)>& body) {
  const pid_t pid = ::fork();
  // Leaving through _exit skips the destructors and exit handlers copied from the parent.
  // Otherwise the child could delete the parent's temporary folder or write its buffered test
  // output a second time.
  if (pid == 0) ::_exit(body(uuid_v4()));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which the test that kills its writer
  // relies on.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The new value depends on the old one, so a lost update shows up as a total that is too low. A
// missing counter is taken as 0.
Result<Json> bump(WorkflowStore& store) {
  return transition_run(store, "r1", "s1", [](Json& run) {
    run["lintBounces"] = run.value("lintBounces", 0) + 1;
    return ok();
  });
}

TEST(WorkflowStoreInstances, ThreeWritingProcessesLoseNoChange) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  {
    // The block closes this store before the processes are forked, since an SQLite connection must
    // not be carried across a fork.
    auto store = open_store(path);
    ASSERT_TRUE(insert_new_run(store, {make_run("r1", "s1", "/w1", "paused"), std::nullopt}));
  }
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    // Capturing by reference works across the fork, because each child has its own copy of the
    // parent's memory.
    children.push_back(spawn_instance([&](const std::string& epoch) {
      for (int n = 0; n < kEach; ++n) {
        // The store is opened anew for each change, so opening the file competes with the writers
        // as well. A failure ends the child with code 1, which the parent sees.
        auto store = open_workflow_store(path, epoch);
        if (!store || !bump(*store)) return 1;
      }
      return 0;
    }));
  }
  for (const pid_t child : children) EXPECT_EQ(wait_exit(child), 0);
  // Three children with 25 changes each must give 75. Revision, events and change sequence are one
  // higher, 76, since the insert counts as the first change.
  EXPECT_EQ(Json::parse(query_text(path, "SELECT state FROM runs"))["lintBounces"], 3 * kEach);
  EXPECT_EQ(query_int(path, "SELECT revision FROM runs"), 1 + 3 * kEach);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM events"), 1 + 3 * kEach);
  EXPECT_EQ(query_int(path, "SELECT sequence FROM changes"), 1 + 3 * kEach);
}

TEST(WorkflowStoreInstances, WriterKilledInsideItsTransactionLeavesTheCommittedRun) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  {
    auto store = open_store(path);
    ASSERT_TRUE(insert_new_run(store, {make_run("r1", "s1", "/w1", "paused"), std::nullopt}));
    ASSERT_TRUE(bump(store));
  }
  // The child sends one byte when its half-done work is in place. The parent blocks on reading it,
  // so the kill lands inside the transaction without relying on a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = spawn_instance([&](const std::string& epoch) {
    auto store = open_workflow_store(path, epoch);
    if (!store) return 1;
    // A half-written change: garbage state, a checkpoint and a counter step.
    if (!store->connection.execute("BEGIN IMMEDIATE; UPDATE runs SET state='{torn',revision=9;"
                                   "INSERT INTO events VALUES ('r1',9,'{torn');"
                                   "UPDATE counters SET value=value+1;")) {
      return 2;
    }
    const char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) return 3;
    ::pause();
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  EXPECT_EQ(wait_exit(child), -1);
  ::close(ready[0]);
  ::close(ready[1]);

  auto store = open_store(path);
  auto after = bump(store);
  ASSERT_TRUE(after) << after.error().chain();
  // One bump came before the fork and one after the kill, hence 2. The revision is 3: insert,
  // bump, bump. The child's revision 9 leaves no trace, and the run is not quarantined as corrupt.
  EXPECT_EQ((*after)["lintBounces"], 2);
  EXPECT_EQ(query_int(path, "SELECT revision FROM runs"), 3);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM events WHERE revision=9"), 0);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM corrupt_records"), 0);
}

TEST(WorkflowStoreInstances, RunsOfAnEndedInstanceAreTakenOverAndALiveOnesKept) {
  testing::TempDir dir;
  const fs::path path = dir / "runtime.sqlite";
  { auto store = open_store(path); }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = spawn_instance([&](const std::string& epoch) {
    auto store = open_workflow_store(path, epoch);
    // The child inserts a running run under its own epoch, then adds an active tool lease on
    // another folder with that same epoch.
    if (!store || !insert_new_run(*store, {make_run("r1", "s1", "/w1"), std::nullopt})) return 1;
    if (!store->connection.execute("INSERT INTO tool_leases VALUES ('/w2','s1/scope','[]',1,'" +
                                   epoch + "')")) {
      return 2;
    }
    const char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) return 3;
    ::pause();
    return 0;
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The epoch is made inside the child, so the parent has to read it from the file.
  const std::string child_epoch = query_text(path, "SELECT epoch FROM owners WHERE run_id='r1'");

  // While the other instance lives, its run and lease stay as they are.
  { auto store = open_store(path); }
  EXPECT_EQ(query_text(path, "SELECT epoch FROM owners"), child_epoch);
  EXPECT_EQ(query_int(path, "SELECT active FROM tool_leases"), 1);
  // The fallback is the opposite of the expected answer, here and below, so a lookup that fails
  // cannot pass for a correct one.
  EXPECT_EQ(host_epoch_is_live(path, child_epoch).value_or(false), true);

  ::kill(child, SIGKILL);
  // The kill call just sends the signal. Waiting makes sure the process has ended before its epoch
  // is checked.
  wait_exit(child);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(host_epoch_is_live(path, child_epoch).value_or(true), false);
  { auto store = open_store(path); }
  // The open after the child's death moves the run to this process, releases the lease, marks the
  // attempt interrupted and leaves the run in need of reconciliation at revision 2.
  EXPECT_EQ(query_text(path, "SELECT epoch FROM owners"), current_host_epoch());
  EXPECT_EQ(query_int(path, "SELECT active FROM tool_leases"), 0);
  const Json run = Json::parse(query_text(path, "SELECT state FROM runs"));
  EXPECT_EQ(run["status"], "needs_reconciliation");
  EXPECT_EQ(run["revision"], 2);
  EXPECT_EQ(query_text(path, "SELECT state FROM attempts").find("interrupted") != std::string::npos,
            true);
  // An epoch shaped like a path is answered as not live, rather than with an error.
  EXPECT_EQ(host_epoch_is_live(path, "../../etc/passwd").value_or(true), false);
}

}  // namespace
}  // namespace quorvel::workflow::store
