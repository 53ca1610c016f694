// A session's sandbox directory and its state record.
//
// The sandbox of a session lives in "<app data>/sandboxes/<session id>",
// the id being the session's UUID exactly as given. Its record "state.json"
// (`Metadata`) names the two snapshots of the sandbox's files (see
// file_tree.h) and what the cloud start has done; "legacy-state.json" keeps
// the bytes of an older (schema 1) record from just before it was first
// replaced. The lifecycle record lives outside the directory
// (lifecycle_record.h), so it outlives the sandbox's files.
//
// Threads: every function here may be called from any thread; those that
// touch files block (worker threads). No lock is taken: callers that change a
// sandbox hold its sandbox operations lock, and every write is atomic, so a
// reader never sees half a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kSandboxesDirName = "sandboxes";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kLegacyStateFileName = "legacy-state.json";
inline constexpr std::string_view kSandboxNamePrefix = "quorvel-";
// The form of records this system writes.
inline constexpr std::uint32_t kMetadataSchema = 2;

inline constexpr std::string_view kInvalidSandboxSessionId = "invalid sandbox session id";
inline constexpr std::string_view kSandboxParentMissing = "sandbox parent missing";
inline constexpr std::string_view kSandboxStateSymlink = "sandbox state cannot be a symlink";
inline constexpr std::string_view kUnrecognizedSandboxState =
    "unrecognized sandbox state; refusing host execution";
inline constexpr std::string_view kSandboxIdentityMismatch = "sandbox identity mismatch";
inline constexpr std::string_view kPathInvalidUtf8 = "path contains invalid UTF-8 characters";

// What runs the sandbox: a cloud task, or anything else (a record of the old
// local VM backend, kept and shown but never run). Read from any string,
// "cloudflare" giving kCloud; written as "cloudflare" or "retired".
enum class SandboxBackend { kCloud, kRetired };
std::string_view backend_name(SandboxBackend backend);
Result<void> json_read(json::Value value, SandboxBackend& out);
void json_write(json::Writer& writer, SandboxBackend backend);

// What a sandbox's record says besides its snapshots, its schema and its
// backend: the same members in the stored `Metadata` and the working `State`
// (working_state.h), so one is made from the other by assigning this part.
struct SandboxFacts {
  std::string id;
  std::string name;
  // The project directory on this machine the sandbox was prepared from.
  std::string source;
  bool created = false;
  bool seeded = false;
  std::string template_name;
  std::optional<std::string> base_head;
  std::optional<std::string> donor;
  std::optional<std::string> start_commit;
  std::optional<std::string> start_from;
  std::optional<std::string> baseline_repo;
  std::optional<bool> home_bundles;
  std::optional<std::uint64_t> cloud_changed;
  friend bool operator==(const SandboxFacts&, const SandboxFacts&) = default;
};

// "state.json". Members are written in the order of its schema below, every
// one always (none as null).
struct Metadata : SandboxFacts {
  std::uint32_t schema = kMetadataSchema;
  SandboxBackend backend = SandboxBackend::kCloud;
  // Snapshot references (file_tree.h).
  std::string baseline;
  std::string current;
  std::uint64_t changed_files = 0;
  std::uint64_t disk_bytes = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

constexpr auto json_schema(json::For<Metadata>) {
  return json::record<Metadata>(
      "Metadata", json::required("schema", &Metadata::schema), json::required("id", &Metadata::id),
      json::required("name", &Metadata::name), json::required("source", &Metadata::source),
      json::required("created", &Metadata::created), json::required("seeded", &Metadata::seeded),
      json::required("template", &Metadata::template_name),
      json::required("backend", &Metadata::backend),
      json::optional("base_head", &Metadata::base_head), json::optional("donor", &Metadata::donor),
      json::optional("start_commit", &Metadata::start_commit),
      json::optional("start_from", &Metadata::start_from),
      json::optional("baseline_repo", &Metadata::baseline_repo),
      json::optional("home_bundles", &Metadata::home_bundles),
      json::optional("cloud_changed", &Metadata::cloud_changed),
      json::required("baseline", &Metadata::baseline),
      json::required("current", &Metadata::current),
      json::required("changed_files", &Metadata::changed_files),
      json::required("disk_bytes", &Metadata::disk_bytes));
}

// "quorvel-<id>".
std::string sandbox_name(std::string_view session_id);

// The sandbox directory of a session; nothing is created. The id must be a
// UUID in any standard form ("invalid sandbox session id") and is used as
// given. Fails with "sandbox state cannot be a symlink" when "sandboxes" or
// the directory itself is a symbolic link; either may not exist yet. The data
// directory's error passes through.
Result<std::filesystem::path> sandbox_dir(std::string_view session_id);

// The id must be a UUID (the parser's error), the schema 1 or 2 and the name
// "quorvel-<id>" byte for byte ("unrecognized sandbox state; refusing host
// execution").
Result<void> check_sandbox_identity(std::string_view id, std::string_view name,
                                    std::uint32_t schema);

// The session's record, checked: its identity, and its id equal to
// `session_id` byte for byte ("sandbox identity mismatch"). An older record
// reads as a `Metadata` naming no snapshots (empty references). A missing
// file is a "not found" error (record_file.h `is_not_found`).
Result<Metadata> load_sandbox_state(std::string_view session_id);

// Decodes the bytes of a "state.json" (either form), without identity checks.
Result<Metadata> decode_sandbox_state(std::string_view bytes);

// The compact JSON of a record; fails when "source" is not valid UTF-8.
Result<std::string> encode_sandbox_state(const Metadata& record);

// Replaces "state.json" in `dir`. An existing file that is not JSON is never
// replaced (its parse error is returned); an older record there is first
// copied byte for byte to "legacy-state.json".
Result<void> write_sandbox_state(const std::filesystem::path& dir, const Metadata& record);

}  // namespace quorvel::sandbox
