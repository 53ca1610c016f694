/*
 * Registers the commands that stage, commit, push and compare a checkout's files, each a thin
 * handler that passes its arguments to the function doing the work. Handlers that change the index
 * or commit also pass the shared guards, and the reading ones mostly need just their arguments.
 * The hooks are moved once into shared constant storage that the handlers keep alive.
 */
#include "git/change_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "git/changes_since.h"
#include "git/push.h"
#include "git/staging.h"

namespace quorvel::git {
namespace {

using command::CommandKind;
using command::make_command;
namespace arg = command::arg;

// Each handler here is registered as asynchronous, since the work behind it runs git and may
// block.
constexpr CommandKind kTask = CommandKind::kAsynchronous;

}  // namespace

void add_git_change_commands(std::vector<command::Command>& commands, ChangeCommandHooks hooks) {
  // Handlers copy this pointer and not the hooks, so the lock pointer, guard, tree writer and
  // classifier loader exist once for the whole group.
  auto shared = std::make_shared<const ChangeCommandHooks>(std::move(hooks));
  commands.push_back(make_command(
      "stage_paths", kTask,
      [shared](const std::string& cwd, const std::vector<std::string>& paths) {
        return stage_paths(shared->guards, cwd, paths);
      },
      arg::text("cwd"), arg::self_checked_texts("paths")));
  commands.push_back(make_command(
      "unstage_paths", kTask,
      [shared](const std::string& cwd, const std::vector<std::string>& paths) {
        return unstage_paths(shared->guards, cwd, paths);
      },
      arg::text("cwd"), arg::self_checked_texts("paths")));
  // An absent description arrives as an empty optional and is passed on as such, so commit_files
  // can tell it from an empty text.
  commands.push_back(make_command(
      "commit_files", kTask,
      [shared](const std::string& cwd, const std::string& summary,
               const std::optional<std::string>& description,
               const std::vector<std::string>& paths) {
        return commit_files(shared->guards, cwd, summary, description, paths);
      },
      arg::text("cwd"), arg::text("summary"), arg::optional_text("description"),
      arg::self_checked_texts("paths")));
  commands.push_back(make_command(
      "push_branch", kTask, [](const std::string& cwd) { return push_branch(cwd); },
      arg::text("cwd")));
  commands.push_back(make_command(
      "head_tree", kTask, [](const std::string& cwd) { return head_tree(cwd); }, arg::text("cwd")));
  // Unlike head_tree, this one needs a hook: the writer for the scratch index is supplied from
  // outside.
  commands.push_back(make_command(
      "index_tree", kTask,
      [shared](const std::string& cwd) { return index_tree(cwd, shared->scratch_tree); },
      arg::text("cwd")));
  // The argument descriptions follow the handler's parameter order. `base`, `head` and `path` are
  // all strings, so swapping two of them would still compile.
  commands.push_back(make_command(
      "file_change", kTask,
      [](const std::string& cwd, const std::string& base, const std::string& head,
         const std::string& path, const std::optional<std::string>& old_path) {
        return file_change(cwd, base, head, path, old_path);
      },
      arg::text("cwd"), arg::text("base"), arg::text("head"), arg::text("path"),
      arg::optional_text("oldPath")));
  commands.push_back(make_command(
      "changes_since", kTask,
      [](const std::string& cwd, const std::string& baseline,
         const std::optional<std::string>& head) -> Result<command::Json> {
        auto changes = QV_TRY(collect_changes_since(cwd, baseline, head));
        return serialize_file_changes(changes);
      },
      arg::text("cwd"), arg::text("baseline"), arg::optional_text("head")));
  // The loader is handed over unchecked and may be empty, which means that no classifier is
  // configured.
  commands.push_back(make_command(
      "stage_by_instruction", kTask,
      [shared](const std::string& cwd, const std::string& instruction) {
        return stage_by_instruction(shared->guards, shared->load_classifier, cwd, instruction);
      },
      arg::text("cwd"), arg::text("instruction")));
}

}  // namespace quorvel::git
