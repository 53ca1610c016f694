// Reports over many runs of a project's workspaces, read without writing:
// project checks that tell the agents nothing (nearly always failing,
// flipping on the same tree, never failing), and the tally of the marks that
// recent finished runs carried, with the lessons already settled.
//
// Threads: blocking; call on the worker pool. Each opens its own store
// handle. The workspace keys reach SQL as one JSON array.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::workflow::store {

inline constexpr std::size_t kCheckHealthWindow = 30;
inline constexpr std::int64_t kLessonRunLimit = 50;

struct CheckFinding {
  std::string command;
  std::string finding;  // "nearly_always_fails", "flips" or "never_failed"
  std::uint32_t runs = 0;
  std::uint32_t failures = 0;
  std::string text;
};

struct CheckOutcomeRow {
  std::string command;
  std::string outcome;
};
// The findings of rows in id order, grouped by command in byte order.
std::vector<CheckFinding> check_findings(const std::vector<CheckOutcomeRow>& rows);
Result<std::vector<CheckFinding>> load_check_health(const std::filesystem::path& database_path,
                                                    const std::vector<std::string>& workspaces);

struct MarkTally {
  std::uint32_t runs = 0;
  std::uint64_t last_at = 0;
};
// (kind, key) in byte order.
using LessonTally = std::map<std::pair<std::string, std::string>, MarkTally>;
struct LessonInputs {
  LessonTally tally;
  std::set<std::string> settled_ids;
};
Result<LessonInputs> load_lesson_tally(const std::filesystem::path& database_path,
                                       const std::vector<std::string>& workspaces,
                                       const std::string& settlement_workspace);

}  // namespace quorvel::workflow::store
