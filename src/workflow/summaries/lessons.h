// Lessons from past runs: a (kind, key) mark that at least three of a
// project's recent finished runs carried becomes a proposed guide line with
// the evidence for it, unless the user settled it already. The key is text
// agents can influence, so it is redacted, kept to one line and cut before
// it enters either sentence.
//
// `render_lessons` is pure; `load_workflow_lessons` blocks (worker pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/store/history_reports.h"

namespace quorvel::workflow {

inline constexpr std::uint32_t kLessonMinimumRuns = 3;
inline constexpr std::size_t kLessonKeyChars = 200;

struct Lesson {
  std::string id;
  std::string kind;
  std::string key;  // as shown: redacted, one line, cut
  std::uint32_t runs = 0;
  std::uint64_t last_at = 0;
  std::string evidence;
  std::string proposal;
};

// SHA-256 of ["lesson-v1",kind,key] as compact JSON, over the raw key.
std::string lesson_id(std::string_view kind, std::string_view key);

// In tally order; the caller sorts.
std::vector<Lesson> render_lessons(const store::LessonTally& tally,
                                   const std::set<std::string>& settled_ids);
// By runs, then by the latest mark, both descending; stable.
void sort_lessons(std::vector<Lesson>& lessons);

Result<std::vector<Lesson>> load_workflow_lessons(const std::filesystem::path& database_path,
                                                  const std::vector<std::string>& workspaces,
                                                  const std::string& settlement_workspace);

nlohmann::ordered_json lesson_json(const Lesson& lesson);

}  // namespace quorvel::workflow
