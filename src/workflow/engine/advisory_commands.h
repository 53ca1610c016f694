// The advisory coverage and mutation commands a verify step runs on the
// source files the change touched, for the project's named tools. Advisory:
// nothing they report passes or fails a step. Paths reach the shell only in
// single quotes (and escaped inside grep patterns); a path holding a control
// character is left out.
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::size_t kAdvisoryFilesPerTool = 5;

// Empty when the change touches no test file and its diff adds no test.
std::vector<std::string> build_advisory_commands(const DeepTools& tools,
                                                 const std::vector<std::string>& changed,
                                                 const AnyJson& state, std::string_view diff);

// 'text' with each ' written '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace quorvel::workflow::engine
