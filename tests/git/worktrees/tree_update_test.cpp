/*
 * Checks tree rewriting against git itself: the same list of changes goes through updated_tree and
 * through a git index, and the two tree ids must match. The fixture builds a repository whose
 * names sort closely around a folder, writes its base tree and one blob, and opens it with
 * libgit2. ours() and gits_tree() both start from that base, so a difference comes from how the
 * changes are applied. Since a tree id is a hash of the tree's content, equal ids mean equal
 * names, modes and order. Other tests look up paths through a TreeCache and pass changes that must
 * be refused.
 */
#include "git/tree_update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../git_fixture.h"
#include "git/library/libgit2.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

class TreeUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    // Names on each side of "b/" in git's order, a link and an executable.
    for (const char* name :
         {"b.txt", "b-", "b0", "b/c.txt", "b/d/e.txt", "b/d/f.txt", "z/only.txt"}) {
      fs::create_directories((repo_ / name).parent_path());
      quorvel::testing::write_file(repo_ / name, std::string(name) + "\n");
    }
    fs::create_symlink("a.txt", repo_ / "link");
    quorvel::testing::write_file(repo_ / "run.sh", "#!/bin/sh\n");
    fs::permissions(repo_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    git(repo_, {"add", "-A"});
    // A tree id, not a commit: write-tree records the index just staged, and nothing is committed.
    base_ = quorvel::testing::git_line(repo_, {"write-tree"});
    // -w stores the blob rather than only hashing it; write-tree in gits_tree() refuses an index
    // entry whose object is absent.
    blob_ = quorvel::testing::git_line(repo_, {"hash-object", "-w", "--stdin"}, {.input = "new\n"});
    // libgit2 has to be initialised before any other call to it, and TearDown frees the repository
    // before shutting it down.
    git_libgit2_init();
    ASSERT_EQ(git_repository_open(&repository_, repo_.c_str()), 0);
  }
  void TearDown() override {
    git_repository_free(repository_);
    git_libgit2_shutdown();
  }

  // The tree git writes: the base read into an index, the changes made
  // there, the index written.
  std::string gits_tree(const std::vector<TreeChange>& changes) {
    // A separate index file keeps the repository's own index untouched, and removing it first
    // stops one case's entries reaching the next.
    const fs::path index = temp_.path() / "index";
    fs::remove(index);
    const quorvel::testing::GitOptions options{.env = {{"GIT_INDEX_FILE", index.string()}}};
    git(repo_, {"read-tree", base_}, options);
    std::string info;
    for (const TreeChange& change : changes) {
      if (change.remove) {
        // Mode 0 tells update-index to drop the path, whatever id stands beside it.
        info += "0 0000000000000000000000000000000000000000\t" + change.path + "\n";
      } else {
        // --index-info reads the mode in octal: GIT_FILEMODE_BLOB comes out as 100644, followed by
        // the blob id, a tab and the path.
        info += fmt::format("{:o} {}\t{}\n", static_cast<unsigned>(change.mode),
                            library::hex(change.id), change.path);
      }
    }
    quorvel::testing::GitOptions with_input = options;
    with_input.input = info;
    git(repo_, {"update-index", "--index-info"}, with_input);
    return quorvel::testing::git_line(repo_, {"write-tree"}, options);
  }

  // Applies the changes with updated_tree and returns the new tree's id in hex. nullopt means that
  // updated_tree gave no tree, or that the base or object database could not be opened.
  std::optional<std::string> ours(const std::vector<TreeChange>& changes) {
    git_oid base{};
    git_oid_fromstr(&base, base_.c_str());
    git_tree* tree = nullptr;
    if (git_tree_lookup(&tree, repository_, &base) < 0) return std::nullopt;
    const std::unique_ptr<git_tree, decltype(&git_tree_free)> owned(tree, git_tree_free);
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repository_) < 0) return std::nullopt;
    const std::unique_ptr<git_odb, decltype(&git_odb_free)> owned_odb(odb, git_odb_free);
    // Stores each tree handed over and reports success only if the id libgit2 computes for the
    // content equals the id passed in, so a wrongly hashed tree fails here.
    const TreeWriter write = [&](const std::string& content, const git_oid& id) {
      git_oid stored{};
      return git_odb_write(&stored, odb, content.data(), content.size(), GIT_OBJECT_TREE) == 0 &&
             git_oid_equal(&stored, &id);
    };
    const auto made = updated_tree(repository_, tree, changes, write);
    if (!made) return std::nullopt;
    return library::hex(*made);
  }

  // Every file set this way holds the same blob, so cases differ only in path and mode.
  TreeChange set(const std::string& path, git_filemode_t mode = GIT_FILEMODE_BLOB) {
    TreeChange change{path};
    git_oid_fromstr(&change.id, blob_.c_str());
    change.mode = mode;
    return change;
  }
  static TreeChange removed(const std::string& path) { return {path, true}; }

  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
  std::string base_, blob_;
  git_repository* repository_ = nullptr;
};

// Each set of changes gives the tree git writes for the same changes to an
// index holding the base.
TEST_F(TreeUpdateTest, GivesTheTreeGitWritesForTheSameChanges) {
  // Git orders a folder as if its name ended in "/". By byte value "-" and "." come before "/" and
  // "0" after it, so the base runs b-, b.txt, folder b, b0. New names such as b.a and b1 must land
  // on the right side of the folder, or the tree's id changes.
  const std::vector<std::pair<const char*, std::vector<TreeChange>>> cases = {
      {"a file edited", {set("b/c.txt")}},
      {"files made beside names that sort around a folder's",
       {set("b/a"), set("b.a"), set("b/d/0"), set("b1"), set("a")}},
      {"a new folder two deep", {set("new/deeper/n.txt"), set("new/m.txt")}},
      {"a folder emptied, its parent kept", {removed("b/d/e.txt"), removed("b/d/f.txt")}},
      {"the only file of a folder removed", {removed("z/only.txt")}},
      {"a file replaced by a folder", {removed("b.txt"), set("b.txt/inside")}},
      {"an executable, a link and a mode change",
       {set("x.sh", GIT_FILEMODE_BLOB_EXECUTABLE), set("to", GIT_FILEMODE_LINK),
        set("run.sh", GIT_FILEMODE_BLOB)}},
      {"a file set to what it holds, one removed that is not there",
       {set("b0"), removed("missing/file")}},
      {"everything removed",
       {removed("a.txt"), removed("b.txt"), removed("b-"), removed("b0"), removed("b/c.txt"),
        removed("b/d/e.txt"), removed("b/d/f.txt"), removed("z/only.txt"), removed("link"),
        removed("run.sh")}},
  };
  // Each case starts again from the base, because neither helper changes base_ or keeps its result
  // for the next.
  for (const auto& [name, changes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ours(changes), gits_tree(changes));
  }
  // The base set to what it holds is the base.
  git_oid blob{};
  git_oid_fromstr(&blob, quorvel::testing::git_line(repo_, {"rev-parse", base_ + ":b0"}).c_str());
  // Names the very blob and mode that b0 already has, so the rewritten tree has the same bytes and
  // therefore the same id as the base.
  TreeChange same{"b0", false, blob, GIT_FILEMODE_BLOB};
  EXPECT_EQ(ours({same}), base_);
}

// Each path found is the entry git names there, files and folders on each
// side of "b/" in git's order included; a path through a file, or to
// nothing, is none.
TEST_F(TreeUpdateTest, TheCacheFindsEachEntryGitNamesAtAPath) {
  git_oid top{};
  ASSERT_EQ(git_oid_fromstr(&top, base_.c_str()), 0);
  // One cache serves all the lookups below, so later paths are also checked against whatever
  // earlier ones left in it.
  TreeCache trees(repository_);
  // "b", "b/d" and "z" are folders, whose entries carry tree ids; rev-parse on base:path names
  // those in the same way as blobs.
  for (const char* path : {"a.txt", "b-", "b.txt", "b", "b0", "b/c.txt", "b/d", "b/d/e.txt",
                           "b/d/f.txt", "link", "run.sh", "z", "z/only.txt"}) {
    SCOPED_TRACE(path);
    bool failed = false;
    const TreeEntry* entry = trees.entry_by_path(top, path, failed);
    ASSERT_FALSE(failed);
    ASSERT_NE(entry, nullptr);
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &entry->id);
    EXPECT_EQ(hex, quorvel::testing::git_line(repo_, {"rev-parse", base_ + ":" + path}));
  }
  // The misses fall in different places: "0" sorts before a.txt, "b." between b- and b.txt, "c"
  // after b0, and "b/d/g.txt" past the last file of its folder. "b/" ends in an empty name, and
  // "b.txt/x" would have to descend into a file.
  for (const char* path : {"b/", "b.", "b/d/g.txt", "b.txt/x", "c", "0"}) {
    SCOPED_TRACE(path);
    bool failed = false;
    EXPECT_EQ(trees.entry_by_path(top, path, failed), nullptr);
    // A null entry alone does not tell absence from error; failed must stay false for a path that
    // simply is not there.
    EXPECT_FALSE(failed);
  }
}

TEST_F(TreeUpdateTest, RefusesAPathThroughAFileOrOntoAFolder) {
  // The same path is accepted in the comparison test, where b.txt is removed in the same list;
  // here the file still stands in the way.
  EXPECT_EQ(ours({set("b.txt/inside")}), std::nullopt);
  EXPECT_EQ(ours({set("b")}), std::nullopt);
  // Removing a folder by name is refused, whereas removing a missing file is accepted and changes
  // nothing.
  EXPECT_EQ(ours({removed("b/d")}), std::nullopt);
  // This path and "b/" each contain an empty name, which a tree cannot hold.
  EXPECT_EQ(ours({set("b//c.txt")}), std::nullopt);
  EXPECT_EQ(ours({set("b/")}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::git
