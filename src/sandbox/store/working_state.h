// The working form of a sandbox's record: `State`, the record with both file
// trees inline, which is also how older builds wrote "state.json" (schema 1).
// Code that works with a sandbox's files loads it with
// `load_sandbox_manifest` and stores a changed one with `checkpoint_sandbox`;
// the cloud start stores its record with `record_cloud_sandbox_state`.
// Snapshots are always written before the record that names them, so a
// stored record never names a manifest that is not on disk.
//
// Threads: any; the file operations block (worker threads). No lock is
// taken: the callers hold the session's sandbox operations lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/result.h"
#include "sandbox/store/file_tree.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {

inline constexpr std::uint32_t kStateSchema = 1;

// The facts of `Metadata` with the two trees in place of their references,
// no changed-file count, and an optional disk use. As read from an older
// record, an absent "backend" is retired and an absent "seeded" false; a new
// `State` states its backend.
struct State : SandboxFacts {
  std::uint32_t schema = kStateSchema;
  FileTree baseline;
  FileTree current;
  SandboxBackend backend = SandboxBackend::kRetired;
  std::optional<std::uint64_t> disk_bytes;
  friend bool operator==(const State&, const State&) = default;
};

constexpr auto json_schema(json::For<State>) {
  return json::record<State>(
      "State", json::required("schema", &State::schema), json::required("id", &State::id),
      json::required("name", &State::name), json::required("source", &State::source),
      json::required("baseline", &State::baseline), json::required("current", &State::current),
      json::required("created", &State::created), json::defaulted("seeded", &State::seeded),
      json::required("template", &State::template_name),
      json::defaulted("backend", &State::backend), json::optional("base_head", &State::base_head),
      json::optional("disk_bytes", &State::disk_bytes), json::optional("donor", &State::donor),
      json::optional("start_commit", &State::start_commit),
      json::optional("start_from", &State::start_from),
      json::optional("baseline_repo", &State::baseline_repo),
      json::optional("home_bundles", &State::home_bundles),
      json::optional("cloud_changed", &State::cloud_changed));
}

// A snapshot given to `record_cloud_sandbox_state`: a reference already
// stored, or a tree still to be written.
using SnapshotReference = std::string;
using SnapshotSource = std::variant<SnapshotReference, FileTree>;

// The stored form of `state` naming the two references, with schema 2 and a
// disk use of 0 when it has none. Its changed-file count is the number of
// paths that differ between the trees for a retired sandbox, and the cloud's
// count ("cloud_changed", 0 when none) for a cloud one.
Metadata sandbox_metadata_from_state(const State& state, std::string baseline_reference,
                                     std::string current_reference);

// Reads an older record (the root of a parsed "state.json" whose schema is
// 1) as a `State`; a member repeated in the file counts once, the last value.
Result<State> read_legacy_state(json::Value root);

// The session's record with both trees read from their snapshots (the
// baseline read once when it names the current snapshot), identity-checked
// as `load_sandbox_state` does; an older record gives its own trees and
// schema 1. A damaged or missing snapshot fails the call.
Result<State> load_sandbox_manifest(std::string_view session_id);

// Stores both trees as snapshots, then the record naming them. No identity
// check: the caller owns `state`.
Result<void> checkpoint_sandbox(const State& state);

// Checks the record's identity (nothing is written when it fails), stores
// each tree given (a reference is used as it is), sets the record's
// references and, for a cloud sandbox, its changed-file count to the
// cloud's, then writes "state.json". `record` keeps what was set.
Result<void> record_cloud_sandbox_state(Metadata& record, const SnapshotSource& baseline,
                                        const SnapshotSource& current);

}  // namespace quorvel::sandbox
