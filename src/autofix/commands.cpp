/*
 * Binds the watch registry to the running application and exposes it as two commands. Both
 * commands reach the registry through one accessor, so whichever runs first creates it and later
 * calls share that instance. Status flows out two ways: as a command's JSON answer and as an
 * emitted event.
 */
#include "autofix/commands.h"

#include "base/log.h"

namespace quorvel::autofix {

std::shared_ptr<AutofixWatches> application_autofix_watches(shell::App& app) {
  static std::mutex making;
  // Held across lookup, construction and manage(), so two concurrent first calls cannot each make
  // a registry.
  std::lock_guard lock(making);
  if (auto made = app.try_state<AutofixWatches>()) return made;
  auto services = application_autofix_services([&app](const AutofixStatus& status) {
    (void)app.emit(kAutofixEvent, autofix_status_json(status));
  });
  services.send = [&app](const session::SendRequest& request) -> Result<void> {
    // Looked up at every send, so the registry can be made before the session manager; until one
    // exists, a send fails with this sentence.
    auto manager = app.try_state<session::SessionManager>();
    if (!manager) return fail("the sessions are not running");
    QV_TRY(manager->send_msg(request));
    return ok();
  };
  auto made = std::make_shared<AutofixWatches>(app.runtime(), std::move(services));
  app.manage(made);
  return made;
}

void add_autofix_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  commands.push_back(command::make_command(
      "set_pr_autofix", command::CommandKind::kAsynchronous,
      [](shell::App* app, const std::string& session_id, const std::string& cwd,
         const std::string& branch, std::uint64_t number, bool enabled) -> Result<command::Json> {
        auto status = QV_TRY(application_autofix_watches(*app)->set_pr_autofix(
            session_id, cwd, branch, number, enabled));
        return command::Json(autofix_status_json(status));
      },
      arg::app(), arg::text("sessionId"), arg::text("cwd"), arg::text("branch"), arg::u64("number"),
      arg::yes_no("enabled")));
  commands.push_back(command::make_command(
      "pr_autofix_state", command::CommandKind::kSynchronous,
      [](shell::App* app, const std::string& session_id) -> Result<command::Json> {
        auto status = application_autofix_watches(*app)->watch_state(session_id);
        // No watch is a normal answer, sent as JSON null and not as an error.
        return status ? command::Json(autofix_status_json(*status)) : command::Json(nullptr);
      },
      arg::app(), arg::text("sessionId")));
}

}  // namespace quorvel::autofix
