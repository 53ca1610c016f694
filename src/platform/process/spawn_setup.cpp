/*
 * Collects the file actions and attributes for posix_spawn, then starts a child from them. The
 * caller adds its stream actions to `actions` itself, before `finish_actions`. Spawning only reads
 * both objects, and failures come back as results.
 */
#include "platform/process/spawn_setup.h"

#include <signal.h>

namespace quorvel::process {
namespace {

// The posix_spawn family returns its error number instead of setting errno, so `rc` itself is the
// error.
Result<void> check(int rc) { return rc == 0 ? ok() : fail_errno(rc); }

// The pointers borrow the strings' own buffers, so `texts` must stay alive and unchanged while
// they are used; the null marks the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

Result<void> SpawnSetup::set_attributes(SpawnGrouping grouping) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Without these flags posix_spawn ignores the mask and the default set stored below.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= grouping == SpawnGrouping::kNewSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  QV_TRY_VOID(check(posix_spawnattr_setflags(&attributes, flags)));
  // Group 0 means the child's own pid becomes its group id. A new session already brings a new
  // group.
  if (grouping == SpawnGrouping::kOwnProcessGroup)
    QV_TRY_VOID(check(posix_spawnattr_setpgroup(&attributes, 0)));
  QV_TRY_VOID(check(posix_spawnattr_setsigmask(&attributes, &none)));
  return check(posix_spawnattr_setsigdefault(&attributes, &all));
}

Result<void> SpawnSetup::finish_actions(const Command& command) {
  if (command.working_directory()) {
    QV_TRY_VOID(check(
        posix_spawn_file_actions_addchdir_np(&actions, command.working_directory()->c_str())));
  }
  // Actions run in the order added, so closing comes last: earlier ones may still copy from
  // descriptors above 2.
  return check(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
}

Result<pid_t> SpawnSetup::spawn(const std::filesystem::path& program, const Command& command,
                                std::vector<std::string> environment) const {
  // argv[0] is the command's own program text, while the file executed is `program`; the two may
  // differ.
  std::vector<std::string> argument_texts{command.program()};
  argument_texts.insert(argument_texts.end(), command.arguments().begin(),
                        command.arguments().end());
  auto argv = pointers_to(argument_texts);
  auto envp = pointers_to(environment);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  if (rc != 0) return fail_errno(rc);
  return pid;
}

Result<pid_t> SpawnSetup::spawn(const std::filesystem::path& program,
                                const Command& command) const {
  return spawn(program, command, command.environment().entries());
}

}  // namespace quorvel::process
