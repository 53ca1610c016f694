/*
 * Saves sandbox states and records to a real directory, reads them back and compares the record,
 * the loaded trees and the number of manifest files. Each test gets a fresh session id, and with
 * it a directory of its own, so the manifest counts of one test do not depend on another. Expected
 * references are computed from the trees with the store's own snapshot functions, which ties a
 * tree to its reference without fixing a digest in the test. Refusals are recognised by their
 * error text.
 */
#include "sandbox/store/working_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/ids.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// These two differ only in content, so swapping one for the other changes exactly that path in a
// tree.
const File kA{"QQ==", false};
const File kB{"Qg==", false};

// A missing snapshots folder sets the error code, which ends the loop before its first pass and
// gives 0. Tests rely on that to show that no manifest was written.
std::size_t manifests_in(const fs::path& dir) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir / "snapshots", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

class WorkingState : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_home();
    id_ = uuid_v4();
    dir_ = *sandbox_dir(id_);
  }
  // Against the baseline, b has other content, c has the same content with its flag flipped, and e
  // is new, while a and d are equal. A comparison of the trees therefore finds 3 changes.
  State state(SandboxBackend backend) const {
    State s;
    s.id = id_;
    // The name has to be this prefix followed by the session id, or the record is refused as
    // unrecognized.
    s.name = "quorvel-" + id_;
    s.source = "/work/project";
    s.template_name = "cloudflare";
    s.backend = backend;
    s.baseline = {{"a", kA}, {"b", kA}, {"c", kA}, {"d", kA}};
    s.current = {{"a", kA}, {"b", kB}, {"c", {"QQ==", true}}, {"e", kA}, {"d", kA}};
    return s;
  }

  std::string id_;
  fs::path dir_;
};

TEST_F(WorkingState, CheckpointCountsChangesByBackendAndLoadsBackWhole) {
  struct Case {
    SandboxBackend backend;
    std::optional<std::uint64_t> cloud_changed;
    std::uint64_t changed_files;
  } cases[] = {
      {SandboxBackend::kRetired, 7, 3},  // b, c and e differ; the cloud's count is not used
      {SandboxBackend::kCloud, 7, 7},    // the trees of a cloud sandbox are not compared
      {SandboxBackend::kCloud, std::nullopt, 0},
  };
  // All passes write to the same session, so each checkpoint replaces the record of the one before
  // while the trees stay the same.
  for (const auto& c : cases) {
    State s = state(c.backend);
    s.cloud_changed = c.cloud_changed;
    ASSERT_TRUE(checkpoint_sandbox(s));
    auto record = load_sandbox_state(id_);
    ASSERT_TRUE(record) << record.error().chain();
    EXPECT_EQ(record->changed_files, c.changed_files);
    EXPECT_EQ(record->baseline, snapshot_reference(snapshot_manifest(s.baseline)));
    EXPECT_EQ(record->current, snapshot_reference(snapshot_manifest(s.current)));
    EXPECT_EQ(record->disk_bytes, 0u);

    auto loaded = load_sandbox_manifest(id_);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    State expected = s;
    expected.disk_bytes = 0;  // present once stored
    EXPECT_EQ(*loaded, expected);
  }
  // Three checkpoints saved the same two trees. A tree that is already stored adds no second file.
  EXPECT_EQ(manifests_in(dir_), 2u);
}

TEST_F(WorkingState, EqualSnapshotsAreStoredAndReadOnce) {
  State s = state(SandboxBackend::kCloud);
  // Equal trees have the same reference, so one manifest serves both sides.
  s.current = s.baseline;
  ASSERT_TRUE(checkpoint_sandbox(s));
  EXPECT_EQ(manifests_in(dir_), 1u);
  auto loaded = load_sandbox_manifest(id_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->baseline, s.baseline);
  EXPECT_EQ(loaded->current, s.baseline);
}

TEST_F(WorkingState, LoadRefusesMissingOrDamagedSnapshotsAndForeignRecords) {
  State s = state(SandboxBackend::kCloud);
  ASSERT_TRUE(checkpoint_sandbox(s));
  Metadata record = *load_sandbox_state(id_);

  // A damaged manifest is never handed back.
  const fs::path current = snapshot_path(dir_, record.current);
  const std::string intact = read_file(current);
  // One trailing space is enough for a refusal, because the check covers the exact bytes of the
  // file.
  write_file(current, intact + " ");
  auto damaged = load_sandbox_manifest(id_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), kSnapshotChecksumMismatch);
  // The intact bytes go back so that the refusals below can come only from the changed record.
  write_file(current, intact);

  // Both cases carry the same current value, so the name alone decides which error comes back.
  struct Case {
    std::string name;
    std::string current;
    std::string_view error;
  } cases[] = {
      {"quorvel-" + id_, "", kInvalidSnapshotReference},
      // The identity is checked before any snapshot is read.
      {"quorvel-other", "", kUnrecognizedSandboxState},
  };
  for (const auto& c : cases) {
    Metadata changed = record;
    changed.name = c.name;
    changed.current = c.current;
    // Written straight to disk, past the checkpoint, so that loading has to do the checking.
    write_file(dir_ / "state.json", *encode_sandbox_state(changed));
    auto result = load_sandbox_manifest(id_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error);
  }
  auto other = load_sandbox_manifest(uuid_v4());
  ASSERT_FALSE(other);  // no record of that session
}

TEST_F(WorkingState, OlderRecordLoadsWithItsOwnTreesAndConvertsOnTheNextCheckpoint) {
  fs::create_directories(dir_);
  // Schema 1 holds both trees inside the record itself and names no backend. Such a record loads
  // as kRetired.
  const std::string legacy =
      "{\"schema\":1,\"id\":\"" + id_ + "\",\"name\":\"quorvel-" + id_ +
      "\",\"source\":\"/old\",\"created\":false,\"template\":\"vm\",\"disk_bytes\":12,"
      "\"baseline\":{\"a\":[\"QQ==\",false]},\"current\":{\"a\":[\"Qg==\",false]}}";
  write_file(dir_ / "state.json", legacy);
  auto loaded = load_sandbox_manifest(id_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->schema, 1u);
  EXPECT_EQ(loaded->backend, SandboxBackend::kRetired);
  EXPECT_EQ(loaded->baseline, (FileTree{{"a", kA}}));
  EXPECT_EQ(loaded->current, (FileTree{{"a", kB}}));
  EXPECT_EQ(loaded->disk_bytes, 12u);

  ASSERT_TRUE(checkpoint_sandbox(*loaded));
  // The checkpoint keeps the old record byte for byte under another name before the new form takes
  // its place.
  EXPECT_EQ(read_file(dir_ / "legacy-state.json"), legacy);
  auto record = load_sandbox_state(id_);
  ASSERT_TRUE(record) << record.error().chain();
  // The only path, a, has other content on each side, and a retired backend counts by comparing
  // trees.
  EXPECT_EQ(record->changed_files, 1u);
  EXPECT_EQ(record->disk_bytes, 12u);
  EXPECT_EQ(*load_sandbox_manifest(id_), *loaded);

  // An older record missing a required member is refused by name.
  write_file(dir_ / "state.json", "{\"schema\":1,\"id\":\"" + id_ + "\"}");
  auto broken = load_sandbox_manifest(id_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("missing field `name`")) << broken.error().text();
}

TEST_F(WorkingState, CloudRecordStoresTreesGivenAndReferencesAsTheyAre) {
  const State s = state(SandboxBackend::kCloud);
  Metadata record = sandbox_metadata_from_state(s, "", "");
  // The two counts differ to show which one wins: a cloud record gets 5 from cloud_changed, and 99
  // is overwritten in the caller's record too.
  record.cloud_changed = 5;
  record.changed_files = 99;

  // Two references: nothing but the record is written.
  const std::string reference = snapshot_reference(snapshot_manifest(s.baseline));
  ASSERT_TRUE(record_cloud_sandbox_state(record, reference, reference));
  EXPECT_EQ(manifests_in(dir_), 0u);
  EXPECT_EQ(record.changed_files, 5u);
  EXPECT_EQ(*load_sandbox_state(id_), record);

  // A tree is stored first and replaced by its reference.
  ASSERT_TRUE(record_cloud_sandbox_state(record, reference, s.current));
  EXPECT_EQ(manifests_in(dir_), 1u);
  EXPECT_EQ(record.current, snapshot_reference(snapshot_manifest(s.current)));
  EXPECT_EQ(*read_snapshot_manifest(dir_, record.current), s.current);

  // A retired record keeps its own count.
  record.backend = SandboxBackend::kRetired;
  // Both sides hold the same tree here and cloud_changed is still 5, so 42 can come neither from a
  // comparison nor from the cloud's count.
  record.changed_files = 42;
  ASSERT_TRUE(record_cloud_sandbox_state(record, s.baseline, reference));
  EXPECT_EQ(load_sandbox_state(id_)->changed_files, 42u);

  // A record that is not this system's writes nothing at all.
  const std::string before = read_file(dir_ / "state.json");
  Metadata foreign = record;
  foreign.name = "other-" + id_;
  // Storing this tree would add a third manifest. The count staying at 2 shows that the identity
  // is checked before any tree is written.
  FileTree fresh{{"new", kB}};
  auto refused = record_cloud_sandbox_state(foreign, fresh, fresh);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kUnrecognizedSandboxState);
  EXPECT_EQ(read_file(dir_ / "state.json"), before);
  EXPECT_EQ(manifests_in(dir_), 2u);
}

}  // namespace
}  // namespace quorvel::sandbox
