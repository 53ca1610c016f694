// Check run records as the agent-side driver reports them ({"command",
// "exit", "rerunExit", "timedOut", "permissionDenied", "durationMs",
// "tail"}): whether a record's exit status can be trusted, the receipt's
// CheckLine for it, and the redacted end of its output. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "workflow/records/evidence.h"

namespace quorvel::workflow::stages {

inline constexpr std::size_t kCheckTailChars = 3000;

// A member that is a signed 64-bit JSON integer (no fraction, no exponent).
std::optional<std::int64_t> usable_integer(const nlohmann::json& record, const char* name);

// The exit status when it is the check's own verdict: nothing for a missing
// or unusable "exit", 127 (command not found), a time-out or a refusal.
std::optional<std::int64_t> command_exit_status(const nlohmann::json& record);

// The receipt row of one check; the command is redacted and cut to 300
// characters, the record's statuses are stored as reported (127 included).
CheckLine check_result_record(CheckKind kind, std::string_view command,
                              const nlohmann::json* record, CheckOutcome verdict);

// The record's "tail", redacted, then its last 3,000 characters.
std::string summarize_check_tail(const nlohmann::json& record);

// Walks records from `position` to the next failing run (a trusted exit
// status other than 0 and 126, and a string "command"), leaving `position`
// just after it. Called again it yields the next one.
std::optional<std::pair<std::string, std::string>> summarize_check_run(
    std::span<const nlohmann::json> records, std::size_t& position);

}  // namespace quorvel::workflow::stages
