/*
 * Fills the command table with the Git view's operations, one thin handler per command. A handler
 * takes its text arguments, either opens the workspace itself or passes the folder on, and returns
 * what the operation returns, errors included. The four handlers that change the repository
 * (begin, resolve, complete, abort) pass on one shared lock; the four that read take none.
 */
#include "git/merge/merge_commands.h"

#include <string>

#include "git/merge/merge_operations.h"
#include "git/merge/workspace_read.h"

namespace quorvel::git {
namespace {

using command::make_command;
namespace arg = command::arg;

constexpr command::CommandStyle kGitViewTask{command::CommandKind::kAsynchronous,
                                             command::ErrorText::kWithCauses};

}  // namespace

void add_git_merge_commands(std::vector<command::Command>& commands, ChangeLock& change_lock) {
  // The handlers run long after this function has returned, so they copy this pointer instead of
  // capturing a reference to the parameter.
  ChangeLock* lock = &change_lock;
  commands.push_back(make_command(
      "git_merge_state", kGitViewTask,
      [](const std::string& cwd) -> Result<MergeState> {
        // A folder that cannot be opened as a workspace ends the handler here with that error; the
        // declared result type lets this exit and the normal one agree.
        return read_merge_state(QV_TRY(open_git_workspace(cwd)));
      },
      arg::text("cwd")));
  commands.push_back(make_command(
      "git_refs", kGitViewTask,
      [](const std::string& cwd) -> Result<command::Json> {
        return to_json(QV_TRY(list_git_refs(QV_TRY(open_git_workspace(cwd)))));
      },
      arg::text("cwd")));
  commands.push_back(make_command(
      "git_workspace_read", kGitViewTask,
      [](const std::string& cwd) -> Result<GitWorkspaceRead> {
        return read_git_workspace(QV_TRY(open_git_workspace(cwd)));
      },
      arg::text("cwd")));
  // Argument names stand in the order of the handler's parameters. All four are strings, so
  // swapping two would still compile and hand, say, the revision over as the target.
  commands.push_back(make_command(
      "git_merge_begin", kGitViewTask,
      [lock](const std::string& cwd, const std::string& revision, const std::string& target,
             const std::string& target_oid) {
        return begin_merge(*lock, cwd, revision, target, target_oid);
      },
      arg::text("cwd"), arg::text("revision"), arg::text("target"), arg::text("targetOid")));
  commands.push_back(make_command(
      "git_merge_document", kGitViewTask,
      [](const std::string& cwd, const std::string& revision, const std::string& path) {
        // No lock is passed: producing the document changes nothing, and a later save checks the
        // revision and fingerprint again.
        return merge_document(cwd, revision, path);
      },
      arg::text("cwd"), arg::text("revision"), arg::text("path")));
  commands.push_back(make_command(
      "git_merge_resolve", kGitViewTask,
      [lock](const std::string& cwd, const std::string& revision, const std::string& path,
             const std::string& fingerprint, const std::string& result) {
        return resolve_merge_file(*lock, cwd, revision, path, fingerprint, result);
      },
      arg::text("cwd"), arg::text("revision"), arg::text("path"), arg::text("fingerprint"),
      arg::text("result")));
  commands.push_back(make_command(
      "git_merge_complete", kGitViewTask,
      [lock](const std::string& cwd, const std::string& revision, const std::string& message) {
        return complete_merge(*lock, cwd, revision, message);
      },
      arg::text("cwd"), arg::text("revision"), arg::text("message")));
  commands.push_back(make_command(
      "git_merge_abort", kGitViewTask,
      [lock](const std::string& cwd, const std::string& revision) {
        return abort_merge(*lock, cwd, revision);
      },
      arg::text("cwd"), arg::text("revision")));
}

}  // namespace quorvel::git
