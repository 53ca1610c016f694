/*
 * Finds a session's sandbox directory and reads, checks and writes the state record in it. Loading
 * resolves the directory, decodes the bytes in whichever of the two forms they have, then checks
 * the identity, so callers see one `Metadata` type. Writing encodes first, sets an older record
 * aside and replaces the file last. Writing does not check the identity; that happens on loading.
 */
#include "sandbox/store/state_record.h"

#include "base/app_data_dir.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/record_file.h"
#include "sandbox/store/uuid_text.h"
#include "sandbox/store/working_state.h"

namespace quorvel::sandbox {
namespace {

constexpr std::string_view kCloudBackendName = "cloudflare";
constexpr std::string_view kRetiredBackendName = "retired";

// The older form goes through the working `State` and gets empty snapshot references, as its trees
// were stored inline.
Result<Metadata> decode_root(json::Value root) {
  if (is_schema_one(root)) {
    const State state = QV_TRY(read_legacy_state(root));
    return sandbox_metadata_from_state(state, "", "");
  }
  Metadata record;
  QV_TRY_VOID(json::read_value(root, record));
  return record;
}

}  // namespace

std::string_view backend_name(SandboxBackend backend) {
  return backend == SandboxBackend::kCloud ? kCloudBackendName : kRetiredBackendName;
}

Result<void> json_read(json::Value value, SandboxBackend& out) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  // An unknown name is not an error, so such a record still loads. Its own text is lost: "vm"
  // reads as kRetired and is written back as "retired".
  out = value.string() == kCloudBackendName ? SandboxBackend::kCloud : SandboxBackend::kRetired;
  return ok();
}

void json_write(json::Writer& writer, SandboxBackend backend) {
  writer.string(backend_name(backend));
}

std::string sandbox_name(std::string_view session_id) {
  std::string name(kSandboxNamePrefix);
  name += session_id;
  return name;
}

Result<std::filesystem::path> sandbox_dir(std::string_view session_id) {
  // Checked before the path is built, because the id becomes a path component: "../other" is no
  // UUID and stops here.
  if (!parse_uuid(session_id)) return fail(std::string(kInvalidSandboxSessionId));
  const std::filesystem::path data = QV_TRY(app_data_dir());
  const std::filesystem::path dir = data / kSandboxesDirName / std::string(session_id);
  if (!dir.has_parent_path()) return fail(std::string(kSandboxParentMissing));
  // Both levels are looked at, since a link at either would lead the record's files elsewhere. A
  // directory that does not exist yet passes.
  if (is_symbolic_link(dir.parent_path()) || is_symbolic_link(dir)) {
    return fail(std::string(kSandboxStateSymlink));
  }
  return dir;
}

Result<void> check_sandbox_identity(std::string_view id, std::string_view name,
                                    std::uint32_t schema) {
  QV_TRY(parse_uuid(id));
  if ((schema != 1 && schema != 2) || name != sandbox_name(id)) {
    return fail(std::string(kUnrecognizedSandboxState));
  }
  return ok();
}

Result<Metadata> decode_sandbox_state(std::string_view bytes) {
  const json::Document document = QV_TRY(json::parse_document(bytes));
  return decode_root(document.root());
}

Result<Metadata> load_sandbox_state(std::string_view session_id) {
  const std::filesystem::path dir = QV_TRY(sandbox_dir(session_id));
  const std::string bytes = QV_TRY(read_record_file(dir / kStateFileName));
  Metadata record = QV_TRY(decode_sandbox_state(bytes));
  QV_TRY_VOID(check_sandbox_identity(record.id, record.name, record.schema));
  // The identity check only proves that id and name agree with each other. This ties them to the
  // directory, so a record copied from another session is refused, as is the same UUID in
  // different letter case.
  if (record.id != session_id) return fail(std::string(kSandboxIdentityMismatch));
  return record;
}

Result<std::string> encode_sandbox_state(const Metadata& record) {
  // The writer would repair the text silently; a path must round-trip exactly.
  if (!text::is_valid_utf8(record.source)) return fail(std::string(kPathInvalidUtf8));
  return json::write(record);
}

Result<void> write_sandbox_state(const std::filesystem::path& dir, const Metadata& record) {
  // Encoded before the disk is touched, so a record that cannot be encoded leaves the existing
  // files as they were.
  const std::string bytes = QV_TRY(encode_sandbox_state(record));
  const std::filesystem::path path = dir / kStateFileName;
  if (auto existing = read_record_file(path)) {
    // An unreadable record is never replaced; an older one is kept aside first.
    const json::Document document = QV_TRY(json::parse_document(*existing));
    if (is_schema_one(document.root())) {
      // Has to succeed before the replacement: if the copy fails, the function returns and
      // "state.json" still holds the older record.
      QV_TRY_VOID(write_file_atomically(dir / kLegacyStateFileName, *existing));
    }
  }
  return write_file_atomically(path, bytes);
}

}  // namespace quorvel::sandbox
