// The changed paths that steer how a project is tested, reviewed or run: CI
// definitions, the review policy and the guides the run's own seats read,
// lockfiles with or without their manifest, files that define the checks
// the host runs, and agent configuration; with the test-path and
// documentation-path tests the gate's tier reads. Paths are repository
// relative with "/" separators; tests are case-sensitive on the whole path
// unless said otherwise.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_fold.h"

namespace quorvel::workflow::engine {

// (path as changed, reason text): one entry per matching path, in order.
using PathReason = std::pair<std::string, std::string>;

std::vector<PathReason> ci_definition_reasons(const std::vector<std::string>& paths);
// A review policy file, else a seat guide in any directory.
std::vector<PathReason> review_policy_reasons(const std::vector<std::string>& paths);
std::vector<PathReason> check_config_reasons(const std::vector<std::string>& paths);
std::vector<PathReason> agent_config_reasons(const std::vector<std::string>& paths);

struct LockfileMove {
  std::string path;
  bool manifest_moved = false;
};
std::vector<LockfileMove> lockfile_moves(const std::vector<std::string>& paths);
std::vector<PathReason> unpaired_lockfile_reasons(const std::vector<LockfileMove>& moves);
std::vector<PathReason> paired_lockfile_reasons(const std::vector<LockfileMove>& moves);

// The pieces between separators, empty ones included; one for no separator.
std::vector<std::string_view> split_parts(std::string_view text, char separator);

using text::fold_text_chars;
// "AGENTS.md", "AGENTS.override.md" or "CLAUDE.md" under any folding.
bool is_seat_guide(std::string_view path);
bool is_review_policy_file(std::string_view path);
bool is_test_path(std::string_view path);
bool is_documentation_path(std::string_view path);
// Ends in one of the source extensions the gate counts (".rs", ".ts", ...).
bool is_source_path(std::string_view path);

}  // namespace quorvel::workflow::engine
