// The cloud sandbox client as the service's answers about a task: the
// service's address, a task's stop request, phase and deletion, the client
// credentials of a session's task and its start key. Checkpoints and the
// task branch they bring home are the cloud review's
// (`cloud::with_cloud_checkpoints`).
//
// Threads: any; every call blocks for its requests.
#pragma once

#include <functional>
#include <memory>

#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

// Every call builds its environment afresh, so a changed service address
// in the settings holds from the next call.
std::shared_ptr<CloudTaskServices> cloudflare_sandbox_services();
// A fixed environment, for tests.
std::shared_ptr<CloudTaskServices> cloudflare_sandbox_services(CloudEnv env);

}  // namespace quorvel::sandbox
