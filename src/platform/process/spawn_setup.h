// What every child of this program is started with, shared by the two
// spawners (`process::spawn` and the terminal's pseudo-terminal children):
// an empty signal mask and default dispositions (a signal this process
// ignores, such as SIGPIPE, is not ignored by the child too), a process group
// or session of its own, its working directory, and nothing this process
// has open beyond the three standard streams.
//
// Threads: a `SpawnSetup` belongs to the thread that builds and spawns it.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/process/command.h"

namespace quorvel::process {

enum class SpawnGrouping {
  kOwnProcessGroup,  // a time limit or a drop kills everything the child started
  kNewSession,       // a terminal: the first terminal it opens becomes its controlling one
};

class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The signal set-up and the grouping. Call once.
  Result<void> set_attributes(SpawnGrouping grouping);
  // The working directory of `command`, then closing every descriptor from 3
  // up; call after the actions that connect the standard streams.
  Result<void> finish_actions(const Command& command);

  // Starts `program` with the command's arguments and environment (or
  // `environment` in its place). glibc reports a failed exec or chdir as
  // the result and reaps the child it made, so a failure leaves no zombie.
  Result<pid_t> spawn(const std::filesystem::path& program, const Command& command,
                      std::vector<std::string> environment) const;
  Result<pid_t> spawn(const std::filesystem::path& program, const Command& command) const;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace quorvel::process
