#include "issue_tasks/commands.h"

#include <array>

#include "base/json_codec.h"
#include "issue_tasks/brief_file.h"
#include "issue_tasks/issue_list.h"
#include "issue_tasks/issue_preparation.h"
#include "issue_tasks/issue_pull_request.h"
#include "issue_tasks/issue_runs.h"
#include "issue_tasks/issue_start_check.h"
#include "issue_tasks/triage_cloud.h"
#include "platform/command/arguments.h"
#include "sandbox/cloud/review/review_commands.h"

namespace quorvel::issue_tasks {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::array<std::string_view, 2> kIssueKinds = {"bug", "feature"};

Result<Json> as_json(const std::string& text) {
  auto value = json::read<Json>(text);
  if (!value) return fail(value.error());
  return std::move(*value);
}

}  // namespace

void add_issue_task_commands(std::vector<command::Command>& commands,
                             IssueTaskServiceSource services) {
  using namespace command::arg;
  constexpr command::CommandKind kTask = command::CommandKind::kAsynchronous;
  constexpr command::CommandStyle kWithCauses{kTask, command::ErrorText::kWithCauses};
  commands.push_back(command::make_command(
      "issue_start_check", kTask,
      [services](shell::App* app, const std::string& project) -> Result<Json> {
        return json::to_tree(issue_start_check(*services(*app), project));
      },
      app(), text("project")));
  commands.push_back(command::make_command(
      "issue_task_list", kTask,
      [services](shell::App* app, const std::string& project) -> Result<Json> {
        return as_json(QV_TRY(issue_task_list(*services(*app), project)));
      },
      app(), text("project")));
  commands.push_back(command::make_command(
      "issue_list_open", kWithCauses,
      [services](shell::App* app, const std::string& project) -> Result<Json> {
        return as_json(QV_TRY(issue_list_open(*services(*app), project)));
      },
      app(), text("project")));
  commands.push_back(command::make_command(
      "issue_task_start", kWithCauses,
      [services](shell::App* app, const std::string& project, const std::string& text,
                 std::string_view kind,
                 const std::optional<std::vector<std::string>>& skills) -> Result<Json> {
        IssueTaskRequest request{project, text, kind == "bug" ? IssueKind::bug : IssueKind::feature,
                                 skills.value_or(std::vector<std::string>{})};
        const auto task = QV_TRY(prepare_issue_task(services(*app), request));
        return as_json(issue_task_json(task));
      },
      app(), text("project"), text("text"), choice("kind", kIssueKinds), optional_texts("skills")));
  commands.push_back(command::make_command(
      "brief_file", kWithCauses,
      [services](shell::App* app, const std::string& project, std::string_view kind,
                 const std::string& title, const std::string& body,
                 const std::optional<std::vector<std::string>>& skills) -> Result<Json> {
        BriefFiling filing{project, kind == "bug" ? IssueKind::bug : IssueKind::feature, title,
                           body, skills.value_or(std::vector<std::string>{})};
        return as_json(issue_task_json(QV_TRY(brief_file(services(*app), filing))));
      },
      app(), text("project"), choice("kind", kIssueKinds), text("title"), text("body"),
      optional_texts("skills")));
  commands.push_back(command::make_command(
      "triage_list", kTask,
      [](const std::string& project) -> Result<Json> {
        return as_json(QV_TRY(triage_list_json(project)));
      },
      text("project")));
  commands.push_back(command::make_command(
      "triage_get", kTask,
      [](const std::string& id) -> Result<Json> {
        return triage_run_view_json(QV_TRY(find_triage_run(id)));
      },
      text("id")));
  commands.push_back(command::make_command(
      "triage_delete", kTask,
      [services](shell::App* app, const std::string& id) -> Result<void> {
        return triage_delete(*services(*app), id);
      },
      app(), text("id")));
  commands.push_back(command::make_command(
      "triage_commit", kTask,
      [services](shell::App* app, const std::string& id, sandbox::cloud::CloudCommitAction action,
                 const std::optional<std::string>& message,
                 const std::optional<std::string>& branch) -> Result<Json> {
        return triage_commit(*services(*app), id, action, message, branch);
      },
      app(), text("id"), command::arg::Required<sandbox::cloud::CloudCommitActionValue>{"action"},
      optional_text("message"), optional_text("branch")));
  commands.push_back(command::make_command(
      "issue_task_open_pr", kTask,
      [services](shell::App* app, const std::string& id) -> Result<Json> {
        auto task = read_issue_task(id);
        if (!task) return fail(task.error().text());
        const auto shared = services(*app);
        if (!issue_run_completed(*shared, task->session_id))
          return fail(std::string(kRunNotCompleted));
        return as_json(issue_task_json(open_issue_task_pull_request(*shared, std::move(*task))));
      },
      app(), text("id")));
}

}  // namespace quorvel::issue_tasks
