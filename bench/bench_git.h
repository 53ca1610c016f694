// Setting up the benchmarks' git checkouts: a git run that must succeed
// (the program ends with its verb named when it does not), with a fixed
// identity, and a file written whole.
#pragma once

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process/run.h"

namespace bench {

inline void run_git_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  quorvel::process::Command command("git");
  command.current_dir(dir).args(args);
  command.env("GIT_AUTHOR_NAME", "Bench").env("GIT_AUTHOR_EMAIL", "bench@example.invalid");
  command.env("GIT_COMMITTER_NAME", "Bench").env("GIT_COMMITTER_EMAIL", "bench@example.invalid");
  command.standard_output(quorvel::process::Stdio::null)
      .standard_error(quorvel::process::Stdio::null);
  auto output = quorvel::process::run(std::move(command));
  if (!output || !output->status.success()) {
    fmt::print(stderr, "git {} failed\n", args.front());
    std::exit(1);
  }
}

inline void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace bench
