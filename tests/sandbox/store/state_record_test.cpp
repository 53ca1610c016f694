/*
 * Pins down the sandbox state record on disk: which folder a session id maps to, how state.json is
 * written and strictly read back, and how files are replaced atomically. An id becomes a folder
 * name, so it must be a UUID, and neither that folder nor its parent may be a symlink. Loading
 * verifies schema, name and id before handing out a record, and turns schema 1 into the current
 * form. Writing depends on the file it is about to replace: an old record is copied aside, an
 * unreadable one blocks the write.
 */
#include "sandbox/store/state_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "base/ids.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/record_file.h"
#include "sandbox/store/working_state.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, so each byte goes through
  // unsigned char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// donor and start_from stay unset and so are written as null; backend keeps its default, which is
// written as "cloudflare".
Metadata full_record(const std::string& id) {
  Metadata record;
  record.id = id;
  record.name = "quorvel-" + id;
  record.source = "/home/ana/projects/ledger";
  record.created = true;
  record.seeded = true;
  record.template_name = "cloudflare";
  record.base_head = "1111111111111111111111111111111111111111";
  record.start_commit = "2222222222222222222222222222222222222222";
  record.baseline_repo = "baseline/repo";
  record.home_bundles = false;
  record.cloud_changed = 7;
  record.baseline = std::string(64, 'a');
  record.current = std::string(64, 'b');
  record.changed_files = 7;
  record.disk_bytes = 4096;
  return record;
}

// The session folder is created here but state.json is not, so a test's first write replaces
// nothing unless the test puts a file there.
class SandboxState : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_home();
    id_ = uuid_v4();
    auto dir = sandbox_dir(id_);
    ASSERT_TRUE(dir) << dir.error().chain();
    dir_ = *dir;
    fs::create_directories(dir_);
  }
  fs::path state_path() const { return dir_ / "state.json"; }

  std::string id_;
  fs::path dir_;
};

TEST_F(SandboxState, DirectoryIsNamedByTheIdAsGivenInAnyUuidForm) {
  const std::string hex = "0f8fad5bd9cb469fa16570867728950e";
  const std::string dashed = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // One UUID in five spellings. The folder keeps the spelling as given, so two spellings of the
  // same UUID lead to different folders, and callers have to stay with one.
  for (const std::string& id :
       {dashed, upper(dashed), hex, "{" + dashed + "}", "urn:uuid:" + upper(dashed)}) {
    auto dir = sandbox_dir(id);
    ASSERT_TRUE(dir) << id << ": " << dir.error().chain();
    EXPECT_EQ(*dir, testing::test_home() / "sandboxes" / id);
    EXPECT_FALSE(fs::exists(*dir));  // nothing is created
  }
  // The last entry has the right 36 characters but a dash in the wrong place, so length alone is
  // not enough. The path-like entries matter because "../" in a folder name would lead out of the
  // sandboxes folder.
  for (const std::string& id :
       {std::string(), std::string("abc"), dashed.substr(0, 35) + "g", "[" + dashed + "]",
        "urn:uuix:" + dashed, std::string("../../etc/passwd"), dashed + "/..",
        std::string("0f8fad5b-d9cb-469f-a16570867728950e-")}) {
    auto dir = sandbox_dir(id);
    ASSERT_FALSE(dir) << id;
    EXPECT_EQ(dir.error().text(), kInvalidSandboxSessionId) << id;
  }
}

TEST_F(SandboxState, DirectoryOrItsParentAsASymlinkIsRefused) {
  TempDir elsewhere;
  // fs::remove deletes a directory only when it is empty, which holds here since nothing was
  // written. Used on the link further down, it removes the link and not its target.
  fs::remove(dir_);
  fs::create_directory_symlink(elsewhere.path(), dir_);
  auto linked = sandbox_dir(id_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), kSandboxStateSymlink);
  fs::remove(dir_);

  // "sandboxes" itself a link: moved aside for the test and put back.
  const fs::path sandboxes = dir_.parent_path();
  const fs::path aside = sandboxes.parent_path() / "sandboxes-aside";
  fs::rename(sandboxes, aside);
  fs::create_directory_symlink(aside, sandboxes);
  auto parent_linked = sandbox_dir(id_);
  // The layout is put back before the assertions, because a failing ASSERT returns at once and
  // would leave a linked sandboxes folder for the tests that follow.
  fs::remove(sandboxes);
  fs::rename(aside, sandboxes);
  ASSERT_FALSE(parent_linked);
  EXPECT_EQ(parent_linked.error().text(), kSandboxStateSymlink);
}

TEST_F(SandboxState, WritesOneCompactLineInTableOrderAndReadsItBack) {
  Metadata record = full_record(id_);
  ASSERT_TRUE(write_sandbox_state(dir_, record));
  const std::string text = read_file(state_path());
  // The text is compared byte for byte, so member order, the lack of spaces and the explicit nulls
  // are part of the format. There is no newline at the end.
  EXPECT_EQ(text,
            "{\"schema\":2,\"id\":\"" + id_ + "\",\"name\":\"quorvel-" + id_ +
                "\",\"source\":\"/home/ana/projects/ledger\",\"created\":true,\"seeded\":true,"
                "\"template\":\"cloudflare\",\"backend\":\"cloudflare\","
                "\"base_head\":\"1111111111111111111111111111111111111111\",\"donor\":null,"
                "\"start_commit\":\"2222222222222222222222222222222222222222\","
                "\"start_from\":null,\"baseline_repo\":\"baseline/repo\",\"home_bundles\":false,"
                "\"cloud_changed\":7,\"baseline\":\"" +
                std::string(64, 'a') + "\",\"current\":\"" + std::string(64, 'b') +
                "\",\"changed_files\":7,\"disk_bytes\":4096}");
  auto back = load_sandbox_state(id_);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, record);
  EXPECT_FALSE(fs::exists(dir_ / "legacy-state.json"));
}

TEST_F(SandboxState, LoadChecksIdentityAndDecodesStrictly) {
  const std::string other = uuid_v4();
  const std::string base =
      "\"source\":\"/p\",\"created\":false,\"seeded\":false,"
      "\"template\":\"cloudflare\",\"baseline\":\"\",\"current\":\"\","
      "\"changed_files\":0,\"disk_bytes\":0";
  // schema and backend are inserted as raw JSON, quotes included, so the cases can pass 1.0, -2 or
  // null; id and name get their quotes here.
  const auto record_text = [&](std::string_view schema, const std::string& id,
                               const std::string& name, std::string_view backend) {
    return "{\"schema\":" + std::string(schema) + ",\"id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"backend\":" + std::string(backend) + "," + base + "}";
  };
  const std::string name = "quorvel-" + id_;
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {record_text("3", id_, name, "\"cloudflare\""), std::string(kUnrecognizedSandboxState)},
      {record_text("2", id_, "quorvel-x", "\"cloudflare\""),
       std::string(kUnrecognizedSandboxState)},
      {record_text("2", id_, "sandbox-" + id_, "\"cloudflare\""),
       std::string(kUnrecognizedSandboxState)},
      {record_text("2", other, "quorvel-" + other, "\"cloudflare\""),
       std::string(kSandboxIdentityMismatch)},
      {record_text("2", upper(id_), "quorvel-" + upper(id_), "\"cloudflare\""),
       std::string(kSandboxIdentityMismatch)},
      {record_text("2", "not-a-uuid", "quorvel-not-a-uuid", "\"cloudflare\""), "invalid UUID"},
      {record_text("2", id_, name, "null"), "invalid type: null"},
      {record_text("1.0", id_, name, "\"cloudflare\""), "invalid type: floating point"},
      {record_text("-2", id_, name, "\"cloudflare\""), "invalid value"},
      {"{\"schema\":2,\"id\":\"" + id_ + "\"}", "missing field `name`"},
      {"{\"schema\":2,\"schema\":2}", "duplicate field `schema`"},
      {record_text("2", id_, name, "\"cloudflare\"") + "{}", "trailing characters"},
      {"{\"schema\":2,", "EOF while parsing"},
  };
  // The record for the other id has a name that matches its own id, so it passes the name check
  // and fails on identity. An upper-case id fails too: the comparison is of text, not of UUID
  // value. 1.0 is refused as a floating point number rather than read as schema 1.
  for (const auto& c : cases) {
    write_file(state_path(), c.text);
    auto result = load_sandbox_state(id_);
    ASSERT_FALSE(result) << c.text;
    // Only the beginning is compared, so the detail that follows it may vary.
    EXPECT_TRUE(result.error().text().starts_with(c.error_start))
        << c.text << "\n  -> " << result.error().text();
  }
  fs::remove(state_path());
  auto missing = load_sandbox_state(id_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(SandboxState, UnknownBackendsReadAsRetiredAndAbsentOptionalsAsNone) {
  write_file(state_path(), "{\"schema\":2,\"id\":\"" + id_ + "\",\"name\":\"quorvel-" + id_ +
                               "\",\"source\":\"/p\",\"created\":false,\"seeded\":false,"
                               "\"template\":\"vm\",\"backend\":\"local-vm\",\"donor\":null,"
                               "\"baseline\":\"\",\"current\":\"\",\"changed_files\":0,"
                               "\"disk_bytes\":0,\"future\":[1,2]}");
  // donor is null and start_commit is absent, and both become nullopt. An unknown backend name is
  // accepted, unlike a null one, which the strict cases above refuse.
  auto record = load_sandbox_state(id_);
  ASSERT_TRUE(record) << record.error().chain();
  EXPECT_EQ(record->backend, SandboxBackend::kRetired);
  EXPECT_EQ(record->donor, std::nullopt);
  EXPECT_EQ(record->start_commit, std::nullopt);
  // Loading and writing again loses information: "local-vm" comes back as "retired", and the
  // unknown member is gone.
  ASSERT_TRUE(write_sandbox_state(dir_, *record));
  const std::string text = read_file(state_path());
  EXPECT_NE(text.find("\"backend\":\"retired\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"donor\":null"), std::string::npos) << text;
  EXPECT_EQ(text.find("future"), std::string::npos) << text;
}

TEST_F(SandboxState, OlderRecordReadsWithoutSnapshotsAndIsKeptAsideWhenReplaced) {
  // Schema 1: trees inline, no "backend" (retired), no "seeded", no "disk_bytes";
  // a repeated member counts with its last value.
  const std::string legacy =
      "{\"schema\":1,\"id\":\"" + id_ + "\",\"name\":\"quorvel-" + id_ +
      "\",\"source\":\"/old\",\"created\":true,\"template\":\"vm\","
      "\"baseline\":{\"a\":{\"data\":\"QQ==\",\"executable\":false},\"b\":[\"Qg==\",false]},"
      "\"current\":{\"a\":[\"QQ==\",true],\"c\":[\"\",false]},"
      "\"cloud_changed\":40,\"template\":\"vm2\"}\n";
  write_file(state_path(), legacy);
  // File a has the same data in both trees, once as an object and once as a pair, so both forms
  // must decode alike for the flag to be the one difference. b is in baseline only and c in
  // current only.
  auto record = load_sandbox_state(id_);
  ASSERT_TRUE(record) << record.error().chain();
  EXPECT_EQ(record->schema, 2u);
  EXPECT_EQ(record->backend, SandboxBackend::kRetired);
  EXPECT_FALSE(record->seeded);
  EXPECT_EQ(record->template_name, "vm2");
  // The inline trees serve for the count and are not carried over, so both fields are empty.
  EXPECT_EQ(record->baseline, "");
  EXPECT_EQ(record->current, "");
  EXPECT_EQ(record->changed_files, 3u);  // a (executable bit), b, c; not the cloud's 40
  EXPECT_EQ(record->disk_bytes, 0u);

  // The record in memory says schema 2, but the file it replaces is still schema 1, and that is
  // what calls for the copy. The copy has the same bytes, repeated member and final newline
  // included.
  ASSERT_TRUE(write_sandbox_state(dir_, *record));
  EXPECT_EQ(read_file(dir_ / "legacy-state.json"), legacy);
  EXPECT_TRUE(read_file(state_path()).starts_with("{\"schema\":2,"));
  // Once the record is of the current form the copy is left alone.
  write_file(dir_ / "legacy-state.json", "kept");
  // state.json is schema 2 by now; another copy would overwrite the saved original with a
  // converted record.
  ASSERT_TRUE(write_sandbox_state(dir_, *record));
  EXPECT_EQ(read_file(dir_ / "legacy-state.json"), "kept");
}

TEST_F(SandboxState, WriteRefusesToReplaceAnUnreadableRecordOrWriteABadPath) {
  write_file(state_path(), "{not json");
  // The new record is valid; what stops the write is the file already there, whose content would
  // otherwise be lost.
  auto result = write_sandbox_state(dir_, full_record(id_));
  ASSERT_FALSE(result);
  EXPECT_EQ(read_file(state_path()), "{not json");

  // The unreadable record has to go first, or it could stop the write before the bad path does.
  fs::remove(state_path());
  Metadata bad = full_record(id_);
  bad.source = "/home/\xff\xfe";
  auto encoded = write_sandbox_state(dir_, bad);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), kPathInvalidUtf8);
  EXPECT_FALSE(fs::exists(state_path()));
}

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesOnlyTheTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "a" / "b" / "record.json";
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  // A single entry in the folder means that the temporary file is gone after the replacement too.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}),
            1);
  // 0600 lets the owner alone read and write, and it holds after a replacement as well.
  EXPECT_EQ(testing::file_mode(target), 0600u);

  // The root has no parent folder to write into, so it gets an error of its own and not a system
  // one.
  auto root = write_file_atomically("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().text(), kMissingParent);
}

TEST(AtomicWrite, FailuresCarryTheSystemErrorAndLeaveNoTemporaryFile) {
  TempDir dir;
  const fs::path occupied = dir.path() / "occupied";
  fs::create_directories(occupied / "inside");
  const fs::path blocker = dir.path() / "blocker";
  write_file(blocker, "file");
  struct Case {
    fs::path target;
    std::string error;
  } cases[] = {
      {occupied, "Is a directory (os error 21)"},
      {blocker / "sub" / "record.json", "Not a directory (os error 20)"},
  };
  // The first target is a folder with content, which a file cannot replace; the second needs a
  // folder where a regular file stands. The numbers are the Linux errno values EISDIR (21) and
  // ENOTDIR (20).
  for (const auto& c : cases) {
    auto written = write_file_atomically(c.target, "x");
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().text(), c.error);
  }
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  EXPECT_EQ(read_file(blocker), "file");
  // occupied and blocker are the two entries; a temporary file left beside them would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

}  // namespace
}  // namespace quorvel::sandbox
