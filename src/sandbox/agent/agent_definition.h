// The "agent_definition" tool of a cloud task: one named agent defined on
// this machine, a Markdown file "{name}.md" in the named-agents folder whose
// header ("---" lines of "key: value") gives its provider, model, thinking
// level and tools, and whose body is its prompt.
//
// Threads: any; `read_agent_definition` reads one file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sandbox/agent/mac_tools.h"

namespace quorvel::sandbox {

// The definition object of a file's text; none when the text has no header.
std::optional<nlohmann::json> parse_agent_definition(std::string_view name, std::string_view text);

// The tool's outcome for `arguments` ("name"), read from `agents_dir`.
MacToolOutcome read_agent_definition(const Result<std::filesystem::path>& agents_dir,
                                     const nlohmann::json& arguments);

}  // namespace quorvel::sandbox
