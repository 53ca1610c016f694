// The variables a repository declares for its cloud task's commands, in
// ".quorvel/sandbox.json" ({"env": {name: value}}) of the session's
// snapshot. Names the sandbox, pi, git or quorvel set themselves, names
// that look like credentials and malformed or oversized values are left
// out, each with its reason, for the log; nothing here reaches the user.
//
// Threads: pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kRepositorySandboxFile = ".quorvel/sandbox.json";
inline constexpr std::size_t kMostDeclaredNames = 64;
inline constexpr std::size_t kLongestDeclaredValue = 4096;

struct DeclaredEnv {
  // Name to value, in byte order of the names.
  std::map<std::string, std::string> accepted;
  std::vector<std::pair<std::string, std::string>> refused;  // name, reason
  std::optional<std::string> problem;
};

DeclaredEnv read_repository_sandbox_env(const FileTree& tree);

// The log lines of a reading: the problem, and the refused names (the first
// eight, each cut to 64 characters, then "and {} more").
void log_repository_sandbox_env(std::string_view session_id, const DeclaredEnv& env);

}  // namespace quorvel::sandbox
