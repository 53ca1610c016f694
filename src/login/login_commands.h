// The sign-in commands of the interface: the provider sign-in list, the
// interactive sign-in (start, answer, cancel) and signing out.
#pragma once

#include <vector>

#include "login/provider_auth.h"
#include "platform/command/command.h"

namespace quorvel::login {

void add_login_commands(std::vector<command::Command>& commands);

// Signs `provider` out of pi: the list turns stale and the expired mark goes
// first, whatever the run then gives; after a sign-out the model catalogue
// is reloaded and the list read again (a failure there is dropped).
Result<void> sign_out_provider(const std::string& provider);

// How the sign-in list refreshes in the background for the application: on
// its runtime, announcing a changed list as "provider_auth_changed".
RefreshHooks provider_auth_refresh_hooks(shell::App* app);

}  // namespace quorvel::login
