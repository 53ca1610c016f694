// Delivery to the agent: a started agent installed under the send's fence,
// and a prompt recorded in the history, then written to the agent.
#include <filesystem>
#include <utility>

#include "attachments/prompt_attachments.h"
#include "base/log.h"
#include "events/parse_failure_log.h"
#include "harness/pi/rpc.h"
#include "harness/pi/sign_in.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"

namespace quorvel::session {

namespace payload = events::payload;

// Installs a started agent if the fence still stands at the send's
// generation; on any failure the agent is stopped.
Result<void> SessionManager::deliver_send(const std::shared_ptr<Runtime>& runtime,
                                          std::uint64_t generation) {
  if (runtime->agent->exited()) {
    QV_TRY_VOID(retire_session(runtime));
    return fail(std::string(kExitedBeforePrompt));
  }
  std::optional<std::string_view> failure;
  std::shared_ptr<Runtime> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& fence = fences_[runtime->session_id];
    if (fence.closed) {
      failure = kTaskClosed;
    } else if (fence.generation != generation) {
      failure = kSendStopped;
    } else {
      auto& slot = runtimes_[runtime->session_id];
      replaced = std::exchange(slot, runtime);
    }
  }
  if (!failure) {
    // An older agent of the session no longer has a place: it is stopped.
    if (replaced && replaced != runtime) {
      if (auto retired = retire_session(replaced); !retired)
        log::warn(kSessionLogTarget, "pi termination needs a retry: {}", retired.error().chain());
    }
    note_sandbox_send(*runtime);
    return ok();
  }
  QV_TRY_VOID(retire_session(runtime));
  return fail(std::string(*failure));
}

// The user's message goes into the history exactly once, before the agent
// sees it; a message that cannot be kept is not sent. When the agent echoes
// client message ids, the event's id is the prompt's.
Result<std::uint64_t> SessionManager::prompt_agent(Runtime& runtime,
                                                   std::optional<std::string> baseline,
                                                   const std::string& text,
                                                   const std::vector<std::string>& attachment_paths,
                                                   bool queued, bool steer) {
  attachments::ElsewhereFiles elsewhere;
  if (runtime.harness.is_pi_sandbox() && options_.sandbox_attachments)
    elsewhere = [&](const std::vector<std::filesystem::path>& paths) {
      return options_.sandbox_attachments(runtime.session_id, paths);
    };
  auto prepared = QV_TRY(attachments::prepare_prompt_attachments(
      text, attachment_paths, [&] { return attachments_dir(runtime.session_id); }, elsewhere));
  payload::UserMessage message;
  message.text = parse_workflow_command(text);
  message.files = std::move(prepared.files);
  std::vector<pi::PromptPicture> pictures;
  for (auto& image : prepared.images) {
    message.images.push_back({image.path, std::nullopt, image.mime_type});
    pictures.push_back({std::move(image.data), std::move(image.mime_type)});
  }
  message.baseline = std::move(baseline);
  message.queued = queued;
  auto user = events::make_agent_event(runtime.session_id, runtime.harness, std::move(message));
  std::optional<std::string> client_message_id;
  if (runtime.agent->connection()->client_message_ids().load()) {
    client_message_id = user.id;
    std::get<payload::UserMessage>(user.payload).client_message_id = user.id;
  }
  if (auto kept = store_and_emit(runtime.session_id, std::move(user), true); !kept)
    return fail(Error::with_cause(std::string(kHistoryNotWritten), kept.error()));
  auto behavior = steer ? pi::StreamingBehavior::kSteer : pi::StreamingBehavior::kFollowUp;
  std::uint64_t completed;
  {
    std::lock_guard turn(runtime.turn_mutex);
    completed = runtime.completed_turns;
  }
  if (options_.expand_prompt) {
    if (auto expanded =
            options_.expand_prompt(runtime.session_id, runtime.harness, prepared.text)) {
      prepared.text = std::move(expanded->text);
      if (expanded->host_notice) {
        auto notice = events::make_agent_event(runtime.session_id, runtime.harness,
                                               payload::HostNotice{*expanded->host_notice});
        if (auto kept = store_and_emit(runtime.session_id, std::move(notice), true); !kept)
          log::warn(kSessionLogTarget, "task {}: could not say the skill needs this computer: {}",
                    runtime.session_id, kept.error().chain());
      }
    }
  }
  auto sent = runtime.agent->request(
      "prompt", pi::build_prompt_message(prepared.text, pictures, client_message_id, behavior),
      pi::prompt_time_limit(text));
  if (!sent) {
    // A refused sign-in is said in one sentence that names where to mend it.
    const std::string line = sent.error().chain();
    std::string hinted = pi::auth_failure_hint(line);
    if (hinted == line) return std::unexpected(std::move(sent.error()));
    log::warn(events::kHarnessLogTarget, "[pi] prompt failed: {}", line);
    return fail(std::move(hinted));
  }
  return completed;
}

// Re-checks the fence right before the prompt is written, so a stop or
// interrupt that came while the send waited never lets it through.
Result<void> SessionManager::deliver_prompt(const std::shared_ptr<Runtime>& runtime,
                                            std::uint64_t generation,
                                            std::optional<std::string> baseline,
                                            const std::string& text,
                                            const std::vector<std::string>& attachment_paths) {
  if (options_.before_delivery) options_.before_delivery(runtime->session_id);
  if (auto failure = fence_failure(runtime->session_id, generation))
    return fail(std::string(*failure));
  note_sandbox_send(*runtime);
  auto sent = prompt_agent(*runtime, std::move(baseline), text, attachment_paths, false, false);
  if (!sent) {
    reap_exited_runtime(runtime);
    return fail(std::move(sent.error()));
  }
  if (!text.starts_with(pi::kWorkflowPromptPrefix)) mark_turn_busy(*runtime, *sent);
  return ok();
}

std::optional<std::string> SessionManager::snapshot(const std::string& dir) {
  if (!options_.snapshot_working_tree || dir.empty()) return std::nullopt;
  return options_.snapshot_working_tree(dir);
}

}  // namespace quorvel::session
