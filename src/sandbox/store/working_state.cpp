/*
 * Converts between a sandbox's stored record, which names its two file trees by reference, and the
 * working `State`, which holds them inline. Loading takes the trees from an older record itself or
 * from the snapshots a newer one names, and checks identity before returning. Both storing
 * functions settle the snapshot references first and write the record last, because the record has
 * to contain them.
 */
#include "sandbox/store/working_state.h"

#include "base/json_reader.h"
#include "sandbox/store/record_file.h"

namespace quorvel::sandbox {
namespace {

State state_from_metadata(const Metadata& record, FileTree baseline, FileTree current) {
  State state;
  // Copies the shared `SandboxFacts` part in one assignment; the members outside that base are set
  // one by one below.
  static_cast<SandboxFacts&>(state) = record;
  state.schema = kStateSchema;
  state.baseline = std::move(baseline);
  state.current = std::move(current);
  state.backend = record.backend;
  state.disk_bytes = record.disk_bytes;
  return state;
}

Result<State> read_trees_of(const std::filesystem::path& dir, const Metadata& record) {
  FileTree current = QV_TRY(read_snapshot_manifest(dir, record.current));
  // Equal references mean the same tree, so the one just read is copied; `current` therefore has
  // to be read first.
  FileTree baseline = record.baseline == record.current
                          ? current
                          : QV_TRY(read_snapshot_manifest(dir, record.baseline));
  return state_from_metadata(record, std::move(baseline), std::move(current));
}

Result<std::string> store_snapshot(const std::filesystem::path& dir, const SnapshotSource& source) {
  // A reference passes through unread, so the caller must have stored its manifest already.
  if (const auto* reference = std::get_if<SnapshotReference>(&source)) return *reference;
  return write_snapshot_manifest(dir, std::get<FileTree>(source));
}

}  // namespace

Metadata sandbox_metadata_from_state(const State& state, std::string baseline_reference,
                                     std::string current_reference) {
  Metadata record;
  static_cast<SandboxFacts&>(record) = state;
  record.schema = kMetadataSchema;
  record.backend = state.backend;
  record.baseline = std::move(baseline_reference);
  record.current = std::move(current_reference);
  record.disk_bytes = state.disk_bytes.value_or(0);
  // A cloud sandbox's trees are not compared: the service counts its changes.
  record.changed_files = state.backend == SandboxBackend::kCloud
                             ? state.cloud_changed.value_or(0)
                             : diff_snapshot_trees(state.baseline, state.current).size();
  return record;
}

Result<State> read_legacy_state(json::Value root) {
  // As a generic value first, so that a repeated member counts once (its last value).
  const std::string text = json::write(root.to_free_value());
  return json::read<State>(text);
}

Result<State> load_sandbox_manifest(std::string_view session_id) {
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  const std::string bytes = QV_TRY(read_record_file(dir / kStateFileName));
  const json::Document document = QV_TRY(json::parse_document(bytes));
  State state;
  // Schema 1 reads straight into a `State`; any other number is read as `Metadata` and has to pass
  // the identity check.
  if (is_schema_one(document.root())) {
    state = QV_TRY(read_legacy_state(document.root()));
  } else {
    Metadata record;
    QV_TRY_VOID(json::read_value(document.root(), record));
    // Checked before any snapshot is read on the record's word.
    QV_TRY_VOID(check_sandbox_identity(record.id, record.name, record.schema));
    state = QV_TRY(read_trees_of(dir, record));
  }
  // For an older record this is the first identity check, since the one above covers the newer
  // form alone.
  QV_TRY_VOID(check_sandbox_identity(state.id, state.name, state.schema));
  // A well-formed record that belongs to another session is refused too, for example one copied
  // into this session's folder.
  if (state.id != session_id) return fail(std::string(kSandboxIdentityMismatch));
  return state;
}

Result<void> checkpoint_sandbox(const State& state) {
  const std::filesystem::path dir = QV_TRY(sandbox_dir(state.id));
  // A failure in either snapshot write returns before the record is written.
  std::string baseline = QV_TRY(write_snapshot_manifest(dir, state.baseline));
  std::string current = QV_TRY(write_snapshot_manifest(dir, state.current));
  return write_sandbox_state(
      dir, sandbox_metadata_from_state(state, std::move(baseline), std::move(current)));
}

Result<void> record_cloud_sandbox_state(Metadata& record, const SnapshotSource& baseline,
                                        const SnapshotSource& current) {
  QV_TRY_VOID(check_sandbox_identity(record.id, record.name, record.schema));
  const std::filesystem::path dir = QV_TRY(sandbox_dir(record.id));
  std::string baseline_reference = QV_TRY(store_snapshot(dir, baseline));
  std::string current_reference = QV_TRY(store_snapshot(dir, current));
  // Set after both snapshots are settled, so a failure above leaves `record` unchanged; a failed
  // write below does not undo these.
  record.baseline = std::move(baseline_reference);
  record.current = std::move(current_reference);
  // For other backends the count the caller put in the record is stored as it is.
  if (record.backend == SandboxBackend::kCloud)
    record.changed_files = record.cloud_changed.value_or(0);
  return write_sandbox_state(dir, record);
}

}  // namespace quorvel::sandbox
