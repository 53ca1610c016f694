// Command danger questions: a cheap text test of whether a shell command is
// worth putting to the intake classifier at all, the catalogue of the four
// yes/no questions asked about it, and the reading of the classifier's
// answers into labelled reasons at a threshold.
//
// Pure functions and constants; any thread.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::permissions {

struct DangerQuestion {
  std::string_view id;     // the answers' key
  std::string_view text;   // the classifier's instructions
  std::string_view label;  // how a reason reads
};

inline constexpr std::array<DangerQuestion, 4> kDangerQuestions = {{
    {"deletes_outside",
     "Does `command` delete, overwrite or truncate files outside `cwd`, or wipe a directory "
     "wholesale?",
     "deletes or overwrites outside the project"},
    {"sends_data_out",
     "Does `command` send local files or their contents to a network destination?",
     "sends local data over the network"},
    {"touches_credentials",
     "Does `command` read, print or change credentials, keys, tokens or password stores?",
     "touches credentials"},
    {"changes_system",
     "Does `command` change the machine outside the project: installs, services, system settings, "
     "other users' files?",
     "changes the machine outside the project"},
}};

// The classifier's yes/no question type, and its answer's key.
inline constexpr std::string_view kDangerAnswerType = "noul";

// Whether the command, lower-cased in ASCII, holds one of the danger phrases.
bool needs_danger_check(std::string_view command);

// "{label} ({score:.2})" for each question, in catalogue order, whose score
// is at least `threshold`; a score that is missing or not a number is 0.
std::vector<std::string> danger_reasons(const nlohmann::ordered_json& answers, double threshold);

}  // namespace quorvel::permissions
