// The project profile of a cloud start: from one commit's tree (never the
// working files), whether the project is small and plain enough for the
// light sandbox, and the repository's own agent instructions ("AGENTS.md",
// else "CLAUDE.md"). Cautious: anything unusual, unreadable or large reads
// as "heavy".
//
// Threads: blocking (libgit2); run on the worker pool. Nothing is shared.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::workflow::stages {

struct ProjectProfile {
  std::string profile;  // "heavy" or "light"
  // {"file", "text"}; null when neither guide has text; none when the file
  // found cannot be used or the repository cannot be read.
  std::optional<nlohmann::json> project_context;
};

ProjectProfile profile_project(const std::filesystem::path& repository, std::string_view commit);

}  // namespace quorvel::workflow::stages
