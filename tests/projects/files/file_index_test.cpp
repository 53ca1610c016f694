/*
 * Checks project file search on real folders and git repositories, from the raw listing up to the
 * commands that answer with JSON. A search goes through an index for its folder, which lists what
 * git sees or walks a folder without a repository, and a watcher then keeps that index current.
 * The indexes and their clock are shared by the whole process, so the fixture clears both after
 * each of its tests. Changes on disk arrive later, so tests poll for them, while idle times are
 * driven by a manual clock.
 */
#include "projects/files/file_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "projects/project_commands.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders first, so tests can name nested files directly. The inner call must
// stay qualified: the bare name would find this function again.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  quorvel::testing::write_file(path, content);
}

std::vector<std::string> paths_of(const std::vector<FileHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.path);
  // Drops the ranking of the hits, so callers compare which files were found and not their order.
  std::ranges::sort(out);
  return out;
}

class FileIndexTest : public ::testing::Test {
 protected:
  // This body runs before area_ is destroyed, so the indexes are dropped while their folders still
  // exist. The system clock is put back because a test may have installed a manual one.
  ~FileIndexTest() override {
    clear_file_indexes();
    set_file_index_clock(SystemClock::instance());
  }
  // The name may be used again: an existing folder is kept and its path returned.
  std::string folder(const std::string& name) {
    fs::create_directories(area_.path() / name);
    return (area_.path() / name).string();
  }
  quorvel::testing::TempDir area_;
};

TEST_F(FileIndexTest, RepositoriesListWhatGitSeesAndOtherFoldersSkipGitData) {
  const fs::path repo = folder("repo");
  quorvel::testing::git(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "build/\n*.log\n");
  write_file(repo / "src/app/main.ts", "");
  write_file(repo / "README.md", "");
  write_file(repo / "build/out.js", "");
  write_file(repo / "debug.log", "");
  quorvel::testing::git(repo, {"add", "src", "README.md", ".gitignore"});
  write_file(repo / "notes.txt", "");  // untracked but not ignored

  // An empty query matches every file, and a limit of 0 means no limit.
  auto hits = search_project_files(repo.string(), "", 0);
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(paths_of(*hits),
            (std::vector<std::string>{".gitignore", "README.md", "notes.txt", "src/app/main.ts"}));
  const auto main = search_project_files(repo.string(), "main", 25).value();
  ASSERT_EQ(main.size(), 1u);
  // A hit holds the path, the file name and the folder, all relative to the root. The folder is
  // empty for a file at the top, as for README.md below, which also shows that case is ignored.
  EXPECT_EQ(main[0], (FileHit{"src/app/main.ts", "main.ts", "src/app"}));
  EXPECT_EQ(search_project_files(repo.string(), "readme", 25).value().at(0),
            (FileHit{"README.md", "README.md", ""}));

  const fs::path plain = folder("plain");
  // A lone config file does not make a repository, so git has no listing here and the folder is
  // walked instead, without entering .git.
  write_file(plain / ".git/config", "");
  write_file(plain / "a/b.txt", "");
  write_file(plain / "c.txt", "");
  EXPECT_EQ(paths_of(search_project_files(plain.string(), "", 0).value()),
            (std::vector<std::string>{"a/b.txt", "c.txt"}));
}

std::vector<std::string> sorted_paths(const std::optional<FileList>& files) {
  // A marker no test file is named after keeps "no listing" apart from a listing that is empty.
  if (!files) return {"(no listing)"};
  std::vector<std::string> out(files->paths().begin(), files->paths().end());
  std::ranges::sort(out);
  return out;
}

// The untracked scan split over several gits lists what one git lists:
// ignored files (by folder, pattern, negation, info/exclude) stay out,
// tracked files deleted from the work tree (a whole folder of them too),
// a submodule, a nested repository, a link to a folder, a conflicted file
// and names with pathspec magic each come once.
TEST_F(FileIndexTest, SplitUntrackedScanListsWhatOneGitLists) {
  const fs::path repo = folder("split");
  const auto git = [](const fs::path& dir, std::vector<std::string> args) {
    quorvel::testing::git(dir, args);
  };
  git(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "build/\n*.log\nkeep/*\n!keep/in/\n");
  write_file(repo / ".git/info/exclude", "secret.txt\n");
  // The submodule is an entry of the index and appears as "sub", while the untracked nested
  // repository appears as a folder, "nested/". Neither shows the files inside it. The link is one
  // entry too, not a second copy of src.
  std::vector<std::string> expected{".gitignore",
                                    "README.md",
                                    "conflict.txt",
                                    "gone/old.txt",
                                    "keep/in/k.txt",
                                    "link",
                                    "nested/",
                                    "notes.txt",
                                    ":(top)odd [*].txt",
                                    "src/app/main.ts",
                                    "src/app/util.ts",
                                    "src/removed.ts",
                                    "sub"};
  for (const char* path : {"README.md", "src/app/main.ts", "src/app/util.ts", "src/removed.ts",
                           "gone/old.txt", "build/out.js", "src/debug.log", "keep/in/k.txt",
                           "keep/other.txt", "secret.txt", "notes.txt", ":(top)odd [*].txt"})
    write_file(repo / path, "");
  // Enough folders that the scan is split at the top and one level down.
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 2; ++f) {
      const std::string path = "area/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      write_file(repo / path, "");
      expected.push_back(path);
    }
  }
  write_file(repo / "sub/s.txt", "");
  git(repo / "sub", {"init", "-q"});
  git(repo / "sub", {"add", "s.txt"});
  // The commit must come before the outer "add", since git records a submodule as the commit it
  // stands on.
  git(repo / "sub", {"commit", "-q", "-m", "sub"});
  // area/d3 is tracked whole and area/d7 only by half, so tracked and untracked files meet in one
  // folder and each still has to come once.
  git(repo, {"add", ".gitignore", "README.md", "src/app", "src/removed.ts", "gone", "sub",
             "area/d3", "area/d7/f0.txt"});
  // Removed only after being added: the index still names these files, so they stay in the
  // expected list.
  fs::remove_all(repo / "gone");
  fs::remove(repo / "src/removed.ts");
  // Made after the "add", so this repository remains untracked.
  write_file(repo / "nested/n.txt", "");
  git(repo / "nested", {"init", "-q"});
  fs::create_directory_symlink("src", repo / "link");
  fs::create_directories(repo / "empty/deeper");
  // Stores a blob and returns its id, which the index entries below need.
  const std::string blob = quorvel::testing::git_line(repo, {"hash-object", "-w", "--stdin"});
  std::string stages;
  // Stages 1 to 3 are the base and the two sides of a merge. The index then holds conflict.txt
  // three times, but the listing must name it once.
  for (int stage = 1; stage <= 3; ++stage)
    stages += "100644 " + blob + " " + std::to_string(stage) + "\tconflict.txt\n";
  quorvel::testing::git(repo, {"update-index", "--index-info"}, {.input = stages});
  std::ranges::sort(expected);

  // One run is the unsplit listing, and the larger counts must give exactly the same.
  for (std::size_t runs : {1u, 2u, 3u, 8u}) {
    EXPECT_EQ(sorted_paths(list_git_files(repo.string(), runs)), expected) << runs << " runs";
  }
  for (std::size_t runs : {2u, 3u}) {
    const auto parts = untracked_scan_parts(repo.string(), runs);
    EXPECT_EQ(parts.size(), runs);
    std::vector<std::string> named;
    for (const auto& part : parts) named.insert(named.end(), part.begin(), part.end());
    std::ranges::sort(named);
    // In a sorted list equal names are neighbours, so this finds any path handed to two parts,
    // whose files would be listed twice.
    EXPECT_EQ(std::ranges::adjacent_find(named), named.end()) << "a path in two parts";
    // Being named whole shows that the split did not go into the other repository.
    EXPECT_TRUE(std::ranges::binary_search(named, "sub/")) << "the submodule is split";
    EXPECT_TRUE(std::ranges::binary_search(named, "nested/")) << "the nested repository is split";
    EXPECT_FALSE(std::ranges::binary_search(named, ".git"));
  }
  // The listing of a folder inside the repository, relative to it.
  EXPECT_EQ(sorted_paths(list_git_files((repo / "src").string(), 4)),
            (std::vector<std::string>{"app/main.ts", "app/util.ts", "removed.ts"}));
  // Literal pathspecs refused by a global setting: the single run answers.
  ::setenv("GIT_GLOB_PATHSPECS", "1", 1);
  EXPECT_EQ(sorted_paths(list_git_files(repo.string(), 3)), expected);
  ::unsetenv("GIT_GLOB_PATHSPECS");
  EXPECT_EQ(sorted_paths(list_git_files(folder("not-a-repo"), 3)),
            std::vector<std::string>{"(no listing)"});
}

// A listing keeps its paths up to the cap, across listings too, and short
// listings (held in a string's own buffer) stay readable once moved on.
TEST(FileListTest, KeepsPathsUpToTheCapAcrossListings) {
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> listings;
    std::size_t cap;
    std::vector<std::string_view> paths;
  };
  // The s suffix keeps the zero bytes that separate the paths; a plain literal would end at the
  // first one. In the fourth row each listing yields two paths under its own cap of 3, and append
  // then takes only "c" from the second, giving a, b, c.
  const std::vector<Case> cases{
      {{"a\0b\0"s, "c\0"s}, 10, {"a", "b", "c"}},
      {{"a\0\0b"s}, 10, {"a", "b"}},  // empty entries and no final separator
      {{"a\0b\0c\0"s}, 2, {"a", "b"}},
      {{"a\0b\0"s, "c\0d\0"s}, 3, {"a", "b", "c"}},
      {{"a\0b\0"s, "c\0d\0"s}, 2, {"a", "b"}},
  };
  for (const Case& test : cases) {
    FileList whole;
    for (const std::string& listing : test.listings) {
      FileList part;
      part.add_listing(listing, test.cap);
      whole.append(std::move(part), test.cap);
    }
    FileList moved = std::move(whole);
    EXPECT_EQ(moved.paths(), test.paths) << test.cap;
  }
}

TEST_F(FileIndexTest, LimitKeepsTheBestAndTheWatcherSeesNewAndRemovedFiles) {
  const fs::path root = folder("tree");
  for (int i = 0; i < 10; ++i) write_file(root / ("dir" + std::to_string(i)) / "item.txt", "");
  write_file(root / "item.txt", "");
  auto best = search_project_files(root.string(), "item", 3).value();
  // Eleven files are called item.txt, ten of them in folders. The one at the top has to rank
  // first, and the limit must not cut it off.
  ASSERT_EQ(best.size(), 3u);
  EXPECT_EQ(best[0].path, "item.txt");
  EXPECT_EQ(search_project_files(root.string(), "item", 0).value().size(), 11u);

  write_file(root / "dir3" / "fresh_file.cc", "");
  fs::create_directories(root / "new" / "deep");
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] { return search_project_files(root.string(), "fresh", 0).value().size() == 1; }));
  // The folder was created after the index was built, so this file is found only if the watcher
  // has taken in new folders as well.
  write_file(root / "new" / "deep" / "later.cc", "");
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] { return search_project_files(root.string(), "later", 0).value().size() == 1; }));
  fs::remove(root / "item.txt");
  // Ten are left of the eleven.
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] { return search_project_files(root.string(), "item", 0).value().size() == 10; }));
}

// Every folder above an indexed file is watched, also one that holds no
// file of its own and one whose files git lists apart, with other folders'
// files between them.
TEST_F(FileIndexTest, TheWatcherSeesEveryFolderAboveTheFiles) {
  const fs::path repo = folder("nested");
  quorvel::testing::git(repo, {"init", "-q"});
  // a/b holds no file of its own, only folders that do, yet the first file added later lands right
  // there.
  for (const char* path : {"a/b/c/one.txt", "a/b/d/two.txt", "a/e.txt", "a/b/f/three.txt", "g.txt"})
    write_file(repo / path, "");
  quorvel::testing::git(repo, {"add", "a/b/c", "g.txt"});  // the rest untracked
  // This search builds the index, so the files written afterwards can only come in through the
  // watcher.
  ASSERT_EQ(search_project_files(repo.string(), "", 0).value().size(), 5u);
  for (const char* added : {"a/b/new_middle.txt", "a/new_upper.txt", "a/b/f/new_deep.txt"}) {
    write_file(repo / added, "");
    const std::string name = fs::path(added).stem().string();
    EXPECT_TRUE(quorvel::testing::wait_until([&] {
      return search_project_files(repo.string(), name, 0).value().size() == 1;
    })) << added;
  }
}

TEST_F(FileIndexTest, RegistryRefusesUnsafeRootsAndKeepsTheFourMostRecent) {
  // HOME may be unset, and a string must not be built from a null pointer.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const std::string& refused : {folder("x") + "/missing", std::string("/"), home}) {
    auto index = file_index_for(refused);
    ASSERT_FALSE(index) << refused;
    EXPECT_EQ(index.error().text(), kCouldNotStartIndexing);
  }
  // A refused root leaves no entry behind.
  EXPECT_EQ(file_index_count(), 0u);

  const std::string a = folder("a"), b = folder("b"), c = folder("c"), d = folder("d"),
                    e = folder("e");
  const auto first_a = file_index_for(a).value();
  EXPECT_NE(file_index_for(a + "/").value(), first_a);  // another text, another index
  file_index_for(b).value();
  file_index_for(c).value();
  EXPECT_EQ(file_index_for(a).value(), first_a);  // a refreshed: a + "/" is now the oldest
  file_index_for(d).value();
  EXPECT_EQ(file_index_count(), 4u);
  // The same pointer shows that the index was kept and not built anew. After this call the order
  // from oldest to newest is b, c, d, a.
  EXPECT_EQ(file_index_for(a).value(), first_a);

  // A folder gone from disk is purged when another index is made.
  fs::remove_all(b);
  // b is purged, which makes room for e: c, d, a and e remain, four in all.
  file_index_for(e).value();
  EXPECT_EQ(file_index_count(), 4u);
  EXPECT_EQ(file_index_for(a).value(), first_a);
  EXPECT_FALSE(file_index_for(b));
}

// The idle watch's housekeeping: a folder gone from disk goes at once, the
// others only once unused for the idle time, counted from their last use.
TEST_F(FileIndexTest, IdleEvictionDropsGoneFoldersAndThenIdleOnes) {
  auto clock = std::make_shared<ManualClock>();
  // Installed before the first index is made, so that every last use is measured on this clock.
  set_file_index_clock(clock);
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  file_index_for(a).value();
  file_index_for(b).value();
  file_index_for(c).value();
  fs::remove_all(b);
  // No time has passed yet, so b goes only because its folder is gone.
  EXPECT_EQ(evict_idle_file_indexes(std::chrono::seconds(1800)), 1u);
  EXPECT_EQ(file_index_count(), 2u);
  clock->advance(1000s);
  file_index_for(c).value();  // used again
  clock->advance(800s);
  // a was last used 1000 + 800 = 1800 s ago and reaching the limit is enough, while c was used 800
  // s ago and stays.
  EXPECT_EQ(evict_idle_file_indexes(std::chrono::seconds(1800)), 1u);  // a, idle for 1800 s
  EXPECT_EQ(file_index_count(), 1u);
  // With a limit of zero even c, used more recently, is idle long enough.
  EXPECT_EQ(evict_idle_file_indexes(std::chrono::seconds(0)), 1u);
  EXPECT_EQ(file_index_count(), 0u);
}

TEST_F(FileIndexTest, CommandsReplyNullAndHitRecordsInOrder) {
  const fs::path root = folder("cmd");
  write_file(root / "src/app/main.ts", "");
  std::vector<command::Command> commands;
  add_file_search_commands(commands);
  auto table = *command::CommandTable::build(std::move(commands));
  shell::NullApp app{shell::ShellSettings{}};
  // Runs one command to its end. The reply may come later than dispatch returns, so the first one
  // is read only after the wait.
  const auto call = [&](const std::string& name, const command::Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table.dispatch(quorvel::testing::make_call(name, args, &app, box.reply())));
    EXPECT_TRUE(box.wait_for(1));
    return box.replies().at(0).value;
  };
  auto warmed = call("warm_file_index", {{"cwd", root.string()}});
  EXPECT_TRUE(warmed.ok);
  EXPECT_EQ(warmed.text, "null");
  // "mts" is not a piece of the name: its letters only have to occur in this order, as in main.ts.
  auto found = call("search_files", {{"cwd", root.string()}, {"query", "mts"}, {"limit", 25u}});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.text, R"([{"path":"src/app/main.ts","name":"main.ts","dir":"src/app"}])");
  // A refused root reaches the caller as a failed reply with the index's own error text.
  auto refused = call("search_files", {{"cwd", "/"}, {"query", ""}, {"limit", 0u}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, kCouldNotStartIndexing);
  // A negative limit fails the call and is not taken as "no limit".
  EXPECT_FALSE(call("search_files", {{"cwd", root.string()}, {"query", ""}, {"limit", -1}}).ok);
}

}  // namespace
}  // namespace quorvel::projects
