#include "sandbox/land/sandbox_branch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "land_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using testing::chomp;
using testing::git_in;
using testing::put_file;
using testing::tree_listing;

constexpr std::string_view kSandboxId = "3f2a-9c1e-77b0-42aa-8d6c-1e2f3a4b5c6d";
constexpr std::string_view kBranch = "sandbox/3f2a9c1e77b0";

File file(const std::string& text, bool executable = false) {
  return File{hash::base64_encode(text), executable};
}

class SandboxBranchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_private_user_home();
    testing::init_repository(project, {{"a.txt", "a\n"}, {"old.txt", "old\n"}, {".env", "MINE\n"}});
  }

  std::optional<std::string> write(const std::vector<std::string>& changed, const FileTree& current,
                                   const std::optional<std::string>& baseline_commit = std::nullopt,
                                   const std::optional<FileTree>& baseline_files = std::nullopt) {
    auto written = write_sandbox_branch(project, kSandboxId, "L", changed, baseline_commit,
                                        baseline_files ? *baseline_files : baseline, current);
    EXPECT_TRUE(written) << (written ? "" : written.error().chain());
    return written ? *written : std::nullopt;
  }

  TempDir temp;
  fs::path project = temp / "project";
  FileTree baseline = {{"a.txt", file("a\n")}, {"old.txt", file("old\n")}};
};

TEST(SandboxBranchName, KeepsTheFirstTwelveAsciiLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kSandboxId), std::string(kBranch)},
      {"0123456789abcdefgh", "sandbox/0123456789ab"},
      {"a-b", "sandbox/ab"},
      {"é1/../2", "sandbox/12"},
      {"", "sandbox/"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(sandbox_branch_name(id), name) << id;
}

TEST_F(SandboxBranchTest, AFirstLandingOnUnchangedHostFilesIsOneChangesCommitOnHead) {
  const FileTree current = {{"a.txt", file("a, changed\n")},
                            {"src/b.txt", file("#!/bin/sh\n", true)}};
  EXPECT_EQ(write({"a.txt", "src/b.txt", "old.txt"}, current), std::string(kBranch));
  const std::string branch(kBranch);
  EXPECT_EQ(testing::rev_parse(project, branch + "~1"), testing::rev_parse(project, "main"));
  EXPECT_EQ(git_in(project, {"log", "-1", "--format=%B", branch}),
            "Sandbox changes: L\n\n- a.txt\n- src/b.txt\n- old.txt\n");
  EXPECT_EQ(chomp(git_in(project, {"log", "-1", "--format=%an <%ae>|%cn", branch})),
            "Global User <global@example.invalid>|Global User");
  EXPECT_EQ(tree_listing(project, branch), "100644 .env\n100644 a.txt\n100755 src/b.txt\n");
  EXPECT_EQ(git_in(project, {"show", branch + ":a.txt"}), "a, changed\n");
  EXPECT_EQ(chomp(git_in(project, {"reflog", "-1", "--format=%gs", branch})),
            "quorvel sandbox landing");
  // The user's checkout and branch are untouched.
  EXPECT_EQ(git_in(project, {"status", "--porcelain"}), "");
}

TEST_F(SandboxBranchTest, LaterLandingsBuildOnTheBranchAndBaselinesAreCommittedFirst) {
  const std::string first_base = testing::rev_parse(project, "main");
  put_file(project / "a.txt", "a moved on\n");
  git_in(project, {"commit", "-q", "-am", "second"});

  // The host's files as the sandbox found them differ from the baseline
  // commit: they are committed first, and the changes go on top.
  const FileTree found = {{"a.txt", file("a as found\n")}, {"old.txt", file("old\n")}};
  ASSERT_EQ(write({"a.txt"}, {{"a.txt", file("a by the sandbox\n")}}, first_base, found),
            std::string(kBranch));
  const std::string branch(kBranch);
  EXPECT_EQ(git_in(project, {"log", "--format=%s", first_base + ".." + branch}),
            "Sandbox changes: L\nSandbox baseline: L\n");
  EXPECT_EQ(git_in(project, {"log", "-1", "--format=%B", branch + "~1"}),
            "Sandbox baseline: L\n\nThe host's files as the sandbox found them.\n");
  EXPECT_EQ(git_in(project, {"show", branch + "~1:a.txt"}), "a as found\n");
  EXPECT_EQ(testing::rev_parse(project, branch + "~2"), first_base);

  // The next landing starts from the branch, not from HEAD or the baseline
  // id; the host's files are laid over it again, then the changes.
  const std::string tip = testing::rev_parse(project, branch);
  ASSERT_TRUE(write({"a.txt", "old.txt"}, {{"a.txt", file("a by the sandbox, again\n")}},
                    first_base, found));
  EXPECT_EQ(testing::rev_parse(project, branch + "~2"), tip);
  EXPECT_EQ(tree_listing(project, branch), "100644 .env\n100644 a.txt\n");
  EXPECT_EQ(git_in(project, {"show", branch + ":a.txt"}), "a by the sandbox, again\n");
}

TEST_F(SandboxBranchTest, WithoutACommitToBuildOnThereIsNoBranch) {
  fs::create_directories(temp / "empty");
  git_in(temp / "empty", {"init", "-q", "-b", "main"});
  fs::create_directories(temp / "plain");
  const FileTree current = {{"a.txt", file("x\n")}};
  ASSERT_TRUE(log::init_logging(temp / "logs"));
  for (const fs::path& folder : {temp / "empty", temp / "plain"}) {
    auto written =
        write_sandbox_branch(folder, kSandboxId, "L", {"a.txt"}, std::nullopt, {}, current);
    ASSERT_TRUE(written) << folder;
    EXPECT_FALSE(*written) << folder;
  }
  log::flush();
  const auto text = quorvel::testing::read_file(log::log_file_path());
  log::shutdown();
  // Only the folder that is no repository is warned about.
  EXPECT_NE(text.find("[qib_lib::sandbox::land][WARN] sandbox branch: " +
                      (temp / "plain").string() + " is not a git repository"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find((temp / "empty").string()), std::string::npos) << text;
  // A baseline id naming no commit is no base; one that does not parse is
  // passed over for HEAD.
  EXPECT_EQ(write({"a.txt"}, current, std::string(40, 'e')), std::nullopt);
  EXPECT_EQ(git_in(project, {"for-each-ref", "refs/heads/sandbox"}), "");
  EXPECT_EQ(write({"a.txt"}, current, "not an id"), std::string(kBranch));
  EXPECT_EQ(testing::rev_parse(project, std::string(kBranch) + "~1"),
            testing::rev_parse(project, "main"));

  // Nothing differs from the base: the branch names the base itself.
  auto unchanged = write_sandbox_branch(project, "abcdef123456", "L", {"a.txt"}, std::nullopt,
                                        baseline, {{"a.txt", file("a\n")}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "sandbox/abcdef123456");
  EXPECT_EQ(testing::rev_parse(project, "sandbox/abcdef123456"),
            testing::rev_parse(project, "main"));
}

TEST_F(SandboxBranchTest, UnsafePathsAndBadDataFailWithoutMovingTheBranchAndCredentialsStay) {
  ASSERT_TRUE(write({"a.txt"}, {{"a.txt", file("one\n")}}));
  const std::string branch(kBranch);
  const std::string tip = testing::rev_parse(project, branch);

  const std::vector<std::pair<std::vector<std::string>, FileTree>> refused = {
      {{"../outside.txt"}, {{"../outside.txt", file("x\n")}}},
      {{".git/hooks/post-checkout"}, {{".git/hooks/post-checkout", file("#!/bin/sh\n", true)}}},
      {{"a.txt"}, {{"a.txt", File{"not base64!", false}}}},
  };
  for (const auto& [changed, current] : refused) {
    auto written =
        write_sandbox_branch(project, kSandboxId, "L", changed, std::nullopt, baseline, current);
    EXPECT_FALSE(written) << changed.front();
    EXPECT_EQ(testing::rev_parse(project, branch), tip) << changed.front();
  }
  auto unsafe_baseline = write_sandbox_branch(project, kSandboxId, "L", {}, std::nullopt,
                                              {{"/etc/passwd", file("x\n")}}, {});
  ASSERT_FALSE(unsafe_baseline);
  EXPECT_EQ(unsafe_baseline.error().text(), R"(unsafe workspace path: "/etc/passwd")");

  // A credential file of the sandbox neither replaces nor removes the
  // project's own.
  ASSERT_TRUE(
      write({".env", "a.txt", "keys/id_rsa"},
            {{".env", file("THEIRS\n")}, {"a.txt", file("two\n")}, {"keys/id_rsa", file("k")}}));
  EXPECT_EQ(git_in(project, {"show", branch + ":.env"}), "MINE\n");
  EXPECT_EQ(tree_listing(project, branch), "100644 .env\n100644 a.txt\n100644 old.txt\n");
  EXPECT_EQ(git_in(project, {"log", "-1", "--format=%B", branch}),
            "Sandbox changes: L\n\n- a.txt\n");
  ASSERT_TRUE(write({".env"}, {}));
  EXPECT_EQ(git_in(project, {"show", branch + ":.env"}), "MINE\n");
}

}  // namespace
}  // namespace quorvel::sandbox
