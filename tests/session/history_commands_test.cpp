// Rewind, fork and delete of sessions with real logs in the process's data
// directory and real git worktrees: the rewind of the last turn keeps a
// backup and refuses a stale prompt; a fork copies the conversation, never
// overwrites another session's data, and with a worktree gets a real
// checkout at the source's HEAD; a deletion moves everything the session
// owned to the Trash and always tells the interface.
#include "session/history_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/ids.h"
#include "git/worktrees.h"
#include "session_commands_fixture.h"
#include "store/fork.h"
#include "store/rewind.h"

namespace quorvel::session {
namespace {

using namespace commands_testing;
using nlohmann::ordered_json;

// Collects the ids in reply order, so a test can compare a whole conversation in one expectation.
// The reply must hold "events", because indexing a const json object never adds a missing key.
std::vector<std::string> event_ids(const ordered_json& reply) {
  std::vector<std::string> ids;
  for (const auto& event : reply["events"]) ids.push_back(event["id"].get<std::string>());
  return ids;
}

TEST(ForkTitle, KeepsOneSuffixAndShortensLongTitles) {
  // The suffix " (fork)" takes 7 characters, so a 60-character title would come to 67. It is cut
  // to 52, and with the one-character ellipsis that makes 52 + 1 + 7 = 60 again.
  const std::string sixty(60, 'a');
  struct Case {
    std::string title;
    std::string expected;
  } cases[] = {
      {"Fix the parser", "Fix the parser (fork)"},
      {"Fix the parser (fork)", "Fix the parser (fork)"},
      {" (fork)", " (fork)"},
      {"", " (fork)"},
      {sixty, std::string(52, 'a') + "\u2026 (fork)"},
      // 53 characters plus the suffix is exactly 60: kept whole.
      {std::string(53, 'b'), std::string(53, 'b') + " (fork)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fork_title(c.title), c.expected) << c.title;
  // Counted in characters, not bytes.
  std::string accented;
  // In UTF-8 this letter takes two bytes, so the title is 60 characters but 120 bytes. A cut at 52
  // bytes would keep just 26 letters and fail the comparison below.
  for (int i = 0; i < 60; ++i) accented += "\u00e9";
  std::string kept;
  for (int i = 0; i < 52; ++i) kept += "\u00e9";
  EXPECT_EQ(fork_title(accented), kept + "\u2026 (fork)");
}

// Adds nothing to the shared fixture; the name of its own makes these tests a separate suite in
// gtest's output and filters.
class HistoryCommandsTest : public SessionCommandsTest {};

TEST_F(HistoryCommandsTest, RewindCutsTheLastTurnKeepsABackupAndRefusesAStalePrompt) {
  auto repo = make_repo("repo");
  const auto session = id("s");
  // Two complete turns, so that the rewind has one to cut and one that must survive.
  const std::vector<AgentEvent> events = {
      prompt(session, "p1", "first prompt"), reply(session, "r1", "first answer"),
      prompt(session, "p2", "second prompt"), reply(session, "r2", "second answer")};
  add_session(session, repo, events);
  // The exact bytes of the log serve twice: they must be unchanged after the refusal and must turn
  // up in the backup after the rewind.
  const std::string before = testing::read_file(log_path(session));

  // "p1" is a real prompt of this session but no longer its last one, so the call must fail rather
  // than cut from there.
  auto stale = rewind_last_turn(*manager_, session, "p1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), store::kConversationChanged);
  EXPECT_EQ(testing::read_file(log_path(session)), before);

  auto rewound = rewind_last_turn(*manager_, session, "p2");
  ASSERT_TRUE(rewound) << rewound.error().chain();
  EXPECT_EQ((*rewound)["sessionId"], session);
  EXPECT_EQ((*rewound)["status"], "idle");
  // Both events of the second turn go, the prompt p2 as well as its answer r2.
  EXPECT_EQ(event_ids(*rewound), (std::vector<std::string>{"p1", "r1"}));
  EXPECT_EQ(row_of(session)->status, store::SessionStatus::Idle);

  // The old log is kept whole under the session's context.
  bool backed_up = false;
  std::error_code error;
  // With the error code, a folder that does not exist gives an empty walk instead of an exception,
  // and the test then fails on the expectation below. The backup is recognised by its content, so
  // its file name is free to change.
  for (auto& entry :
       fs::recursive_directory_iterator(data_ / "context" / session / "rewinds", error))
    if (entry.is_regular_file() && testing::read_file(entry.path()) == before) backed_up = true;
  EXPECT_TRUE(backed_up);
}

TEST_F(HistoryCommandsTest, ForkInTheSameCheckoutCopiesTheConversationAndLeavesTheSource) {
  auto repo = make_repo("repo");
  const auto source = id("src");
  const auto fork = id("fork");
  auto row =
      add_session(source, repo, {prompt(source, "p1", "hello"), reply(source, "r1", "hi there")});
  fs::create_directories(data_ / "pi_sessions");
  // Known bytes under the source's id, to be compared with the file found under the fork's id.
  testing::write_file(native_path(source), "{\"type\":\"session\"}\n");
  const std::string source_log = testing::read_file(log_path(source));

  // The last argument asks for no new worktree, so the fork must share the source's folder and
  // branch.
  auto forked = fork_session(*manager_, hooks_, source, fork, false);
  ASSERT_TRUE(forked) << forked.error().chain();
  EXPECT_EQ((*forked)["sessionId"], fork);
  EXPECT_EQ((*forked)["forkFrom"], source);
  EXPECT_EQ((*forked)["status"], "idle");
  EXPECT_EQ((*forked)["cwd"], row.cwd);
  EXPECT_EQ((*forked)["branch"], "main");
  EXPECT_EQ((*forked)["title"], "Fix the parser (fork)");
  // Accepts a reply that leaves the key out as well as one that holds null.
  EXPECT_TRUE(forked->value("worktreeName", ordered_json()).is_null());
  ASSERT_EQ((*forked)["events"].size(), 2u);
  // The copied events must be rewritten to the fork's id; a plain copy of the log would still name
  // the source here.
  for (const auto& event : (*forked)["events"]) EXPECT_EQ(event["sessionId"], fork);

  auto stored = row_of(fork);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fork_from, source);
  EXPECT_EQ(testing::read_file(native_path(fork)), "{\"type\":\"session\"}\n");
  EXPECT_EQ(testing::read_file(log_path(source)), source_log);
}

TEST_F(HistoryCommandsTest, ForkNeverOverwritesAnotherSessionsData) {
  auto repo = make_repo("repo");
  const auto source = id("src");
  add_session(source, repo, {prompt(source, "p1", "hello"), reply(source, "r1", "hi")});

  // An id with a row and a log of its own, and ids that only own a folder.
  const auto other = id("other");
  add_session(other, repo, {prompt(other, "o1", "mine"), reply(other, "o2", "keep me")});
  const std::string other_log = testing::read_file(log_path(other));
  const auto with_attachments = id("att");
  fs::create_directories(data_ / "attachments" / with_attachments);
  testing::write_file(data_ / "attachments" / with_attachments / "picture.png", "png");
  const auto with_context = id("ctx");
  // Just empty folders, with no row, log or file: that alone must be enough to make the id count
  // as taken.
  fs::create_directories(data_ / "context" / with_context / "notes");

  for (const auto& taken : {other, with_attachments, with_context}) {
    auto refused = fork_session(*manager_, hooks_, source, taken, false);
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(refused.error().text(), store::kForkIdInUse);
  }
  EXPECT_EQ(testing::read_file(log_path(other)), other_log);
  // A fork that had replaced this row would have left the title "Fix the parser (fork)".
  EXPECT_EQ(row_of(other)->title, "Fix the parser");
  EXPECT_EQ(testing::read_file(data_ / "attachments" / with_attachments / "picture.png"), "png");
  // The refusal must also come without a new row for an id that had none.
  EXPECT_FALSE(row_of(with_attachments));

  // As part of a path this id would climb out of the data directory. It is refused for its form,
  // with a different error from that of an id in use.
  auto invalid = fork_session(*manager_, hooks_, source, "../escape", false);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), kInvalidTaskIdentity);
}

TEST_F(HistoryCommandsTest, ForkInANewWorktreeMakesTheCheckoutAtTheSourceHead) {
  auto repo = make_repo("repo");
  const auto source = id("src");
  const auto fork = id("fork");
  add_session(source, repo, {prompt(source, "p1", "hello"), reply(source, "r1", "hi")});
  // Kept with the newline git prints, since it is compared with the raw output of the same command
  // in the new checkout.
  const std::string head = run_git_text(repo, {"rev-parse", "HEAD"});

  auto forked = fork_session(*manager_, hooks_, source, fork, true);
  ASSERT_TRUE(forked) << forked.error().chain();
  // The test does not choose the worktree's name; it takes it from the reply and derives the
  // expected path and branch from it.
  const std::string name = (*forked)["worktreeName"];
  const std::string cwd = (*forked)["cwd"];
  EXPECT_EQ(cwd, git::managed_worktree_path(repo.string(), name));
  EXPECT_EQ((*forked)["branch"], "worktree-" + name);
  EXPECT_EQ((*forked)["worktreeRemoved"], false);

  // A real checkout on its own branch, at the source's HEAD.
  ASSERT_TRUE(fs::is_regular_file(fs::path(cwd) / "README.md"));
  EXPECT_EQ(run_git_text(cwd, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(run_git_text(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}), "worktree-" + name + "\n");
  // The copied prompt must name the new checkout, not the folder in which the source's turn ran.
  ASSERT_EQ((*forked)["events"][0]["payload"]["type"], "user_message");
  EXPECT_EQ((*forked)["events"][0]["payload"]["cwd"], cwd);
}

TEST_F(HistoryCommandsTest, ForkRefusalsChangeNothing) {
  auto repo = make_repo("repo");
  const auto empty = id("empty");
  add_session(empty, repo, {});
  const auto sandbox = id("sandbox");
  auto row = add_session(sandbox, repo, {prompt(sandbox, "p1", "hello")});
  row.harness = events::HarnessKind::pi_sandbox();
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
  // Counted after the set-up above, so that a difference at the end can come from the refused
  // forks alone.
  const auto rows_before = store::session_index().session_index_snapshot();
  ASSERT_TRUE(rows_before);
  const auto count_before = (*rows_before)->size();

  struct Case {
    std::string source;
    // Set for the empty session, where the check at the end shows that the refusal left no
    // checkout behind.
    bool worktree;
    std::string error;
  } cases[] = {
      {id("missing"), false, "unknown session " + id("missing")},
      {sandbox, false, "Sandbox sessions cannot be forked yet"},
      {empty, true, std::string(kNothingToFork)},
  };
  for (const auto& c : cases) {
    auto refused = fork_session(*manager_, hooks_, c.source, id("f"), c.worktree);
    ASSERT_FALSE(refused) << c.source;
    EXPECT_EQ(refused.error().text(), c.error);
  }
  auto rows_after = store::session_index().session_index_snapshot();
  ASSERT_TRUE(rows_after);
  EXPECT_EQ((*rows_after)->size(), count_before);
  // The three cases try the same fork id, so this one path covers them all.
  EXPECT_FALSE(fs::exists(log_path(id("f"))));
  // No worktree was left behind by the refused fork.
  std::error_code error;
  // Passes when the root is missing or empty. If it exists but cannot be read, is_empty reports
  // false and the expectation fails, so a read error does not pass for an empty folder.
  EXPECT_FALSE(fs::exists(git::managed_worktrees_root(repo.string()), error) &&
               !fs::is_empty(git::managed_worktrees_root(repo.string()), error));
}

TEST_F(HistoryCommandsTest, DeleteMovesEverythingTheSessionOwnedToTheTrash) {
  auto repo = make_repo("repo");
  const auto session = id("s");
  auto row =
      add_session(session, repo, {prompt(session, "p1", "hello"), reply(session, "r1", "hi")});
  const std::string name = "amber-azure-atlas";
  auto worktree = git::add_session_worktree(repo, name, "HEAD");
  ASSERT_TRUE(worktree) << worktree.error().chain();
  // The deletion is given nothing but the session id, so the stored row must name the worktree
  // before the call.
  row.worktree_name = name;
  row.cwd = *worktree;
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
  fs::create_directories(data_ / "pi_sessions");
  testing::write_file(native_path(session), "{}\n");
  fs::create_directories(data_ / "attachments" / session);
  testing::write_file(data_ / "attachments" / session / "shot.png", "png");
  fs::create_directories(data_ / "context" / session / "notes");
  testing::write_file(data_ / "context" / session / "notes" / "plan.md", "plan");

  auto deleted = delete_session(*manager_, hooks_, session);
  ASSERT_TRUE(deleted) << deleted.error().chain();
  // True means there was a session to delete; the repeated call further down succeeds with false.
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(row_of(session));
  for (const fs::path& gone :
       {log_path(session), native_path(session), data_ / "attachments" / session,
        data_ / "context" / session, fs::path(*worktree)})
    EXPECT_FALSE(fs::exists(gone)) << gone;

  // The worktree and one bundle with every file and a manifest are in the Trash.
  bool bundle = false, checkout = false;
  // The Trash entries are told apart by content: manifest.json marks the bundle, and README.md,
  // which comes from the repository, marks the checkout.
  for (const auto& moved : trashed()) {
    if (fs::exists(moved / "manifest.json")) {
      bundle = true;
      // Inside the bundle the session id drops out of the path: attachments/<id>/shot.png becomes
      // attachments/shot.png.
      EXPECT_EQ(testing::read_file(moved / "attachments" / "shot.png"), "png");
      EXPECT_EQ(testing::read_file(moved / "context" / "notes" / "plan.md"), "plan");
      EXPECT_TRUE(fs::exists(moved / "events.jsonl"));
      EXPECT_TRUE(fs::exists(moved / "native.jsonl"));
    }
    if (fs::exists(moved / "README.md")) checkout = true;
  }
  EXPECT_TRUE(bundle);
  EXPECT_TRUE(checkout);
  // Moving the folder is not enough, because git goes on listing a worktree whose folder has gone
  // until its record is removed as well.
  EXPECT_EQ(run_git_text(repo, {"worktree", "list", "--porcelain"}).find(name), std::string::npos);
  // A later send to the deleted id is refused by its closed fence.
  EXPECT_TRUE(manager_->check_send_fence(session).closed);

  auto again = delete_session(*manager_, hooks_, session);
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_FALSE(*again);
  // One notice for each call, including the second, which found nothing to delete.
  EXPECT_EQ(workflow_changed(), (std::vector<ordered_json>{session, session}));
}

// Only a cloud task, whose id reads as a UUID, has a cloud workspace to
// destroy; a local session or another id asks for nothing.
TEST_F(HistoryCommandsTest, DeleteDestroysTheCloudWorkspaceOfACloudTaskOnly) {
  auto repo = make_repo("repo");
  std::vector<std::string> destroyed;
  // The id arrives as a view, so it is copied into a string that is still valid after the call.
  hooks_.destroy_cloud_workspace = [&](std::string_view session_id) {
    destroyed.emplace_back(session_id);
  };
  const std::string cloud = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string local = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const auto named = id("named-cloud");
  // Each of the last two sessions meets just one of the two conditions: the local one has the UUID
  // form without the sandbox harness, the named one the harness without the form.
  for (const auto& [session, sandboxed] :
       {std::pair{cloud, true}, std::pair{local, false}, std::pair{named, true}}) {
    auto row = add_session(session, repo, {});
    if (sandboxed) {
      row.harness = events::HarnessKind::pi_sandbox();
      ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
    }
    auto deleted = delete_session(*manager_, hooks_, session);
    ASSERT_TRUE(deleted) << deleted.error().chain();
    EXPECT_TRUE(*deleted);
  }
  // Comparing the whole list also catches a second request for the same workspace.
  EXPECT_EQ(destroyed, std::vector<std::string>{cloud});
}

TEST_F(HistoryCommandsTest, DeleteRefusesInvalidIdsAndStillTellsTheInterface) {
  // The last id consists of plain letters, so its length is the only thing wrong with it.
  const std::string ids[] = {"", "a/b", "a.b", std::string(129, 'a')};
  for (const auto& bad : ids) {
    auto refused = delete_session(*manager_, hooks_, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), kInvalidTaskIdentity);
  }
  // One notice for each of the four refusals, although nothing changed.
  EXPECT_EQ(workflow_changed().size(), 4u);
  EXPECT_TRUE(trashed().empty());
}

TEST_F(HistoryCommandsTest, DeleteKeepsTheSessionWhenItsWorktreeCannotBeRemoved) {
  auto repo = make_repo("repo");
  const auto session = id("s");
  auto row = add_session(session, repo, {prompt(session, "p1", "hello")});
  const std::string name = "brisk-bronze-beacon";
  auto worktree = git::add_session_worktree(repo, name, "HEAD");
  ASSERT_TRUE(worktree) << worktree.error().chain();
  row.worktree_name = name;
  row.cwd = *worktree;
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
  // Locked by a process that lives: this one.
  run_git_text(repo, {"worktree", "lock", "--reason", "(pid " + std::to_string(::getpid()) + ")",
                      *worktree});

  auto refused = delete_session(*manager_, hooks_, session);
  ASSERT_FALSE(refused);
  // The row, the log and the checkout must all survive, so a failure at the worktree may not leave
  // the session half deleted.
  EXPECT_TRUE(row_of(session));
  EXPECT_TRUE(fs::exists(log_path(session)));
  EXPECT_TRUE(fs::exists(fs::path(*worktree) / "README.md"));
  EXPECT_EQ(workflow_changed().size(), 1u);
}

}  // namespace
}  // namespace quorvel::session
