// The command-danger reading: four yes/no questions about one shell command
// line and the directory it runs in, asked under the caller's hook
// ("command", or "bypass" for a session that bypasses permissions) and
// subject, the raw answers handed back for the permission layer's decision.
// The questions are the permission layer's catalogue, so both sides read the
// same ids and labels.
//
// Threads: any; the call blocks on the classifier and the judgement log.
#pragma once

#include <optional>
#include <string_view>

#include "workflow/intake/classifier_route.h"
#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

inline constexpr std::size_t kCommandChars = 6'000;

Json command_danger_questions();
Json command_danger_state(std::string_view command, std::string_view cwd);

// The reply's "answers" (null when it has none), or none when the batch failed.
std::optional<Json> judge_command_danger(const ClassifierBackend& classifier, std::string_view hook,
                                         std::string_view subject, std::string_view command,
                                         std::string_view cwd);

}  // namespace quorvel::workflow::intake
