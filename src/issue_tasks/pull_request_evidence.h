// The two checks that decide whether an issue task's work may be pushed:
// the comparison of the squashed work with the files the run's final gate
// checked, and the guard against changes to what CI or the repository's
// automation runs. Pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::issue_tasks {

inline constexpr std::string_view kGateSuffix =
    "Review the task and open the pull request from its Git menu.";

enum class ChangedFileKind { file, deleted, link_or_submodule };

struct ChangedFile {
  std::string path;
  std::optional<std::string> identity;
  std::optional<std::string> crlf_identity;
  bool start_had_crlf = false;
  ChangedFileKind kind = ChangedFileKind::file;
};

// Path to identity (none for a deleted file), in ascending byte order.
using GateFiles = std::map<std::string, std::optional<std::string>>;

// The lower-case hex SHA-256 of {"hash":H,"kind":"file"}, H the hex SHA-256
// of `bytes`.
std::string file_identity(std::string_view bytes);

struct GateMatches {};
struct GateRefusal {
  std::string message;
};
struct GateMismatch {
  std::string path;
};
using GateComparison = std::variant<GateMatches, GateRefusal, GateMismatch>;

GateComparison compare_work_with_gate(const std::vector<ChangedFile>& changed,
                                      const GateFiles& gate);

bool is_automation_path(std::string_view path);
std::vector<std::string> automation_paths(const std::vector<ChangedFile>& changed);

}  // namespace quorvel::issue_tasks
