// Preparing a session's sandbox against real repositories and a private
// application data folder: the copy, its snapshot commit, the record, the
// events, and what a failure leaves behind.
#include "sandbox/workspace/prepare_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/hash.h"
#include "land_fixture.h"
#include "platform/shell/null/null_app.h"
#include "sandbox/store/state_record.h"
#include "sandbox/store/working_state.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using testing::chomp;
using testing::git_in;
using testing::init_repository;
using testing::put_file;

// All tests share this id and so the same sandbox directory, apart from the one that passes a
// malformed id.
constexpr std::string_view kSession = "0192a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// One data folder for the whole process: the sandbox directory is found
// through it.
const fs::path& app_data() { return testing::use_private_app_data(); }

// Keeps the permission bits and drops the file type, so results compare directly with values such
// as 0600.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class PrepareSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_private_user_home();
    sandbox_ = app_data() / "data" / "sandboxes" / std::string(kSession);
    // The data folder outlives a single test and the session id is fixed, so a record left behind
    // would make the next preparation fail as already existing.
    fs::remove_all(sandbox_);
    // Resolves links in the temporary path, so that the recorded source can be compared with this
    // path as text.
    project_ = fs::canonical(dir_.path()) / "project";
    init_repository(project_, {{"README.md", "read me"}, {"src/lib.c", "int x;"}});
  }
  void TearDown() override { fs::remove_all(sandbox_); }

  // Without start_from the working tree is copied, untracked files included. With a commit, the
  // files of that commit are copied instead.
  Result<std::string> prepare(const std::optional<std::string>& start_from = std::nullopt,
                              std::string_view session = kSession) {
    return prepare_session_sandbox(session, project_, app_, start_from);
  }
  // Joins each event's name and its JSON into one line, so a single comparison covers the number
  // of events, their order and their content.
  std::vector<std::string> event_lines() const {
    std::vector<std::string> lines;
    for (const auto& [name, payload] : app_.events()) lines.push_back(name + " " + payload.dump());
    return lines;
  }

  TempDir dir_;
  fs::path sandbox_;
  fs::path project_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(PrepareSandbox, MakesTheCopyItsSnapshotCommitAndTheRecordAndSaysSo) {
  put_file(project_ / "run.sh", "#!/bin/sh\n");
  fs::permissions(project_ / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  put_file(project_ / ".env", "KEY=secret");
  put_file(project_ / "notes/draft.txt", "untracked");

  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().chain();
  const fs::path workspace = sandbox_ / "workspace";
  EXPECT_EQ(*prepared, workspace.string());
  EXPECT_EQ(read_file(workspace / "src/lib.c"), "int x;");
  EXPECT_EQ(read_file(workspace / "notes/draft.txt"), "untracked");
  EXPECT_FALSE(fs::exists(workspace / ".env"));
  // The copy is open to its owner only. Of the project's permissions the owner's execute bit is
  // carried over, which makes 0700 out of 0600.
  EXPECT_EQ(mode_of(workspace / "run.sh"), 0700U);
  EXPECT_EQ(mode_of(workspace / "README.md"), 0600U);

  EXPECT_EQ(chomp(git_in(workspace, {"branch", "--show-current"})), "quorvel-snapshot");
  // The whole log is this one line, so the copy has a single commit and none of the project's
  // history.
  EXPECT_EQ(chomp(git_in(workspace, {"log", "--format=%an <%ae> %s"})),
            "quorvel <snapshot@quorvel.invalid> Workspace snapshot");
  // Git records only whether a file is executable, so modes 0600 and 0700 on disk appear as 100644
  // and 100755.
  EXPECT_EQ(testing::tree_listing(workspace, "HEAD"),
            "100644 README.md\n100644 notes/draft.txt\n100755 run.sh\n100644 src/lib.c\n");
  // An empty status means that the commit holds everything in the workspace.
  EXPECT_EQ(git_in(workspace, {"status", "--porcelain"}), "");

  auto state = load_sandbox_manifest(kSession);
  ASSERT_TRUE(state.has_value()) << state.error().chain();
  EXPECT_EQ(state->name, "quorvel-" + std::string(kSession));
  EXPECT_EQ(state->source, project_.string());
  EXPECT_EQ(state->backend, SandboxBackend::kCloud);
  EXPECT_EQ(state->template_name, "cloudflare");
  EXPECT_FALSE(state->created);
  EXPECT_FALSE(state->seeded);
  // This is the project's own commit, not the snapshot commit made in the copy.
  EXPECT_EQ(state->base_head, chomp(git_in(project_, {"rev-parse", "HEAD"})));
  EXPECT_EQ(state->start_from, std::nullopt);
  EXPECT_EQ(state->baseline, state->current);
  // The two committed files plus run.sh and notes/draft.txt. The .env file is missing from the
  // record as well as from the copy.
  ASSERT_EQ(state->current.size(), 4U);
  EXPECT_TRUE(state->current.at("run.sh").executable);

  const std::string id(kSession);
  // The payload text is compared as it is, so the order of its keys counts too.
  EXPECT_EQ(event_lines(),
            (std::vector<std::string>{
                "sandbox_lifecycle {\"sessionId\":\"" + id +
                    "\",\"available\":true,\"phase\":\"preparing\",\"message\":"
                    "\"Preparing a private copy of your project\"}",
                "session_setup {\"sessionId\":\"" + id + "\",\"phase\":\"snapshotting\"}"}));
}

TEST_F(PrepareSandbox, ASecondPreparationOrABadSessionIdChangesNothing) {
  ASSERT_TRUE(prepare().has_value());
  const std::string record = read_file(sandbox_ / "state.json");
  // A second copy would bring this file into the workspace, so its absence there shows that none
  // was made.
  put_file(project_ / "later.txt", "after the first");
  const auto events_before = app_.events().size();

  auto again = prepare();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), kSandboxSessionExists);
  EXPECT_EQ(read_file(sandbox_ / "state.json"), record);
  EXPECT_FALSE(fs::exists(sandbox_ / "workspace/later.txt"));

  auto bad = prepare(std::nullopt, "not-a-uuid");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), kInvalidSandboxSessionId);
  // Counted after both refusals: an existing session and a malformed id are each turned down
  // before the first event is sent.
  EXPECT_EQ(app_.events().size(), events_before);
}

TEST_F(PrepareSandbox, AFolderThatIsNoRepositoryFailsAfterTheEventWithoutAWorkspace) {
  // prepare() reads project_ when it is called, so replacing it here is enough to use another
  // folder.
  project_ = fs::canonical(dir_.path()) / "plain";
  put_file(project_ / "a.txt", "x");
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().text(), "Sandbox requires a Git project");
  // Both events are already out when the missing repository is noticed, so listeners can see a
  // preparation start that then fails.
  EXPECT_EQ(app_.events().size(), 2U);
  EXPECT_FALSE(fs::exists(sandbox_ / "workspace"));
}

TEST_F(PrepareSandbox, AProjectWithNothingToSendStillGetsOneEmptySnapshotCommit) {
  project_ = fs::canonical(dir_.path()) / "empty";
  fs::create_directories(project_);
  // A repository without a commit has no HEAD to resolve, which is why base_head stays empty
  // below.
  git_in(project_, {"init", "-q"});
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().chain();
  const fs::path workspace = sandbox_ / "workspace";
  EXPECT_EQ(chomp(git_in(workspace, {"rev-list", "--count", "quorvel-snapshot"})), "1");
  EXPECT_EQ(testing::tree_listing(workspace, "HEAD"), "");
  auto state = load_sandbox_manifest(kSession);
  ASSERT_TRUE(state.has_value()) << state.error().chain();
  EXPECT_TRUE(state->baseline.empty());
  EXPECT_TRUE(state->current.empty());
  EXPECT_EQ(state->base_head, std::nullopt);
}

TEST_F(PrepareSandbox, StartingFromACommitCopiesThatCommitAndRecordsIt) {
  // Taken before the second commit, so the project then has three versions to tell apart: this
  // commit, the newer HEAD and the working tree.
  const std::string first = chomp(git_in(project_, {"rev-parse", "HEAD"}));
  put_file(project_ / "README.md", "changed since");
  git_in(project_, {"commit", "-q", "-am", "second"});
  put_file(project_ / "untracked.txt", "not in the commit");

  auto prepared = prepare(first);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().chain();
  EXPECT_EQ(read_file(sandbox_ / "workspace/README.md"), "read me");
  EXPECT_FALSE(fs::exists(sandbox_ / "workspace/untracked.txt"));
  auto state = load_sandbox_manifest(kSession);
  ASSERT_TRUE(state.has_value()) << state.error().chain();
  // The base is the commit that was asked for, although the project's HEAD has moved on.
  EXPECT_EQ(state->base_head, first);
  EXPECT_EQ(state->start_from, first);
}

TEST_F(PrepareSandbox, WhatStandsInTheCopyStopsTheWriteAndALinkThereIsNeverFollowed) {
  // Something already at the second file: the first is written, then it stops.
  put_file(sandbox_ / "workspace/src/lib.c", "older");
  auto stopped = prepare();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), snapshot_overwrite_text("src/lib.c"));
  EXPECT_EQ(read_file(sandbox_ / "workspace/README.md"), "read me");
  EXPECT_EQ(read_file(sandbox_ / "workspace/src/lib.c"), "older");
  // The record is not there after a failed copy, so the next try is not refused as an existing
  // session and gets as far as the files.
  EXPECT_FALSE(fs::exists(sandbox_ / "state.json"));

  // The next try stops at the first file already there.
  fs::remove(sandbox_ / "workspace/src/lib.c");
  auto again = prepare();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), snapshot_overwrite_text("README.md"));

  // A link put into the copy is refused, and nothing lands where it points.
  fs::remove_all(sandbox_ / "workspace");
  fs::create_directories(sandbox_ / "workspace");
  fs::create_directories(dir_ / "outside");
  // The link stands where the folder src has to go, so writing through it would put lib.c into the
  // outside folder.
  fs::create_directory_symlink(dir_ / "outside", sandbox_ / "workspace/src");
  auto linked = prepare();
  ASSERT_FALSE(linked.has_value());
  // The error names the link itself rather than the file that was to be written below it.
  EXPECT_EQ(linked.error().text(), "refusing a link at " + (sandbox_ / "workspace/src").string());
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
}

}  // namespace
}  // namespace quorvel::sandbox
