// The read side of a checkout's review: how many entries are uncommitted,
// the checked-out branch and its upstream, and how far HEAD is ahead of the
// upstream and of the repository's default base branch. It only reads,
// takes no lock and never fails: what git cannot answer stays empty.
//
// Threads: any thread; blocks on git (call from a worker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::git {

struct WorkStatus {
  std::uint32_t dirty = 0;
  std::optional<std::string> branch;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::optional<std::string> default_branch;
  std::optional<std::uint32_t> ahead_of_base;
  // A remote named origin exists: where a first push publishes the branch.
  bool has_origin = false;
  // Without an upstream: origin already has a branch of this name (pushed
  // from elsewhere, or its tracking was never set), which a push takes up.
  bool on_origin = false;
  bool operator==(const WorkStatus&) const = default;
};

nlohmann::ordered_json to_json(const WorkStatus& status);

// A trimmed unsigned 32-bit decimal count, or nothing.
std::optional<std::uint32_t> parse_count(std::string_view text);

// The default base as shown: "origin/main" becomes "main".
std::string shown_base_name(std::string_view base);

// Fails only when git cannot start; what git does not answer stays unset.
// One `git status` run; the references and remotes are read in-process.
Result<WorkStatus> work_status(const std::filesystem::path& dir);
// The same asked of git run by run: the status, `git remote`, origin's
// branches, `rev-parse --abbrev-ref @{u}`, the default base's runs and the
// count ahead of the base.
Result<WorkStatus> work_status_by_runs(const std::filesystem::path& dir);

}  // namespace quorvel::git
