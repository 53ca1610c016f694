/*
 * Runs worktree cleanup against a real git repository in a temporary folder, with the session
 * store replaced by plain vectors. SetUp installs hooks over those vectors: the code under test
 * reads rows_, live_ and limits_ through them, and its removals land in removed_sessions_ and
 * trashed_ for the tests to inspect. Rows have to be added before the call they should influence,
 * and a project's worktrees are found through a row that names it. The WorktreeSizes tests need no
 * sessions and cover disk sizes and the cache that saves measuring them again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "../git_fixture.h"
#include "app/reply_box.h"
#include "base/app_data_dir.h"
#include "git/worktree_cleanup.h"
#include "git/worktree_commands.h"
#include "git/worktree_sizes.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::git;
using testing::set_mtime;
using Outcome = WorktreeCleanupOutcome;

// The hooks capture this and read the members at call time, so a test can change limits_, live_ or
// refuse_removal_ between two calls without installing anything again.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(project_);
    hooks_.session_rows = [this]() -> Result<store::SharedSessionRows> {
      return std::make_shared<const store::SessionRows>(rows_.begin(), rows_.end());
    };
    hooks_.find_session =
        [this](const std::string& id) -> Result<std::optional<store::SessionIndexItem>> {
      for (const auto& row : rows_) {
        if (row.session_id == id) return row;
      }
      return std::optional<store::SessionIndexItem>();
    };
    hooks_.live_session_ids = [this] { return live_; };
    hooks_.remove_worktree_of_session = [this](const std::string& id) -> Result<void> {
      removed_sessions_.push_back(id);
      if (refuse_removal_) return fail("Worktree removal failed; task admission remains closed.");
      for (auto& row : rows_) {
        if (row.session_id != id) continue;
        if (row.worktree_name)
          fs::remove_all(managed_worktree_path(row.project_path, *row.worktree_name));
        row.worktree_removed = true;
        row.cwd = row.project_path;
      }
      return {};
    };
    hooks_.worktree_settings = [this] { return limits_; };
    hooks_.trash = [this](const fs::path& path) -> Result<void> {
      // Pushing first starts the numbering at 1 and gives each trashed path its own target name,
      // so two folders with the same file name do not collide.
      trashed_.push_back(path);
      fs::create_directories(temp_.path() / "trash");
      fs::rename(path, temp_.path() / "trash" / std::to_string(trashed_.size()));
      return {};
    };
    // A row that names the project, so that its worktrees are listed.
    row("anchor", std::nullopt).archived = true;
  }
  // The returned reference points into rows_ and holds until the next call appends to the vector,
  // so callers set extra fields in the same statement.
  store::SessionIndexItem& row(const std::string& id, std::optional<std::string> worktree) {
    store::SessionIndexItem item;
    item.session_id = id;
    item.project_path = project_.string();
    // Has to read the name before it is moved into the item.
    item.cwd = worktree ? managed_worktree_path(project_.string(), *worktree) : project_.string();
    item.worktree_name = std::move(worktree);
    item.title = "title " + id;
    rows_.push_back(std::move(item));
    return rows_.back();
  }
  // Returns the new worktree's path, or an empty string after recording a test failure. An mtime
  // of 0 leaves the folder's own time alone; other values fix its place in the oldest-first order.
  std::string add(const std::string& name, long mtime = 0) {
    auto path = add_session_worktree(project_, name, "HEAD");
    EXPECT_TRUE(path) << path.error().text();
    if (mtime != 0) set_mtime(*path, mtime);
    return path.value_or("");
  }
  // A worktree without a session of its own still shows up here, because the anchor row names the
  // project.
  std::vector<std::string> remaining() {
    std::vector<std::string> names;
    for (const auto& worktree : collect_managed_worktrees(session_rows(hooks_), SizeMode::kNone))
      names.push_back(worktree.name);
    std::ranges::sort(names);
    return names;
  }

  quorvel::testing::TempDir temp_;
  fs::path project_ = temp_.path() / "project";
  std::vector<store::SessionIndexItem> rows_;
  std::vector<std::string> live_;
  std::vector<std::string> removed_sessions_;
  std::vector<fs::path> trashed_;
  bool refuse_removal_ = false;
  settings::WorktreeSettings limits_;
  SessionHooks hooks_;
};

TEST_F(CleanupTest, VerdictsInTheirOrderOfPrecedence) {
  const std::string clean = add("calm-azure-atlas");
  const std::string dirty = add("brisk-bronze-beacon");
  write_file(fs::path(dirty) / "wip.txt", "w\n");
  const std::string live = add("eager-denim-delta");
  const std::string gone = add("fleet-gold-grove");
  fs::remove_all(gone);
  const std::string locked = add("gentle-hazel-isle");
  // The lock reason carries this test's own pid, a process certain to be running, so the lock
  // counts as live.
  git(project_,
      {"worktree", "lock", "--reason", "busy (pid " + std::to_string(::getpid()) + ")", locked});
  write_file(fs::path(locked) / "wip.txt", "w\n");  // a live lock wins over work
  // The trailing "/." names the same folder in another spelling, so a plain string comparison with
  // the path would miss it.
  const std::set<std::string> running = {live + "/."};
  struct Case {
    std::string path;
    Outcome outcome;
  };
  const Case cases[] = {
      {clean, Outcome::kRemoved},
      {dirty, Outcome::kSkippedDirty},
      {live, Outcome::kSkippedLive},
      {gone, Outcome::kAlreadyGone},
      {locked, Outcome::kSkippedLocked},
      {(project_ / "elsewhere").string(), Outcome::kSkippedUnmanaged},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_name(classify_worktree(project_.string(), c.path, running)),
              outcome_name(c.outcome))
        << c.path;
}

TEST_F(CleanupTest, OneSessionsCleanUp) {
  add("calm-azure-atlas");
  row("clean", "calm-azure-atlas");
  row("checkout", std::nullopt);
  // Differs from "checkout" in the flag: neither has a worktree name, yet worktree_removed turns
  // the answer from unmanaged to already gone.
  row("done", std::nullopt).worktree_removed = true;
  add("brisk-bronze-beacon");
  row("dirty", "brisk-bronze-beacon");
  write_file(managed_worktree_path(project_.string(), "brisk-bronze-beacon") + "/x.txt", "x\n");
  row("vanished", "fleet-gold-grove");
  struct Case {
    std::string id;
    Outcome outcome;
  };
  const Case cases[] = {
      {"no such session", Outcome::kAlreadyGone},
      {"checkout", Outcome::kSkippedUnmanaged},
      {"done", Outcome::kAlreadyGone},
      {"dirty", Outcome::kSkippedDirty},
      {"clean", Outcome::kRemoved},
      {"vanished", Outcome::kAlreadyGone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_name(session_worktree_cleanup(hooks_, c.id)), outcome_name(c.outcome))
        << c.id;
  // Follows the order of the cases. "vanished" is listed although its folder never existed: the
  // removal still goes through the hook, which marks the row. The dirty worktree does not reach
  // the hook.
  EXPECT_EQ(removed_sessions_, (std::vector<std::string>{"clean", "vanished"}));

  // A removal the sessions area refuses is reported as locked.
  add("keen-jade-kite");
  row("refused", "keen-jade-kite");
  refuse_removal_ = true;
  EXPECT_EQ(session_worktree_cleanup(hooks_, "refused"), Outcome::kSkippedLocked);
  live_ = {"running"};
  refuse_removal_ = false;
  add("lucid-lilac-meadow");
  row("running", "lucid-lilac-meadow").status = store::SessionStatus::InProgress;
  EXPECT_EQ(session_worktree_cleanup(hooks_, "running"), Outcome::kSkippedLive);
}

TEST_F(CleanupTest, SweepRemovesTheOldestCleanUnusedWorktreesDownToTheCount) {
  limits_ = {.auto_cleanup = true, .max_worktrees = 3, .max_total_gb = 0};
  add("a-oldest-dirty", 1000);
  write_file(managed_worktree_path(project_.string(), "a-oldest-dirty") + "/x.txt", "x\n");
  // Writing x.txt moved the folder's modification time to the present, which would make it the
  // newest; setting it again keeps it the oldest, so that it survives for being dirty and not for
  // its age.
  set_mtime(managed_worktree_path(project_.string(), "a-oldest-dirty"), 1000);
  add("b-open-session", 2000);
  row("open", "b-open-session");
  add("c-archived-session", 3000);
  row("archived", "c-archived-session").archived = true;
  add("d-unused", 4000);
  add("e-unused", 5000);
  add("f-newest", 6000);
  sweep_managed_worktrees(hooks_);
  // Six over a limit of three: the dirty and the open one stay, the next
  // three oldest go (the archived session's through the session).
  EXPECT_EQ(remaining(),
            (std::vector<std::string>{"a-oldest-dirty", "b-open-session", "f-newest"}));
  EXPECT_EQ(removed_sessions_, (std::vector<std::string>{"archived"}));
  EXPECT_EQ(trashed_.size(), 4u);  // d and e: each checkout and its registration

  // With cleanup switched off, three worktrees over a limit of one stay, although f-newest is
  // clean and has no session.
  limits_.auto_cleanup = false;
  limits_.max_worktrees = 1;
  sweep_managed_worktrees(hooks_);
  EXPECT_EQ(remaining().size(), 3u);
}

TEST_F(CleanupTest, DeleteFindsTheWorktreeByAnyFormOfItsPath) {
  const std::string path = add("calm-azure-atlas");
  // The path built through this link differs as text from the worktree's own path but leads to the
  // same directory.
  fs::create_directory_symlink(fs::path(path).parent_path(), temp_.path() / "link");
  auto outside = delete_managed_worktree(hooks_, (temp_.path() / "nowhere").string());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), kWorktreeNoLongerOnDisk);
  ASSERT_TRUE(
      delete_managed_worktree(hooks_, (temp_.path() / "link" / "calm-azure-atlas").string()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(remaining().empty());
}

TEST_F(CleanupTest, CommandsListCleanUpAndAnnounce) {
  const std::string path = add("calm-azure-atlas", 2000);
  add("brisk-bronze-beacon", 1000);
  row("user", "calm-azure-atlas").archived = true;
  std::vector<command::Command> commands;
  add_git_worktree_commands(commands, hooks_);
  auto table = command::CommandTable::build(std::move(commands));
  ASSERT_TRUE(table) << table.error().text();
  shell::NullApp app{shell::ShellSettings{}};
  std::vector<std::string> events;
  // Payloads are kept as dumped JSON, so a session id is stored together with its double quotes.
  app.listen("workflow_changed",
             [&](const shell::Json& payload) { events.push_back(payload.dump()); });
  // Sends one command through the table and waits for its reply. After 60 seconds without one it
  // returns a failed reply, so the caller's ok check reports the timeout instead of at(0) throwing
  // on an empty list.
  auto call = [&](const std::string& name, const command::Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table->dispatch(quorvel::testing::make_call(name, args, &app, box.reply())));
    if (!box.wait_for(1, std::chrono::seconds(60))) return shell::ReplyValue{false, "no reply"};
    return box.replies().at(0).value;
  };

  auto listed = call("list_managed_worktrees", command::Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto rows = command::Json::parse(listed.text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], "brisk-bronze-beacon");  // oldest first
  EXPECT_EQ(rows[0]["sessionTitle"], nullptr);
  EXPECT_EQ(rows[1]["sessionTitle"], "title user");
  EXPECT_GT(rows[1]["sizeBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(rows[1]["project"], "project");

  // An unknown session gives an ok reply with a null item, not an error.
  auto unknown = call("cleanup_session_worktree", {{"sessionId", "nobody"}});
  ASSERT_TRUE(unknown.ok) << unknown.text;
  EXPECT_EQ(unknown.text, R"({"outcome":"alreadyGone","item":null})");
  auto cleaned = call("cleanup_session_worktree", {{"sessionId", "user"}});
  ASSERT_TRUE(cleaned.ok) << cleaned.text;
  const auto reply = command::Json::parse(cleaned.text);
  EXPECT_EQ(reply["outcome"], "removed");
  EXPECT_EQ(reply["item"]["sessionId"], "user");
  EXPECT_EQ(reply["item"]["worktreeRemoved"], true);
  auto swept = call("run_worktree_sweep", command::Json::object());
  ASSERT_TRUE(swept.ok) << swept.text;
  // Listing announces nothing, a cleanup announces its session id even when the session is
  // unknown, and the sweep announces "*". Nothing waits for events, so the check relies on them
  // having arrived by the time of the reply.
  EXPECT_EQ(events, (std::vector<std::string>{R"("nobody")", R"("user")", R"("*")"}));
  auto missing = call("delete_managed_worktree", {{"path", path}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, kWorktreeNoLongerOnDisk);
}

TEST(WorktreeSizes, TreeSizeCountsLinksAsThemselves) {
  quorvel::testing::TempDir temp;
  write_file(temp.path() / "ten.txt", std::string(10, 'x'));
  fs::create_directories(temp.path() / "sub");
  write_file(temp.path() / "sub" / "five.txt", std::string(5, 'y'));
  // Following the link would count these 1000 bytes and give 1015; counting the link itself gives
  // 29.
  write_file(temp.path() / "outside.bin", std::string(1000, 'z'));
  fs::create_directories(temp.path() / "tree");
  fs::rename(temp.path() / "ten.txt", temp.path() / "tree" / "ten.txt");
  fs::rename(temp.path() / "sub", temp.path() / "tree" / "sub");
  fs::create_symlink("../outside.bin", temp.path() / "tree" / "link");  // 14 bytes of link
  EXPECT_EQ(tree_size(temp.path() / "tree"), 10u + 5u + 14u);
  EXPECT_EQ(tree_size(temp.path() / "missing"), 0u);
}

TEST(WorktreeSizes, CacheFileRulesAndAges) {
  struct Case {
    std::string text;
    std::size_t entries;
  };
  // An unknown key is tolerated, but a missing field, a duplicate key at either level, a negative
  // size, trailing text or a top level that is no object leaves no entries. With "/w" given twice,
  // neither of the two survives.
  const Case cases[] = {
      {R"({"/w":{"stamp":"s","size":1,"at":2}})", 1},
      {R"({"/w":{"stamp":"s","size":1,"at":2,"other":true}})", 1},
      {R"({"/w":{"stamp":"s","size":1}})", 0},
      {R"({"/w":{"stamp":"s","size":1,"at":2},"/w":{"stamp":"t","size":1,"at":2}})", 0},
      {R"({"/w":{"stamp":"s","size":1,"at":2,"at":3}})", 0},
      {R"({"/w":{"stamp":"s","size":-1,"at":2}})", 0},
      {R"({"/w":{"stamp":"s","size":1,"at":2}} x)", 0},
      {R"([1])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_size_cache(c.text).size(), c.entries) << c.text;

  quorvel::testing::TempDir temp;
  const fs::path folder = temp.path() / "wt";
  fs::create_directories(folder);
  const std::string stamp = *worktree_stamp(folder);
  const std::uint64_t now = 1'000'000;
  std::vector<ManagedWorktree> list(4);
  for (auto& worktree : list) worktree.path = folder;
  // With now at 1'000'000, an entry from 913'601 is 86'399 old and reused, while one from 913'600
  // is 86'400 old and measured again. A time 50 ahead of now is reused, though a bare unsigned now
  // - at would wrap to a huge age. A changed stamp forces measuring even at age 0.
  const std::pair<std::uint64_t, std::string> entries[] = {
      {now - 86'399, stamp}, {now - 86'400, stamp}, {now + 50, stamp}, {now, "changed"}};
  std::vector<std::size_t> measured;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A cache holds one entry per folder and the four cases share a folder, so each gets its own
    // cache. The indexes apply_cached_sizes returns are those left to measure.
    SizeCache cache = {{folder.string(), {entries[i].second, 77, entries[i].first}}};
    std::vector<ManagedWorktree> one = {list[i]};
    if (!apply_cached_sizes(one, cache, now).empty()) measured.push_back(i);
  }
  EXPECT_EQ(measured, (std::vector<std::size_t>{1, 3}));
  // A reused entry keeps its time; a measured one gets now.
  const SizeCache old = {{folder.string(), {stamp, 77, 5}}};
  std::vector<ManagedWorktree> one = {list[0]};
  // The third argument lists the indexes that were measured. Renewing the time of a reused entry
  // would let it escape its age limit for as long as it kept being used.
  EXPECT_EQ(update_size_cache(old, one, {}, now).at(folder.string()).at, 5u);
  EXPECT_EQ(update_size_cache(old, one, {0}, now).at(folder.string()).at, now);
  fs::create_directory_symlink(folder, temp.path() / "linked");
  EXPECT_EQ(worktree_stamp(temp.path() / "linked"), std::nullopt);
  // A FIFO in place of ".git" or "HEAD" is not read (it would wait for a writer).
  const fs::path odd = temp.path() / "odd";
  fs::create_directories(odd / "gitdir");
  quorvel::testing::write_file(odd / ".git", "gitdir: " + (odd / "gitdir").string() + "\n");
  ASSERT_EQ(::mkfifo((odd / "gitdir" / "HEAD").c_str(), 0600), 0);
  EXPECT_TRUE(worktree_stamp(odd).value().ends_with("|"));
  // mkfifo fails on an existing path, so the ordinary file has to go first.
  fs::remove(odd / ".git");
  ASSERT_EQ(::mkfifo((odd / ".git").c_str(), 0600), 0);
  EXPECT_TRUE(worktree_stamp(odd).has_value());
}

}  // namespace
}  // namespace quorvel::git
