// The updater's start-up and its commands for the interface:
// `check_update` {channel: "stable" | "beta"} -> bool and `install_update`.
//
// Threads: `install_updater` once at start on the main thread; the commands
// run as tasks.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "platform/shell/shell.h"
#include "updater/app_update.h"

namespace quorvel::updater {

// Reads the "updater" section of the built-in plugin settings and keeps it
// as `UpdaterState`; a section that does not read fails the start with
// "error deserializing 'plugins.updater' within your configuration: {}".
Result<void> install_updater(shell::App& app, const nlohmann::ordered_json& section);

std::shared_ptr<PendingUpdate> new_pending_update(InstallHooks hooks = system_install_hooks());

void add_updater_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::updater
