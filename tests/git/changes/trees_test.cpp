/*
 * Exercises reading both sides of one file's change between two git trees, and finding the tree
 * ids to compare. Most tests write files, turn them into a tree id with commit_tree, change the
 * files and commit again, then pass both ids to change, which returns the result as JSON so that
 * whole objects can be compared. The last test needs no repository: it hands git-style answers to
 * the parsers as plain strings.
 */
#include "git/trees.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;
using testing::git;
using testing::trimmed;
using Kind = ChangeSide::Kind;

class TreesTest : public ::testing::Test {
 protected:
  // The tests count on what this leaves behind: a HEAD commit, and an a.txt that holds "a\n".
  void SetUp() override { testing::init_repository(repo_); }
  // Commits the files as they are now and returns the commit's tree.
  std::string commit_tree(const std::string& message) {
    // With -A deletions are staged too, which the third commit of the rename test needs after
    // removing a.txt from disk.
    git(repo_, {"add", "-A"});
    // Without --allow-empty git refuses a commit that changes nothing, and some tests commit
    // straight after SetUp.
    git(repo_, {"commit", "-q", "--allow-empty", "-m", message});
    return trimmed(git(repo_, {"rev-parse", "HEAD^{tree}"}));
  }
  nlohmann::ordered_json change(const std::string& base, const std::string& head,
                                const std::string& path,
                                std::optional<std::string> old_path = std::nullopt) {
    auto result = file_change(repo_, base, head, path, old_path);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The error is read just when the check fails. The null JSON returned then lets the caller run
    // on, with the failure already recorded.
    EXPECT_TRUE(result) << result.error().text();
    return result ? to_json(*result) : nlohmann::ordered_json();
  }

  // Must stay declared before repo_, whose initializer reads temp_.path().
  quorvel::testing::TempDir temp_;
  fs::path repo_ = temp_.path() / "repo";
};

TEST_F(TreesTest, HeadTreeOfACommitAnEmptyRepositoryAndNoRepository) {
  EXPECT_EQ(head_tree(repo_).value(), trimmed(git(repo_, {"rev-parse", "HEAD^{tree}"})));
  const fs::path empty = temp_.path() / "empty";
  fs::create_directories(empty);
  git(empty, {"init", "-q"});
  // HEAD has no commit to name here, so the empty tree stands in. A folder without a repository
  // gives nullopt instead, which is still a successful result.
  EXPECT_EQ(head_tree(empty).value(), kEmptyTreeId);
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(head_tree(plain).value(), std::nullopt);
}

TEST_F(TreesTest, IndexTreeAsksTheWriterOnlyInsideARepository) {
  int calls = 0;
  std::optional<std::string> answer = "abc123";
  // Captures by reference, so assigning to answer below changes what the next call returns, and
  // calls shows whether the writer was asked at all.
  const ScratchTreeWriter writer = [&](const fs::path&) {
    ++calls;
    return answer;
  };
  const fs::path plain = temp_.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(index_tree(plain, writer).value(), std::nullopt);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(index_tree(repo_, writer).value(), "abc123");
  answer = "";
  EXPECT_EQ(index_tree(repo_, writer).value(), std::nullopt);
  EXPECT_EQ(index_tree(repo_, nullptr).value(), std::nullopt);
}

TEST_F(TreesTest, TreeIdsAreCheckedBeforeGit) {
  const std::string good(40, 'a');
  // The bad id appears on either side, so both are checked: a name git itself would resolve, an
  // empty id, one of 65 characters, and one with the non-hex letter g.
  for (const auto& [base, head] : std::vector<std::pair<std::string, std::string>>{
           {"HEAD", good}, {good, ""}, {std::string(65, 'a'), good}, {good, "abcg"}}) {
    auto result = file_change(repo_, base, head, "a.txt", std::nullopt);
    ASSERT_FALSE(result) << base << " " << head;
    EXPECT_EQ(result.error().text(), kInvalidTreeId);
  }
  EXPECT_TRUE(is_tree_id(std::string(64, 'F')));
}

TEST_F(TreesTest, AddedDeletedChangedAndRenamedFiles) {
  const std::string first = commit_tree("first");
  write_file(repo_ / "new.txt", "new\n");
  write_file(repo_ / "a.txt", "changed\n");
  const std::string second = commit_tree("second");
  git(repo_, {"mv", "new.txt", "moved.txt"});
  fs::remove(repo_ / "a.txt");
  const std::string third = commit_tree("third");

  using J = nlohmann::ordered_json;
  EXPECT_EQ(change(first, second, "new.txt"),
            (J{{"oldText", nullptr}, {"newText", "new\n"}, {"unreadable", nullptr}}));
  EXPECT_EQ(change(first, second, "a.txt"),
            (J{{"oldText", "a\n"}, {"newText", "changed\n"}, {"unreadable", nullptr}}));
  EXPECT_EQ(change(second, third, "a.txt"),
            (J{{"oldText", "changed\n"}, {"newText", nullptr}, {"unreadable", nullptr}}));
  // The old side is looked up as new.txt and the new side as moved.txt. Both texts match because
  // the commit moved the file without editing it.
  EXPECT_EQ(change(second, third, "moved.txt", "new.txt"),
            (J{{"oldText", "new\n"}, {"newText", "new\n"}, {"unreadable", nullptr}}));
  // Upper-case ids name the same trees; an unknown tree gives absent sides.
  std::string upper = second;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(change(first, upper, "new.txt")["newText"], "new\n");
  EXPECT_EQ(change(std::string(40, '0'), second, "new.txt")["oldText"], nullptr);
  // A NUL in a path must not smuggle in a second spec answered on the new side.
  EXPECT_EQ(change(first, second, std::string("zz\0", 3) + second + ":a.txt"),
            (J{{"oldText", nullptr}, {"newText", nullptr}, {"unreadable", nullptr}}));
}

TEST_F(TreesTest, LargeAndBinarySidesAreNamedNotRead) {
  const std::string limit(kMaxFileChangeBytes, 'x');
  write_file(repo_ / "big.txt", std::string(2 * kMaxFileChangeBytes, 'y'));
  write_file(repo_ / "edge.txt", limit);
  write_file(repo_ / "bin.dat", std::string("\xff\xfe\x00 old", 7));
  // Holds no NUL, so the byte 0xff, which is not valid UTF-8, has to be enough to make this side
  // binary.
  write_file(repo_ / "mixed", std::string("\xff old", 5));
  const std::string first = commit_tree("first");
  write_file(repo_ / "big.txt", "small now\n");
  write_file(repo_ / "edge.txt", limit + "x");
  write_file(repo_ / "bin.dat", std::string("\xff\xfe\x00 new", 7));
  write_file(repo_ / "mixed", std::string(kMaxFileChangeBytes + 1, 'z'));
  const std::string second = commit_tree("second");

  auto big = change(first, second, "big.txt");
  EXPECT_EQ(big["oldText"], nullptr);
  EXPECT_EQ(big["newText"], "small now\n");
  EXPECT_EQ(big["unreadable"], "too_large");

  // Pins the boundary: exactly kMaxFileChangeBytes is still read, one byte more is too_large.
  auto edge = change(first, second, "edge.txt");
  EXPECT_EQ(edge["oldText"], limit);
  EXPECT_EQ(edge["newText"], nullptr);
  EXPECT_EQ(edge["unreadable"], "too_large");

  auto binary = change(first, second, "bin.dat");
  EXPECT_EQ(binary["oldText"], nullptr);
  EXPECT_EQ(binary["newText"], nullptr);
  EXPECT_EQ(binary["unreadable"], "binary");

  // The old side is binary and the new one is over the limit; there is room for one reason, and it
  // is binary.
  EXPECT_EQ(change(first, second, "mixed")["unreadable"], "binary");
}

TEST_F(TreesTest, AtMostTwoGitRunsAndNoneForLargeSidesAlone) {
  write_file(repo_ / "big.txt", std::string(2 * kMaxFileChangeBytes, 'y'));
  const std::string tree = commit_tree("big");
  const std::string small = trimmed(git(repo_, {"rev-parse", "HEAD~1^{tree}"}));
  testing::CountingGit counting(temp_.path() / "counting");
  (void)change(small, tree, "a.txt");
  // One run for the sizes and one for the contents, each covering both sides. The total is
  // cumulative, so the 3 below means one further run.
  EXPECT_EQ(counting.runs(), 2);
  (void)change(tree, tree, "big.txt");
  EXPECT_EQ(counting.runs(), 3);  // sizes only
}

TEST(BatchParsing, ShortAndMalformedAnswersLeaveTheRestAbsent) {
  const auto sizes = parse_batch_check("abc blob 5\n\nxyz missing\nbad blob x\n", 4);
  EXPECT_EQ(sizes,
            (std::vector<std::optional<std::size_t>>{5, std::nullopt, std::nullopt, std::nullopt}));

  // The first header promises 3 bytes and gets "abc"; "b missing" has no body; the third promises
  // 9 but only the 5 of "short" follow; the fourth has no answer. Each keeps its slot.
  auto sides = parse_batch("a blob 3\nabc\nb missing\nc blob 9\nshort", 4);
  ASSERT_EQ(sides.size(), 4u);
  EXPECT_EQ(sides[0], (ChangeSide{Kind::kText, "abc"}));
  EXPECT_EQ(sides[1].kind, Kind::kAbsent);
  EXPECT_EQ(sides[2].kind, Kind::kAbsent);  // fewer bytes than its size
  EXPECT_EQ(sides[3].kind, Kind::kAbsent);

  // Stops after the requested count even when more follows.
  auto one = parse_batch("a blob 1\nx\nb blob 1\ny\n", 1);
  EXPECT_EQ(one, (std::vector<ChangeSide>{{Kind::kText, "x"}}));
}

}  // namespace
}  // namespace quorvel::git
