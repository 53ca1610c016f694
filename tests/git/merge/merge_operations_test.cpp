/*
 * Drives the merge commands end to end on a throwaway repository and checks both the reply and
 * what is left on disk. The usual path is to make two branches differ, begin the merge, read a
 * conflicted document for its fingerprint, send that fingerprint back with a result, and then
 * complete or abort. The revision stands for the state of the repository and the fingerprint for
 * the bytes of one file, so a call can be refused for either one being out of date. Much of the
 * checking is about .git/index.lock: a successful resolve or completion publishes it as the index,
 * a refusal normally moves it aside as a retired copy, and a lock that is already there stops the
 * call. Only the ignored-path test needs no repository.
 */
#include "git/merge/merge_operations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "../git_fixture.h"
#include "git/merge/conflict_files.h"
#include "git/merge/index_lock.h"
#include "merge_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using Json = nlohmann::ordered_json;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::MergeRepo;

const std::string kConflicted = "f.txt";

// A merge stopped on a text conflict in f.txt.
void begin_text_conflict(MergeRepo& repo, const std::string& main_bytes = "main\n",
                         const std::string& topic_bytes = "topic\n") {
  // The ASSERT macros return from this helper only, so a failed setup is recorded but the calling
  // test still runs on.
  repo.diverge(kConflicted, "base\n", main_bytes, topic_bytes);
  auto begun = repo.begin();
  ASSERT_TRUE(begun.ok) << begun.text;
  ASSERT_EQ(begun.json()["conflicts"].size(), 1u);
}

// Asks for the revision just before the call, so a failure here is about the path and not about an
// old revision. The function returns a value, which rules out the ASSERT macros. A failed call is
// recorded with EXPECT and gives an empty object, in which a looked-up field reads as null.
Json document(MergeRepo& repo, const std::string& path) {
  auto reply = repo.call("git_merge_document", {{"revision", repo.revision()}, {"path", path}});
  EXPECT_TRUE(reply.ok) << reply.text;
  return reply.ok ? reply.json() : Json::object();
}

// The revision is taken fresh here as well, which leaves the path, the fingerprint and the result
// as the reasons for a refusal. Tests that want a stale revision call the command directly.
MergeRepo::Reply resolve(MergeRepo& repo, const std::string& path, const std::string& fingerprint,
                         const std::string& result) {
  return repo.call("git_merge_resolve", {{"revision", repo.revision()},
                                         {"path", path},
                                         {"fingerprint", fingerprint},
                                         {"result", result}});
}

// A collision is an equal path, or one path being a folder above the other, and the incoming path
// is what gets reported. "build/" covers "build/out.txt", and the incoming file "cache" stands
// where the folder of "cache/deep/file" is. "builder.txt" only shares letters with "build", so the
// match has to end at a slash. Trailing slashes do not count: "b//" still covers "b/c", which is
// reported because "a" before it matches nothing.
TEST(IgnoredCollisionTest, MatchesEqualPathsAndFoldersEitherWay) {
  struct Case {
    std::vector<std::string> incoming;
    std::vector<std::string> ignored;
    std::optional<std::string> collision;
  };
  for (const auto& [incoming, ignored, collision] :
       std::vector<Case>{{{"build/out.txt"}, {"build/"}, "build/out.txt"},
                         {{"notes.txt"}, {"notes.txt"}, "notes.txt"},
                         {{"notes.txt/x"}, {"notes.txt"}, "notes.txt/x"},
                         {{"cache"}, {"cache/deep/file"}, "cache"},
                         {{"builder.txt"}, {"build/", "build"}, std::nullopt},
                         {{"a", "b/c"}, {"x/", "b//"}, "b/c"},
                         {{}, {"x"}, std::nullopt}}) {
    EXPECT_EQ(first_ignored_collision(incoming, ignored), collision) << incoming.size();
  }
}

// The rows after the first reuse one revision, so they also show that a refusal leaves the
// revision as it was; otherwise they would be answered with kRepositoryChanged.
TEST(MergeBeginTest, RefusesBeforeGitTouchesAnything) {
  MergeRepo repo;
  repo.diverge(kConflicted, "base\n", "main\n", "topic\n");
  const auto revision = repo.revision();
  const auto topic = repo.oid("topic");
  struct Case {
    std::string revision;
    std::string target;
    std::string target_oid;
    std::string reply_start;
  };
  // Each row spoils one argument and keeps the others valid. The s suffix keeps the NUL inside
  // "topic\0x"; a plain literal would end there and name the real branch. A shortened object id
  // counts as a moved branch, so the id must match in full. For an unknown branch the reply is
  // git's own error text.
  for (const auto& [rev, target, target_oid, reply_start] : std::vector<Case>{
           {"stale", "topic", topic, std::string(kRepositoryChanged)},
           {revision, "", topic, std::string(kChooseValidBranch)},
           {revision, "-topic", topic, std::string(kChooseValidBranch)},
           {revision, "topic\0x"s, topic, std::string(kChooseValidBranch)},
           {revision, "nothing-here", topic, "fatal: "},
           {revision, "topic", topic.substr(0, 12), std::string(kIncomingBranchMoved)}}) {
    auto refused = repo.call("git_merge_begin",
                             {{"revision", rev}, {"target", target}, {"targetOid", target_oid}});
    EXPECT_FALSE(refused.ok) << target;
    EXPECT_TRUE(refused.text.starts_with(reply_start)) << target << ": " << refused.text;
  }
  // Even an untracked file is enough to refuse the merge. It is removed again below so that the
  // next refusal can only come from the ignored folder.
  repo.write("untracked.txt", "new\n");
  EXPECT_EQ(repo.begin().text, kCommitOrStashFirst);
  fs::remove(repo.root() / "untracked.txt");

  // An ignored folder the merge would write into.
  repo.write(".gitignore", "build/\n");
  // The ignore rule has to be committed, because a changed .gitignore would itself trigger the
  // request to commit or stash first.
  repo.commit_all("ignore build");
  repo.git({"checkout", "-q", "topic"});
  repo.write("build/out.txt", "tracked on topic\n");
  repo.git({"add", "-f", "build/out.txt"});
  repo.git({"commit", "-q", "-m", "track build output"});
  repo.git({"checkout", "-q", "main"});
  // This file is ignored on main, so the check for local changes passes and the collision check is
  // reached. The sentence names the incoming build/out.txt and not the local file that shares its
  // folder.
  repo.write("build/mine.txt", "local only\n");
  EXPECT_EQ(repo.begin().text, ignored_collision_sentence("build/out.txt"));
  EXPECT_EQ(repo.state()["operation"], "none");
  EXPECT_EQ(repo.read("build/mine.txt"), "local only\n");
}

// Here main is an ancestor of "ahead", a case where a plain git merge would just move the branch.
// The merge must stay open instead, with new.txt staged and HEAD where it was.
TEST(MergeBeginTest, StopsBeforeCommittingEvenWhenItCouldFastForward) {
  MergeRepo repo;
  repo.git({"checkout", "-q", "-b", "ahead"});
  repo.write("new.txt", "new\n");
  repo.commit_all("ahead");
  repo.git({"checkout", "-q", "main"});
  const auto head = repo.oid("HEAD");
  auto begun = repo.begin("ahead");
  ASSERT_TRUE(begun.ok) << begun.text;
  EXPECT_EQ(begun.json()["operation"], "merge");
  EXPECT_EQ(begun.json()["conflicts"], Json::array());
  EXPECT_EQ(begun.json()["staged"], Json::array({"new.txt"}));
  EXPECT_EQ(repo.oid("HEAD"), head);
  // new.txt is staged by now, yet the reply is about the open merge, so that check comes before
  // the one for local changes.
  EXPECT_EQ(repo.begin("ahead").text, kFinishCurrentOperation);

  // The reverse case: "behind" is already contained in main, so the call succeeds and no merge is
  // opened.
  MergeRepo merged;
  merged.git({"branch", "behind"});
  merged.write("b.txt", "b\n");
  merged.commit_all("more");
  auto nothing = merged.begin("behind");
  ASSERT_TRUE(nothing.ok) << nothing.text;
  EXPECT_EQ(nothing.json()["operation"], "none");

  // Refused by git without a merge left behind: its own words, line end kept.
  merged.git({"checkout", "-q", "--orphan", "unrelated"});
  // An orphan branch starts without a parent, so this commit shares no ancestor with main and git
  // refuses to join the two.
  merged.commit_all("unrelated root");
  merged.git({"checkout", "-q", "main"});
  EXPECT_EQ(merged.begin("unrelated").text, "fatal: refusing to merge unrelated histories\n");
  EXPECT_EQ(merged.state()["operation"], "none");
}

TEST(MergeBeginTest, GitNamesTheChosenBranchInTheMarkersAndTheMessage) {
  MergeRepo repo;
  repo.diverge(kConflicted, "base\n", "main\n", "topic\n");
  repo.git({"branch", "-m", "topic", "10.x"});
  auto begun = repo.begin("10.x");
  ASSERT_TRUE(begun.ok) << begun.text;
  EXPECT_EQ(begun.json()["incoming"], repo.oid("10.x"));
  // Only the start is compared, because git adds a list of the conflicted files below the subject.
  EXPECT_TRUE(begun.json()["message"].get<std::string>().starts_with("Merge branch '10.x'\n"))
      << begun.json()["message"];
  EXPECT_EQ(repo.read(kConflicted), "<<<<<<< HEAD\nmain\n=======\ntopic\n>>>>>>> 10.x\n");
  // The first merge has to be gone before the second begin, which would otherwise be refused as an
  // operation in progress.
  repo.git({"merge", "--abort"});

  // A remote-tracking branch is named as git names one.
  repo.git({"update-ref", "refs/remotes/origin/10.x", "10.x"});
  // The ref was written by hand and no remote is needed: git finds refs/remotes/origin/10.x under
  // this short name and words its message accordingly.
  auto remote = repo.begin("origin/10.x");
  ASSERT_TRUE(remote.ok) << remote.text;
  EXPECT_TRUE(remote.json()["message"].get<std::string>().starts_with(
      "Merge remote-tracking branch 'origin/10.x'\n"))
      << remote.json()["message"];
  EXPECT_NE(repo.read(kConflicted).find(">>>>>>> origin/10.x\n"), std::string::npos);
}

TEST(MergeDocumentTest, GivesTheSidesOfATextConflictAsTheyAre) {
  MergeRepo repo;
  // CRLF on one side, no final newline on the other: bytes are kept.
  begin_text_conflict(repo, "main\r\nline\r\n", "topic");
  auto doc = document(repo, kConflicted);
  // ordered_json keeps the order of the reply, so this comparison fixes the order of the keys as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "fingerprint", "stages", "base", "ours", "theirs",
                                      "result", "unsupported", "markerSize", "markerLines"}));
  EXPECT_EQ(doc["base"], "base\n");
  EXPECT_EQ(doc["ours"], "main\r\nline\r\n");
  EXPECT_EQ(doc["theirs"], "topic");
  EXPECT_EQ(doc["result"], repo.read(kConflicted));
  EXPECT_TRUE(has_conflict_markers(doc["result"].get<std::string>()));
  EXPECT_EQ(doc["markerSize"], 7);
  EXPECT_EQ(doc["markerLines"], Json::array({0, 3, 5})) << doc["result"];
  EXPECT_EQ(doc["fingerprint"], file_fingerprint(repo.read(kConflicted)));
  ASSERT_EQ(doc["stages"].size(), 3u);
  // Stages come in index order: base, ours, theirs. Entry 2 is therefore the incoming side, and
  // its id is that of the file on topic.
  EXPECT_EQ(doc["stages"][2]["oid"], testing::trimmed(repo.git({"rev-parse", "topic:f.txt"})));
  EXPECT_TRUE(doc["unsupported"].is_null());

  // "./f.txt" leads to the same file on disk, but a path is matched by its exact spelling in the
  // conflict list.
  auto missing =
      repo.call("git_merge_document", {{"revision", repo.revision()}, {"path", "./f.txt"}});
  EXPECT_EQ(missing.text, kDocumentNoLongerConflicted);
  auto stale = repo.call("git_merge_document", {{"revision", "x"}, {"path", kConflicted}});
  EXPECT_EQ(stale.text, kRepositoryChanged);
}

// One merge produces a conflict of each kind. An unsupported file is still a successful reply,
// with the reason in "unsupported" and the other fields empty or null, so a caller has to look at
// that field before using the sides.
TEST(MergeDocumentTest, FilesTheToolCannotHandleComeBackUnsupported) {
  MergeRepo repo;
  // The s suffix keeps the NUL byte in the contents, and that byte is what makes the file binary.
  repo.write("bin.dat", "base\0"s);
  repo.write("gone.txt", "base\n");
  repo.write("mode.sh", "base\n");
  repo.write("r.txt", "renamed on topic, deleted on main\n");
  fs::create_symlink("base-target", repo.root() / "link");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.git({"mv", "r.txt", "moved.txt"});
  fs::remove(repo.root() / "link");
  fs::create_symlink("topic-target", repo.root() / "link");
  repo.write("bin.dat", "topic\0"s);
  fs::remove(repo.root() / "gone.txt");
  // Only topic also changes the mode below, so the sides disagree on mode as well as text. The
  // mode is the reason that gets reported.
  repo.write("mode.sh", "topic\n");
  ::chmod((repo.root() / "mode.sh").c_str(), 0755);
  repo.write("both.txt", "topic\n");
  repo.commit_all("topic");
  repo.git({"checkout", "-q", "main"});
  // Topic renamed r.txt and main deletes it, so the conflict is listed under the new name,
  // moved.txt.
  repo.git({"rm", "-q", "r.txt"});
  fs::remove(repo.root() / "link");
  fs::create_symlink("main-target", repo.root() / "link");
  repo.write("bin.dat", "main\0"s);
  repo.write("gone.txt", "main\n");
  repo.write("mode.sh", "main\n");
  repo.write("both.txt", "main\n");
  repo.commit_all("main");
  auto begun = repo.begin();
  ASSERT_TRUE(begun.ok) << begun.text;
  // Five of these are the unsupported paths in the table below; the sixth is both.txt.
  ASSERT_EQ(begun.json()["conflicts"].size(), 6u) << begun.text;

  struct Case {
    std::string path;
    std::string_view reason;
  };
  for (const auto& [path, reason] : std::vector<Case>{{"bin.dat", kBinaryFiles},
                                                      {"gone.txt", kDeleteModifyAndRename},
                                                      {"mode.sh", kFileModeConflicts},
                                                      {"moved.txt", kDeleteModifyAndRename},
                                                      {"link", kSymlinkConflicts}}) {
    auto doc = document(repo, path);
    EXPECT_EQ(doc["unsupported"], reason) << path;
    EXPECT_EQ(doc["fingerprint"], "") << path;
    EXPECT_EQ(doc["stages"], Json::array()) << path;
    EXPECT_TRUE(doc["ours"].is_null() && doc["result"].is_null()) << path;
    EXPECT_TRUE(doc["markerSize"].is_null() && doc["markerLines"].is_null()) << path;
  }
  // With no common ancestor for this file there are only two stages and a null base, but it
  // remains an ordinary text conflict that can be resolved.
  auto added = document(repo, "both.txt");
  EXPECT_TRUE(added["unsupported"].is_null());
  EXPECT_TRUE(added["base"].is_null()) << "added on both sides";
  EXPECT_EQ(added["stages"].size(), 2u);

  // The index still lists the conflict, so the path is accepted and the failed read is given as
  // the reason instead of failing the call.
  fs::remove(repo.root() / "both.txt");
  EXPECT_EQ(document(repo, "both.txt")["unsupported"], "No such file or directory (os error 2)");
}

TEST(MergeResolveTest, WritesBacksUpAndStagesTheResult) {
  MergeRepo repo;
  begin_text_conflict(repo);
  const auto before = repo.read(kConflicted);
  // The struct keyword is required because the function stat hides the type of the same name.
  struct stat original {};
  ::stat((repo.root() / kConflicted).c_str(), &original);
  const auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();

  // Mixed line ends and a missing final newline must reach both the file and the staged blob
  // unchanged.
  auto resolved = resolve(repo, kConflicted, fingerprint, "merged\r\nno newline");
  ASSERT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(resolved.json()["conflicts"], Json::array());
  EXPECT_EQ(resolved.json()["staged"], Json::array({kConflicted}));
  EXPECT_EQ(repo.read(kConflicted), "merged\r\nno newline");
  // ":0:" reads stage 0, the entry of a resolved path, so this also shows that the result was
  // staged and not only written to disk.
  EXPECT_EQ(repo.git({"show", ":0:f.txt"}), "merged\r\nno newline");
  struct stat after {};
  ::stat((repo.root() / kConflicted).c_str(), &after);
  // Replacing the file by renaming a new one over it would give a different inode number.
  EXPECT_EQ(after.st_ino, original.st_ino) << "written in place";
  ASSERT_EQ(repo.backups().size(), 1u);
  // The backup holds the file as it was before the write, conflict markers included.
  EXPECT_EQ(read_file(repo.backups()[0] / "contents"), before);
  EXPECT_EQ(read_file(repo.backups()[0] / "path.txt"), kConflicted);
  EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
  EXPECT_TRUE(repo.retired_indexes().empty());

  // The fingerprint is out of date by now too, so this reply shows that the conflict list is
  // checked before the fingerprint.
  EXPECT_EQ(resolve(repo, kConflicted, fingerprint, "again").text, kNoLongerConflicted);
}

// Retired index copies are the user's: taking the lock again leaves them
// all, whatever they hold.
TEST(MergeResolveTest, TakingTheLockLeavesRetiredCopies) {
  MergeRepo repo;
  begin_text_conflict(repo);
  const auto retired = [&](const std::string& name) {
    return repo.git_dir() / (std::string(kRetiredIndexPrefix) + name);
  };
  // One copy equals the live index, which a cleanup could take for redundant, and the other is no
  // index at all. Both must survive.
  write_file(retired("unchanged"), read_file(repo.git_dir() / "index"));
  write_file(retired("unique"), "an index of its own");
  const auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();

  auto resolved = resolve(repo, kConflicted, fingerprint, "merged\n");
  ASSERT_TRUE(resolved.ok) << resolved.text;
  auto left = repo.retired_indexes();
  // Directory listings come in no fixed order. Exactly two entries also means the resolve
  // published its own lock and did not add a third copy.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<fs::path>{retired("unchanged"), retired("unique")}));
}

// A document whose "conflict-marker-size" is 32 and whose text quotes
// conflicts as examples: the seven-character lines are text, a title's
// underline is text, and only a marker of the file's own size is refused.
// The attribute is the checkout's before the merge, as git read it.
TEST(MergeResolveTest, JudgesMarkersAtTheFilesOwnMarkerSize) {
  MergeRepo repo;
  repo.write(".gitattributes", "*.adoc conflict-marker-size=32\n");
  const std::string example = "Title\n=====\n<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> b\n";
  repo.diverge("guide.adoc", example + "end\n", example + "main end\n", example + "topic end\n");
  auto begun = repo.begin();
  ASSERT_TRUE(begun.ok) << begun.text;
  auto doc = document(repo, "guide.adoc");
  EXPECT_EQ(doc["markerSize"], 32);
  const auto fingerprint = doc["fingerprint"].get<std::string>();
  // A single closing marker of 32 characters is enough for a refusal. The refusal leaves the file
  // alone, so the same fingerprint works for the next attempt.
  EXPECT_EQ(resolve(repo, "guide.adoc", fingerprint, example + std::string(32, '>') + " b\n").text,
            kRemoveEveryMarker);
  auto resolved = resolve(repo, "guide.adoc", fingerprint, example + "both ends\n");
  ASSERT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(repo.git({"show", ":0:guide.adoc"}), example + "both ends\n");

  // At the default size a title's longer underline is text too.
  repo.git({"merge", "--abort"});
  // README.md does not match the *.adoc pattern, so its marker size is seven. The underline is
  // eight "=" long, and a longer run is not a marker.
  repo.diverge("README.md", "Title\n", "Title\n========\nmain\n", "Title\n========\ntopic\n");
  ASSERT_TRUE(repo.begin().ok);
  const auto readme = document(repo, "README.md")["fingerprint"].get<std::string>();
  EXPECT_TRUE(resolve(repo, "README.md", readme, "Title\n========\nboth\n").ok);
}

// A merge typed in a terminal of a tag whose branch adds the attribute:
// git wrote seven-character markers, because it read the attribute from the
// checkout it started from. The document and the resolve judge them at that
// size; a heading's lone underline of seven "=" is text.
TEST(MergeResolveTest, JudgesGitsMarkersAtTheSizeTheMergeStartedWith) {
  MergeRepo repo;
  // The underline is exactly seven "=", the same as git's separator line, so length alone cannot
  // tell the two apart.
  const std::string heading = "Changes\n=======\n\n";
  repo.write("notes.md", heading + "base\n");
  repo.commit_all("notes");
  repo.git({"checkout", "-q", "-b", "release"});
  // Only the release side has this rule. The merge brings it into the working tree, so reading the
  // attribute afterwards would give 32 although git wrote markers of seven.
  repo.write(".gitattributes", "notes.md conflict-marker-size=32\n");
  repo.write("notes.md", heading + "release\n");
  repo.commit_all("release notes");
  repo.git({"tag", "3.0.2"});
  repo.git({"checkout", "-q", "main"});
  repo.write("notes.md", heading + "main\n");
  repo.commit_all("main notes");
  // A conflict makes git merge exit with a failure, which is the expected outcome here.
  EXPECT_FALSE(quorvel::testing::run_git_in(repo.root(), {"merge", "3.0.2"})->success());
  const auto conflicted = repo.read("notes.md");
  ASSERT_NE(conflicted.find("\n<<<<<<< HEAD\n"), std::string::npos) << conflicted;
  // The expected subject is 18 characters long, counting its line end.
  EXPECT_EQ(repo.state()["message"].get<std::string>().substr(0, 18), "Merge tag '3.0.2'\n");

  auto doc = document(repo, "notes.md");
  EXPECT_EQ(doc["markerSize"], 7);
  const auto fingerprint = doc["fingerprint"].get<std::string>();
  EXPECT_EQ(resolve(repo, "notes.md", fingerprint, conflicted).text, kRemoveEveryMarker);
  EXPECT_EQ(repo.retired_indexes().size(), 1u) << "the refusal moved its lock aside";
  // The heading keeps its lone line of seven "=", and the result is accepted because no opening or
  // closing marker goes with it.
  auto resolved = resolve(repo, "notes.md", fingerprint, heading + "main\nrelease\n");
  ASSERT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(repo.git({"show", ":0:notes.md"}), heading + "main\nrelease\n");
}

// A path that is not among the conflicts is told so before anything runs on
// it, whatever its form; only the lock, moved aside, is left behind.
TEST(MergeResolveTest, APathOutsideTheConflictsIsNoLongerConflicted) {
  MergeRepo repo;
  begin_text_conflict(repo);
  const auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();
  const auto index = read_file(repo.git_dir() / "index");
  // The list mixes a path outside the repository, an absolute one, another spelling of the
  // conflicted file, an unknown name and an empty string. All get the same reply.
  for (const std::string path : {"../outside.txt", "/etc/passwd", "./f.txt", "other.txt", ""}) {
    EXPECT_EQ(resolve(repo, path, fingerprint, "fine\n").text, kNoLongerConflicted) << path;
    auto doc = repo.call("git_merge_document", {{"revision", repo.revision()}, {"path", path}});
    EXPECT_EQ(doc.text, kDocumentNoLongerConflicted) << path;
  }
  EXPECT_EQ(read_file(repo.git_dir() / "index"), index);
  const auto retired = repo.retired_indexes();
  // Five paths were tried with two calls each, yet there are five copies: the resolve takes the
  // lock, while reading a document does not.
  EXPECT_EQ(retired.size(), 5u);
  for (const auto& copy : retired) EXPECT_EQ(read_file(copy), index);
  EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
}

TEST(MergeResolveTest, RefusesWithoutWritingAndLeavesTheIndexAsItWas) {
  MergeRepo repo;
  begin_text_conflict(repo);
  const auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();
  const auto conflicted = repo.read(kConflicted);
  const auto index = read_file(repo.git_dir() / "index");
  // The files of the Git directory but the retired locks, which are copies
  // of the index.
  std::size_t retired = 0;
  // Lists the files and recounts the retired locks on each call. The count is reset first, so the
  // value checked below belongs to the last listing.
  const auto git_dir_files = [&] {
    std::vector<fs::path> found;
    retired = 0;
    for (const auto& entry : fs::recursive_directory_iterator(repo.git_dir())) {
      if (entry.is_directory()) continue;
      if (entry.path().filename().string().starts_with(kRetiredIndexPrefix)) {
        EXPECT_EQ(read_file(entry.path()), index);
        ++retired;
      } else {
        found.push_back(entry.path());
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto files_before = git_dir_files();

  struct Case {
    std::string fingerprint;
    std::string result;
    std::string_view reply;
  };
  // Markers, a NUL byte and a size of one byte over 1 MiB share one reply. The last row sends a
  // harmless result, so only its fingerprint can be the cause.
  for (const auto& [sent, result, reply] :
       std::vector<Case>{{fingerprint, "a\n>>>>>>> topic\n", kRemoveEveryMarker},
                         {fingerprint, "a\0b"s, kRemoveEveryMarker},
                         {fingerprint, std::string(1'048'577, 'x'), kRemoveEveryMarker},
                         {fingerprint, "a\n<<<<<<< HEAD\n", kRemoveEveryMarker},
                         {std::string(64, '0'), "fine\n", kChangedOutsideEditor}}) {
    EXPECT_EQ(resolve(repo, kConflicted, sent, result).text, reply);
  }
  EXPECT_EQ(repo.call("git_merge_resolve", {{"revision", "stale"},
                                            {"path", kConflicted},
                                            {"fingerprint", fingerprint},
                                            {"result", "fine\n"}})
                .text,
            kRepositoryChanged);
  EXPECT_EQ(repo.read(kConflicted), conflicted);
  EXPECT_EQ(read_file(repo.git_dir() / "index"), index);
  EXPECT_EQ(git_dir_files(), files_before) << "a refusal writes nothing but its retired lock";
  // Five rows and the stale revision make six. A stale revision leaves a copy too, so the lock is
  // taken before that refusal is given. The count comes from the listing just above, so the two
  // checks must stay in this order.
  EXPECT_EQ(retired, 6u) << "each refusal moved its lock aside";

  // Edited by something else after the document was read.
  repo.write(kConflicted, conflicted + "agent edit\n");
  // The old fingerprint no longer fits the file, and the other writer's line must survive.
  EXPECT_EQ(resolve(repo, kConflicted, fingerprint, "mine\n").text, kChangedOutsideEditor);
  EXPECT_EQ(repo.read(kConflicted), conflicted + "agent edit\n");

  // Another git holds the index lock: busy, and its lock is left alone.
  write_file(repo.git_dir() / "index.lock", "someone else's");
  // With a fresh fingerprint and a plain result, the foreign lock is the only thing left to
  // refuse.
  const auto current = file_fingerprint(repo.read(kConflicted));
  auto busy = resolve(repo, kConflicted, current, "mine\n");
  EXPECT_EQ(busy.text, std::string(kIndexBusy) + ": File exists (os error 17)");
  EXPECT_EQ(read_file(repo.git_dir() / "index.lock"), "someone else's");
  EXPECT_EQ(repo.read(kConflicted), conflicted + "agent edit\n");

  // A result exactly at the limit is accepted.
  fs::remove(repo.git_dir() / "index.lock");
  // 1'048'576 bytes is 1 MiB, one byte less than the refused row above, so the limit itself is
  // allowed.
  ASSERT_TRUE(resolve(repo, kConflicted, current, std::string(1'048'576, 'x')).ok);
}

TEST(MergeCompleteTest, CommitsTheMergeWithBothParentsAndPublishesItsIndex) {
  MergeRepo repo;
  begin_text_conflict(repo);
  // Taken before the commit moves HEAD, to be compared with the first parent afterwards.
  const auto head = repo.oid("HEAD");
  const auto topic = repo.oid("topic");
  auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();

  auto early = repo.call("git_merge_complete", {{"revision", repo.revision()}, {"message", "m"}});
  EXPECT_EQ(early.text, kResolveAllConflictsFirst);
  auto stale = repo.call("git_merge_complete", {{"revision", "stale"}, {"message", "m"}});
  EXPECT_EQ(stale.text, kRepositoryChanged);
  // Each refusal moved its lock aside, a copy of the index.
  const auto retired = repo.retired_indexes();
  ASSERT_EQ(retired.size(), 2u);
  for (const auto& copy : retired) EXPECT_EQ(read_file(copy), read_file(repo.git_dir() / "index"));
  EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
  ASSERT_TRUE(resolve(repo, kConflicted, fingerprint, "merged\n").ok);
  // A message of nothing but white space counts as empty.
  auto blank =
      repo.call("git_merge_complete", {{"revision", repo.revision()}, {"message", " \n\t"}});
  EXPECT_EQ(blank.text, kMergeNeedsMessage);
  // a.txt has no part in the conflict, but any tracked file with an unstaged edit blocks the
  // completion. It is restored below so that the later calls get past this check.
  repo.write("a.txt", "unstaged\n");
  auto dirty = repo.call("git_merge_complete", {{"revision", repo.revision()}, {"message", "m"}});
  EXPECT_EQ(dirty.text, kUnstagedEdits);
  repo.git({"checkout", "--", "a.txt"});

  // Another git holds the index lock: busy before anything is written.
  const auto backups = repo.backups().size();
  // The blank and dirty refusals above may have added copies, so the checks below compare with
  // this count and not with a fixed number.
  const auto retired_before = repo.retired_indexes().size();
  write_file(repo.git_dir() / "index.lock", "someone else's");
  auto busy = repo.call("git_merge_complete", {{"revision", repo.revision()}, {"message", "m"}});
  EXPECT_EQ(busy.text, std::string(kIndexBusy) + ": File exists (os error 17)");
  EXPECT_EQ(read_file(repo.git_dir() / "index.lock"), "someone else's");
  EXPECT_EQ(repo.backups().size(), backups) << "no recovery folder";
  EXPECT_EQ(repo.retired_indexes().size(), retired_before);
  fs::remove(repo.git_dir() / "index.lock");

  auto done = repo.call("git_merge_complete",
                        {{"revision", repo.revision()}, {"message", "  Merge topic  "}});
  ASSERT_TRUE(done.ok) << done.text;
  EXPECT_EQ(repo.retired_indexes().size(), retired_before) << "the lock was published, not retired";
  EXPECT_EQ(done.json()["operation"], "none");
  EXPECT_TRUE(done.json()["incoming"].is_null());
  // rev-list prints the commit followed by its parents, and their order matters: the old HEAD
  // comes first and the merged branch second.
  EXPECT_EQ(testing::trimmed(repo.git({"rev-list", "--parents", "-n", "1", "HEAD"})),
            repo.oid("HEAD") + " " + head + " " + topic);
  // Leading spaces of the message are kept and trailing ones dropped. One line end belongs to the
  // message and the other is added by git log.
  EXPECT_EQ(repo.git({"log", "-1", "--format=%B"}), "  Merge topic\n\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "") << "the index is the commit's";
  EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
  EXPECT_FALSE(fs::exists(repo.git_dir() / "MERGE_HEAD"));

  // The recovery folder is kept, with the starting state and merge files.
  fs::path recovery;
  // The earlier resolve left a backup folder as well, so the completion's folder is picked out by
  // the label in its path.txt.
  for (const auto& backup : repo.backups()) {
    if (read_file(backup / "path.txt") == "merge-completion-index") recovery = backup;
  }
  ASSERT_FALSE(recovery.empty());
  // Git's own MERGE_HEAD is gone after the commit, so this copy still tells which commit was
  // merged.
  EXPECT_EQ(read_file(recovery / "MERGE_HEAD"), topic + "\n");
  EXPECT_TRUE(fs::exists(recovery / "MERGE_MODE"));
  EXPECT_EQ(Json::parse(read_file(recovery / "state.json"))["operation"], "merge");
  // The prepared index was published byte for byte, not rebuilt after the commit.
  EXPECT_EQ(read_file(recovery / "prepared-index"), read_file(repo.git_dir() / "index"));
  EXPECT_TRUE(fs::exists(recovery / "ORIG_HEAD"));
}

// Two failures with opposite handling. After the hook's refusal HEAD has not moved, so the lock
// can be moved aside and the call repeated. After the moved HEAD the outcome is unknown, so the
// lock stays to block further writes.
TEST(MergeCompleteTest, AHookRefusalKeepsTheIndexAndAMovedRepositoryKeepsTheLock) {
  MergeRepo repo;
  begin_text_conflict(repo);
  auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();
  ASSERT_TRUE(resolve(repo, kConflicted, fingerprint, "merged\n").ok);
  const auto index = read_file(repo.git_dir() / "index");
  const auto head = repo.oid("HEAD");
  const auto hook = repo.git_dir() / "hooks" / "pre-commit";
  fs::create_directories(hook.parent_path());
  write_file(hook, "#!/bin/sh\necho 'policy says no' >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);

  auto refused = repo.call("git_merge_complete", {{"revision", repo.revision()}, {"message", "m"}});
  ASSERT_FALSE(refused.ok);
  // The hook's own words come first. Only the start is compared, since the name of the recovery
  // folder follows the path.
  EXPECT_TRUE(
      refused.text.starts_with("policy says no\nThe original index is unchanged. "
                               "Hook/index recovery data: " +
                               (repo.git_dir() / "quorvel-merge-backups").string()))
      << refused.text;
  EXPECT_EQ(read_file(repo.git_dir() / "index"), index);
  EXPECT_EQ(repo.oid("HEAD"), head);
  EXPECT_FALSE(fs::exists(repo.git_dir() / "index.lock"));
  // The prepared index is in the recovery folder and in the retired lock.
  std::string prepared;
  // The folder left by the resolve has no prepared index, so only the completion's folder is read.
  for (const auto& backup : repo.backups()) {
    if (fs::exists(backup / "prepared-index")) prepared = read_file(backup / "prepared-index");
  }
  EXPECT_FALSE(prepared.empty());
  const auto retired = repo.retired_indexes();
  ASSERT_EQ(retired.size(), 1u);
  // Unlike the copies left by earlier refusals, this one differs from the live index, because the
  // lock had already been filled with the prepared index.
  EXPECT_EQ(read_file(retired[0]), prepared);

  // A hook that commits on its own moves HEAD past what the tool can verify.
  fs::remove(hook);
  // The hook runs once the merge commit exists and adds a child with the same tree. The files are
  // identical, so only the commit id shows that HEAD is not where the completion left it.
  write_file(hook.parent_path() / "post-commit",
             "#!/bin/sh\ngit update-ref HEAD $(git commit-tree HEAD^{tree} -p HEAD -m extra)\n");
  ::chmod((hook.parent_path() / "post-commit").c_str(), 0755);
  auto moved = repo.call("git_merge_complete", {{"revision", repo.revision()}, {"message", "m"}});
  ASSERT_FALSE(moved.ok);
  const auto lock = (repo.git_dir() / "index.lock").string();
  EXPECT_TRUE(moved.text.starts_with(
      "The repository moved during merge completion. A commit may already exist. Do not retry or "
      "delete " +
      lock + ". Review recovery data at "))
      << moved.text;
  EXPECT_TRUE(fs::exists(lock)) << "an uncertain outcome keeps Git's lock";
  // The lock that was kept also stops the other commands that need the index.
  EXPECT_TRUE(resolve(repo, kConflicted, fingerprint, "x\n").text.starts_with(kIndexBusy));
}

TEST(MergeAbortTest, BacksUpEveryChangedFileThenRestoresTheBranch) {
  MergeRepo repo;
  repo.write("g.txt", "g\n");
  repo.diverge(kConflicted, "base\n", "main\n", "topic\n");
  repo.git({"checkout", "-q", "topic"});
  repo.write("g.txt", "g topic\n");
  repo.commit_all("g on topic");
  repo.git({"checkout", "-q", "main"});
  repo.write("g.txt", "g main\n");
  repo.commit_all("g on main");
  // f.txt and g.txt both conflict, so one can be resolved while the other keeps its markers.
  ASSERT_EQ(repo.begin().json()["conflicts"].size(), 2u);
  const auto head = repo.oid("HEAD");
  // Resolve one file, leave the other conflicted, and delete a tracked file.
  auto fingerprint = document(repo, kConflicted)["fingerprint"].get<std::string>();
  ASSERT_TRUE(resolve(repo, kConflicted, fingerprint, "my careful work\n").ok);
  fs::remove(repo.root() / "a.txt");
  const auto g_conflicted = repo.read("g.txt");
  // The resolve above has already made a backup of its own, so only the growth from here on
  // belongs to the abort.
  const auto backups_before = repo.backups().size();

  auto aborted = repo.call("git_merge_abort", {{"revision", repo.revision()}});
  ASSERT_TRUE(aborted.ok) << aborted.text;
  EXPECT_EQ(aborted.json()["operation"], "none");
  EXPECT_EQ(aborted.json()["conflicts"], Json::array());
  EXPECT_EQ(repo.oid("HEAD"), head);
  EXPECT_EQ(repo.read(kConflicted), "main\n");
  // Used as a set of "path#contents" keys, so that a path and its bytes are checked together.
  std::map<std::string, std::string> saved;
  for (const auto& backup : repo.backups()) {
    saved[read_file(backup / "path.txt") + "#" + read_file(backup / "contents")] = "";
  }
  // f.txt and g.txt are saved. a.txt has changed too, but it was deleted and leaves no bytes to
  // keep.
  EXPECT_EQ(repo.backups().size(), backups_before + 2) << "one per present changed path";
  // This is the resolved text, which the abort is about to overwrite. The backup made by the
  // resolve holds the version with markers instead.
  EXPECT_TRUE(saved.contains("f.txt#my careful work\n"));
  EXPECT_TRUE(saved.contains("g.txt#" + g_conflicted));
  EXPECT_EQ(repo.call("git_merge_abort", {{"revision", repo.revision()}}).text,
            kOnlyOrdinaryMergesAborted);
}

TEST(MergeAbortTest, RefusesWhatItCannotBackUpAndAbortsNothing) {
  MergeRepo repo;
  begin_text_conflict(repo);
  // 2 MiB is more than a backup takes. The file is staged so that it counts among the changed
  // paths, and this one file stops the whole abort.
  repo.write("big.txt", std::string(2 * 1'048'576, 'b'));
  repo.git({"add", "big.txt"});
  auto too_big = repo.call("git_merge_abort", {{"revision", repo.revision()}});
  EXPECT_EQ(too_big.text,
            std::string(kCannotSafelyBackUp) + ": " + std::string(kOnlyRegularTextFiles));
  EXPECT_EQ(repo.state()["operation"], "merge");
  // Both the index entry and the file have to go, or the next abort would be refused for the same
  // reason.
  repo.git({"rm", "-q", "--cached", "big.txt"});
  fs::remove(repo.root() / "big.txt");

  fs::remove(repo.root() / "a.txt");
  // The link leads to an existing text file, so a check that followed it would see an ordinary
  // file and back up the wrong bytes.
  fs::create_symlink("f.txt", repo.root() / "a.txt");
  EXPECT_EQ(repo.call("git_merge_abort", {{"revision", repo.revision()}}).text,
            kSymlinkChangesAbort);
  EXPECT_EQ(repo.state()["operation"], "merge");
  // The link is still in place, yet the reply is about the revision, so that is checked before the
  // changed files are looked at.
  EXPECT_EQ(repo.call("git_merge_abort", {{"revision", "old"}}).text, kRepositoryChanged);
}

}  // namespace
}  // namespace quorvel::git
