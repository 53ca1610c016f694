// The Git view's commands: "git_merge_state", "git_refs",
// "git_workspace_read", "git_merge_begin", "git_merge_document",
// "git_merge_resolve", "git_merge_complete" and "git_merge_abort". Their
// errors reach the interface as the sentence followed by each cause.
//
// Threads: registration runs once while the command table is built; the
// commands run as tasks on the worker pool.
#pragma once

#include <mutex>
#include <vector>

#include "git/change_lock.h"
#include "platform/command/command.h"

namespace quorvel::git {

// `change_lock` is the application's one lock for repository changes; it
// must outlive the command table.
void add_git_merge_commands(std::vector<command::Command>& commands, ChangeLock& change_lock);

}  // namespace quorvel::git
