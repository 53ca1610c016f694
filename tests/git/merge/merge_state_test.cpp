/*
 * Checks what a read of the merge state reports and which changes move the revision, the digest
 * that identifies that state. Two tests feed literal bytes to the hash and to the parser of
 * unmerged index entries; the others put real repositories into a merge, a marked rebase, a stash
 * conflict or an unborn branch and read them back. Staging and operation markers move the
 * revision, while an edit in the work tree shows only in the unstaged flag. Reading must itself
 * leave the index alone, or two reads in a row would disagree.
 */
#include "git/merge/merge_state.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "merge_fixture.h"
#include "platform/process/run.h"

namespace quorvel::git {
namespace {
using namespace std::string_literals;
using testing::MergeRepo;

// The last element packs in the bytes where JSON writers differ: the quote, the backslash and
// controls below 0x20 must be escaped, while the slash, 0x7f and the UTF-8 sequences go in as they
// are. Escaping any of them another way changes the digest.
TEST(MergeRevisionTest, HashesTheCompactArrayAsAStandardWriterEscapesIt) {
  // Python's json.dumps(separators=(",", ":"), ensure_ascii=False) of the
  // same array hashes to these digests.
  EXPECT_EQ(merge_revision({"0123abc", std::nullopt, "", "merge", "12:34:5.6:7.8",
                            "q\"b\\s/\b\f\n\r\t\x1f\x7f \xc3\xa9 \xe2\x9c\x93"}),
            "71133c3413ce15574e03bc5199a3c1ec92174546fa0c9f1b09511d33dcbad95d");
  // A missing head is hashed as JSON null, which keeps it distinct from an empty string.
  EXPECT_EQ(merge_revision({std::nullopt, "refs/heads/main", "", "none", "", ""}),
            "5b617102d8dbe5ff8dee5232cd4c5291ccebda4618210e057cdd984ed98d4554");
}

TEST(UnmergedEntriesTest, GroupsStagesByPathInByteOrderAndRefusesMalformedEntries) {
  // The s suffix keeps the embedded NULs, which a plain C string would stop at. Each record is a
  // literal of its own because "\0" directly followed by "100644" would be read as an octal
  // escape. The second NUL at the end makes an empty record, which the parser must skip.
  const auto listing =
      "100644 b1 1\tz file\0"
      "100644 o1 2\tz file\0"
      "100755 t1 3\tz file\0"
      "100644 o2 2\tA\ttab\0"
      "100644 t2 3\tA\ttab\0\0"s;
  auto conflicts = parse_unmerged_entries(listing);
  ASSERT_TRUE(conflicts) << conflicts.error().text();
  // Five records give two conflicts, and "A" (0x41) comes before "z" (0x7a) although it was listed
  // last.
  ASSERT_EQ(conflicts->size(), 2u);
  // Only the first tab separates the stage from the path, so the path keeps its own tab. With no
  // stage 1 record the base stays empty; stages 2 and 3 fill the two sides.
  EXPECT_EQ((*conflicts)[0], (MergeConflict{"A\ttab", std::nullopt, MergeSide{"o2", "100644"},
                                            MergeSide{"t2", "100644"}}));
  EXPECT_EQ((*conflicts)[1].path, "z file");
  EXPECT_EQ((*conflicts)[1].base, (MergeSide{"b1", "100644"}));
  EXPECT_EQ((*conflicts)[1].theirs, (MergeSide{"t1", "100755"}));

  struct Case {
    std::string listing;
    std::string error;
  };
  // The stage must be exactly one digit from 1 to 3: a missing stage, "2 x", "4" and "22" are each
  // refused. A path that is not UTF-8 has an error of its own.
  for (const auto& [bad, error] :
       std::vector<Case>{{"100644 o1 2 no-tab\0"s, "invalid unmerged entry"},
                         {"100644 o1\tpath\0"s, "invalid unmerged stage"},
                         {"100644 o1 2 x\tpath\0"s, "invalid unmerged stage"},
                         {"100644 o1 4\tpath\0"s, "invalid unmerged stage"},
                         {"100644 o1 22\tpath\0"s, "invalid unmerged stage"},
                         {"100644 o1 2\tbad\xff\0"s, std::string(kNonUtf8ConflictPaths)}}) {
    auto refused = parse_unmerged_entries(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), error) << bad;
  }
  // Empty pieces between NULs are dropped, and the last piece is checked even when no NUL ends it.
  EXPECT_EQ(split_nul_paths("a\0\0b c\0"s), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(split_nul_paths("a\0\xfe"s).error().text(), kNonUtf8Paths);
}

TEST(MergeStateTest, ReadsAConflictedMergeAndKeepsTheRevisionToIndexAndMergeChanges) {
  MergeRepo repo;
  auto clean = repo.state();
  EXPECT_EQ(clean["operation"], "none");
  EXPECT_EQ(clean["branch"], "main");
  EXPECT_EQ(clean["head"], repo.oid("HEAD"));
  EXPECT_TRUE(clean["incoming"].is_null());
  EXPECT_EQ(clean["message"], "");
  EXPECT_EQ(clean["conflicts"], nlohmann::ordered_json::array());
  EXPECT_EQ(clean["unstaged"], false);
  std::vector<std::string> keys;
  for (const auto& [key, value] : clean.items()) keys.push_back(key);
  // ordered_json keeps insertion order, so this pins the order of the keys in the reply as well as
  // their names.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"revision", "branch", "head", "incoming", "operation",
                                      "conflicts", "staged", "unstaged", "message", "underWay"}));
  EXPECT_EQ(repo.revision(), clean["revision"]) << "an unchanged repository keeps its revision";

  // After this, f.txt differs on both branches from a common base. The commits below add added.txt
  // separately on each branch, which gives a second conflict that has no base.
  repo.diverge("f.txt", "one\n", "main\n", "topic\n");
  repo.git({"checkout", "-q", "topic"});
  repo.write("added.txt", "topic\n");
  repo.commit_all("add on topic");
  repo.git({"checkout", "-q", "main"});
  repo.write("added.txt", "main\n");
  repo.commit_all("add on main");
  auto begun = repo.begin();
  ASSERT_TRUE(begun.ok) << begun.text;
  auto merging = repo.state();
  // A successful begin replies with the same state that a later read gives, so a caller needs no
  // second read.
  EXPECT_EQ(merging, begun.json());
  EXPECT_EQ(merging["operation"], "merge");
  EXPECT_EQ(merging["incoming"], repo.oid("topic"));
  EXPECT_TRUE(merging["message"].get<std::string>().starts_with("Merge branch 'topic'\n"));
  EXPECT_TRUE(merging["message"].get<std::string>().ends_with("\n"));
  ASSERT_EQ(merging["conflicts"].size(), 2u);
  EXPECT_EQ(merging["conflicts"][0]["path"], "added.txt");
  EXPECT_TRUE(merging["conflicts"][0]["base"].is_null()) << "added on both sides";
  EXPECT_EQ(merging["conflicts"][1]["path"], "f.txt");
  EXPECT_EQ(merging["conflicts"][1]["theirs"]["mode"], "100644");
  EXPECT_EQ(merging["conflicts"][1]["theirs"]["oid"],
            testing::trimmed(repo.git({"rev-parse", "topic:f.txt"})));

  // A work-tree edit shows as unstaged but keeps the revision; staging changes it.
  repo.write("a.txt", "edited\n");
  // a.txt takes no part in the merge, so this edit changes neither the index nor the conflicts.
  auto edited = repo.state();
  EXPECT_EQ(edited["unstaged"], true);
  EXPECT_EQ(edited["revision"], merging["revision"]);
  // Adding f.txt collapses its stages into one entry. The path moves from conflicts to staged,
  // added.txt stays as the one conflict, and the rewritten index moves the revision.
  repo.git({"add", "f.txt"});
  auto staged = repo.state();
  EXPECT_NE(staged["revision"], merging["revision"]);
  EXPECT_EQ(staged["staged"], nlohmann::ordered_json::array({"f.txt"}));
  EXPECT_EQ(staged["conflicts"].size(), 1u);
}

TEST(MergeStateTest, ReadingNeverRewritesTheIndex) {
  // A tracked file whose stat data is stale but whose bytes are unchanged:
  // a refreshing read would rewrite the index and so move the revision.
  MergeRepo repo;
  // Setting an old modification time makes the index's cached stat data stale without changing a
  // byte of the file.
  testing::set_mtime(repo.root() / "a.txt", 1'000'000);
  const auto index = repo.git_dir() / "index";
  const auto stamp = index_stamp(index.string()).value();
  auto state = repo.state();
  EXPECT_EQ(state["unstaged"], false);
  // The stamp is compared as well as the flag: a read could answer correctly and still have
  // rewritten the index.
  EXPECT_EQ(index_stamp(index.string()).value(), stamp);
  EXPECT_EQ(repo.revision(), state["revision"]);
  // The counterpart with changed bytes, which shows that the false above came from comparing
  // contents.
  repo.write("a.txt", "changed\n");
  EXPECT_EQ(repo.state()["unstaged"], true);
}

TEST(MergeStateTest, ReportsOtherOperationsAsUnsupported) {
  MergeRepo repo;
  // Kept to show at the end of the marker cases that removing the markers brings the same revision
  // back.
  const auto base = repo.revision();
  // Several heads at once.
  quorvel::testing::write_file(repo.git_dir() / "MERGE_HEAD",
                               repo.oid("HEAD") + "\n" + repo.oid("HEAD") + "\n");
  EXPECT_EQ(repo.state()["operation"], "unsupported");
  EXPECT_EQ(repo.state()["underWay"], "octopus");
  std::filesystem::remove(repo.git_dir() / "MERGE_HEAD");
  EXPECT_TRUE(repo.state()["underWay"].is_null());
  // A rebase marker wins over a merge.
  quorvel::testing::write_file(repo.git_dir() / "MERGE_HEAD", repo.oid("HEAD") + "\n");
  std::filesystem::create_directory(repo.git_dir() / "rebase-merge");
  auto rebasing = repo.state();
  EXPECT_EQ(rebasing["operation"], "unsupported");
  EXPECT_EQ(rebasing["underWay"], "rebase");
  EXPECT_NE(rebasing["revision"], base);
  // A rebase-apply directory holding "applying" means am. The rebase-merge marker is moved aside
  // first so that it cannot decide the answer.
  std::filesystem::create_directories(repo.git_dir() / "rebase-apply" / "applying");
  std::filesystem::rename(repo.git_dir() / "rebase-merge", repo.git_dir() / "rebase-moved");
  EXPECT_EQ(repo.state()["underWay"], "am");
  std::filesystem::remove_all(repo.git_dir() / "rebase-apply");
  std::filesystem::rename(repo.git_dir() / "rebase-moved", repo.git_dir() / "rebase-merge");
  std::filesystem::remove(repo.git_dir() / "rebase-merge");
  std::filesystem::remove(repo.git_dir() / "MERGE_HEAD");
  // The revision is computed from what is there now, so it returns to the first value once the
  // markers are gone.
  EXPECT_EQ(repo.revision(), base);

  // Conflicts left by something other than a merge.
  repo.diverge("s.txt", "1\n", "2\n", "3\n");
  // The stash is made on topic, where s.txt holds "3", and applied on main, where it holds "2", so
  // the apply conflicts without creating MERGE_HEAD.
  repo.git({"checkout", "-q", "topic"});
  repo.write("s.txt", "stashed\n");
  repo.git({"stash", "-q"});
  repo.git({"checkout", "-q", "main"});
  // Run directly with its result ignored, because a stash apply that conflicts exits with a
  // failure although it leaves the state wanted here.
  process::Command apply("/usr/bin/git");
  apply.current_dir(repo.root()).args({"stash", "apply"});
  (void)process::run(std::move(apply));
  const auto stashed = repo.state();
  EXPECT_EQ(stashed["operation"], "unsupported");
  EXPECT_EQ(stashed["underWay"], "unmerged") << "conflicts with no operation";
  EXPECT_EQ(stashed["conflicts"].size(), 1u);
  // A marker that names an operation takes precedence over the general "unmerged".
  quorvel::testing::write_file(repo.git_dir() / "CHERRY_PICK_HEAD", repo.oid("HEAD") + "\n");
  EXPECT_EQ(repo.state()["underWay"], "cherry-pick");
}

TEST(MergeStateTest, DetachedAndUnbornHeads) {
  MergeRepo repo;
  repo.git({"checkout", "-q", "--detach"});
  auto detached = repo.state();
  EXPECT_TRUE(detached["branch"].is_null());
  EXPECT_EQ(detached["head"], repo.oid("HEAD"));

  quorvel::testing::TempDir temp;
  // Canonical, so that a symlink in the temporary path cannot make it differ from the path git
  // reports.
  const auto fresh = std::filesystem::canonical(temp.path());
  testing::git(fresh, {"init", "-q", "-b", "trunk"});
  auto workspace = open_git_workspace(fresh.string());
  ASSERT_TRUE(workspace) << workspace.error().text();
  auto unborn = read_merge_state(*workspace);
  ASSERT_TRUE(unborn) << unborn.error().text();
  EXPECT_FALSE(unborn->head);
  EXPECT_EQ(unborn->branch, "trunk");
  EXPECT_EQ(index_stamp(workspace->index_path).value(), "") << "no index yet";
  // Without a commit or an index file, the revision is still defined: a null head, the branch's
  // full ref name and empty strings.
  EXPECT_EQ(unborn->revision,
            merge_revision({std::nullopt, "refs/heads/trunk", "", "none", "", ""}));
}

}  // namespace
}  // namespace quorvel::git
