/*
 * Tests how git's ref listing becomes typed entries, first on handwritten text that covers
 * malformed and unusual lines, then on the output of a real repository. The real run uses the same
 * argument list that the product code exports, so the arguments and the parser are checked as a
 * pair.
 */
#include "git/references.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

std::vector<std::string> listing_args() { return {kRefListingArgs.begin(), kRefListingArgs.end()}; }

TEST(ReferencesTest, ParsesKindsPeelsAndSkipsMalformedLines) {
  using namespace std::string_literals;
  // Fields are split by NUL: object id, peeled id, ref name. A peeled id wins when present, so t3
  // with c4 gives c4. The s suffix keeps the NULs in the string; a digit straight after \0 would
  // be read as part of the escape.
  const auto text = "a1\0\0refs/heads/feat/x\r\n"s + "b2\0\0refs/remotes/origin/HEAD\n"s +
                    "t3\0c4\0refs/tags/v1\n"s + "only-two\0refs/heads/x\n"s +
                    "d5\0\0refs/notes/n\n"s + "e6\0\0refs/tags/light"s;
  EXPECT_EQ(parse_ref_listing(text), (std::vector<GitRefEntry>{{"a1", "feat/x", "branch"},
                                                               {"b2", "origin/HEAD", "remote"},
                                                               {"c4", "v1", "tag"},
                                                               {"e6", "light", "tag"}}));
  EXPECT_TRUE(parse_ref_listing("").empty());

  auto with_head = assemble_git_refs(std::string("a1\0\0refs/heads/main\n"s), "a1");
  ASSERT_TRUE(with_head);
  EXPECT_EQ(
      to_json(*with_head).dump(),
      R"([{"sha":"a1","name":"main","kind":"branch"},{"sha":"a1","name":"HEAD","kind":"head"}])");
  // A failed listing stays a failure although the head id is known.
  auto failed = assemble_git_refs(fail("git for-each-ref failed"), "a1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "git for-each-ref failed");
}

TEST(ReferencesTest, ReadsARealRepository) {
  quorvel::testing::TempDir temp;
  const auto repo = temp.path() / "repo";
  testing::init_repository(repo);
  // Takes the 40 hex digits and drops the newline.
  const auto head = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  git(repo, {"tag", "-a", "v1", "-m", "annotated"});
  git(repo, {"tag", "light"});
  git(repo, {"update-ref", "refs/remotes/origin/main", head});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  git(repo, {"checkout", "-q", "--detach"});

  const auto entries = parse_ref_listing(git(repo, listing_args()));
  // The annotated tag v1 has an object id of its own, so finding the commit's id here proves that
  // the peeled id was used. The detached HEAD adds no entry.
  EXPECT_EQ(entries, (std::vector<GitRefEntry>{{head, "main", "branch"},
                                               {head, "origin/HEAD", "remote"},
                                               {head, "origin/main", "remote"},
                                               {head, "light", "tag"},
                                               {head, "v1", "tag"}}));

  const auto fresh = temp.path() / "fresh";
  fs::create_directories(fresh);
  git(fresh, {"init", "-q"});
  EXPECT_TRUE(parse_ref_listing(git(fresh, listing_args())).empty());
}

}  // namespace
}  // namespace quorvel::git
