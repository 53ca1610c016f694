// The coworker area as the application installs it: its commands over the
// service the settings name, `gh` under the project's workspace account,
// and the local start of a coworker's task through the application's
// session manager; and the background poll that the launch runs.
//
// Threads: any; the poll and the starts block a worker.
#pragma once

#include "coworkers/commands.h"
#include "coworkers/poll.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

coworkers::CoworkerServices coworker_services();
coworkers::LocalStartServices coworker_local_start(shell::App& app);
// The account sign-in's loans of this user's provider sign-ins.
coworkers::SignInLender coworker_sign_in_lender();
// One pass of the poll over the application's projects.
void poll_coworkers_once(shell::App& app);

}  // namespace quorvel::app
