/*
 * Compares the index reader with git itself: the tests have git write an index in some form and
 * check what look_up_index or index_changes makes of the file. A lookup returns the entries of the
 * requested paths plus the rule files it met. A comparison takes an older and a later index and
 * also carries the later entries of the changed paths, which have to match a separate lookup. A
 * refused file shows as a result without a value; the last test feeds in such files written by
 * hand.
 */
#include "git/index_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

// Spells an object id the way git prints it. Taking each byte as unsigned char keeps 0xff at "ff",
// and the padding turns 0x0a into "0a", so 20 bytes give 40 digits.
std::string hex(const IndexedFile& file) {
  std::string text;
  for (unsigned char byte : file.id) text += fmt::format("{:02x}", byte);
  return text;
}

// Each index form git writes, read for a few paths: the ids and flags must
// be what git itself reports; the forms that keep entries elsewhere are
// refused.
TEST(IndexFile, ReadsWhatGitReportsInEachFormAndRefusesTheOthers) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // update-index arguments
    bool readable;
  };
  // A split index keeps part of its entries in a separate shared file, so reading .git/index alone
  // would miss some; refusing is the expected answer.
  const std::vector<Case> cases = {
      {"version 2", {"--index-version", "2"}, true},
      {"version 3", {"--index-version", "3"}, true},
      {"version 4", {"--index-version", "4"}, true},
      {"split", {"--split-index"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir temp;
    const fs::path repo = temp.path() / "repo";
    testing::init_repository(repo);
    fs::create_directories(repo / "deep" / "er");
    write_file(repo / "deep" / "er" / "x.txt", "x\n");
    write_file(repo / "deep" / ".gitattributes", "* text\n");
    write_file(repo / "run.sh", "#!/bin/sh\n");
    fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    git(repo, {"add", "-A"});
    git(repo, {"update-index", "--assume-unchanged", "a.txt"});
    git(repo, {"update-index", "--skip-worktree", "deep/er/x.txt"});
    auto args = c.setup;
    args.insert(args.begin(), "update-index");
    git(repo, args);

    const auto lookup =
        look_up_index(repo / ".git" / "index", {"a.txt", "deep/er/x.txt", "run.sh", "missing"});
    ASSERT_EQ(lookup.has_value(), c.readable);
    if (!lookup) continue;
    // "missing" was asked for too; a path without an entry is left out of the map instead of
    // failing the lookup.
    ASSERT_EQ(lookup->found.size(), 3u);
    for (const auto& [path, file] : lookup->found) {
      SCOPED_TRACE(path);
      // The line reads mode, space, id, space, stage, tab, path. For "100644 " followed by 40
      // digits, the mode fills positions 0 to 5 and the id starts at 7.
      const std::string staged = git(repo, {"ls-files", "-s", "--", path});
      EXPECT_EQ(staged.substr(0, 6), fmt::format("{:o}", file.mode));
      EXPECT_EQ(staged.substr(7, 40), hex(file));
      EXPECT_EQ(file.stage, 0);
    }
    EXPECT_TRUE(lookup->found.at("a.txt").assume_unchanged);
    EXPECT_FALSE(lookup->found.at("a.txt").skip_worktree);
    EXPECT_TRUE(lookup->found.at("deep/er/x.txt").skip_worktree);
    EXPECT_FALSE(lookup->found.at("run.sh").assume_unchanged);
    // Not among the requested paths: rule files are collected in addition to them.
    EXPECT_EQ(lookup->rule_files, std::vector<std::string>{"deep/.gitattributes"});
  }
}

// Two versions of one index: each kind of difference names its path once,
// a path the later one holds no entry of is dropped, and the rest is
// left out.
TEST(IndexFile, ChangesNameEachPathWhoseEntriesDiffer) {
  quorvel::testing::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  testing::init_repository(repo);
  for (const char* name : {"b.txt", "c.txt", "d.txt", "e.sh", "f.txt", "g.txt", ".gitignore"})
    write_file(repo / name, std::string(name) + "\n");
  git(repo, {"add", "-A"});
  // --cached leaves b.txt on disk, so it can be added again below as a path that the older index
  // lacks.
  git(repo, {"rm", "-q", "--cached", "b.txt"});
  // Version 4 stores a path as its difference from the previous entry's path, so a reader has to
  // carry the path along from entry to entry.
  git(repo, {"update-index", "--index-version", "4"});
  const fs::path before = temp.path() / "before";
  fs::copy_file(repo / ".git" / "index", before);

  // From here each path comes to differ in one way: a.txt in content, b.txt by being added, c.txt
  // by being removed, d.txt in a flag, e.sh in its mode and f.txt in its stages. g.txt and
  // .gitignore stay alike.
  write_file(repo / "a.txt", "staged\n");
  git(repo, {"add", "a.txt", "b.txt"});
  git(repo, {"rm", "-q", "--cached", "c.txt"});
  git(repo, {"update-index", "--skip-worktree", "d.txt"});
  git(repo, {"update-index", "--chmod=+x", "e.sh"});
  const std::string f_id = quorvel::testing::git_line(repo, {"rev-parse", ":f.txt"});
  // Mode 0 removes the entry of f.txt, then the same blob is entered at stages 1 and 2, as an
  // unfinished merge would leave it. Two entries replace one, yet the path may be named once.
  git(repo, {"update-index", "--index-info"},
      {.input = "0 0000000000000000000000000000000000000000\tf.txt\n100644 " + f_id +
                " 1\tf.txt\n100644 " + f_id + " 2\tf.txt\n"});

  const auto changes = index_changes(before, repo / ".git" / "index", 100);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->paths,
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.sh", "f.txt"}));
  EXPECT_EQ(changes->dropped, std::set<std::string>{"c.txt"});
  // The other way round, b.txt is the one dropped.
  const auto back = index_changes(repo / ".git" / "index", before, 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paths, changes->paths);
  EXPECT_EQ(back->dropped, std::set<std::string>{"b.txt"});
  // Past the limit there is no answer, and the same index differs nowhere.
  EXPECT_FALSE(index_changes(before, repo / ".git" / "index", 5));
  EXPECT_TRUE(index_changes(before, before, 0)->paths.empty());

  // Each way, and to an index that drops only the first stage of a
  // conflict (its path changed by the older version's entry alone), the
  // later entries of the changed paths are those a lookup finds.
  const auto stages = [&](const std::vector<int>& kept) {
    // Removing f.txt first leaves just the stages in kept, whatever an earlier call had entered.
    std::string input = "0 0000000000000000000000000000000000000000\tf.txt\n";
    for (int stage : kept) input += fmt::format("100644 {} {}\tf.txt\n", f_id, stage);
    git(repo, {"update-index", "--index-info"}, {.input = input});
  };
  stages({1, 2, 3});
  const fs::path conflicted = temp.path() / "conflicted";
  fs::copy_file(repo / ".git" / "index", conflicted);
  stages({2, 3});
  const std::vector<std::pair<fs::path, fs::path>> pairs = {
      {before, conflicted}, {conflicted, before}, {conflicted, repo / ".git" / "index"}};
  for (const auto& [older, later] : pairs) {
    SCOPED_TRACE(older.filename().string() + " to " + later.filename().string());
    const auto found = index_changes(older, later, 100);
    ASSERT_TRUE(found);
    ASSERT_FALSE(found->paths.empty());
    const auto looked =
        look_up_index(later, std::set<std::string>(found->paths.begin(), found->paths.end()));
    ASSERT_TRUE(looked);
    EXPECT_EQ(found->later.rule_files, looked->rule_files);
    ASSERT_EQ(found->later.found.size(), looked->found.size());
    for (const auto& [path, entry] : looked->found) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(found->later.found.contains(path));
      EXPECT_EQ(hex(found->later.found.at(path)), hex(entry));
      EXPECT_EQ(found->later.found.at(path).stage, entry.stage);
      EXPECT_EQ(found->later.found.at(path).skip_worktree, entry.skip_worktree);
    }
  }
}

// Entries alike in both versions are passed over unread (versions 2 and
// 3); the same indexes written as version 4, read entry by entry, must
// give the same changes, each way.
TEST(IndexFile, ChangesPassOverAlikeEntriesAsIfEachWereRead) {
  quorvel::testing::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  testing::init_repository(repo);
  fs::create_directories(repo / "d" / "e");
  // Two runs of twelve numbered files give long stretches of equal entries, between which the
  // later edits fall.
  for (int i = 0; i < 12; ++i) {
    write_file(repo / fmt::format("f{:02}.txt", i), fmt::format("{}\n", i));
    write_file(repo / "d" / "e" / fmt::format("g{:02}.txt", i), fmt::format("{}\n", i));
  }
  write_file(repo / "d" / ".gitignore", "*.log\n");
  git(repo, {"add", "-A"});
  git(repo, {"update-index", "--index-version", "2"});
  const fs::path before = temp.path() / "before";
  fs::copy_file(repo / ".git" / "index", before);

  write_file(repo / "f03.txt", "changed\n");
  write_file(repo / "d" / "e" / ".gitattributes", "* text\n");
  write_file(repo / "d" / "e" / "g05.new", "new\n");
  git(repo, {"add", "f03.txt", "d/e/.gitattributes", "d/e/g05.new"});
  git(repo, {"rm", "-q", "--cached", "f07.txt", "d/e/g11.txt"});
  const std::string g00 = quorvel::testing::git_line(repo, {"rev-parse", ":d/e/g00.txt"});
  git(repo, {"update-index", "--index-info"},
      {.input = fmt::format("0 {0}\td/e/g02.txt\n100644 {1} 1\td/e/g02.txt\n"
                            "100644 {1} 3\td/e/g02.txt\n",
                            std::string(40, '0'), g00)});
  const fs::path after = repo / ".git" / "index";
  const auto as_version_4 = [&](const fs::path& index) {
    const fs::path copy = temp.path() / (index.filename().string() + "-4");
    fs::copy_file(index, copy, fs::copy_options::overwrite_existing);
    // GIT_INDEX_FILE points git at the copy, so the repository's own index keeps its version.
    git(repo, {"update-index", "--index-version", "4"}, {.env = {{"GIT_INDEX_FILE", copy}}});
    return copy;
  };
  const fs::path before_4 = as_version_4(before), after_4 = as_version_4(after);

  const std::vector<std::pair<fs::path, fs::path>> pairs = {
      {before, after}, {after, before}, {before, before}};
  for (const auto& [older, later] : pairs) {
    SCOPED_TRACE(older.filename().string() + " to " + later.filename().string());
    const auto passed = index_changes(older, later, 100);
    // Picks the version 4 twin of whichever file the pair names; the pair of before with itself
    // covers two indexes without a difference.
    const auto read = index_changes(older == before ? before_4 : after_4,
                                    later == before ? before_4 : after_4, 100);
    ASSERT_TRUE(passed);
    ASSERT_TRUE(read);
    EXPECT_EQ(passed->paths, read->paths);
    EXPECT_EQ(passed->dropped, read->dropped);
    EXPECT_EQ(passed->later.rule_files, read->later.rule_files);
    ASSERT_EQ(passed->later.found.size(), read->later.found.size());
    for (const auto& [path, entry] : read->later.found) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(passed->later.found.contains(path));
      EXPECT_EQ(hex(passed->later.found.at(path)), hex(entry));
      EXPECT_EQ(passed->later.found.at(path).stage, entry.stage);
    }
  }
  // Both readings could be wrong alike, so the answer is also spelled out: two files added, two
  // removed, f03.txt changed and g02.txt in conflict.
  EXPECT_EQ(index_changes(before, after, 100)->paths,
            (std::vector<std::string>{"d/e/.gitattributes", "d/e/g02.txt", "d/e/g05.new",
                                      "d/e/g11.txt", "f03.txt", "f07.txt"}));
  // d/.gitignore is equal in both versions and still listed, so passing over an entry must not
  // lose a rule file.
  EXPECT_EQ(index_changes(before, after, 100)->later.rule_files,
            (std::vector<std::string>{"d/.gitignore", "d/e/.gitattributes"}));
}

TEST(IndexFile, AMissingIndexHoldsNothingAndAnotherFileIsRefused) {
  quorvel::testing::TempDir temp;
  // No index file counts as an empty index, as in a new repository where nothing was staged yet.
  const auto missing = look_up_index(temp.path() / "index", {"a.txt"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->found.empty());
  // The length 8 is passed because the literal holds zero bytes, at the first of which a plain C
  // string would end. The version field reads 9, which is refused.
  write_file(temp.path() / "index", std::string("DIRC\0\0\0\x09", 8) + std::string(40, '\0'));
  EXPECT_FALSE(look_up_index(temp.path() / "index", {"a.txt"}));
  // A count of entries the file does not hold.
  write_file(temp.path() / "index",
             std::string("DIRC\0\0\0\x02\0\0\0\x05", 12) + std::string(40, '\0'));
  // The header claims version 2 and 5 entries, but just 40 bytes follow. A version 2 entry has 62
  // bytes before its path, so not even one fits.
  EXPECT_FALSE(look_up_index(temp.path() / "index", {"a.txt"}));
}

}  // namespace
}  // namespace quorvel::git
