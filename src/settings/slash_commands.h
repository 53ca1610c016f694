// The slash command list of the prompt box: for a folder and a harness,
// whether to ask the agent harness for its saved commands at all, which of
// them a sandboxed session may offer, and the list as the interface reads it.
// The list itself, its cache and the query of the agent belong to the agent
// harness and come in as a `SlashCommandLoader`.
//
// Threads: any worker thread; the loader may block.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "events/agent_event.h"
#include "platform/shell/shell.h"

namespace quorvel::settings {

// Folders of the sandbox's own that the sandboxed harness never lists.
inline constexpr std::string_view kSandboxWorkspaceDir = "/workspace";
inline constexpr std::string_view kSandboxHomeDir = "/home/agent";

struct SavedCommand {
  std::string name;
  std::string description;
  std::string argument_hint;
  std::vector<std::string> aliases;
  bool local_only = false;  // works only in a local session
  friend bool operator==(const SavedCommand&, const SavedCommand&) = default;
};

// The stored form: every key required.
constexpr auto json_schema(json::For<SavedCommand>) {
  using T = SavedCommand;
  return json::record<T>("SavedCommand", json::required("name", &T::name),
                         json::required("description", &T::description),
                         json::required("argumentHint", &T::argument_hint),
                         json::required("aliases", &T::aliases),
                         json::required("localOnly", &T::local_only))
      .without_array_form();
}

// A folder's saved commands in their stored order; never fails.
using SlashCommandLoader = std::function<std::vector<SavedCommand>(const std::string& folder)>;

// "pi_sandbox", "pi", or any other text kept as another harness; a value that
// is not a JSON text is refused with the reader's error.
Result<events::HarnessKind> parse_harness_kind(const shell::Json& value);

// The commands to offer, before they are written; an empty loader has none.
std::vector<SavedCommand> slash_commands_for(const std::string& cwd,
                                             const events::HarnessKind& harness,
                                             const SlashCommandLoader& load);

// The interface's array: "name", "description", "argumentHint", "aliases".
shell::Json serialize_slash_commands(const std::vector<SavedCommand>& commands);

}  // namespace quorvel::settings
