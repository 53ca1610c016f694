// The sandbox page of the settings: `get_sandbox_settings` and
// `set_sandbox_settings` read and change the "sandbox" section of
// "settings.json" (the preview port and the idle and retention limits the
// sandbox sweep follows), within the bounds checked here.
//
// Threads: the commands run on the worker pool; the setter changes the file
// under the settings' one write lock.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "settings/app_settings.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kPreviewPortOutOfBounds =
    "Choose a preview port from 1024 to 65535";
inline constexpr std::string_view kIdleMinutesOutOfBounds =
    "Choose at most 10080 idle minutes, or 0 to disable";
inline constexpr std::string_view kStoppedDaysOutOfBounds =
    "Choose at most 3650 retention days, or 0 for no limit on this computer";
inline constexpr std::string_view kFinishedDaysOutOfBounds =
    "Choose at most 3650 days for finished tasks, or 0 to use the stopped limit";

// The first value out of its bounds, in the order of the section's members.
Result<void> check_sandbox_settings(const settings::SandboxSettings& section);

void add_sandbox_settings_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::sandbox
