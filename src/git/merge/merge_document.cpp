/*
 * Builds the JSON document for one conflicted file of an ordinary merge. The request is first
 * checked against the current state by revision, operation and path, and only then is the file
 * loaded. Both outcomes of loading give an object with the same keys, so the interface tells them
 * apart by "unsupported".
 */
#include "git/merge/conflict_files.h"
#include "git/merge/merge_operations.h"

namespace quorvel::git {
namespace {

using Json = nlohmann::ordered_json;

// Keeps a missing side (null) distinct from a side that is an empty file ("").
Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json supported_document(const ConflictFile& file) {
  Json stages = Json::array();
  for (const auto& [oid, mode] : file.stages) stages.push_back({{"oid", oid}, {"mode", mode}});
  return {{"path", file.path},
          {"fingerprint", file.fingerprint},
          {"stages", std::move(stages)},
          {"base", optional_text(file.base)},
          {"ours", optional_text(file.ours)},
          {"theirs", optional_text(file.theirs)},
          {"result", file.worktree},
          {"unsupported", nullptr},
          {"markerSize", file.marker_size},
          {"markerLines", file.marker_lines}};
}

// Mirrors the keys of the supported form; a key added to one belongs in the other too.
Json unsupported_document(const std::string& path, const Error& reason) {
  return {{"path", path},
          {"fingerprint", ""},
          {"stages", Json::array()},
          {"base", nullptr},
          {"ours", nullptr},
          {"theirs", nullptr},
          {"result", nullptr},
          {"unsupported", reason.chain()},
          {"markerSize", nullptr},
          {"markerLines", nullptr}};
}

}  // namespace

Result<Json> merge_document(const std::string& cwd, const std::string& revision,
                            const std::string& path) {
  const auto workspace = QV_TRY(open_git_workspace(cwd));
  const auto state = QV_TRY(check_merge_revision(workspace, revision));
  if (state.operation != "merge") return fail(std::string(kOnlyOrdinaryMergesResolved));
  // Points into `state`, which therefore has to stay alive until the file is loaded.
  const MergeConflict* conflict = find_conflict(state, path);
  if (conflict == nullptr) return fail(std::string(kDocumentNoLongerConflicted));
  auto loaded = load_conflict_file(workspace, *conflict);
  // Only a loading failure becomes a document; a stale revision or a vanished conflict above is
  // returned as an error.
  if (!loaded) return unsupported_document(path, loaded.error());
  return supported_document(*loaded);
}

}  // namespace quorvel::git
