/*
 * Hands the process a hosted memory client whose tasks run on the app's runtime. Its spawn
 * callback refers to `app`, which must outlive it.
 */
#include "app/memory_wiring.h"

#include "memory/hosted_memory.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

void install_memory_wiring(shell::App& app) {
  memory::HostedMemoryClient::Options options;
  options.spawn = [&app](std::function<void()> task) {
    return app.runtime().spawn(std::move(task));
  };
  options.clock = app.runtime().shared_clock();
  memory::install_memory_client(std::make_shared<memory::HostedMemoryClient>(std::move(options)));
}

}  // namespace quorvel::app
