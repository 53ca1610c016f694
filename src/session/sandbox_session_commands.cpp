#include "session/sandbox_session_commands.h"

#include "base/log.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "store/session_index.h"

namespace quorvel::session {

nlohmann::ordered_json cloud_hand_off_json(const CloudHandOff& hand_off) {
  // All three keys are present in each result: a missing base is written as null, not left out.
  // ordered_json keeps the keys in the order given here.
  return {{"prompt", hand_off.prompt},
          {"base", hand_off.base ? nlohmann::ordered_json(*hand_off.base) : nullptr},
          {"projectPath", hand_off.project_path}};
}

Result<void> emit_sandbox_status(pi::EventEmitter& emitter, const nlohmann::ordered_json& view) {
  std::string payload;
  payload.reserve(128);
  payload = view.dump();
  return emitter.emit(kSandboxStatusEvent, payload);
}

void run_sandbox_checkpoint(CloudSandbox& sandbox, pi::EventEmitter& emitter,
                            std::string_view session_id) {
  auto warn = [&](const Error& error) {
    log::warn(kSessionLogTarget, "sandbox checkpoint {}: {}", session_id, error.chain());
  };
  auto taken = sandbox.checkpoint_running_cloud_sandbox(session_id);
  if (!taken) return warn(taken.error());
  // Nothing taken: the task does not run, or its runtime is not ready yet.
  // An explicit checkpoint would fail then and be recorded as a failed
  // export, which the ready-only ask exists to avoid.
  if (!*taken) return;
  auto view = sandbox.sandbox_summary(session_id);
  // A summary that cannot be read ends the follow-up without a warning or an event; the checkpoint
  // already taken stands.
  if (!view) return;
  (void)emit_sandbox_status(emitter, *view);
}

// The task owns its sandbox, emitter and session id, because it can outlive the caller.
// run_sandbox_checkpoint takes only references and a view, which stay valid as long as the closure
// does.
void spawn_sandbox_checkpoint(runtime::Runtime& runtime, std::shared_ptr<CloudSandbox> sandbox,
                              std::shared_ptr<pi::EventEmitter> emitter, std::string session_id) {
  (void)runtime.spawn([sandbox = std::move(sandbox), emitter = std::move(emitter),
                       session_id = std::move(session_id)] {
    run_sandbox_checkpoint(*sandbox, *emitter, session_id);
  });
}

namespace {

class LocalOnlySandbox final : public CloudSandbox {
 public:
  Result<bool> checkpoint_running_cloud_sandbox(std::string_view) override { return false; }
  Result<bool> cloud_task_is_running(std::string_view) override { return false; }
  Result<void> checkpoint_cloud_sandbox(std::string_view) override {
    return fail(std::string(kNoCloudSandbox));
  }
  Result<nlohmann::ordered_json> sandbox_summary(std::string_view) override {
    return fail(std::string(kNoCloudSandbox));
  }
  Result<CloudHandOff> hand_off_cloud_task(std::string_view session_id,
                                           const std::optional<std::string>&,
                                           const std::optional<std::string>&) override {
    // An index error is passed on as it is; only a lookup that succeeds without a row becomes
    // "session not found".
    auto row = QV_TRY(store::session_index().find_session_item(session_id));
    if (!row) return fail(std::string(kHandOffNoSession));
    if (!row->harness.is_pi_sandbox()) return fail(std::string(kHandOffAlreadyLocal));
    // A cloud task whose sandbox record never reached this machine.
    return fail(std::string(kHandOffStartNotRecorded));
  }
  // No cloud task was ever made from here.
  void destroy_cloud_workspace(std::string_view) override {}
};

}  // namespace

std::shared_ptr<CloudSandbox> local_only_cloud_sandbox() {
  // The object has no fields, so one instance can serve all callers; its initialisation is
  // thread-safe as a function-local static.
  static const auto sandbox = std::make_shared<LocalOnlySandbox>();
  return sandbox;
}

void add_sandbox_session_commands(std::vector<command::Command>& commands,
                                  std::shared_ptr<CloudSandbox> sandbox) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "cloud_handoff", {kTask, command::ErrorText::kWithCauses},
      [sandbox](const std::shared_ptr<SessionManager>&, const std::string& session_id,
                const std::optional<std::string>& reviewed_base,
                const std::optional<std::string>& reviewed_head) -> Result<command::Json> {
        auto hand_off =
            QV_TRY(sandbox->hand_off_cloud_task(session_id, reviewed_base, reviewed_head));
        return cloud_hand_off_json(hand_off);
      },
      state<SessionManager>("manager"), text("sessionId"), optional_text("reviewedBase"),
      optional_text("reviewedHead")));
}

}  // namespace quorvel::session
