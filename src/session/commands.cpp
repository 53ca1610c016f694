/*
 * Turns the page's JSON calls into SessionManager calls, session index reads and interrupt work,
 * and registers each of them as a named command. The free functions in the unnamed namespace
 * convert word arguments to typed requests, and a failed step returns its error to the caller
 * through QV_TRY at once. The reads go to the shared session index first and then to the session's
 * log, without the manager. An interrupt combines the two: interrupt_hooks binds the configured
 * hooks to the application, the manager interrupts the turn, and only then are its leftovers
 * stopped.
 */
#include "session/commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "session/session_command_hooks.h"
#include "session/session_manager.h"
#include "session/subagent_commands.h"
#include "settings/agent_providers.h"
#include "store/first_prompt.h"
#include "store/rewind.h"
#include "store/session_detail.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"

namespace quorvel::session {
namespace {

using command::CommandKind;
using command::ErrorText;
using command::Json;
using command::make_command;
using namespace command::arg;

constexpr CommandKind kTask = CommandKind::kAsynchronous;
constexpr auto kManager = state<SessionManager>("manager");

// send_msg and prepare_session both convert through here, so they accept the same words and refuse
// the others with the same message. An unknown word is an error and never falls back to a default
// mode.
Result<store::PermissionMode> permission_mode_of(const std::string& word) {
  if (auto mode = store::stored_permission_mode(word)) return *mode;
  return fail(fmt::format("invalid permission mode {}", word));
}

Result<Json> send_msg(const std::shared_ptr<SessionManager>& manager, std::string session_id,
                      std::string prompt, std::vector<std::string> attachment_paths,
                      std::string harness, std::string model, std::optional<std::string> effort,
                      std::string permission_mode, std::optional<bool> fast, std::string cwd,
                      std::optional<std::string> branch, bool use_worktree,
                      std::optional<std::string> worktree_name, bool is_new_session,
                      std::optional<std::string> checkout) {
  SendRequest request;
  // The match is exact: "pi" and "pi_sandbox" pass, while "Pi" or an empty string is refused
  // before the manager is called.
  if (harness == "pi") {
    request.harness = events::HarnessKind::pi();
  } else if (harness == "pi_sandbox") {
    request.harness = events::HarnessKind::pi_sandbox();
  } else {
    return fail(std::string(kInvalidHarness));
  }
  request.session_id = std::move(session_id);
  request.prompt = std::move(prompt);
  request.attachment_paths = std::move(attachment_paths);
  // prepare_session passes its model through the same conversion, so both commands give the
  // manager the same reference for the same input.
  request.model = settings::migrate_model_ref(model);
  // An absent effort leaves the request's field as it was constructed. A word that is given but
  // not known is refused, so a misspelt effort can't pass as no effort.
  if (effort) {
    request.effort = store::effort_from_word(*effort);
    if (!request.effort) return fail(fmt::format("invalid effort {}", *effort));
  }
  request.permission_mode = QV_TRY(permission_mode_of(permission_mode));
  request.fast = fast.value_or(false);
  request.cwd = std::move(cwd);
  request.branch = std::move(branch);
  request.use_worktree = use_worktree;
  request.worktree_name = std::move(worktree_name);
  request.is_new_session = is_new_session;
  request.checkout = std::move(checkout);
  // Every word has been converted by now, so a bad harness, effort or permission mode returns
  // before the manager sees anything of the message. The strings were moved into the request
  // above; the parameters must not be read again here.
  auto outcome = QV_TRY(manager->send_msg(request));
  return Json(send_outcome_json(outcome));
}

// Converts its words as send_msg does but takes no harness, and `fast` is required here where
// send_msg treats an absent one as false.
Result<Json> prepare_session(const std::shared_ptr<SessionManager>& manager, std::string session_id,
                             std::string model, std::optional<std::string> effort,
                             std::string permission_mode, bool fast,
                             std::optional<std::string> cwd) {
  PrepareRequest request;
  request.session_id = std::move(session_id);
  request.model = settings::migrate_model_ref(model);
  if (effort) {
    request.effort = store::effort_from_word(*effort);
    if (!request.effort) return fail(fmt::format("invalid effort {}", *effort));
  }
  request.permission_mode = QV_TRY(permission_mode_of(permission_mode));
  request.fast = fast;
  // The directory goes into the draft project, not into a `cwd` field as in send_msg, and stays
  // empty when the caller gives none.
  request.draft_project = std::move(cwd);
  return Json(QV_TRY(manager->prepare_session(request)));
}

// Archiving a session in a managed worktree lets the clean-up remove that
// worktree when the user asked for automatic clean-up; the row is then read
// again, since the clean-up may have moved the session to its checkout.
Result<Json> set_session_flags(const SessionFlagHooks& hooks, shell::App* app,
                               const std::string& session_id, std::optional<bool> archived,
                               std::optional<bool> pinned) {
  auto& index = store::session_index();
  auto row = QV_TRY(store::set_session_flags(index, session_id, archived, pinned));
  if (!row) return Json(nullptr);
  // The order of the tests matters: both hooks are checked for being set before the setting is
  // asked, because calling an empty std::function throws. An absent `archived` counts as false, so
  // a call that only pins a session never cleans up. With archived true, a row that has a worktree
  // name, both hooks set and auto_cleanup() answering true, the clean-up runs.
  const bool clean_up = archived.value_or(false) && row->worktree_name && hooks.clean_up_worktree &&
                        hooks.auto_cleanup && hooks.auto_cleanup();
  if (clean_up) {
    hooks.clean_up_worktree(session_id);
    // Sent after the clean-up and before the row is read again, so listeners are told even if that
    // read fails or finds no row.
    if (app) (void)app->emit(kWorkflowChangedEvent, Json(session_id));
    row = QV_TRY(index.find_session_item(session_id));
    if (!row) return Json(nullptr);
  }
  return json::to_tree(*row);
}

// Each row carries its first prompt for the list's preview, read from the
// head of its log once and then kept.
Result<Json> list_session_index_items(bool archived) {
  auto rows = QV_TRY(store::session_index().session_index_snapshot());
  Json items = Json::array();
  for (const auto& row : *rows) {
    // The filter is an equality, so a call lists either the archived or the unarchived sessions,
    // never both. It comes first so that no log is opened for a row that is left out.
    if (row.archived != archived) continue;
    Json item = json::to_tree(row);
    // A failed path lookup only makes this row's preview null; one session without a log must not
    // fail the whole list. The key is always set, so the page can read it without testing for it.
    auto log = events::session_logs().session_log_path(row.session_id);
    auto prompt = log ? store::first_prompt(row.session_id, *log) : std::nullopt;
    item["firstPrompt"] = prompt ? Json(*prompt) : Json(nullptr);
    items.push_back(std::move(item));
  }
  return items;
}

// The detail is written as text straight from the log and answered as it
// stands; a session the index does not know is null.
Result<command::JsonText> get_session_by_id(const std::string& session_id) {
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  if (!row) return command::JsonText{"null"};
  // Here a failed path lookup fails the command, unlike in the list: the index knows the session,
  // so null would wrongly report it as unknown.
  auto path = QV_TRY(events::session_logs().session_log_path(session_id));
  return command::JsonText{QV_TRY(
      store::session_detail_json(std::move(*row), session_id, path, store::keep_event_for_view))};
}

// The newest part of that detail, read from the log's end, which the page
// draws while the whole detail comes.
Result<command::JsonText> get_session_tail(const std::string& session_id) {
  // The row is used only to tell whether the session exists; the tail itself needs nothing but the
  // log's path. An unknown session thus gives null here just as in get_session_by_id.
  auto row = QV_TRY(store::session_index().find_session_item(session_id));
  if (!row) return command::JsonText{"null"};
  auto path = QV_TRY(events::session_logs().session_log_path(session_id));
  return command::JsonText{QV_TRY(store::session_tail_json(path, store::keep_event_for_view))};
}

// Builds the callbacks for one interrupt. Each lambda owns a copy of its hook, but `app` is a bare
// pointer, so the application must outlive the returned hooks. The fence and the abort callback
// stay empty when their hook is not set.
InterruptHooks interrupt_hooks(const SessionCommandHooks& hooks, shell::App* app) {
  InterruptHooks interrupt;
  if (hooks.fence_session_workflows) {
    interrupt.fence_workflows = [fence = hooks.fence_session_workflows](std::string_view id) {
      // The session goes on: its runs are fenced, not retired.
      return fence(std::nullopt, id, false);
    };
  }
  // Set in every case, unlike the other two: the configured hook wins, the application's event is
  // the fallback, and with neither the call does nothing.
  interrupt.workflow_changed = [changed = hooks.workflow_changed, app](std::string_view id) {
    if (changed)
      changed(std::string(id));
    else if (app)
      (void)app->emit(kWorkflowChangedEvent, Json(std::string(id)));  // a failure is ignored
  };
  if (hooks.sandbox_abort_failed) {
    interrupt.sandbox_abort_failed = [stop = hooks.sandbox_abort_failed, app](std::string_view id,
                                                                              const Error& error) {
      return stop(app, id, error);
    };
  }
  return interrupt;
}

}  // namespace

Result<void> interrupt_session_command(SessionManager& manager, const SessionCommandHooks& hooks,
                                       shell::App* app, std::string_view session_id) {
  // A failed interrupt returns here, so the leftovers are left alone unless the turn was really
  // interrupted.
  QV_TRY_VOID(manager.interrupt_session(session_id, interrupt_hooks(hooks, app)));
  // The turn is over; what it left running is asked to stop.
  if (app) stop_interrupt_leftovers(manager, app->runtime(), session_id);
  return ok();
}

// Arguments are bound by position: the descriptors after each handler must stand in the order of
// its parameters. That is why app() comes first for set_session_flags and last for
// interrupt_session. The hooks are captured by copy, since the commands outlive this call.
void add_session_commands(std::vector<command::Command>& commands, SessionFlagHooks flags,
                          SessionCommandHooks hooks) {
  commands.push_back(make_command(
      "set_session_flags", kTask,
      // The manager is named for the dispatch table; the command takes none
      // of its locks.
      [flags](shell::App* app, const std::shared_ptr<SessionManager>&,
              const std::string& session_id, std::optional<bool> archived,
              std::optional<bool> pinned) {
        return set_session_flags(flags, app, session_id, archived, pinned);
      },
      app(), kManager, text("sessionId"), optional_yes_no("archived"), optional_yes_no("pinned")));
  commands.push_back(make_command("list_session_index_items", kTask, list_session_index_items,
                                  yes_no("archived")));
  commands.push_back(
      make_command("get_session_by_id", kTask, get_session_by_id, text("sessionId")));
  commands.push_back(make_command("get_session_tail", kTask, get_session_tail, text("sessionId")));
  // Many of these parameters are plain strings, so two swapped descriptors, such as harness and
  // model, would still compile and mix up the values. Change this list and the signature of
  // send_msg together.
  commands.push_back(make_command(
      "send_msg", {kTask, ErrorText::kWithCauses}, send_msg, kManager, text("sessionId"),
      text("prompt"), texts("attachmentPaths"), text("harness"), text("model"),
      optional_text("effort"), text("permissionMode"), optional_yes_no("fast"), text("cwd"),
      optional_text("branch"), yes_no("useWorktree"), optional_text("worktreeName"),
      yes_no("isNewSession"), optional_text("checkout")));
  commands.push_back(make_command("prepare_session", kTask, prepare_session, kManager,
                                  text("sessionId"), text("model"), optional_text("effort"),
                                  text("permissionMode"), yes_no("fast"), optional_text("cwd")));
  commands.push_back(make_command(
      "interrupt_session", kTask,
      [hooks](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
              shell::App* app) {
        return interrupt_session_command(*manager, hooks, app, session_id);
      },
      kManager, text("sessionId"), app()));
  commands.push_back(make_command(
      "flush_queued_now", kTask,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
         const std::string& id) { return manager->flush_queued_now(session_id, id); },
      kManager, text("sessionId"), text("id")));
  // The id is optional and is passed on as given, so the choice of entry without one is the
  // manager's. The answer is the removed entry, or null when nothing was removed.
  commands.push_back(make_command(
      "cancel_queued", kTask,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
         const std::optional<std::string>& id) -> Result<Json> {
        auto removed = manager->cancel_queued(session_id, id);
        return removed ? Json(queued_send_json(*removed)) : Json(nullptr);
      },
      kManager, text("sessionId"), optional_text("id")));
  commands.push_back(make_command(
      "get_stream_preview", kTask,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id) {
        auto preview = manager->stream_preview(session_id);
        return Result<Json>(preview ? Json(to_json(*preview)) : Json(nullptr));
      },
      kManager, text("sessionId")));
  // With nothing queued the answer is an empty array, not null; otherwise the entries keep the
  // manager's order.
  commands.push_back(make_command(
      "list_queued", kTask,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id) {
        Json listed = Json::array();
        for (const auto& queued : manager->list_queued(session_id))
          listed.push_back(Json(queued_send_json(queued)));
        return Result<Json>(std::move(listed));
      },
      kManager, text("sessionId")));
}

// Needs no SessionManager: the caller supplies the finished Markdown and an absolute path, and the
// result is that of export_transcript.
void add_export_transcript_command(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  commands.push_back(command::make_command(
      "export_transcript", command::CommandKind::kAsynchronous,
      [](const std::string& path, const std::string& markdown) {
        return export_transcript(path, markdown);
      },
      arg::text("path"), arg::text("markdown")));
}

}  // namespace quorvel::session
