// The interface's commands that change or inspect a checkout's files:
// staging, unstaging and committing selected files, pushing the branch,
// and the tree ids and file changes the change view shows.
//
// Threads: registration runs once while the command table is built; the
// commands run as tasks on the worker pool.
#pragma once

#include <vector>

#include "git/branches.h"
#include "git/staging_by_instruction.h"
#include "git/trees.h"
#include "platform/command/command.h"

namespace quorvel::git {

// What the change commands take from elsewhere: the change lock and
// operation guard, the scratch index's tree writer, and the project's
// classifier (none configured when empty).
struct ChangeCommandHooks {
  BranchGuards guards;
  ScratchTreeWriter scratch_tree;
  ClassifierLoader load_classifier = nullptr;
};

// Adds "stage_paths", "unstage_paths", "commit_files", "push_branch",
// "head_tree", "index_tree", "file_change", "changes_since" and
// "stage_by_instruction".
void add_git_change_commands(std::vector<command::Command>& commands, ChangeCommandHooks hooks);

}  // namespace quorvel::git
