// Installs the hosted memory client of the running application: session
// launches and the agent's memory tool reach the team service through it,
// its snapshot loads run on the app's runtime.
//
// Threads: once, on the main thread, before the first session starts.
#pragma once

namespace quorvel::shell {
class App;
}

namespace quorvel::app {

void install_memory_wiring(shell::App& app);

}  // namespace quorvel::app
