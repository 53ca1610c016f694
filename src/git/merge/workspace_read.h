// The Git view's read commands: the reference listing and the single reply
// that carries the merge state, the references and an observation of the
// working tree. The observation is a SHA-256 over git's porcelain status and
// the size, times and inode of every listed path, so it changes when the
// listing changes or a listed file is touched; the core never compares it.
// HEAD is resolved once per read and shared by the state and the listing.
//
// Threads: callable from any thread; each call blocks on up to seven git
// runs made at once (call from a worker). Nothing is locked or kept.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "git/git_workspace.h"
#include "git/merge/merge_state.h"
#include "git/references.h"

namespace quorvel::git {

inline constexpr std::string_view kCouldNotReadFileTimes =
    "could not read the working tree's file times";

Result<std::vector<GitRefEntry>> list_git_refs(const GitWorkspace& workspace);

// The digest of a status listing ("status --porcelain=v1 -z
// --untracked-files=all") and the metadata of its paths under `root`.
std::string observation_digest(const std::string& root, std::string_view status_output);
Result<std::string> observe_working_tree(const GitWorkspace& workspace);

struct GitWorkspaceRead {
  MergeState state;
  std::vector<GitRefEntry> refs;
  std::string observation;
};
nlohmann::ordered_json to_json(const GitWorkspaceRead& read);

// All three reads run together and are all awaited; the first error in the
// order state, refs, observation is the result.
Result<GitWorkspaceRead> read_git_workspace(const GitWorkspace& workspace);

}  // namespace quorvel::git
