/*
 * Checks which workspace IDs may become folder names, how the storage folder is made and kept
 * private, and how credentials are located, read and replaced on disk. The functions under test
 * take the fixture's env_ and answer with paths below dir(), so a test prepares files there, makes
 * a call, and then looks at the disk as well as at the result. Several errors are compared by
 * their exact text, so rewording one means changing it here too.
 */
#include "projects/workspaces/workspace_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "workspace_fixture.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using StorageTest = WorkspaceTest;

constexpr std::string_view kId = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";

// lstat reports on a symlink itself and not on its target. The zeroed struct makes a failed call
// come out as mode 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// A valid UUID with ../ in front and one ending in g are both refused, so the whole string has to
// match. Hex digits may be upper case, but the word personal may not be capitalised.
TEST(WorkspaceIds, OnlyPersonalAndUuidFormsAreAllowed) {
  const struct {
    std::string id;
    bool allowed;
  } cases[] = {
      {"personal", true},
      {std::string(kId), true},
      {"0190A5B27C3D7E4F8A9B0C1D2E3F4A5B", true},
      {"{0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b}", true},
      {"urn:uuid:0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", true},
      {"", false},
      {"..", false},
      {"a/b", false},
      {"../0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", false},
      {"0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5g", false},
      {"Personal", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_workspace_id(c.id), c.allowed) << c.id;
}

TEST_F(StorageTest, StorageFoldersArePrivateAndNeverSymbolicLinks) {
  auto bad = workspace_storage_dir(env_, "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid workspace ID.");
  // A refused ID leaves nothing behind, not even the parent folder.
  EXPECT_FALSE(fs::exists(dir() / "workspaces"));

  auto personal = workspace_storage_dir(env_, "personal");
  ASSERT_TRUE(personal) << personal.error().text();
  EXPECT_EQ(*personal, dir() / "workspaces" / "personal");
  ::chmod(personal->c_str(), 0755);
  // The folder now exists with mode 0755, so this call has to tighten an existing folder and not
  // just create a new one with the right mode.
  ASSERT_TRUE(workspace_storage_dir(env_, "personal"));
  EXPECT_EQ(mode_of(*personal), 0700u);
  EXPECT_EQ(mode_of(dir() / "workspaces"), 0700u);

  auto braces = workspace_storage_dir(env_, "{0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b}");
  ASSERT_TRUE(braces);
  // The folder keeps the ID as it was written; the braces are not stripped to reach a common UUID
  // form.
  EXPECT_EQ(braces->filename(), "{0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b}");

  quorvel::testing::TempDir elsewhere;
  fs::remove_all(dir() / "workspaces");
  fs::create_directory_symlink(elsewhere.path(), dir() / "workspaces");
  auto linked = workspace_storage_dir(env_, "personal");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "Workspace storage cannot be a symlink.");
  // The empty target shows that the refusal came before personal could be created through the
  // link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(StorageTest, CredentialsPathOfPersonalAndOfRegisteredWorkspaces) {
  // The personal credentials sit directly in dir(), although the personal storage folder is
  // workspaces/personal.
  EXPECT_EQ(credentials_path(env_, "personal").value(), dir() / "credentials.json");
  auto unknown = credentials_path(env_, kId);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Workspace no longer exists.");
  write_registry(R"({"workspaces":[{"id":")" + std::string(kId) + R"(","name":"W"}],"owners":{}})");
  EXPECT_EQ(credentials_path(env_, kId).value(),
            dir() / "workspaces" / std::string(kId) / "credentials.json");
}

TEST_F(StorageTest, CredentialsReadStrictlyAndWriteWholeAndPrivate) {
  const fs::path path = dir() / "credentials.json";
  // A missing file reads as an empty map, and reading does not create it.
  EXPECT_TRUE(read_workspace_credentials(path).value().empty());
  EXPECT_FALSE(fs::exists(path));

  // In order: an empty file, a non-object, a value that is not a string, text after the object,
  // and an object left open.
  for (const std::string damaged : {"", "[]", R"({"a":1})", R"({"a":"b"} x)", R"({"a":"b")"}) {
    quorvel::testing::write_file(path, damaged);
    auto read = read_workspace_credentials(path);
    ASSERT_FALSE(read) << damaged;
    EXPECT_TRUE(read.error().text().starts_with("Could not read workspace credentials: "))
        << read.error().text();
    EXPECT_NE(read.error().text().find(" at line "), std::string::npos);
  }
  quorvel::testing::write_file(path, "{}\n\n");
  EXPECT_TRUE(read_workspace_credentials(path).value().empty());

  // For a repeated key the last value wins, so "a" reads as "new".
  quorvel::testing::write_file(path, R"({"z":"1","a":"old","a":"new"})");
  auto read = read_workspace_credentials(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("a"), "new");
  ASSERT_TRUE(write_workspace_credentials(path, *read));
  // The output is sorted by key, indented by two spaces and has no final line break.
  EXPECT_EQ(quorvel::testing::read_file(path), "{\n  \"a\": \"new\",\n  \"z\": \"1\"\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
  ASSERT_TRUE(write_workspace_credentials(path, {}));
  EXPECT_EQ(quorvel::testing::read_file(path), "{}");
}

TEST_F(StorageTest, FailedReplacementLeavesTargetAndNoStagedCopy) {
  // A rename over a non-empty folder fails after the copy was staged.
  const fs::path blocked = dir() / "credentials.json";
  fs::create_directories(blocked / "inside");
  auto written = write_workspace_credentials(blocked, {{"github@github.com", "ghp_secret"}});
  ASSERT_FALSE(written);
  // The system's own words, without the writer's stage around them.
  EXPECT_EQ(written.error().text(), Error::from_errno(EISDIR).text());
  // The key being written must not show up in any layer of the error.
  EXPECT_EQ(written.error().chain().find("ghp_secret"), std::string::npos);
  // Staging into a folder that is not there fails the same way.
  auto staged = write_workspace_credentials(dir() / "gone" / "credentials.json", {});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().chain(), Error::from_errno(ENOENT).text());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(StorageTest, BlankKeysCountAsNoneAndOthersComeBackUntrimmed) {
  // The blank value holds a space, a tab and a no-break space, so the check for blankness has to
  // know more than ASCII spaces.
  ASSERT_TRUE(write_workspace_credentials(dir() / "credentials.json",
                                          {{"blank", " \t\u00a0"}, {"padded", "  key  "}}));
  EXPECT_EQ(workspace_credentials(env_, "personal", "blank").value(), std::nullopt);
  EXPECT_EQ(workspace_credentials(env_, "personal", "missing").value(), std::nullopt);
  EXPECT_EQ(workspace_credentials(env_, "personal", "padded").value(), "  key  ");
}

}  // namespace
}  // namespace quorvel::projects
