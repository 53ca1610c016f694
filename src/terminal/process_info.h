// What the terminal asks the system about processes and the account: the
// account's login shell and home folder from the password database, the
// child processes of a process and a process's short name, both from /proc.
//
// Threads: any thread; every call reads the system afresh.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::terminal {

struct AccountEntry {
  // Each absent when the database has no entry, the field is missing, or
  // its bytes are not UTF-8 text.
  std::optional<std::string> shell;
  std::optional<std::string> home;
};

// The current user's entry; nothing when the database has none.
std::optional<AccountEntry> current_account();

// The ids of `pid`'s child processes, at most `limit`, in the order the
// system lists them; empty when there are none or they cannot be read.
std::vector<pid_t> child_processes(pid_t pid, std::size_t limit = 64);

// The process's short name (at most 32 bytes, as the system keeps it);
// nothing when it cannot be read.
std::optional<std::string> process_name(pid_t pid);

}  // namespace quorvel::terminal
