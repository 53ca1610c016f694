/*
 * Checks the file-level parts of the merge tool against real files and real git runs: which
 * conflict paths are accepted and opened, when a result still holds markers, how long git's
 * markers are, and how backups and the index lock behave. The marker tests take git's own output
 * as the reference and compare our answer with it. Tests that touch files each use a temporary
 * folder of their own. The index lock test is one long sequence, in which later steps count on the
 * files that earlier ones left.
 */
#include "git/merge/conflict_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "git/merge/index_lock.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

TEST(ConflictPathTest, AcceptsPlainNamesOnly) {
  struct Case {
    std::string path;
    std::vector<std::string> components;  // empty: refused
  };
  // An inner "." or an empty part is dropped, but a leading "." is refused, so "a/./b" gives a and
  // b while "./a" gives an error. The last row needs the s suffix: without it the string would end
  // at the NUL and test plain "a".
  for (const auto& [path, components] : std::vector<Case>{{"a/b.txt", {"a", "b.txt"}},
                                                          {"a//b", {"a", "b"}},
                                                          {"a/./b", {"a", "b"}},
                                                          {"a/", {"a"}},
                                                          {".gitignore", {".gitignore"}},
                                                          {"", {}},
                                                          {"/etc/passwd", {}},
                                                          {"./a", {}},
                                                          {".", {}},
                                                          {"a/../b", {}},
                                                          {"..", {}},
                                                          {"a\0b"s, {}}}) {
    auto split = conflict_path_components(path);
    if (components.empty()) {
      ASSERT_FALSE(split) << path;
      EXPECT_EQ(split.error().text(), kUnsafeConflictPath) << path;
    } else {
      ASSERT_TRUE(split) << path;
      EXPECT_EQ(*split, components) << path;
    }
  }
}

class OpenConflictFileTest : public ::testing::Test {
 protected:
  std::string refusal(const std::string& relative) {
    auto opened = open_conflict_file(root_, relative);
    return opened ? "opened" : opened.error().text();
  }
  quorvel::testing::TempDir temp_;
  fs::path root_ = fs::canonical(temp_.path());
};

TEST_F(OpenConflictFileTest, RefusesMetadataLinksAndLargeOrOddFilesInOrder) {
  fs::create_directories(root_ / "dir");
  fs::create_directories(root_ / ".git");
  write_file(root_ / "dir/plain.txt", "text\n");
  write_file(root_ / ".git/config", "x");
  write_file(root_ / ".gitignore", "x");
  // The limit is inclusive: 1,048,576 bytes (1024 * 1024) still opens, and one byte more is
  // refused.
  write_file(root_ / "exact", std::string(1'048'576, 'a'));
  write_file(root_ / "over", std::string(1'048'577, 'a'));
  write_file(root_ / "linked", "two names\n");
  // Both names now share one file with a link count of 2, which is the only reason "linked" is
  // refused.
  fs::create_hard_link(root_ / "linked", root_ / "other-name");
  // Both links lead to dir/plain.txt, which opens under its real path, so the refusals below are
  // due to the link alone, be it the last name or a folder on the way.
  fs::create_symlink("dir/plain.txt", root_ / "file-link");
  fs::create_symlink("dir", root_ / "dir-link");
  fs::create_directories(root_ / "folder");

  EXPECT_EQ(refusal("dir/plain.txt"), "opened");
  EXPECT_EQ(refusal(".gitignore"), "opened");
  EXPECT_EQ(refusal("exact"), "opened");
  EXPECT_EQ(refusal(".git/config"), kCannotEditGitMetadata);
  EXPECT_EQ(refusal("dir/.git/x"), kCannotEditGitMetadata) << "at any depth";
  EXPECT_EQ(refusal("missing/.git"), "No such file or directory (os error 2)")
      << "each prefix is read before the next name is judged";
  EXPECT_EQ(refusal("file-link"), kSymlinkConflicts);
  EXPECT_EQ(refusal("dir-link/plain.txt"), kSymlinkConflicts);
  EXPECT_EQ(refusal("over"), kOnlyRegularTextFiles);
  EXPECT_EQ(refusal("folder"), kOnlyRegularTextFiles);
  EXPECT_EQ(refusal("linked"), kHardLinksAndNonRegular);
  EXPECT_EQ(refusal("missing.txt"), "No such file or directory (os error 2)");
  EXPECT_EQ(refusal("../escape"), kUnsafeConflictPath);

  // The handle reads and writes the file itself.
  auto handle = open_conflict_file(root_, "dir/plain.txt");
  ASSERT_TRUE(handle);
  char buffer[5];
  EXPECT_EQ(::read(handle->get(), buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "text\n");
}

// Each result is judged against git's own check of leftover conflict
// markers ("git diff --check") on the same file under the same attribute,
// committed as a merge would find it. That check also flags a run of "=" or
// "|" outside any region, which "git add" takes and so do we ("diffCheck"
// marks those rows). The interface's units test reads the same table.
TEST(ConflictMarkerTest, JudgesAResultAsGitDiffCheckDoesInsideRegions) {
  quorvel::testing::TempDir temp;
  const fs::path root = fs::canonical(temp.path()) / "repo";
  quorvel::testing::init_git_repository(root);
  // Committed empty, so that each line a case writes later is an added line; git's check looks
  // only at lines a diff adds.
  write_file(root / "f.txt", "");
  quorvel::testing::git(root, {"add", "f.txt"});
  quorvel::testing::git(root, {"commit", "-q", "-m", "empty"});
  auto workspace = open_git_workspace(root.string());
  ASSERT_TRUE(workspace) << workspace.error().chain();

  const auto cases = nlohmann::json::parse(
      read_file(quorvel::testing::source_dir() / "tests/git/merge/conflict_marker_cases.json"));
  ASSERT_GT(cases.size(), 20u);
  for (const auto& row : cases) {
    const auto attribute = row["attribute"].get<std::string>();
    const auto text = row["text"].get<std::string>();
    const bool markers = row["markers"].get<bool>();
    // An empty attribute writes an empty file, which clears the previous row's setting and leaves
    // git's default size of 7 in force.
    write_file(root / ".gitattributes",
               attribute.empty() ? "" : "f.txt conflict-marker-size=" + attribute + "\n");
    quorvel::testing::git(root, {"add", ".gitattributes"});
    // Two neighbouring rows may share an attribute; without --allow-empty that commit would fail
    // for having no change.
    quorvel::testing::git(root, {"commit", "-q", "--allow-empty", "-m", "attribute"});
    write_file(root / "f.txt", text);
    // git exits with an error status when the check finds something, so this uses the runner that
    // hands back the result instead of failing the test.
    auto checked = quorvel::testing::run_git_in(root, {"diff", "--check", "--", "f.txt"});
    ASSERT_TRUE(checked);
    // The text decides, not the exit status, because --check also reports whitespace errors.
    const bool git_says =
        checked->standard_output.find("leftover conflict marker") != std::string::npos;
    auto marker_size = conflict_marker_size(*workspace, "f.txt");
    ASSERT_TRUE(marker_size) << marker_size.error().chain();
    EXPECT_EQ(*marker_size, row["markerSize"].get<std::size_t>()) << attribute;
    EXPECT_EQ(git_says, row.value("diffCheck", markers)) << attribute << ": " << text;
    EXPECT_EQ(has_conflict_markers(text, *marker_size), markers) << attribute << ": " << text;
  }
}

// The size of the markers git wrote into a conflicted file: its first "<"
// line's run.
std::size_t written_marker_size(const fs::path& file) {
  const auto text = read_file(file);
  // For "a", a line feed and "<<<<<<< HEAD", the match is at 1, the line starts at 2 and the run
  // ends at 9, so the size is 7. With no such line, npos + 1 wraps to 0, and text that starts with
  // another character gives 0.
  const auto line = text.starts_with('<') ? 0 : text.find("\n<") + 1;
  return text.find_first_not_of('<', line) - line;
}

// git's merge reads the attribute files of the work tree it starts in: an
// uncommitted edit of one the merge leaves alone is what it read, and one
// the merge changes was HEAD's then. Each case runs a real merge and asks
// git's own markers, at every depth of the path.
TEST(ConflictMarkerTest, TheSizeIsTheAttributeOfTheWorkTreeTheMergeStartedIn) {
  const std::vector<std::string> paths = {"docs/deep/a.md", "docs/deep/b.md", "docs/c.txt",
                                          "top.md"};
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> on_topic;  // the merged branch's own change
    std::function<void(const fs::path& root)> before_merge;
    // Expected marker sizes, matched to `paths` by position, so each case needs four.
    std::vector<std::size_t> sizes;
  };
  const auto edit = [](const char* file, const char* text) {
    return [=](const fs::path& root) { write_file(root / file, text); };
  };
  // The starting files give *.md under docs 12 and docs/deep/b.md 20. The attribute file nearest
  // to a path wins, so b.md gets 20 although both patterns match it; c.txt and top.md match
  // nothing and get git's default of 7. That makes the first row 12, 20, 7, 7.
  const std::vector<Case> cases = {
      {"HEAD's files", nullptr, nullptr, {12, 20, 7, 7}},
      {"an uncommitted edit and a new file",
       nullptr,
       [](const fs::path& root) {
         // The root's 40 matches everything but wins only for c.txt and top.md: docs gives a.md
         // 30, and docs/deep, left alone, still gives b.md 20.
         write_file(root / "docs/.gitattributes", "*.md conflict-marker-size=30\n");
         write_file(root / ".gitattributes", "* conflict-marker-size=40\n");
       },
       {30, 20, 40, 40}},
      {"an uncommitted removal",
       nullptr,
       [](const fs::path& root) { fs::remove(root / "docs/deep/.gitattributes"); },
       {12, 12, 7, 7}},
      {"a link in the work tree, which git does not follow",
       nullptr,
       [](const fs::path& root) {
         write_file(root / "elsewhere", "* conflict-marker-size=40\n");
         fs::create_symlink("elsewhere", root / ".gitattributes");
       },
       {12, 20, 7, 7}},
      {"the merge changes one and adds another",
       [](const fs::path& root) {
         // Committed on topic only, so the merge brings in 25 and 40, yet the expected sizes are
         // still those of main's files.
         write_file(root / "docs/.gitattributes", "*.md conflict-marker-size=25\n");
         write_file(root / ".gitattributes", "* conflict-marker-size=40\n");
       },
       nullptr,
       {12, 20, 7, 7}},
      {"a conflicted one",
       edit("docs/.gitattributes", "*.md conflict-marker-size=25\n"),
       [](const fs::path& root) {
         // Both branches now change the same line from 12, to 25 and to 14, so the attribute file
         // conflicts as well and main's 14 counts. It is committed because git refuses a merge
         // that would overwrite an uncommitted edit.
         write_file(root / "docs/.gitattributes", "*.md conflict-marker-size=14\n");
         quorvel::testing::git(root, {"commit", "-q", "-am", "main's size"});
       },
       {14, 20, 7, 7}},
      {"the merge changes one the user edited elsewhere too",
       edit("docs/deep/.gitattributes", "b.md conflict-marker-size=21\n"),
       edit("docs/.gitattributes", "*.md conflict-marker-size=30\n"),
       {30, 20, 7, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir temp;
    const fs::path root = fs::canonical(temp.path()) / "repo";
    quorvel::testing::init_git_repository(root);
    fs::create_directories(root / "docs" / "deep");
    write_file(root / "docs/.gitattributes", "*.md conflict-marker-size=12\n");
    write_file(root / "docs/deep/.gitattributes", "b.md conflict-marker-size=20\n");
    for (const auto& path : paths) write_file(root / path, "base\n");
    quorvel::testing::git(root, {"add", "."});
    quorvel::testing::git(root, {"commit", "-q", "-m", "attributes"});
    quorvel::testing::git(root, {"checkout", "-q", "-b", "topic"});
    for (const auto& path : paths) write_file(root / path, "topic\n");
    // Runs while topic is checked out and before the add, so its files become part of topic's
    // commit.
    if (c.on_topic) c.on_topic(root);
    quorvel::testing::git(root, {"add", "."});
    quorvel::testing::git(root, {"commit", "-q", "-m", "topic"});
    quorvel::testing::git(root, {"checkout", "-q", "main"});
    for (const auto& path : paths) write_file(root / path, "main\n");
    quorvel::testing::git(root, {"commit", "-q", "-am", "main"});
    // Runs after main's last commit, so its edits stay uncommitted unless it commits them itself.
    if (c.before_merge) c.before_merge(root);
    // A conflict makes git merge exit with an error. So does a merge that git refuses to start,
    // but then the files hold no markers and the written size below is 0.
    ASSERT_FALSE(quorvel::testing::run_git_in(root, {"merge", "topic"})->success());
    auto workspace = open_git_workspace(root.string());
    ASSERT_TRUE(workspace) << workspace.error().chain();
    const auto index = read_file(root / ".git" / "index");

    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::size_t written = written_marker_size(root / paths[i]);
      EXPECT_EQ(written, c.sizes[i]) << paths[i] << " as git wrote it";
      auto marker_size = conflict_marker_size(*workspace, paths[i]);
      ASSERT_TRUE(marker_size) << marker_size.error().chain();
      EXPECT_EQ(*marker_size, written) << paths[i];
    }
    // The scratch files live outside the repository; the real index is as it was.
    EXPECT_EQ(read_file(root / ".git" / "index"), index);
  }
}

TEST(MergeBackupTest, EveryBackupGetsItsOwnPrivateFolder) {
  quorvel::testing::TempDir temp;
  // The s suffix keeps the NUL and the bytes after it, so the check of the contents shows that the
  // backup is not cut short there.
  auto first = write_merge_backup(temp.path(), "dir/f.txt", "before\0bytes"s);
  auto second = write_merge_backup(temp.path(), "dir/f.txt", "later");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), temp.path() / "quorvel-merge-backups");
  EXPECT_EQ(first->filename().string().size(), 36u);
  EXPECT_EQ(read_file(*first / "path.txt"), "dir/f.txt");
  EXPECT_EQ(read_file(*first / "contents"), "before\0bytes"s);
  EXPECT_EQ(read_file(*second / "contents"), "later");
  // The mask drops the set-id and sticky bits; what remains must be 0700, so group and others have
  // no access.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(IndexLockTest, RetiresAnArmedLockLeavesOneInPlaceAndPublishesByRename) {
  quorvel::testing::TempDir temp;
  const auto index = temp.path() / "index";
  write_file(index, "original index");
  EXPECT_EQ(index_lock_path(index), temp.path() / "index.lock");
  // Gathers the contents of the retired copies. They are sorted because a directory listing has no
  // fixed order, which lets the expectations below compare whole lists.
  const auto retired = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with(kRetiredIndexPrefix)) continue;
      EXPECT_EQ(name.size(), kRetiredIndexPrefix.size() + 36) << name;
      found.push_back(read_file(entry.path()));
    }
    std::ranges::sort(found);
    return found;
  };
  {
    // The braces end the lock's life: its destruction is what moves index.lock aside, so the
    // checks for that come after the scope.
    auto lock = take_index_lock(index);
    ASSERT_TRUE(lock) << lock.error().text();
    EXPECT_EQ(read_file(lock->path()), "original index");
    auto busy = take_index_lock(index);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().chain(), std::string(kIndexBusy) + ": File exists (os error 17)");
  }
  EXPECT_FALSE(fs::exists(temp.path() / "index.lock"));
  EXPECT_EQ(retired(), std::vector<std::string>{"original index"})
      << "a copy git never wrote is moved aside too, never deleted";

  // Written by git: the unpublished index is moved aside beside the first.
  {
    auto lock = take_index_lock(index);
    ASSERT_TRUE(lock);
    write_file(lock->path(), "staged index");
  }
  EXPECT_FALSE(fs::exists(temp.path() / "index.lock"));
  EXPECT_EQ(retired(), (std::vector<std::string>{"original index", "staged index"}));

  {
    auto lock = take_index_lock(index);
    ASSERT_TRUE(lock);
    // Turns off the move on destruction, so index.lock outlives this scope.
    lock->leave_in_place();
  }
  EXPECT_TRUE(fs::exists(temp.path() / "index.lock")) << "an uncertain outcome keeps Git's lock";
  ASSERT_FALSE(take_index_lock(index));
  EXPECT_EQ(read_file(temp.path() / "index.lock"), "original index")
      << "a lock that is not ours is never touched";
  fs::remove(temp.path() / "index.lock");

  auto lock = take_index_lock(index);
  ASSERT_TRUE(lock);
  write_file(lock->path(), "prepared index");
  // Publishing renames the lock file over the index, so nothing is left to retire and the list
  // below stays at two.
  ASSERT_TRUE(publish_index_lock(std::move(*lock), index));
  EXPECT_EQ(read_file(index), "prepared index");
  EXPECT_FALSE(fs::exists(temp.path() / "index.lock"));
  EXPECT_EQ(retired(), (std::vector<std::string>{"original index", "staged index"}))
      << "taking the lock again leaves every retired copy";
}

}  // namespace
}  // namespace quorvel::git
