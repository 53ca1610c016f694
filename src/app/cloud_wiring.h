// The cloud sandbox client as the application installs it: the sandbox
// store's cloud services (status, stop, delete, a task's client) over the
// service whose address the settings give, read afresh at every call.
//
// Threads: `install_cloud_wiring` once, on the main thread, before the
// event loop starts.
#pragma once

#include "platform/shell/shell.h"

namespace quorvel::app {

void install_cloud_wiring(shell::App& app);

}  // namespace quorvel::app
