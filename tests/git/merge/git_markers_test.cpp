// The markers git wrote, told apart from lines of a file's own text that look
// like them, through the merge tool's commands on real merges.
#include <gtest/gtest.h>

#include <algorithm>

#include "../git_fixture.h"
#include "git/merge/conflict_files.h"
#include "git/merge/marker_lines.h"
#include "git/merge/merge_operations.h"
#include "merge_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::MergeRepo;

const std::string kDoc = "doc.txt";

std::string lines(const std::vector<std::string>& each) {
  std::string text;
  for (const auto& line : each) text += line + "\n";
  return text;
}

// What git's own merge makes of `path`, stopped before committing, with
// `attributes` in the repository's info/attributes and `options` given to
// `git merge`; the merge is aborted after.
std::string git_merged(MergeRepo& repo, const std::string& path, const std::string& attributes,
                       const std::vector<std::string>& options = {}) {
  const auto file = repo.git_dir() / "info" / "attributes";
  fs::create_directories(file.parent_path());
  quorvel::testing::write_file(file, attributes);
  std::vector<std::string> merge = {"merge", "--no-commit", "--no-ff"};
  merge.insert(merge.end(), options.begin(), options.end());
  merge.push_back("topic");
  EXPECT_TRUE(quorvel::testing::run_git_in(repo.root(), merge));
  auto merged = repo.read(path);
  repo.git({"merge", "--abort"});
  fs::remove(file);
  return merged;
}

// The same merge made with markers no line of these files holds: git puts
// them where it puts its seven-character ones, so their lines are the ones
// the document must name.
std::vector<std::size_t> lines_git_marks(MergeRepo& repo, const std::string& path = kDoc) {
  return marker_looking_lines(git_merged(repo, path, "* conflict-marker-size=40\n"), 40);
}

Json document(MergeRepo& repo, const std::string& path) {
  auto reply = repo.call("git_merge_document", {{"revision", repo.revision()}, {"path", path}});
  EXPECT_TRUE(reply.ok) << reply.text;
  return reply.ok ? reply.json() : Json::object();
}

MergeRepo::Reply resolve(MergeRepo& repo, const std::string& fingerprint,
                         const std::string& result) {
  return repo.call("git_merge_resolve", {{"revision", repo.revision()},
                                         {"path", kDoc},
                                         {"fingerprint", fingerprint},
                                         {"result", result}});
}

// Eight lines that quote git's markers above the line both branches change.
const std::vector<std::string> kQuoting = {
    "Markers git writes:", "<<<<<<< ours",        "=======",
    ">>>>>>> theirs",      "mark the two sides.", "Keep this line."};

std::string quoting(const std::string& status) {
  auto each = kQuoting;
  each.push_back("status: " + status);
  each.push_back("end");
  return lines(each);
}

// A manual's example of a conflict, with the marker sentence of its prose.
std::string manual(const std::string& advice) {
  return lines({"Resolving", "=======", "", "Git marks the conflict:", "", "<<<<<<< HEAD:file.txt",
                "Hello world", "=======", "Goodbye", ">>>>>>> 77976da35a11:file.txt", "",
                "<<<<<<< and >>>>>>> open and close it.", advice});
}

TEST(GitMarkersTest, TheDocumentNamesTheLinesGitMarkedAndNotTheOnesTheTextQuotes) {
  struct Case {
    std::string name;
    std::string style;
    std::string base;
    std::string main;
    std::string topic;
  };
  const std::vector<Case> cases = {
      {"quoted above the conflict", "", quoting("draft"), quoting("main"), quoting("topic")},
      {"quoted above, in three parts", "diff3", quoting("draft"), quoting("main"),
       quoting("topic")},
      {"a manual's example", "", manual("Fix it."), manual("Fix it by hand."),
       manual("Fix it in the tool.")},
      {"quotes added inside both sides", "diff3", lines({"a", "b", "c"}),
       lines({"a", "<<<<<<< HEAD", "main", ">>>>>>> main", "c"}),
       lines({"a", "=======", "topic", ">>>>>>> topic", "c"})},
      // git's own merge splits conflicts that a lone "}" parts, which a
      // merge of the files alone would join.
      {"two conflicts a brace parts", "zdiff3", lines({"f {", "one", "}", "two", "end"}),
       lines({"f {", "ONE", "<<<<<<< x", "}", "TWO", "end"}),
       lines({"f {", "1", "}", "2", ">>>>>>> y", "end"})},
  };
  for (const auto& row : cases) {
    MergeRepo repo;
    if (!row.style.empty()) repo.git({"config", "merge.conflictStyle", row.style});
    repo.diverge(kDoc, row.base, row.main, row.topic);
    const auto expected = lines_git_marks(repo);
    ASSERT_TRUE(repo.begin().ok) << row.name;
    const auto doc = document(repo, kDoc);
    EXPECT_EQ(doc["markerLines"].get<std::vector<std::size_t>>(), expected) << row.name;
    // The file quotes markers of git's own size, so the fault would show.
    std::size_t looking = 0;
    const auto result = doc["result"].get<std::string>();
    for (const auto line : text_lines(result)) {
      if (marker_kind(line, 7) != 0) ++looking;
    }
    EXPECT_GT(looking, expected.size()) << row.name;
  }
}

// The resolve keeps the quoted lines and refuses git's markers, whether
// kept or typed in again, and a "<" or ">" marker line the user added.
TEST(GitMarkersTest, AResolveMayKeepQuotedMarkersButNotGitsOrNewOnes) {
  MergeRepo repo;
  repo.diverge(kDoc, quoting("draft"), quoting("main"), quoting("topic"));
  ASSERT_TRUE(repo.begin().ok);
  const auto doc = document(repo, kDoc);
  const auto conflicted = doc["result"].get<std::string>();
  EXPECT_EQ(doc["markerLines"], Json::array({6, 8, 10})) << conflicted;
  const auto fingerprint = doc["fingerprint"].get<std::string>();
  // A file that is not git's merge made again (edited since, or written by
  // another driver): every marker-looking line counts as a marker.
  repo.write(kDoc, conflicted + "tail\n");
  EXPECT_EQ(document(repo, kDoc)["markerLines"].get<std::vector<std::size_t>>(),
            marker_looking_lines(conflicted, 7));
  repo.write(kDoc, conflicted);
  auto kept = kQuoting;
  kept.insert(kept.end(), {"<<<<<<< HEAD", "status: topic", "end"});
  auto moved = std::vector<std::string>{kQuoting[0], kQuoting[4], kQuoting[5]};
  moved.insert(moved.end(), kQuoting.begin() + 1, kQuoting.begin() + 4);
  moved.insert(moved.end(), {"status: topic", "end"});
  for (const auto& refused : {conflicted, lines(kept), quoting("topic") + "<<<<<<< mine\n",
                              quoting("topic") + ">>>>>>> theirs\n"}) {
    EXPECT_EQ(resolve(repo, fingerprint, refused).text, kRemoveEveryMarker) << refused;
  }
  EXPECT_EQ(repo.read(kDoc), conflicted);
  EXPECT_TRUE(markers_left(conflicted, {6, 8, 10}, conflicted, 7));
  EXPECT_FALSE(markers_left(conflicted, {6, 8, 10}, lines(moved), 7)) << "quoted lines may move";

  auto resolved = resolve(repo, fingerprint, quoting("topic"));
  ASSERT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(repo.git({"show", ":0:" + kDoc}), quoting("topic"));
}

// Conflicts whose sides hold marker-looking lines, braces and blank lines,
// in each conflict style, one of them with CR LF and sides without a final
// newline: the document names the lines git's own merge marks, the resolve
// takes git's "-X ours", "-X theirs" and union texts and refuses the file
// with any of git's markers kept, also with only its "<" and ">" lines gone.
TEST(GitMarkersTest, GitsOwnMergeNamesTheMarkersAndItsAnswersAreTaken) {
  const auto fixtures = nlohmann::json::parse(quorvel::testing::read_file(
      quorvel::testing::source_dir() / "tests/git/merge/merge_fixtures.json"));
  ASSERT_EQ(fixtures.size(), 5u);
  const std::string path = "f.txt";
  for (const auto& row : fixtures) {
    const auto name = row["name"].get<std::string>();
    MergeRepo repo;
    repo.git({"config", "merge.conflictStyle", row["style"].get<std::string>()});
    repo.diverge(path, row["base"], row["ours"], row["theirs"]);
    const auto expected = lines_git_marks(repo, path);
    const std::vector<std::string> answers = {git_merged(repo, path, "", {"-X", "ours"}),
                                              git_merged(repo, path, "", {"-X", "theirs"}),
                                              git_merged(repo, path, "* merge=union\n")};
    ASSERT_TRUE(repo.begin().ok) << name;
    // The merge is made again without a thing written to the repository.
    const auto held = [&repo] {
      return repo.git({"count-objects", "-v"}) + repo.git({"for-each-ref"}) +
             repo.git({"ls-files", "-s"});
    };
    const auto before = held();
    const auto doc = document(repo, path);
    EXPECT_EQ(held(), before) << name;
    const auto conflicted = doc["result"].get<std::string>();
    const auto marked = doc["markerLines"].get<std::vector<std::size_t>>();
    EXPECT_EQ(marked, expected) << name << ": " << conflicted;

    std::string without_ends;
    const auto each = text_lines(conflicted);
    for (std::size_t i = 0; i < each.size(); ++i) {
      const char kind = marker_kind(each[i], 7);
      const bool git_wrote = std::ranges::find(marked, i) != marked.end();
      if (git_wrote && (kind == '<' || kind == '>')) continue;
      without_ends += std::string(each[i]) + (i + 1 < each.size() ? "\n" : "");
    }
    for (const auto& refused : {conflicted, without_ends}) {
      EXPECT_TRUE(markers_left(conflicted, marked, refused, 7)) << name << ": " << refused;
    }
    for (const auto& answer : answers) {
      EXPECT_FALSE(markers_left(conflicted, marked, answer, 7)) << name << ": " << answer;
    }
    const auto fingerprint = doc["fingerprint"].get<std::string>();
    EXPECT_EQ(repo.call("git_merge_resolve", {{"revision", repo.revision()},
                                              {"path", path},
                                              {"fingerprint", fingerprint},
                                              {"result", without_ends}})
                  .text,
              kRemoveEveryMarker)
        << name;
    auto resolved = repo.call("git_merge_resolve", {{"revision", repo.revision()},
                                                    {"path", path},
                                                    {"fingerprint", fingerprint},
                                                    {"result", answers[1]}});
    ASSERT_TRUE(resolved.ok) << name << ": " << resolved.text;
    EXPECT_EQ(repo.git({"show", ":0:" + path}), answers[1]) << name;
  }
}

// A rename on both sides leaves the old path with only its base, and no
// file: each of the three is named in words.
TEST(GitMarkersTest, ARenameConflictWithNoFileLeftIsNamedInWords) {
  MergeRepo repo;
  repo.write("a.txt", "x\ny\n");
  repo.commit_all("base");
  repo.git({"checkout", "-q", "-b", "topic"});
  repo.git({"mv", "a.txt", "c.txt"});
  repo.commit_all("to c");
  repo.git({"checkout", "-q", "main"});
  repo.git({"mv", "a.txt", "b.txt"});
  repo.commit_all("to b");
  auto begun = repo.begin();
  ASSERT_TRUE(begun.ok) << begun.text;
  ASSERT_EQ(begun.json()["conflicts"].size(), 3u) << begun.text;
  ASSERT_FALSE(fs::exists(repo.root() / "a.txt"));
  for (const std::string path : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(document(repo, path)["unsupported"], kDeleteModifyAndRename) << path;
  }
}

}  // namespace
}  // namespace quorvel::git
