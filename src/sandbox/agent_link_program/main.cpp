// quorvel-agent-link: one cloud task's agent link, run by the session's
// harness in place of a local agent. Its standard input and output are the
// session's lines; its settings come from the private file named after
// "--settings", which it removes once read. The exit status is the
// link's end (`LinkEnd`).
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "sandbox/agent/agent_link_launch.h"
#include "sandbox/agent/link_run.h"

int main(int argc, char** argv) {
  using namespace quorvel::sandbox;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3 || std::string_view(argv[1]) != "--settings") {
    fmt::print(stderr, "usage: {} --settings FILE\n", kAgentLinkProgramName);
    return static_cast<int>(LinkEnd::kUnusable);
  }
  const std::filesystem::path settings(argv[2]);
  auto config = read_agent_link_config(settings);
  // Read once: the task token does not stay on disk while the link runs.
  std::error_code ignored;
  std::filesystem::remove(settings, ignored);
  if (!config) {
    fmt::print(stderr, "[agent] {}\n", config.error().chain());
    return static_cast<int>(LinkEnd::kUnusable);
  }
  return static_cast<int>(run_agent_link(*config, ::dup(STDIN_FILENO), ::dup(STDOUT_FILENO)));
}
