// The cloud sandbox client as the sandbox store's cloud services: the
// service's address, a task's stop request and phase. Checkpoints are not
// taken by this client yet; asking for one fails as without a client.
//
// Threads: any; every call blocks for its requests.
#pragma once

#include <memory>

#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/store/cloud_services.h"

namespace quorvel::sandbox {

std::shared_ptr<SandboxCloudServices> cloudflare_sandbox_services(CloudEnv env = {});

}  // namespace quorvel::sandbox
