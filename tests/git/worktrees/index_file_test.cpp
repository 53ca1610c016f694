#include "git/index_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using testing::git;

std::string hex(const IndexedFile& file) {
  std::string text;
  for (unsigned char byte : file.id) text += fmt::format("{:02x}", byte);
  return text;
}

// Each index form git writes, read for a few paths: the ids and flags must
// be what git itself reports; the forms that keep entries elsewhere are
// refused.
TEST(IndexFile, ReadsWhatGitReportsInEachFormAndRefusesTheOthers) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // update-index arguments
    bool readable;
  };
  const std::vector<Case> cases = {
      {"version 2", {"--index-version", "2"}, true},
      {"version 3", {"--index-version", "3"}, true},
      {"version 4", {"--index-version", "4"}, true},
      {"split", {"--split-index"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir temp;
    const fs::path repo = temp.path() / "repo";
    testing::init_repository(repo);
    fs::create_directories(repo / "deep" / "er");
    write_file(repo / "deep" / "er" / "x.txt", "x\n");
    write_file(repo / "deep" / ".gitattributes", "* text\n");
    write_file(repo / "run.sh", "#!/bin/sh\n");
    fs::permissions(repo / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    git(repo, {"add", "-A"});
    git(repo, {"update-index", "--assume-unchanged", "a.txt"});
    git(repo, {"update-index", "--skip-worktree", "deep/er/x.txt"});
    auto args = c.setup;
    args.insert(args.begin(), "update-index");
    git(repo, args);

    const auto lookup =
        look_up_index(repo / ".git" / "index", {"a.txt", "deep/er/x.txt", "run.sh", "missing"});
    ASSERT_EQ(lookup.has_value(), c.readable);
    if (!lookup) continue;
    ASSERT_EQ(lookup->found.size(), 3u);
    for (const auto& [path, file] : lookup->found) {
      SCOPED_TRACE(path);
      const std::string staged = git(repo, {"ls-files", "-s", "--", path});
      EXPECT_EQ(staged.substr(0, 6), fmt::format("{:o}", file.mode));
      EXPECT_EQ(staged.substr(7, 40), hex(file));
      EXPECT_EQ(file.stage, 0);
    }
    EXPECT_TRUE(lookup->found.at("a.txt").assume_unchanged);
    EXPECT_FALSE(lookup->found.at("a.txt").skip_worktree);
    EXPECT_TRUE(lookup->found.at("deep/er/x.txt").skip_worktree);
    EXPECT_FALSE(lookup->found.at("run.sh").assume_unchanged);
    EXPECT_EQ(lookup->rule_files, std::vector<std::string>{"deep/.gitattributes"});
  }
}

TEST(IndexFile, AMissingIndexHoldsNothingAndAnotherFileIsRefused) {
  quorvel::testing::TempDir temp;
  const auto missing = look_up_index(temp.path() / "index", {"a.txt"});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->found.empty());
  write_file(temp.path() / "index", std::string("DIRC\0\0\0\x09", 8) + std::string(40, '\0'));
  EXPECT_FALSE(look_up_index(temp.path() / "index", {"a.txt"}));
  // A count of entries the file does not hold.
  write_file(temp.path() / "index",
             std::string("DIRC\0\0\0\x02\0\0\0\x05", 12) + std::string(40, '\0'));
  EXPECT_FALSE(look_up_index(temp.path() / "index", {"a.txt"}));
}

}  // namespace
}  // namespace quorvel::git
