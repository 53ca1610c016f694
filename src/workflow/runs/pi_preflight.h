// The model preflight's view of an agent: the catalogue question goes to the
// agent over its RPC link, the thinking levels come from the application's
// model catalogue, and sign-ins are lent through the account sign-ins.
//
// Threads: one request at a time, on the request's worker.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "harness/pi_connection.h"
#include "settings/model_lists.h"
#include "workflow/stages/preflight.h"

namespace quorvel::workflow {

// The rows the thinking levels are fitted to; installed once by the
// application. Until then the agent's cached listing serves.
using PreflightCatalogue = std::function<std::vector<settings::Model>()>;
void install_preflight_catalogue(PreflightCatalogue catalogue);

std::shared_ptr<stages::PreflightServices> pi_preflight_services(
    std::shared_ptr<harness::PiConnection> connection);

}  // namespace quorvel::workflow
