// The application's command index: every command of the interface is there,
// once, with its kind, its managed states, and arguments that read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/pending_commands.h"
#include "platform/shell/null/null_app.h"
#include "reply_box.h"

namespace quorvel::app {

using command::ArgumentInfo;
using command::ArgumentKind;
using command::Command;
using command::CommandKind;
using command::Json;
namespace {

using quorvel::testing::make_call;
using quorvel::testing::ReplyBox;

struct IndexGroup {
  const char* owner;
  std::size_t count;
  std::vector<std::string> names;
};

// The index as the interface knows it, by owning area.
const std::vector<IndexGroup>& expected_index() {
  static const std::vector<IndexGroup> groups = {
      {"shell",
       16,
       {"terminal_ack_output", "terminal_busy", "terminal_close", "terminal_close_all",
        "terminal_resize", "terminal_shell_name", "window_presentation_state", "get_keep_awake",
        "confirm_quit", "dismiss_quit", "asset_allowed", "cancel_chat_search",
        "get_context_breakdown", "get_settings", "pr_autofix_state", "user_documents_dir"}},
      {"settings",
       32,
       {"delete_transcription_model",
        "get_cloud_sandbox_default",
        "get_context_window_cap",
        "get_context_windows_enabled",
        "get_delegation",
        "get_git_settings",
        "get_intake_settings",
        "get_workflow_check_settings",
        "get_worktree_settings",
        "hidden_providers_get",
        "hidden_providers_set",
        "list_models",
        "list_slash_commands",
        "providers_list",
        "providers_remove",
        "providers_save",
        "refresh_models",
        "repo_settings",
        "select_transcription_device",
        "select_transcription_model",
        "set_analytics_enabled",
        "set_cloud_sandbox_default",
        "set_context_window_cap",
        "set_context_windows_enabled",
        "set_delegation",
        "set_git_settings",
        "set_intake_settings",
        "set_keep_awake",
        "set_transcription_mute",
        "set_workflow_check_settings",
        "set_worktree_settings",
        "sign_in_providers_in_use"}},
      {"projects",
       21,
       {"add_project",
        "connect_workspace_github",
        "create_project_folder",
        "create_workspace",
        "delete_workspace",
        "disconnect_workspace_github",
        "disconnect_workspace_nimbra",
        "github_cli_accounts",
        "list_projects",
        "list_workspaces",
        "move_project_here",
        "move_workspace_project",
        "project_pull_requests",
        "quick_start_folder",
        "remove_project",
        "remove_workspace",
        "save_workspace",
        "search_files",
        "set_last_selected_project",
        "set_project_archived",
        "warm_file_index"}},
      {"git",
       29,
       {"changes_since",
        "checkout_branch",
        "cleanup_session_worktree",
        "commit_files",
        "create_branch",
        "delete_managed_worktree",
        "file_change",
        "git_merge_abort",
        "git_merge_begin",
        "git_merge_complete",
        "git_merge_document",
        "git_merge_resolve",
        "git_merge_state",
        "git_project_status",
        "git_refs",
        "git_workspace_read",
        "head_tree",
        "index_tree",
        "initialize_git_project",
        "list_branches",
        "list_managed_worktrees",
        "log_branch_commits",
        "log_commits",
        "push_branch",
        "run_worktree_sweep",
        "stage_by_instruction",
        "stage_paths",
        "unstage_paths",
        "work_status"}},
      {"sessions",
       24,
       {"answer_questions",
        "attach_session",
        "cancel_queued",
        "cloud_handoff",
        "delete_session",
        "export_transcript",
        "flush_queued_now",
        "fork_session",
        "get_session_by_id",
        "interrupt_session",
        "list_session_index_items",
        "mark_session_idle",
        "prepare_session",
        "remove_session_worktree",
        "rename_subagent",
        "respond_permission",
        "rewind_last_turn",
        "send_msg",
        "send_to_background",
        "set_session_flags",
        "steer_subagent",
        "stop_background_job",
        "stop_subagent",
        "worktree_disposition"}},
      {"harness process", 1, {"agent_availability"}},
      {"harness protocol", 2, {"list_context_notes", "read_context_note"}},
      {"permissions", 2, {"permission_rule_remove", "permission_rules_list"}},
      {"terminal", 2, {"terminal_open", "terminal_write"}},
      {"workflow",
       18,
       {"get_judgement_calibration", "session_judgements", "workflow_attempt",
        "workflow_check_health", "workflow_control", "workflow_create", "workflow_history",
        "workflow_launch", "workflow_lessons", "workflow_pr_draft", "workflow_receipt",
        "workflow_remove", "workflow_reset", "workflow_runs", "workflow_set_enabled",
        "workflow_settle_lesson", "workflow_waiting", "workflows_list"}},
      {"sandbox",
       10,
       {"check_cloud_sandbox", "cloud_sandbox_connection", "get_sandbox_settings", "sandbox_action",
        "sandbox_change_counts", "sandbox_preview", "sandbox_status", "sandbox_storage",
        "sandbox_view", "set_sandbox_settings"}},
      {"cloud sandbox",
       5,
       {"brief_ask", "brief_file", "brief_material", "cloud_commit", "cloud_review"}},
      {"skills",
       4,
       {"cloud_skills", "cloud_task_missing_skills", "set_cloud_skills", "skills_list"}},
      {"coworkers",
       26,
       {"coworker_activity",       "coworker_approvals",     "coworker_approve",
        "coworker_clear_outside",  "coworker_create",        "coworker_delete",
        "coworker_handoff",        "coworker_handoff_done",  "coworker_list",
        "coworker_open_item_set",  "coworker_open_items",    "coworker_routine_create",
        "coworker_routine_delete", "coworker_routine_run",   "coworker_routine_update",
        "coworker_routines",       "coworker_secret_delete", "coworker_secret_put",
        "coworker_secrets",        "coworker_send",          "coworker_set_model",
        "coworker_start_task",     "coworker_tasks",         "coworker_update",
        "coworker_webhook_token",  "coworkers_available"}},
      {"issues",
       8,
       {"issue_start_check", "issue_task_list", "issue_task_open_pr", "issue_task_start",
        "triage_commit", "triage_delete", "triage_get", "triage_list"}},
      {"github",
       7,
       {"create_pr", "delete_branch", "mark_pr_ready", "merge_pr", "pr_marks", "prs_for_branch",
        "reopen_pr"}},
      {"team",
       13,
       {"nimbra_connect_cancel", "nimbra_connect_new", "nimbra_connect_reopen",
        "nimbra_connect_start", "nimbra_index_refresh", "nimbra_index_status",
        "nimbra_open_workspaces", "nimbra_repositories", "nimbra_revoke_device", "nimbra_sign_out",
        "nimbra_team", "workspace_corpus", "zuf_connections"}},
      {"login",
       5,
       {"provider_auth_list", "provider_login_answer", "provider_login_cancel",
        "provider_login_start", "provider_logout"}},
      {"memory",
       4,
       {"mcp_servers_list", "mcp_servers_remove", "mcp_servers_save", "prefetch_memory"}},
      {"attachments",
       4,
       {"read_attachments", "save_clipboard_image", "search_chats", "set_pr_autofix"}},
      {"transcription",
       9,
       {"cancel_transcription", "cancel_transcription_download", "download_transcription_model",
        "retry_transcription", "start_transcription", "stop_transcription", "transcription_level",
        "transcription_status", "warm_transcription"}},
      {"updater", 2, {"check_update", "install_update"}},
      {"desktop",
       11,
       {"image_thumbnail", "installed_font_faces", "list_dir", "list_open_apps",
        "list_system_fonts", "notify_session", "open_in_app", "path_kind", "read_doc",
        "read_installed_font", "save_doc"}},
  };
  return groups;
}

std::set<std::string> registered_names() {
  std::set<std::string> names;
  for (const Command& command : command_table().commands()) names.emplace(command.name);
  return names;
}

TEST(CommandIndex, HoldsExactlyTheIndexedCommandsOnce) {
  auto commands = application_commands();
  EXPECT_EQ(commands.size(), 255u);
  auto names = registered_names();
  EXPECT_EQ(names.size(), 255u);

  std::set<std::string> indexed;
  for (const auto& group : expected_index()) {
    EXPECT_EQ(group.names.size(), group.count) << group.owner;
    for (const auto& name : group.names) {
      EXPECT_TRUE(indexed.insert(name).second) << name << " is indexed twice";
      EXPECT_TRUE(names.contains(name)) << name << " is not registered";
    }
  }
  EXPECT_EQ(indexed.size(), 255u);
  for (const auto& name : names) EXPECT_TRUE(indexed.contains(name)) << name << " is not indexed";
}

TEST(CommandIndex, FifteenCommandsRunAtOnceAndTheRestAsTasks) {
  const std::set<std::string> at_once = {
      "asset_allowed",       "cancel_chat_search",    "confirm_quit",
      "dismiss_quit",        "get_context_breakdown", "get_settings",
      "pr_autofix_state",    "terminal_ack_output",   "terminal_busy",
      "terminal_close",      "terminal_close_all",    "terminal_resize",
      "terminal_shell_name", "user_documents_dir",    "window_presentation_state"};
  std::set<std::string> synchronous;
  std::size_t asynchronous = 0;
  for (const Command& command : command_table().commands()) {
    if (command.kind == CommandKind::kSynchronous) {
      synchronous.emplace(command.name);
    } else {
      ++asynchronous;
    }
  }
  EXPECT_EQ(synchronous, at_once);
  EXPECT_EQ(asynchronous, 240u);
}

TEST(CommandIndex, ManagedStatesAreTakenByTheirCommandsUnderTheirKeys) {
  std::map<std::string, std::string> expected;
  for (const char* name : {"answer_questions",
                           "attach_session",
                           "cancel_queued",
                           "checkout_branch",
                           "cleanup_session_worktree",
                           "cloud_handoff",
                           "delete_managed_worktree",
                           "delete_session",
                           "flush_queued_now",
                           "fork_session",
                           "interrupt_session",
                           "mark_session_idle",
                           "prepare_session",
                           "remove_session_worktree",
                           "rename_subagent",
                           "respond_permission",
                           "rewind_last_turn",
                           "run_worktree_sweep",
                           "sandbox_action",
                           "sandbox_status",
                           "sandbox_view",
                           "send_msg",
                           "send_to_background",
                           "set_session_flags",
                           "steer_subagent",
                           "stop_background_job",
                           "stop_subagent"}) {
    expected[name] = "manager";
  }
  for (const char* name : {"move_project_here",
                           "move_workspace_project",
                           "nimbra_connect_start",
                           "nimbra_sign_out",
                           "remove_workspace",
                           "terminal_ack_output",
                           "terminal_busy",
                           "terminal_close",
                           "terminal_close_all",
                           "terminal_open",
                           "terminal_resize",
                           "terminal_write",
                           "cancel_transcription",
                           "delete_transcription_model",
                           "download_transcription_model",
                           "retry_transcription",
                           "select_transcription_model",
                           "start_transcription",
                           "stop_transcription",
                           "transcription_level",
                           "warm_transcription",
                           "window_presentation_state"}) {
    expected[name] = "state";
  }
  std::map<std::string, std::string> found;
  for (const Command& command : command_table().commands()) {
    for (const ArgumentInfo& argument : command.arguments) {
      if (argument.kind != ArgumentKind::kManagedState) continue;
      EXPECT_FALSE(found.contains(std::string(command.name))) << command.name;
      found[std::string(command.name)] = std::string(argument.key);
    }
  }
  EXPECT_EQ(found, expected);
}

TEST(CommandIndex, NamesAndKeysHaveTheirForm) {
  for (const Command& command : command_table().commands()) {
    EXPECT_GE(command.name.size(), 8u) << command.name;
    EXPECT_LE(command.name.size(), 29u) << command.name;
    EXPECT_TRUE(std::all_of(command.name.begin(), command.name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || c == '_';
    })) << command.name;
    std::set<std::string_view> keys;
    for (const ArgumentInfo& argument : command.arguments) {
      if (argument.kind == ArgumentKind::kRawBody || argument.kind == ArgumentKind::kAppHandle) {
        continue;
      }
      // Lower camel case: no "_", first letter small.
      EXPECT_FALSE(argument.key.empty()) << command.name;
      EXPECT_EQ(argument.key.find('_'), std::string_view::npos) << command.name;
      EXPECT_TRUE(argument.key.front() >= 'a' && argument.key.front() <= 'z') << command.name;
      EXPECT_TRUE(keys.insert(argument.key).second) << command.name << " " << argument.key;
    }
  }
}

// A value that each kind of argument accepts.
Json valid_value(const ArgumentInfo& argument) {
  switch (argument.kind) {
    case ArgumentKind::kText:
      return "text";
    case ArgumentKind::kYesNo:
      return true;
    case ArgumentKind::kUnsigned:
      return argument.bits == 16 ? 65535u : 4294967295u;
    case ArgumentKind::kTextList:
      return Json::array({"a", "b"});
    case ArgumentKind::kChoice:
      return std::string(argument.words.back());
    case ArgumentKind::kRecord:
      return Json::object();
    case ArgumentKind::kAnyJson:
      return Json::array();
    case ArgumentKind::kChannel:
      return "__CHANNEL__:3";
    case ArgumentKind::kManagedState:
    case ArgumentKind::kRawBody:
    case ArgumentKind::kAppHandle:
      break;
  }
  return nullptr;
}

bool reads_a_key(const ArgumentInfo& argument) {
  return argument.kind != ArgumentKind::kManagedState && argument.kind != ArgumentKind::kRawBody &&
         argument.kind != ArgumentKind::kAppHandle;
}

TEST(CommandIndex, EveryCommandReadsItsArgumentsAndAnswersThatItIsNotAvailable) {
  // Only the commands still pending; built ones are covered by their own tests.
  std::vector<Command> pending;
  add_pending_commands(pending);
  std::set<std::string> pending_names;
  for (const Command& command : pending) pending_names.insert(std::string(command.name));
  shell::NullApp app{shell::ShellSettings{}};
  for (const Command& command : command_table().commands()) {
    const std::string name(command.name);
    if (!pending_names.contains(name)) continue;
    Json full = Json::object();
    std::string first_required;
    for (const ArgumentInfo& argument : command.arguments) {
      if (!reads_a_key(argument)) continue;
      full[std::string(argument.key)] = valid_value(argument);
      if (!argument.optional && first_required.empty()) first_required = argument.key;
    }
    ReplyBox box;
    ASSERT_TRUE(dispatch_command(
        make_call(name, full, &app, box.reply("full"), shell::WebView(app.page()))));
    ASSERT_TRUE(box.wait_for(1)) << name;
    ASSERT_TRUE(dispatch_command(make_call(name, Json::object(), &app, box.reply("empty"))));
    ASSERT_TRUE(box.wait_for(2)) << name;
    auto replies = box.replies();
    EXPECT_EQ(replies[0].value.text, name + " is not available yet.");
    EXPECT_EQ(replies[1].value.text,
              first_required.empty()
                  ? name + " is not available yet."
                  : "command " + name + " missing required key " + first_required);
  }
}

}  // namespace
}  // namespace quorvel::app
