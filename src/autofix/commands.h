// `set_pr_autofix` {sessionId, cwd, branch, number, enabled} and
// `pr_autofix_state` {sessionId}, over the application's watches.
//
// Threads: any.
#pragma once

#include <vector>

#include "autofix/autofix_watches.h"
#include "platform/command/command.h"
#include "platform/shell/shell.h"

namespace quorvel::autofix {

// The application's watches, made on first use over its runtime, its
// session index, `gh`, its session manager and its events.
std::shared_ptr<AutofixWatches> application_autofix_watches(shell::App& app);

void add_autofix_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::autofix
