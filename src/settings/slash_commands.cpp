#include "settings/slash_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/command/arguments.h"

namespace quorvel::settings {
namespace {

using shell::Json;

bool inside(std::string_view folder, std::string_view root) {
  return folder == root || folder.starts_with(fmt::format("{}/", root));
}

// The sandboxed harness refuses its own folders and an empty one.
bool sandbox_lists(std::string_view cwd) {
  if (inside(cwd, kSandboxWorkspaceDir) || inside(cwd, kSandboxHomeDir)) return false;
  return !cwd.empty();
}

}  // namespace

Result<events::HarnessKind> parse_harness_kind(const Json& value) {
  auto text = command::arg::TextValue{}.convert(value);
  if (!text) return fail(text.error());
  return events::HarnessKind::from_text(std::move(*text));
}

std::vector<SavedCommand> slash_commands_for(const std::string& cwd,
                                             const events::HarnessKind& harness,
                                             const SlashCommandLoader& load) {
  if (!load) return {};
  if (harness.is_pi()) return load(cwd);
  if (!harness.is_pi_sandbox() || !sandbox_lists(cwd)) return {};
  auto commands = load(cwd);
  std::erase_if(commands, [](const SavedCommand& c) { return c.local_only; });
  return commands;
}

Json serialize_slash_commands(const std::vector<SavedCommand>& commands) {
  Json out = Json::array();
  for (const auto& command : commands) {
    Json item = Json::object();
    item["name"] = command.name;
    item["description"] = command.description;
    item["argumentHint"] = command.argument_hint;
    item["aliases"] = command.aliases;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quorvel::settings
