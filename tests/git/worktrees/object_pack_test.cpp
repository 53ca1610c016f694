#include "git/object_pack.h"

#include <git2/sys/mempack.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using testing::git;

// Objects written to a memory store, then packed: git must read every one
// from the pack alone, and its own check of the pack and its index (each
// object's CRC, offset and id, both checksums) must pass.
TEST(ObjectPack, GitReadsAndChecksWhatIsPacked) {
  quorvel::testing::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  testing::init_repository(repo);
  git_libgit2_init();
  git_repository* opened = nullptr;
  ASSERT_EQ(git_repository_open(&opened, repo.c_str()), 0);
  const std::unique_ptr<git_repository, decltype(&git_repository_free)> repository(
      opened, git_repository_free);
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, repository.get()), 0);
  const std::unique_ptr<git_odb, decltype(&git_odb_free)> owned_odb(odb, git_odb_free);
  git_odb_backend* memory = nullptr;
  ASSERT_EQ(git_mempack_new(&memory), 0);
  ASSERT_EQ(git_odb_add_backend(odb, memory, 999), 0);

  // Sizes around the header's first byte (four bits) and its next ones,
  // an empty blob, and one larger than the compressor's buffers.
  std::vector<std::string> contents = {"", "x", std::string(15, 'a'), std::string(16, 'b'),
                                       std::string(2047, 'c') + "\n"};
  std::string big;
  for (int i = 0; i < 200'000; ++i) big += std::to_string(i * 7919 % 100'003) + ' ';
  contents.push_back(big);
  std::vector<git_oid> ids;
  for (const std::string& content : contents) {
    git_oid id{};
    ASSERT_EQ(git_odb_write(&id, odb, content.data(), content.size(), GIT_OBJECT_BLOB), 0);
    ids.push_back(id);
  }
  git_treebuilder* builder = nullptr;
  ASSERT_EQ(git_treebuilder_new(&builder, repository.get(), nullptr), 0);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ASSERT_EQ(git_treebuilder_insert(nullptr, builder, ("f" + std::to_string(i)).c_str(), &ids[i],
                                     GIT_FILEMODE_BLOB),
              0);
  git_oid tree{};
  ASSERT_EQ(git_treebuilder_write(&tree, builder), 0);
  git_treebuilder_free(builder);
  std::vector<git_oid> objects = ids;
  objects.push_back(tree);
  objects.push_back(ids.front());  // named twice, packed once

  ASSERT_TRUE(write_object_pack(repository.get(), odb, objects));
  git_libgit2_shutdown();

  std::vector<fs::path> indexes;
  for (const auto& entry : fs::directory_iterator(repo / ".git" / "objects" / "pack")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tmp_")) << entry.path();
    if (entry.path().extension() == ".idx") indexes.push_back(entry.path());
  }
  ASSERT_EQ(indexes.size(), 1u);
  const std::string listing = git(repo, {"verify-pack", "-v", indexes.front().string()});
  EXPECT_NE(listing.find("non delta: " + std::to_string(ids.size() + 1) + " objects"),
            std::string::npos)
      << listing;
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &tree);
  EXPECT_EQ(git(repo, {"ls-tree", "--name-only", hex}), "f0\nf1\nf2\nf3\nf4\nf5\n");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    git_oid_tostr(hex, sizeof hex, &ids[i]);
    EXPECT_EQ(git(repo, {"cat-file", "blob", hex}), contents[i]) << i;
  }
}

}  // namespace
}  // namespace quorvel::git
