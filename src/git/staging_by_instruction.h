// Staging part of a checkout's unstaged work by a plain-language
// instruction: every unstaged hunk and whole file is put to the project's
// classifier as one yes-or-no question, in batches of 64, and exactly the
// pieces it answers yes for are staged (hunks by one partial patch, whole
// files as `git add -A` of their paths stages them). When a reply is not
// calibrated nothing is staged and the same selection comes back as a
// suggestion. The working tree is never changed.
//
// Threads: any thread; blocks on the classifier and git (call from a
// worker). The change lock is held only while the index changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "git/branches.h"

namespace quorvel::git {

inline constexpr std::string_view kNoClassifier =
    "No classifier is configured for this project: add a key or a fallback model under Settings → "
    "Workflow intake.";
inline constexpr std::size_t kJudgeBatchSize = 64;

// Asks the classifier one batch: state, questions, hook name, subject key.
using Classifier = std::function<Result<nlohmann::json>(
    const nlohmann::json& state, const nlohmann::json& questions, std::string_view hook,
    const std::string& subject)>;
// The project's classifier, or nothing when none is configured.
using ClassifierLoader = std::function<std::optional<Classifier>(const std::string& cwd)>;

struct StagedFile {
  std::string path;
  std::uint32_t hunks_staged = 0;
  std::uint32_t hunks_total = 0;
  bool operator==(const StagedFile&) const = default;
};

struct StagingOutcome {
  std::vector<StagedFile> staged;
  std::vector<std::string> skipped;
  std::string backend;
  bool suggested = false;
};

nlohmann::ordered_json to_json(const StagingOutcome& outcome);

// "stage:" and the SHA-256 of [cwd, instruction, batch] as compact JSON.
std::string stage_subject(const std::string& cwd, const std::string& instruction,
                          std::uint64_t batch);

Result<StagingOutcome> stage_hunks_by_instruction(const BranchGuards& guards,
                                                  const std::string& cwd,
                                                  std::string_view instruction,
                                                  const Classifier& classifier);

Result<StagingOutcome> stage_by_instruction(const BranchGuards& guards,
                                            const ClassifierLoader& load, const std::string& cwd,
                                            std::string_view instruction);

}  // namespace quorvel::git
