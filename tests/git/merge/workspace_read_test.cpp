/*
 * Checks the combined read of a workspace: its merge state, its refs and an observation digest
 * that tells whether listed files were touched. The first test goes through the commands and
 * compares the parts with what the separate commands return. The second hands status bytes
 * straight to the digest, and the last reads a repository that has no commit. The digest covers
 * the status listing and adds details of the files it can find, so a clean tree hashes to the
 * digest of nothing.
 */
#include "git/merge/workspace_read.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "base/hash.h"
#include "merge_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::MergeRepo;

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed call yields "",
// which no digest equals.
std::string observation(MergeRepo& repo) {
  auto reply = repo.call("git_workspace_read", {});
  EXPECT_TRUE(reply.ok) << reply.text;
  return reply.ok ? reply.json()["observation"].get<std::string>() : "";
}

TEST(WorkspaceReadTest, CarriesStateRefsAndAnObservationThatSeesTouchedFiles) {
  MergeRepo repo;
  // The tag is annotated, so it has an object id of its own; the refs below must still carry the
  // commit it points to.
  repo.git({"tag", "-a", "-m", "annotated", "v1"});
  repo.git({"branch", "topic/deep"});
  auto reply = repo.call("git_workspace_read", {});
  ASSERT_TRUE(reply.ok) << reply.text;
  auto read = reply.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : read.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "refs", "observation"}));
  EXPECT_EQ(read["state"], repo.state());
  const auto head = repo.oid("HEAD");
  // The order is part of the check: branches, then tags, then HEAD.
  EXPECT_EQ(read["refs"],
            Json::parse(R"([{"sha":")" + head + R"(","name":"main","kind":"branch"},)" +
                        R"({"sha":")" + head + R"(","name":"topic/deep","kind":"branch"},)" +
                        R"({"sha":")" + head + R"(","name":"v1","kind":"tag"},)" + R"({"sha":")" +
                        head + R"(","name":"HEAD","kind":"head"}])"));
  EXPECT_EQ(repo.call("git_refs", {}).json(), read["refs"]);
  EXPECT_EQ(read["observation"], hash::sha256_hex("")) << "a clean tree lists nothing";

  // Touching a modified file changes the observation with the same status;
  // touching an unchanged file does not.
  repo.write("a.txt", "modified\n");
  // Fixed times keep the comparisons independent of how fast the test runs or how finely the file
  // system records time.
  testing::set_mtime(repo.root() / "a.txt", 1'000'000);
  const auto modified = observation(repo);
  EXPECT_EQ(observation(repo), modified);
  testing::set_mtime(repo.root() / "a.txt", 2'000'000);
  // The status line is the same for both reads; only the modification time differs.
  EXPECT_NE(observation(repo), modified);
  repo.write("b.txt", "b\n");
  repo.commit_all("b");
  repo.write("a.txt", "modified\n");
  testing::set_mtime(repo.root() / "a.txt", 2'000'000);
  const auto with_b = observation(repo);
  // b.txt is committed and unchanged, so status does not list it and its time never enters the
  // digest.
  testing::set_mtime(repo.root() / "b.txt", 3'000'000);
  EXPECT_EQ(observation(repo), with_b);
}

TEST(WorkspaceReadTest, ObservationStepsOverRenameSourcesAndOddPaths) {
  using namespace std::string_literals;
  quorvel::testing::TempDir temp;
  const auto root = fs::canonical(temp.path()).string();
  quorvel::testing::write_file(temp.path() / "new.txt", "x");
  // Read as a record, the source "xx new.txt" would name new.txt.
  const auto renamed = "R  missing-destination\0xx new.txt\0"s;
  // In a NUL-separated listing a rename is followed by its source as a second field. That field
  // must be skipped: new.txt exists, so treating it as a record would add its details and change
  // the hash.
  EXPECT_EQ(observation_digest(root, renamed), hash::sha256_hex(renamed));
  // Unsafe, missing or short records add nothing beyond their bytes.
  const auto odd = "?? ../new.txt\0 D gone.txt\0?? ./new.txt\0ab\0"s;
  // The four records are a path leaving the root, a missing file, a path with a "." part and one
  // too short to hold a path.
  EXPECT_EQ(observation_digest(root, odd), hash::sha256_hex(odd));
  // The control case: an ordinary record for an existing file does add to the hash.
  EXPECT_NE(observation_digest(root, "?? new.txt\0"s), hash::sha256_hex("?? new.txt\0"s));
}

TEST(WorkspaceReadTest, AnUnbornRepositoryHasNoHeadEntryAndAFolderOutsideFails) {
  quorvel::testing::TempDir temp;
  const auto fresh = fs::canonical(temp.path()) / "fresh";
  fs::create_directories(fresh);
  testing::git(fresh, {"init", "-q", "-b", "main"});
  auto workspace = open_git_workspace(fresh.string());
  ASSERT_TRUE(workspace);
  auto read = read_git_workspace(*workspace);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_FALSE(read->state.head);
  // With no commit, even the HEAD entry is left out.
  EXPECT_TRUE(read->refs.empty());

  const auto outside = fs::canonical(temp.path()) / "plain";
  fs::create_directories(outside);
  EXPECT_FALSE(open_git_workspace(outside.string()));
}

}  // namespace
}  // namespace quorvel::git
