#include "app/cloud_wiring.h"

#include "sandbox/cloudflare/cloudflare_services.h"

namespace quorvel::app {

void install_cloud_wiring(shell::App&) {
  sandbox::install_sandbox_cloud_services(sandbox::cloudflare_sandbox_services());
}

}  // namespace quorvel::app
