/*
 * Connects the interface's sandbox commands to the code that acts on a session's sandbox. An
 * argument is first turned into an action, the action runs through the session manager, and the
 * resulting view is both emitted as a status event and returned to the caller. The preview command
 * ends in an error on each path.
 */
#include "session/sandbox/actions/action_commands.h"

#include "platform/command/arguments.h"
#include "session/sandbox_session_commands.h"
#include "session/session_manager.h"

namespace quorvel::sandbox {

Result<SandboxAction> SandboxActionValue::convert(const command::Json& json) const {
  // Only listed words get past this check, which is why the lookups below are dereferenced
  // directly; `words` must hold names that the lookup knows.
  const command::arg::ChoiceValue names{words};
  if (json.is_object() && json.size() == 1 && json.begin().value().is_null()) {
    auto name = QV_TRY(names.convert(command::Json(json.begin().key())));
    return *sandbox_action_from_name(name);
  }
  auto name = QV_TRY(names.convert(json));
  return *sandbox_action_from_name(name);
}

Result<void> sandbox_preview(std::string_view session_id, std::uint16_t port) {
  // The type caps the port at 65535, so only the lower bound is tested: 1023 is refused before the
  // manifest is loaded, 1024 goes on.
  if (port < 1024) return fail(std::string(kPreviewPortTooLow));
  auto state = QV_TRY(load_sandbox_manifest(session_id));
  if (state.backend == SandboxBackend::kRetired) return fail(std::string(kLocalVmSandboxMessage));
  return fail(std::string(kNoCloudPreview));
}

void add_sandbox_action_commands(std::vector<command::Command>& commands,
                                 std::function<SandboxActionServices(shell::App& app)> services) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "sandbox_action", kTask,
      [services](shell::App* app, const std::string& session_id, SandboxAction action,
                 const std::shared_ptr<session::SessionManager>& manager) -> Result<command::Json> {
        // A failed action returns here, so no status event is sent for it.
        auto view = QV_TRY(run_sandbox_action(*manager, session_id, action, services(*app)));
        auto json = sandbox_view_to_json(view);
        pi::ShellEventEmitter emitter(*app);
        (void)session::emit_sandbox_status(emitter, json);
        return json;
      },
      // The arguments are read before the manager, so a wrong action is
      // refused as such even where no manager is kept.
      app(), text("sessionId"), command::arg::Required<SandboxActionValue>{"action"},
      state<session::SessionManager>("manager")));
  commands.push_back(command::make_command(
      "sandbox_preview", kTask,
      [](const std::string& session_id, std::uint16_t port) {
        return sandbox_preview(session_id, port);
      },
      text("sessionId"), u16("port")));
}

}  // namespace quorvel::sandbox
