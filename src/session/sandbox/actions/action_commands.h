// The interface's sandbox commands: `sandbox_action` runs one of the eight
// actions on a session's sandbox, then sends the view it answers as
// "sandbox_status" and replies it; `sandbox_preview` checks its arguments
// and the sandbox's backend and always refuses, because no sandbox offers a
// preview.
//
// Threads: both run on the worker pool and hold no lock of their own.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/arguments/argument_values.h"
#include "platform/command/command.h"
#include "session/sandbox/actions/sandbox_actions.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kPreviewPortTooLow =
    "Choose a development-server port from 1024 to 65535";
inline constexpr std::string_view kNoCloudPreview =
    "A cloud sandbox has no preview yet. Land or check out the branch to run the project here.";

// The action argument: its name as a string, or an object whose one key is
// the name with a null value. Names are case-sensitive.
struct SandboxActionValue {
  using Value = SandboxAction;
  static constexpr command::ArgumentKind kKind = command::ArgumentKind::kChoice;
  std::span<const std::string_view> words = kSandboxActionNames;
  Result<Value> convert(const command::Json& json) const;
};

// The preview's refusal for a port and the session's backend.
Result<void> sandbox_preview(std::string_view session_id, std::uint16_t port);

// `services` is asked for the services at every call, with the
// application the call came through.
void add_sandbox_action_commands(std::vector<command::Command>& commands,
                                 std::function<SandboxActionServices(shell::App& app)> services);

}  // namespace quorvel::sandbox
