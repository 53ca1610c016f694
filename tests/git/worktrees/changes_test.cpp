/*
 * Exercises, on real repositories in temporary folders, how changes are collected between two
 * trees or from the working tree, and how selected pieces are staged and committed. Unstaged edits
 * become a list of items, hunks for changed text and whole files for the rest; a classifier
 * answers for the items, and the chosen ones go into the index. The fixture's classifier picks
 * items by a word and records its requests, so tests can check both the selection and the
 * questions. Expected results are fixed values or what git itself does on a copy of the
 * repository.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "../git_fixture.h"
#include "base/text.h"
#include "git/changes_since.h"
#include "git/git_workspace.h"
#include "git/staging.h"
#include "git/staging_by_instruction.h"
#include "git/trees.h"
#include "git/unstaged_changes.h"
#include "git/working_status.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::git;
using testing::set_mtime;
using testing::trimmed;
using Json = nlohmann::json;

std::string numbered_lines(int count, const std::string& word = "line") {
  std::string text;
  for (int i = 0; i < count; ++i) text += word + " " + std::to_string(i) + "\n";
  return text;
}

class ChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::init_repository(repo_);
    git(repo_, {"config", "user.name", "Test"});
    git(repo_, {"config", "user.email", "test@example.invalid"});
    guards_ = {.change_lock = &lock_, .ensure_no_git_operation = ensure_no_git_operation};
  }
  // The id of the tree, not of the commit, and of committed content only; a test takes it again
  // after a commit to get the other side of a comparison.
  std::string tree() { return trimmed(git(repo_, {"rev-parse", "HEAD^{tree}"})); }
  // A classifier that says yes to the items whose diff or path holds `word`,
  // recording each request.
  Classifier choosing(const std::string& word, bool calibrated = true) {
    // The returned function writes to requests_ through this, so it must not outlive the fixture;
    // word and calibrated are copied into it.
    return [this, word, calibrated](const Json& state, const Json& questions, std::string_view hook,
                                    const std::string& subject) -> Result<Json> {
      requests_.push_back({state, questions, std::string(hook), subject});
      Json answers = Json::object();
      for (std::size_t i = 0; i < state["items"].size(); ++i) {
        const auto& item = state["items"][i];
        // A missing diff or path counts as empty text. A word in the path therefore selects all
        // pieces of that file, a word in the diff only that hunk.
        const std::string text = item.value("diff", "") + item.value("path", "");
        // Keys count from c0 within one request, not over the whole run. The tests expect 0.5 to
        // count as yes and 0.49 as no, so the two values stand on either side of the limit.
        answers["c" + std::to_string(i)] = {
            {"noul", text.find(word) != std::string::npos ? 0.5 : 0.49}};
      }
      return Json{{"answers", answers}, {"backend", "test-judge"}, {"calibrated", calibrated}};
    };
  }
  struct Request {
    Json state, questions;
    std::string hook, subject;
  };

  quorvel::testing::TempDir temp_;
  // Built from temp_, which must stay declared above it because members are initialised in that
  // order.
  fs::path repo_ = temp_.path() / "repo";
  ChangeLock lock_;
  BranchGuards guards_;
  std::vector<Request> requests_;
};

TEST_F(ChangesTest, ChangesSinceABaselineWithRenamesBinariesAndCounts) {
  write_file(repo_ / "move me.txt", numbered_lines(20));
  write_file(repo_ / "b.txt", "one\ntwo\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "base"});
  const std::string base = tree();
  // The content is unchanged, so the move is reported as a rename with 0 added and 0 removed. The
  // tab is a character git quotes in its plain output, yet the path must come back as it is.
  git(repo_, {"mv", "move me.txt", "moved\ttab.txt"});
  write_file(repo_ / "b.txt", "one\nTWO\nthree\n");
  // The length is given because the first byte is NUL, which would end the literal; the same byte
  // makes git treat the file as binary, with no line counts.
  write_file(repo_ / "pic.bin", std::string("\0\1\2\3", 4));
  fs::remove(repo_ / "a.txt");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "head"});
  const std::string head = tree();

  auto changes = collect_changes_since(repo_, base, head);
  ASSERT_TRUE(changes) << changes.error().text();
  const auto json = serialize_file_changes(*changes);
  EXPECT_EQ(
      json["files"].dump(),
      R"([{"path":"a.txt","oldPath":null,"status":"deleted","added":0,"removed":1,"binary":false},)"
      R"({"path":"b.txt","oldPath":null,"status":"modified","added":2,"removed":1,"binary":false},)"
      R"({"path":"moved\ttab.txt","oldPath":"move me.txt","status":"renamed","added":0,"removed":0,"binary":false},)"
      R"({"path":"pic.bin","oldPath":null,"status":"added","added":0,"removed":0,"binary":true}])");
  EXPECT_EQ(json["added"], 2);
  EXPECT_EQ(json["removed"], 2);
  EXPECT_EQ(json["top"], fs::canonical(repo_).string());
  auto same = collect_changes_since(repo_, head, head);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->files.empty());
}

TEST_F(ChangesTest, WithoutAHeadTheWorkingTreeIsSnapshottedNewestFirst) {
  const std::string base = tree();
  write_file(repo_ / "old.txt", "o\n");
  write_file(repo_ / "new.txt", "n\n");
  write_file(repo_ / "same-b.txt", "same b\n");
  write_file(repo_ / "same-a.txt", "same a\n");
  fs::remove(repo_ / "a.txt");
  // Fixed times make the order independent of how fast the files were written. The two files at
  // 2000 tie and come out by path, though same-b.txt was written first; a.txt is deleted, has no
  // time and goes last.
  set_mtime(repo_ / "old.txt", 1000);
  set_mtime(repo_ / "new.txt", 3000);
  set_mtime(repo_ / "same-a.txt", 2000);
  set_mtime(repo_ / "same-b.txt", 2000);
  auto changes = collect_changes_since(repo_, base, std::nullopt);
  ASSERT_TRUE(changes) << changes.error().text();
  std::vector<std::string> order;
  for (const auto& file : changes->files) order.push_back(file.path);
  EXPECT_EQ(order,
            (std::vector<std::string>{"new.txt", "same-a.txt", "same-b.txt", "old.txt", "a.txt"}));
  EXPECT_NE(changes->head, base);
}

// The diff view of a link into another folder shows the path it holds, as
// git stores it, never the file it points at.
TEST_F(ChangesTest, AnUntrackedLinkIsDiffedByTheTargetItHolds) {
  const std::string base = tree();
  const fs::path outside = temp_.path() / "outside.txt";
  write_file(outside, "the secret text\n");
  fs::create_symlink(outside, repo_ / "notes.txt");
  auto changes = collect_changes_since(repo_, base, std::nullopt);
  ASSERT_TRUE(changes) << changes.error().text();
  auto change = file_change(repo_, base, changes->head, "notes.txt", std::nullopt);
  ASSERT_TRUE(change) << change.error().text();
  EXPECT_EQ(change->old_side.kind, ChangeSide::Kind::kAbsent);
  EXPECT_EQ(change->new_side.text, outside.string());
}

TEST_F(ChangesTest, BadIdsAndCollectedSnapshotsAreNamed) {
  const std::string base = tree();
  struct Case {
    std::string baseline;
    std::optional<std::string> head;
    std::string message;
  };
  // 64 hex digits have the form of an id, so the first case fails because no such object is found;
  // 65 digits, none, or a g fail on form. An empty head is an error, unlike no head, which asks
  // for a snapshot.
  const Case cases[] = {
      {std::string(64, 'a'), std::string(64, 'A'), std::string(kSnapshotCollected)},
      {std::string(65, 'a'), std::nullopt, "invalid baseline id"},
      {"", std::nullopt, "invalid baseline id"},
      {"abcg", std::nullopt, "invalid baseline id"},
      {base, std::string(), "invalid head id"},
      {base, "HEAD", "invalid head id"},
  };
  for (const auto& c : cases) {
    auto changes = collect_changes_since(repo_, c.baseline, c.head);
    ASSERT_FALSE(changes) << c.baseline;
    EXPECT_EQ(changes.error().text(), c.message);
  }
  auto outside = collect_changes_since(temp_.path(), base, base);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), kSnapshotCollected);
}

TEST_F(ChangesTest, UnstagedChangesAreCutIntoHunksAndFiles) {
  write_file(repo_ / "long.txt", numbered_lines(40));
  write_file(repo_ / "gone.txt", "g\n");
  write_file(repo_ / "pic.bin", std::string("\0\1", 2));
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "files"});
  std::string edited = numbered_lines(40);
  for (const std::string line : {"line 2\n", "line 20\n", "line 37\n"}) {
    edited.replace(edited.find(line), line.size(), "edited " + line);
  }
  write_file(repo_ / "long.txt", edited);
  fs::remove(repo_ / "gone.txt");
  write_file(repo_ / "pic.bin", std::string("\0\2", 2));
  write_file(repo_ / "big new.txt", std::string(10000, 'x'));
  write_file(repo_ / "small.txt", std::string(1500, 'y'));
  // 7999 bytes and a two-byte character make 8001, so a read of 8000 bytes ends inside the
  // character. The file must still pass as text, which its preview below shows.
  std::string cut = std::string(7999, 'z') + "\xC3\xA9";  // the limit splits "é"
  write_file(repo_ / "cut.txt", cut);
  // These first bytes are not valid UTF-8 and hold no NUL. The item is still listed as new, but
  // its preview is empty.
  write_file(repo_ / "binary new.dat", std::string("\xFF\xFE", 2) + std::string(9000, 'q'));
  write_file(repo_ / ".gitignore", "*.log\n");
  write_file(repo_ / "skip.log", "ignored\n");

  auto changes = collect_unstaged_changes(repo_);
  ASSERT_TRUE(changes) << changes.error().text();
  // files holds just what was cut into hunks, here long.txt; the deletion, the binary change and
  // the new files appear only among the items.
  ASSERT_EQ(changes->files.size(), 1u);
  EXPECT_EQ(changes->files[0].hunks.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& item : changes->items) {
    kinds.push_back(item.path + ":" +
                    (item.is_hunk ? "hunk" + std::to_string(item.hunk) : item.kind));
    if (item.is_hunk) {
      EXPECT_TRUE(item.diff.starts_with("@@")) << item.diff;
    }
  }
  // Changed tracked files come first and untracked ones after them, each group by path in byte
  // order, which puts .gitignore ahead of the letters. skip.log is missing because it is ignored.
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "gone.txt:deleted", "long.txt:hunk0", "long.txt:hunk1", "long.txt:hunk2",
                       "pic.bin:changed (binary)", ".gitignore:new", "big new.txt:new",
                       "binary new.dat:new", "cut.txt:new", "small.txt:new"}));
  auto preview = [&](const std::string& path) {
    for (const auto& item : changes->items) {
      if (item.path == path && !item.is_hunk) return item.preview;
    }
    return std::string("?");
  };
  EXPECT_EQ(preview("big new.txt"), std::string(2000, 'x') + "\n[\u2026cut]");
  EXPECT_EQ(preview("small.txt"), std::string(1500, 'y'));
  EXPECT_EQ(preview("cut.txt"), std::string(2000, 'z') + "\n[\u2026cut]");
  EXPECT_EQ(preview("binary new.dat"), "");
  EXPECT_EQ(preview("gone.txt"), "");

  // Hunks 0 and 2 staged by a patch; reversing it restores the index.
  const std::string index_before = read_file(repo_ / ".git" / "index");
  const std::size_t first = changes->files[0].first_item;
  const std::string patch = build_partial_patch(
      changes->files, [&](std::size_t item) { return item == first || item == first + 2; });
  ASSERT_TRUE(apply_patch_to_index(repo_, patch, false));
  const std::string staged = git(repo_, {"diff", "--cached", "-U0"});
  EXPECT_NE(staged.find("+edited line 2\n"), std::string::npos);
  EXPECT_EQ(staged.find("+edited line 20\n"), std::string::npos);
  EXPECT_NE(staged.find("+edited line 37\n"), std::string::npos);
  // With true as the last argument the same patch is taken back out of the index. Neither call may
  // touch the file on disk, which still has all three edits.
  ASSERT_TRUE(apply_patch_to_index(repo_, patch, true));
  EXPECT_EQ(git(repo_, {"diff", "--cached"}), "");
  EXPECT_EQ(read_file(repo_ / "long.txt"), edited);
  (void)index_before;
}

TEST_F(ChangesTest, StagingByInstructionStagesExactlyTheChosenPieces) {
  write_file(repo_ / "long.txt", numbered_lines(40));
  write_file(repo_ / "gone.txt", "g\n");
  git(repo_, {"add", "-A"});
  git(repo_, {"commit", "-q", "-m", "files"});
  std::string edited = numbered_lines(40);
  edited.replace(edited.find("line 2\n"), 7, "logging line 2\n");
  edited.replace(edited.find("line 30\n"), 8, "other line 30\n");
  write_file(repo_ / "long.txt", edited);
  fs::remove(repo_ / "gone.txt");
  write_file(repo_ / "logging notes.txt", "n\n");
  write_file(repo_ / "unrelated.txt", "u\n");

  // Not calibrated: the same selection comes back and nothing is staged.
  auto suggestion = stage_hunks_by_instruction(guards_, repo_.string(), "  only logging ",
                                               choosing("logging", false));
  ASSERT_TRUE(suggestion) << suggestion.error().text();
  EXPECT_TRUE(suggestion->suggested);
  EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), "");
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].hook, "stage");
  EXPECT_EQ(requests_[0].state["instruction"], "only logging");
  EXPECT_EQ(requests_[0].subject, stage_subject(repo_.string(), "only logging", 0));
  // The items are gone.txt, the two hunks of long.txt and the two new files, so c1 asks about the
  // first hunk.
  EXPECT_EQ(requests_[0].questions["c1"]["type"], "noul");

  auto outcome =
      stage_hunks_by_instruction(guards_, repo_.string(), "only logging", choosing("logging"));
  ASSERT_TRUE(outcome) << outcome.error().text();
  // A whole file counts as 1 of 1. long.txt is not in skipped although one of its hunks was left,
  // since skipped lists files of which nothing was taken.
  EXPECT_EQ(to_json(*outcome).dump(),
            R"({"staged":[{"path":"long.txt","hunksStaged":1,"hunksTotal":2},)"
            R"({"path":"logging notes.txt","hunksStaged":1,"hunksTotal":1}],)"
            R"("skipped":["gone.txt","unrelated.txt"],"backend":"test-judge","suggested":false})");
  EXPECT_EQ(to_json(*suggestion)["staged"], to_json(*outcome)["staged"]);
  EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), "logging notes.txt\nlong.txt\n");
  const std::string staged = git(repo_, {"diff", "--cached", "-U0", "--", "long.txt"});
  EXPECT_NE(staged.find("+logging line 2"), std::string::npos);
  EXPECT_EQ(staged.find("+other line 30"), std::string::npos);
  EXPECT_EQ(read_file(repo_ / "long.txt"), edited);
}

TEST_F(ChangesTest, StagingByInstructionRefusalsAndBatches) {
  auto refuse = [&](std::string_view instruction) {
    auto result = stage_hunks_by_instruction(guards_, repo_.string(), instruction, choosing("x"));
    return result ? std::string("ok") : result.error().text();
  };
  EXPECT_EQ(refuse("   "), "say what to stage");
  EXPECT_EQ(refuse("anything"), "nothing is unstaged");
  // Both refusals come before the classifier is asked.
  EXPECT_TRUE(requests_.empty());
  // The repository is still clean here, so the missing classifier is reported ahead of the empty
  // list of changes.
  auto none = stage_by_instruction(guards_, nullptr, repo_.string(), "anything");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kNoClassifier);

  for (int i = 0; i < 65; ++i) write_file(repo_ / fmt::format("f{:02}.txt", i), "x\n");
  auto outcome =
      stage_hunks_by_instruction(guards_, repo_.string(), "nothing", choosing("no such word"));
  ASSERT_TRUE(outcome);
  ASSERT_EQ(requests_.size(), 2u);
  // 65 items are asked in batches of 64 and 1. Keys start again at c0 in the second, so answers
  // must be matched within their own batch, and the subject differs between the two.
  EXPECT_EQ(requests_[0].questions.size(), 64u);
  EXPECT_EQ(requests_[1].questions.size(), 1u);
  EXPECT_TRUE(requests_[1].questions.contains("c0"));
  EXPECT_NE(requests_[0].subject, requests_[1].subject);
  EXPECT_TRUE(outcome->staged.empty());
  EXPECT_EQ(outcome->skipped.size(), 65u);
  EXPECT_EQ(git(repo_, {"diff", "--cached", "--name-only"}), "");
}

// The chosen whole files end as `git add -A -- paths` leaves them, beside
// the chosen hunks; when git refuses the files, the hunks come back off.
TEST_F(ChangesTest, ChosenWholeFilesAreStagedAsGitAddOfThePaths) {
  struct Scene {
    const char* name;
    std::function<void(const fs::path&)> setup;
  };
  const auto put = [](const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    write_file(path, content);
  };
  const std::vector<Scene> scenes = {
      {"deleted, new and binary files",
       [&](const fs::path& r) {
         put(r / "pick-gone.txt", "g\n");
         put(r / "pick.bin", std::string("\0\1", 2));
         put(r / "kept-gone.txt", "k\n");
         git(r, {"add", "-A"});
         git(r, {"commit", "-q", "-m", "files"});
         fs::remove(r / "pick-gone.txt");
         fs::remove(r / "kept-gone.txt");
         put(r / "pick.bin", std::string("\0\2", 2));
         put(r / "pick new.txt", "n\n");
         put(r / "other new.txt", "o\n");
       }},
      {"mode and type changes and links",
       [&](const fs::path& r) {
         put(r / "pick-tool.sh", "echo\n");
         put(r / "pick-was-file", "f\n");
         git(r, {"add", "-A"});
         git(r, {"commit", "-q", "-m", "files"});
         fs::permissions(r / "pick-tool.sh", fs::perms::owner_exec, fs::perm_options::add);
         fs::remove(r / "pick-was-file");
         fs::create_symlink("a.txt", r / "pick-was-file");
         fs::create_symlink("missing", r / "pick-link");
       }},
      {"new files in new folders, filters and literal names",
       [&](const fs::path& r) {
         // The stored content has to differ from the bytes on disk: pick-crlf.txt goes in with
         // plain newlines and pick-shout.up as HELLO. A blob made from the raw bytes would fail
         // the comparison of ids below.
         git(r, {"config", "core.autocrlf", "true"});
         git(r, {"config", "filter.upper.clean", "tr a-z A-Z"});
         put(r / ".gitattributes", "*.up filter=upper\n");
         git(r, {"add", "-A"});
         git(r, {"commit", "-q", "-m", "attributes"});
         put(r / "new" / "deep" / "pick-x.txt", "x\n");
         put(r / "pick-crlf.txt", "x\r\ny\r\n");
         put(r / "pick-shout.up", "hello\n");
         // Read as pathspecs, a star would match further names and a leading colon would start
         // special syntax, so both names must be taken literally.
         put(r / "pick*", "star\n");
         put(r / "pick-starred", "not picked by the star\n");
         put(r / ":pick", "colon\n");
       }},
      {"a repository inside the checkout with no commit",
       [&](const fs::path& r) {
         // git add refuses a nested repository that has no commit, which leads to the failure
         // branch below.
         git(r, {"init", "-q", (r / "pick-inner").string()});
         put(r / "pick-inner" / "f", "f\n");
       }},
  };
  int number = 0;
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.name);
    const fs::path ours = temp_.path() / fmt::format("whole-{}-ours", number);
    const fs::path theirs = temp_.path() / fmt::format("whole-{}-git", number++);
    testing::init_repository(ours);
    put(ours / "long.txt", numbered_lines(40));
    git(ours, {"add", "-A"});
    git(ours, {"commit", "-q", "-m", "long"});
    scene.setup(ours);
    // The edit comes after the setup, because scenes run git add -A and commit; made earlier, it
    // would be committed too and leave no hunk to choose.
    std::string edited = numbered_lines(40);
    edited.replace(edited.find("line 2\n"), 7, "pick line 2\n");
    edited.replace(edited.find("line 30\n"), 8, "other line 30\n");
    write_file(ours / "long.txt", edited);
    // Copied before anything is staged, so both start alike. Links are copied as links; following
    // them would fail on the one whose target is missing.
    fs::copy(ours, theirs, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::vector<std::string> status = {"status", "--porcelain", "-uall"};
    const std::string index_before = git(ours, {"ls-files", "-s"});
    const std::string status_before = git(ours, status);

    auto outcome = stage_hunks_by_instruction(guards_, ours.string(), "pick", choosing("pick"));

    // The same pieces by hand: the chosen hunk by its patch, then git add.
    auto changes = collect_unstaged_changes(theirs);
    ASSERT_TRUE(changes) << changes.error().text();
    std::string listed;
    std::vector<std::string> whole;
    for (const auto& item : changes->items) {
      if (!item.is_hunk && item.path.find("pick") != std::string::npos) {
        // Paths end in NUL to match --pathspec-file-nul, so special characters need no quoting.
        listed += item.path + '\0';
        whole.push_back(item.path);
      }
    }
    ASSERT_FALSE(whole.empty());
    const std::string patch = build_partial_patch(changes->files, [&](std::size_t item) {
      const auto& chosen = changes->items[item];
      return (chosen.diff + chosen.path).find("pick") != std::string::npos;
    });
    ASSERT_TRUE(apply_patch_to_index(theirs, patch, false));
    quorvel::testing::GitOptions options{
        .identity = std::nullopt, .input = listed, .env = {{"GIT_LITERAL_PATHSPECS", "1"}}};
    auto added = quorvel::testing::run_git_in(
        theirs, {"add", "-A", "--pathspec-from-file=-", "--pathspec-file-nul"}, options);
    ASSERT_TRUE(added);
    // git's own result on the copy decides which outcome is expected.
    if (added->success()) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      std::vector<std::string> staged;
      for (const auto& file : outcome->staged) {
        // whole has no hunk items, so files that were cut, like long.txt, are taken out before the
        // lists are compared.
        const bool cut = std::ranges::any_of(
            changes->files, [&](const FileHunks& hunks) { return hunks.path == file.path; });
        if (!cut) staged.push_back(file.path);
      }
      EXPECT_EQ(staged, whole);
      // ls-files -s lists mode and blob id, so this catches a wrong mode or filter result that
      // names alone would hide.
      EXPECT_EQ(git(ours, {"ls-files", "-s"}), git(theirs, {"ls-files", "-s"}));
      EXPECT_EQ(git(ours, status), git(theirs, status));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), text::trim(added->standard_error));
      // The chosen hunk of long.txt must not stay staged when git refuses the files, so the index
      // has to match its state before the call.
      EXPECT_EQ(git(ours, {"ls-files", "-s"}), index_before);
      EXPECT_EQ(git(ours, status), status_before);
    }
    EXPECT_FALSE(fs::exists(ours / ".git" / "index.lock"));
  }
}

// Names git would quote, a name with a newline and one that is not UTF-8
// go through status, staging and commit as the files they are.
TEST_F(ChangesTest, AwkwardFileNamesAreStagedAndCommittedLiterally) {
  const std::vector<std::string> names = {"with space.txt", "quote\"d 'x'.txt",
                                          "new\nline.txt",  std::string("bad\xFF\xFEname.txt"),
                                          "star*.txt",      ":colon.txt"};
  for (const auto& name : names) write_file(repo_ / name, name + "\n");
  write_file(repo_ / "starred.txt", "must not be picked up by star*\n");
  // Six awkward names and starred.txt make 7, so the name with a newline counts once.
  EXPECT_EQ(work_status(repo_).value().dirty, names.size() + 1);
  std::vector<std::string> valid;
  for (const auto& name : names) {
    if (text::is_valid_utf8(name)) valid.push_back(name);
  }
  ASSERT_TRUE(stage_paths(guards_, repo_, valid));
  // -z prints names unquoted and ends each with NUL, which lets the search compare exact bytes.
  const std::string staged = git(repo_, {"diff", "--cached", "--name-only", "-z"});
  for (const auto& name : valid) EXPECT_NE(staged.find(name + '\0'), std::string::npos) << name;
  EXPECT_EQ(staged.find("starred.txt"), std::string::npos);
  auto committed = commit_files(guards_, repo_, "awkward names", std::nullopt, valid);
  ASSERT_TRUE(committed) << committed.error().text();
  const std::string listed = git(repo_, {"ls-tree", "-r", "-z", "--name-only", "HEAD"});
  for (const auto& name : valid) EXPECT_NE(listed.find(name + '\0'), std::string::npos) << name;
  EXPECT_EQ(listed.find("starred.txt"), std::string::npos);

  // The non-UTF-8 name is still listed by the unstaged collection (replaced
  // for the interface) without breaking the others.
  auto changes = collect_unstaged_changes(repo_);
  ASSERT_TRUE(changes);
  // Left are starred.txt and the name that is not UTF-8; the five valid names are committed.
  EXPECT_EQ(changes->items.size(), 2u);
}

TEST_F(ChangesTest, AVeryLargeFileIsStagedCommittedAndSnapshotted) {
  const std::string base = tree();
  std::string big(48 * 1024 * 1024, 'a');
  for (std::size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  write_file(repo_ / "big.txt", big);
  ASSERT_TRUE(stage_paths(guards_, repo_, {"big.txt"}));
  ASSERT_TRUE(commit_files(guards_, repo_, "big", std::nullopt, {"big.txt"}));
  auto changes = collect_changes_since(repo_, base, std::nullopt);
  ASSERT_TRUE(changes) << changes.error().text();
  ASSERT_EQ(changes->files.size(), 1u);
  // A last line without a newline still counts. Newlines at bytes 0, 100 and so on up to 50331600
  // make 503317, and the final byte is an a, so the expected count is 503318.
  const auto lines = std::count(big.begin(), big.end(), '\n') + (big.back() == '\n' ? 0 : 1);
  EXPECT_EQ(changes->files[0].added, static_cast<std::uint32_t>(lines));
}

}  // namespace
}  // namespace quorvel::git
