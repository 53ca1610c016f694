/*
 * Checks that pages served from HistoryOrders equal the pages git gives by its own paging. A
 * repeatable tangled history is built through git fast-import, then the same limit and skip are
 * asked of log_commits with the orders and of log_commits_walking, and the entries compared. An
 * order is kept for a state of the refs and a scope, so the tests also move refs, share one walk
 * between threads, squeeze the size bounds and run the walk in the background beside a
 * commit-graph.
 */
#include "git/history_order.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "../git_fixture.h"
#include "git/commit_logs.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::git_line;
using testing::git;

// A history of topics branched from older main-line commits and merged in
// later, several open at once, their dates interleaved and often equal, so
// that the topological order differs from the date order and depends on
// git's tie-breaking. Also a side branch and a tag that HEAD does not reach.
void make_tangled_history(const fs::path& dir, int commits) {
  // The fixed seed makes the same history on each run. Unsigned arithmetic wraps without undefined
  // behaviour, and the shift drops the low bits, which repeat quickly in this kind of generator.
  std::uint32_t seed = 7;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  std::string stream;
  int mark = 0;
  long time = 1'700'000'000;
  // Appends one fast-import commit and returns its mark. Marks start at 1, so 0 can stand for no
  // parent in from and merge.
  auto commit = [&](const std::string& ref, int from, int merge, long when) {
    ++mark;
    const std::string message = fmt::format("commit {}\n\nbody of {}\n", mark, mark);
    stream += fmt::format("commit {}\nmark :{}\n", ref, mark);
    stream += fmt::format("author A <a@x> {} +0000\ncommitter A <a@x> {} +0000\n", when, when);
    // The number after data must be the exact byte length, because fast-import reads that many
    // bytes as they are.
    stream += fmt::format("data {}\n{}\n", message.size(), message);
    if (from > 0) stream += fmt::format("from :{}\n", from);
    if (merge > 0) stream += fmt::format("merge :{}\n", merge);
    const std::string content = fmt::format("{}\n", mark);
    stream +=
        fmt::format("M 100644 inline f{}.txt\ndata {}\n{}\n", mark % 7, content.size(), content);
    return mark;
  };
  std::vector<int> main_line{commit("refs/heads/main", 0, 0, time)};
  std::vector<int> topics;
  for (int n = 1; n < commits; ++n) {
    time += next() % 3;  // equal dates are common
    const unsigned roll = next() % 10;
    // With five topics open, a roll below 3 falls through and extends one of them. With none open,
    // rolls 3 to 7 go to the main line.
    if (roll < 3 && topics.size() < 5) {
      // The remainder is below the size, so the index stays between 0 and size - 1 and cannot
      // wrap.
      const int base = main_line[main_line.size() - 1 - next() % main_line.size()];
      // The date goes back by up to 49 seconds, so a topic commit can be dated before its own
      // parent.
      topics.push_back(commit("refs/heads/topic", base, 0, time - next() % 50));
    } else if (roll < 7 && !topics.empty()) {
      // The reference lets the new mark replace the old tip in the list, so the next commit or
      // merge builds on it.
      int& tip = topics[next() % topics.size()];
      tip = commit("refs/heads/topic", tip, 0, time);
    } else if (roll == 7 && !topics.empty()) {
      const std::size_t which = next() % topics.size();
      main_line.push_back(commit("refs/heads/main", main_line.back(), topics[which], time));
      topics.erase(topics.begin() + static_cast<long>(which));
    } else {
      main_line.push_back(commit("refs/heads/main", main_line.back(), 0, time));
    }
  }
  // A topic still open at the end gets a branch and a second one a tag, so the scope of all refs
  // holds commits HEAD does not reach.
  if (!topics.empty()) stream += fmt::format("reset refs/heads/side\nfrom :{}\n\n", topics[0]);
  if (topics.size() > 1) stream += fmt::format("reset refs/tags/v1\nfrom :{}\n\n", topics[1]);
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"fast-import", "--quiet"}, {.input = stream});
  // The topic ref only served the import and names whichever topic was written last. Left in
  // place, it would add that commit's line to the pages of all refs.
  git(dir, {"update-ref", "-d", "refs/heads/topic"});
  // fast-import writes objects and refs but no working tree or index; the reset fills both to
  // match main.
  git(dir, {"reset", "-q", "--hard", "main"});
}

std::vector<std::string> shas(const std::vector<CommitEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.sha);
  return out;
}

class HistoryOrderTest : public ::testing::Test {
 protected:
  quorvel::testing::TempDir temp_;
  fs::path repo() const { return temp_.path() / "repo"; }

  // Every page of the table, in both scopes, against git's own paging.
  void expect_pages_as_git_gives(HistoryOrders& orders, const std::string& when) {
    // Counted over all refs, so it is the larger scope's length. It must be at least 10, or the
    // unsigned total - 10 below would wrap.
    const auto total =
        static_cast<std::uint32_t>(std::stoul(git(repo(), {"rev-list", "--count", "--all"})));
    // The pairs cover a limit over the cap of 200, a limit of 0, a page across the end, one
    // starting exactly at it and one past it.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> pages{
        {100, 0},  {100, 100},       {37, 5},     {200, 250},      {1, 0},    {0, 3},
        {1000, 0}, {50, total - 10}, {10, total}, {10, total + 5}, {200, 17}, {3, total / 2 + 1}};
    for (const bool all : {false, true}) {
      for (const auto& [limit, skip] : pages) {
        const auto ours = log_commits(orders, repo(), limit, skip, all).value();
        const auto theirs = log_commits_walking(repo(), limit, skip, all).value();
        EXPECT_EQ(ours, theirs) << when << ": limit " << limit << " skip " << skip << " all "
                                << all;
      }
    }
  }
};

TEST_F(HistoryOrderTest, PagesAreGitsOwnPagesOfATangledHistory) {
  make_tangled_history(repo(), 600);
  HistoryOrders orders;
  expect_pages_as_git_gives(orders, "first walk");
  // The kept walk answers again, as between two pages of a scroll.
  expect_pages_as_git_gives(orders, "kept walk");
  // One walk for each of the two scopes, however many pages were asked.
  EXPECT_EQ(orders.kept_walks(), 2u);

  // Page by page to the end: every commit once, in git's order.
  std::vector<std::string> paged;
  // The skip grows by the page limit, so pages neither overlap nor leave gaps; the first empty
  // page ends the loop.
  for (std::uint32_t skip = 0;; skip += 23) {
    const auto page = shas(log_commits(orders, repo(), 23, skip).value());
    if (page.empty()) break;
    paged.insert(paged.end(), page.begin(), page.end());
  }
  const std::string whole = git(repo(), {"rev-list", "--topo-order", "HEAD"});
  EXPECT_EQ(fmt::format("{}\n", fmt::join(paged, "\n")), whole);
}

TEST_F(HistoryOrderTest, MovedRefsAreANewWalk) {
  make_tangled_history(repo(), 200);
  HistoryOrders orders;
  expect_pages_as_git_gives(orders, "before");

  git(repo(), {"commit", "-q", "--allow-empty", "-m", "new on main"});
  EXPECT_EQ(log_commits(orders, repo(), 1, 0).value().at(0).subject, "new on main");
  expect_pages_as_git_gives(orders, "after a commit");

  // A commit only another branch reaches changes the all-refs pages alone.
  const std::string tree = git_line(repo(), {"rev-parse", "HEAD^{tree}"});
  const std::string parent = git_line(repo(), {"rev-parse", "HEAD~7"});
  // commit-tree writes the commit without moving any ref, so HEAD stays put and the commit becomes
  // reachable only once update-ref names it.
  const std::string lone = git_line(repo(), {"commit-tree", tree, "-p", parent, "-m", "lone"});
  git(repo(), {"update-ref", "refs/heads/lone", lone});
  const auto all = shas(log_commits(orders, repo(), 200, 0, true).value());
  EXPECT_NE(std::find(all.begin(), all.end(), lone), all.end());
  expect_pages_as_git_gives(orders, "after a new branch");

  // HEAD moved back to an older commit.
  git(repo(), {"reset", "-q", "--hard", "HEAD~12"});
  expect_pages_as_git_gives(orders, "after a reset");
}

TEST_F(HistoryOrderTest, CallersOfOneStateShareOneWalk) {
  make_tangled_history(repo(), 150);
  const fs::path runs = temp_.path() / "verbs.log";
  testing::FakeGit fake(temp_.path(),
                        "echo \"$1\" >> '" + runs.string() + "'\nexec /usr/bin/git \"$@\"\n");
  auto walks = [&runs] {
    const std::string text = quorvel::testing::read_file(runs);
    int count = 0;
    for (std::size_t at = text.find("rev-list\n"); at != std::string::npos;
         at = text.find("rev-list\n", at + 1)) {
      ++count;
    }
    return count;
  };
  HistoryOrders orders;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::vector<CommitEntry>> pages(8);
  {
    // A jthread joins when destroyed, so the end of this block guarantees that all pages are
    // filled before they are read.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      callers.emplace_back([&, i] {
        pages[i] = log_commits(orders, repo(), 10, static_cast<std::uint32_t>(i * 10)).value();
      });
    }
  }
  EXPECT_EQ(walks(), 1);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i],
              log_commits_walking(repo(), 10, static_cast<std::uint32_t>(i * 10)).value());
  }
  // These skips go past those the threads asked for, and the count stays at 1: the single walk
  // covers the later pages too.
  for (std::uint32_t skip = 80; skip < 150; skip += 10)
    log_commits(orders, repo(), 10, skip).value();
  EXPECT_EQ(walks(), 1);
  // A new commit changes the state, so the kept order no longer applies and a second walk is due.
  git(repo(), {"commit", "-q", "--allow-empty", "-m", "one more"});
  log_commits(orders, repo(), 10, 0).value();
  EXPECT_EQ(walks(), 2);
}

TEST_F(HistoryOrderTest, KeptOrdersHaveASize) {
  make_tangled_history(repo(), 300);
  // One id and a newline, 41 bytes for a 40-digit id, is the room a commit takes in a kept order.
  const std::size_t line = git_line(repo(), {"rev-parse", "HEAD"}).size() + 1;
  const std::string state = HistoryOrders::state(repo(), HistoryScope::head).value().value();
  // Room for 50 commits beside the state, kept with the slot and its walk:
  // pages past them are git's own paging.
  const std::size_t limit = 50 * line + 2 * state.size();
  HistoryOrders small({.walks = 2, .bytes = limit});
  const auto walk = small.walk(repo(), HistoryScope::head, state);
  ASSERT_TRUE(walk.value());
  EXPECT_TRUE(walk.value()->cut);
  EXPECT_EQ(walk.value()->size(), 50u);
  // The order ends at 50, so the page at 30 just fits, the page at 45 straddles the end, and those
  // at 60 and 290 lie beyond it. Inside the loop, limit is the page limit and hides the byte
  // limit, which applies again after it.
  for (const auto& [limit, skip] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {20, 0}, {20, 30}, {20, 45}, {100, 60}, {10, 290}}) {
    EXPECT_EQ(log_commits(small, repo(), limit, skip).value(),
              log_commits_walking(repo(), limit, skip).value())
        << limit << " " << skip;
  }
  EXPECT_LE(small.kept_bytes(), limit);

  // Two checkouts kept at most; the one used longest ago goes.
  const fs::path second = temp_.path() / "second", third = temp_.path() / "third";
  make_tangled_history(second, 12);
  make_tangled_history(third, 12);
  log_commits(small, second, 10, 0).value();
  log_commits(small, third, 10, 0).value();
  EXPECT_EQ(small.kept_walks(), 2u);
  // The order of repo() was used before the other two, so it is the one that made room.
  EXPECT_EQ(small.last(repo(), HistoryScope::head), nullptr);
  EXPECT_NE(small.last(third, HistoryScope::head), nullptr);
  EXPECT_LE(small.kept_bytes(), limit);
}

TEST_F(HistoryOrderTest, WithACommitGraphTheWalkRunsBesideGitsOwnPages) {
  make_tangled_history(repo(), 600);
  git(repo(), {"commit-graph", "write", "--reachable"});
  ASSERT_TRUE(HistoryOrders::has_commit_graph(
      repo(), HistoryOrders::state(repo(), HistoryScope::head).value().value()));
  HistoryOrders orders;
  expect_pages_as_git_gives(orders, "while walking");
  // The walks finish on their own threads, so the test polls for both scopes; the deadline keeps a
  // stuck walk from hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (orders.kept_walks() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(orders.kept_walks(), 2u);
  expect_pages_as_git_gives(orders, "walked");

  // Orders dropped with a walk under way stop it and wait for its thread.
  git(repo(), {"commit", "-q", "--allow-empty", "-m", "one more"});
  {
    // Leaving the block destroys the orders right after the walk was started, which is when a
    // thread could outlive the data it uses.
    HistoryOrders dropped;
    dropped.walk_in_background(
        repo(), HistoryScope::all_refs,
        HistoryOrders::state(repo(), HistoryScope::all_refs).value().value());
  }
  // A worktree's state names the common folder where the graph lies.
  const fs::path linked = temp_.path() / "linked";
  git(repo(), {"worktree", "add", "-q", "--detach", linked.string()});
  EXPECT_TRUE(HistoryOrders::has_commit_graph(
      linked, HistoryOrders::state(linked, HistoryScope::head).value().value()));
  // The linked worktree has no graph of its own, so removing the file from the main repository
  // must change the answer for the worktree.
  fs::remove_all(repo() / ".git" / "objects" / "info" / "commit-graph");
  EXPECT_FALSE(HistoryOrders::has_commit_graph(
      linked, HistoryOrders::state(linked, HistoryScope::head).value().value()));
}

TEST_F(HistoryOrderTest, NoCommitsNoRepositoryNoOrder) {
  HistoryOrders orders;
  EXPECT_FALSE(log_commits(orders, temp_.path(), 10, 0));
  // The two levels of the result differ: outside a repository the call itself fails, while a
  // repository without commits succeeds below and holds no state.
  EXPECT_FALSE(HistoryOrders::state(temp_.path(), HistoryScope::head));
  fs::create_directories(repo());
  git(repo(), {"init", "-q"});
  EXPECT_TRUE(log_commits(orders, repo(), 10, 0, true).value().empty());
  EXPECT_EQ(HistoryOrders::state(repo(), HistoryScope::head).value(), std::nullopt);
  EXPECT_EQ(orders.kept_walks(), 0u);
}

}  // namespace
}  // namespace quorvel::git
