/*
 * Brings the log and the interface up to date with what a stopped cloud task's agent recorded. The
 * exchange returns raw lines from the saved cursor on; these are folded into events, stored and
 * emitted, and only then is the cursor moved. Fast-mode refusals and notices follow. The order is
 * what makes a retry possible: an append that fails returns before the cursor is saved, so the
 * next exchange still asks from the old position.
 */
#include "session/sandbox/stopped_task_replay.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "base/app_data_dir.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "harness/pi/line_router.h"
#include "harness/pi/mapper.h"
#include "harness/pi/pi_event.h"
#include "harness/pi/wire_summary.h"
#include "sandbox/store/sandbox_files.h"
#include "sandbox/store/state_record.h"
#include "session/reply_pictures.h"
#include "settings/model_lists.h"
#include "settings/session_model.h"
#include "store/session_index_updates.h"

namespace quorvel::session::sandbox {
namespace {

namespace payload = events::payload;
using quorvel::sandbox::ReplayOutcome;

constexpr std::string_view kReplayFailedNotice =
    "zuf reports this task stopped, and what its agent recorded could not be read just now ({}). "
    "Its files are retained; open the task again to retry, or send a message or choose Start "
    "in the sandbox bar to continue.";

// A failed emit is logged and goes no further, so a deaf interface cannot end a replay.
void emit_logged(const SandboxSessionServices& services, const events::AgentEvent& event) {
  if (!services.emitter) return;
  if (auto sent = pi::emit_agent_event(*services.emitter, event); !sent) {
    log::error(kSessionSandboxLogTarget, "[emit err] {}", sent.error().chain());
  }
}

Result<ReplayOutcome> run_exchange(const SandboxSessionServices& services,
                                   std::string_view session_id) {
  const quorvel::sandbox::Metadata record =
      QV_TRY(quorvel::sandbox::load_sandbox_state(session_id));
  if (record.backend != quorvel::sandbox::SandboxBackend::kCloud) {
    return fail(std::string(kLocalVmUnsupported));
  }
  // An empty cursor is passed on as it is, for a session with no saved position.
  const std::optional<std::uint64_t> cursor = quorvel::sandbox::load_agent_cursor(session_id);
  if (services.replay_agent_link) return services.replay_agent_link(session_id, cursor);
  return quorvel::sandbox::replay_agent_link(session_id, cursor);
}

struct Folded {
  std::vector<events::AgentEvent> events;
  // The highest entry id among the counted lines, and the next cursor. It stays empty when none of
  // them carried an id.
  std::optional<std::uint64_t> highest_entry;
  bool any_counted = false;
};

// The "type" and message role of a line whose head did not read.
std::pair<std::optional<std::string>, std::optional<std::string>> type_and_role(
    std::string_view line) {
  // Parsing with exceptions off gives a discarded value for bad JSON, which is not an object, so
  // both results stay empty.
  const nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (!value.is_object()) return out;
  if (const auto type = value.find("type"); type != value.end() && type->is_string()) {
    out.first = type->get<std::string>();
  }
  if (const auto message = value.find("message"); message != value.end() && message->is_object()) {
    if (const auto role = message->find("role"); role != message->end() && role->is_string()) {
      out.second = role->get<std::string>();
    }
  }
  return out;
}

// Turns lines into events and works out how far the cursor may move. With entries 41 (mapped), 42
// (skippable) and 43 (an unknown event), the first two are counted and the highest entry is 42.
Result<Folded> fold_lines(events::SessionLogs& logs, std::string_view session_id,
                          const std::vector<std::string>& lines, bool close_turn) {
  pi::MapperInputs inputs;
  inputs.session_id = std::string(session_id);
  // Numbering continues from the log's next sequence number, so replayed events follow those
  // already stored.
  inputs.sequence =
      std::make_shared<std::atomic<std::uint64_t>>(QV_TRY(logs.next_event_seq(session_id)));
  inputs.context_window = std::make_shared<std::atomic<std::uint64_t>>(0);
  pi::PiEventMapper mapper(std::move(inputs));

  Folded folded;
  std::optional<std::string> last_ended_role;
  for (const std::string& line : lines) {
    const std::optional<pi::WireSummary> head = pi::parse_pi_line(line);
    const std::optional<std::uint64_t> entry = head ? head->entry_id : pi::entry_id_of_line(line);
    std::optional<pi::PiEvent> event;
    // A skippable line is not read in full and yields no event, yet it still counts below and the
    // cursor can pass it. A line that cannot be read is left out of the count.
    if (!head || !head->skippable) {
      auto read = pi::deserialize_pi_event(line);
      if (!read) continue;
      event = std::move(*read);
    }
    auto [type, role] = head ? std::make_pair(head->type, head->role) : type_and_role(line);
    // Noted before the unknown events are dropped, so such a line can still set the last role.
    if (type == "message_end" && role) last_ended_role = role;
    if (event) {
      if (std::holds_alternative<pi::event::ExtensionUiRequest>(*event) ||
          std::holds_alternative<pi::event::Unknown>(*event)) {
        continue;
      }
      pi::map_pi_event(mapper, std::move(*event), folded.events);
    }
    folded.any_counted = true;
    if (entry) folded.highest_entry = std::max(folded.highest_entry.value_or(0), *entry);
  }
  // The settle event makes the mapper produce the turn's end. It goes to a separate list so that
  // only these closing events are altered, not the turns that ended within the replay.
  if (close_turn) {
    std::vector<events::AgentEvent> closing;
    pi::map_pi_event(mapper, pi::event::AgentSettled{.aborted = false}, closing);
    for (auto& event : closing) {
      auto* done = std::get_if<payload::TurnCompleted>(&event.payload);
      // When the last finished message was a tool result, the agent had not answered it, so the
      // turn is marked as aborted instead of ended normally.
      if (done && last_ended_role == "toolResult") {
        done->status = events::TurnStatus::Error;
        done->stop_reason = "aborted";
      }
      folded.events.push_back(std::move(event));
    }
  }
  return folded;
}

Result<void> store_events(const SandboxSessionServices& services, std::string_view session_id,
                          const store::SessionIndexItem& row,
                          std::vector<events::AgentEvent>& list) {
  events::SessionLogs& logs = services.session_logs();
  for (events::AgentEvent& event : list) {
    event.harness = events::HarnessKind::pi_sandbox();
    // Events dropped here are neither emitted nor stored.
    if (!is_stored_event(event) || is_duplicate_web_prompt(logs, session_id, event)) continue;
    if (auto* done = std::get_if<payload::TurnCompleted>(&event.payload)) {
      // The snapshot shows the working tree at the time of the replay, not when the turn ended in
      // the task.
      done->head =
          services.snapshot_working_tree ? services.snapshot_working_tree(row.cwd) : std::nullopt;
    }
    auto* tool = std::get_if<payload::ToolCallCompleted>(&event.payload);
    if (tool && !tool->result.images.empty()) {
      auto& pictures = tool->result.images;
      std::vector<std::optional<std::string>> inline_data;
      for (auto& picture : pictures) {
        picture.path.reset();  // a path inside the cloud task means nothing here
        // Saved before archiving, which is handed the pictures to change, so that the inline data
        // can be put back for the emit.
        inline_data.push_back(picture.url);
      }
      const Result<std::filesystem::path> folder = services.attachments_dir
                                                       ? services.attachments_dir(session_id)
                                                       : [&]() -> Result<std::filesystem::path> {
        // A missing data directory returns from this lambda only; the failed folder is passed on
        // to the archiving and does not end the replay here.
        return task_attachments_dir(QV_TRY(app_data_dir()), session_id);
      }();
      archive_tool_pictures(folder, pictures, services.queue_thumbnail);
      // The interface gets the inline data once; the log keeps the copies.
      for (std::size_t i = 0; i < pictures.size(); ++i) pictures[i].url = inline_data[i];
      emit_logged(services, event);
      // Cleared again before the append, or the log would hold the whole picture data.
      for (auto& picture : pictures) picture.url.reset();
    } else {
      emit_logged(services, event);
    }
    QV_TRY_VOID(logs.append_agent_event(session_id, event));
  }
  return ok();
}

Result<void> advance_cursor(std::string_view session_id, const Folded& folded) {
  if (!folded.any_counted || !folded.highest_entry) return ok();
  const std::optional<std::uint64_t> saved = quorvel::sandbox::load_agent_cursor(session_id);
  // The cursor never moves back: with 50 saved and 42 as the highest entry, it stays at 50.
  if (saved && *saved >= *folded.highest_entry) return ok();
  return quorvel::sandbox::save_agent_cursor(session_id, *folded.highest_entry);
}

Result<void> take_fast_refusals(const SandboxSessionServices& services, std::string_view session_id,
                                const ReplayOutcome& outcome) {
  if (outcome.fast_refusals.empty()) return ok();
  bool any_new = false;
  for (const auto& refusal : outcome.fast_refusals) {
    // The call stands on its own line so that each refusal is recorded; inside the `||` it would
    // be skipped once one was new.
    const bool fresh = services.note_fast_refusal
                           ? services.note_fast_refusal(refusal.provider, refusal.model)
                           : settings::note_fast_refusal(refusal.provider, refusal.model);
    any_new = any_new || fresh;
  }
  if (any_new && services.emitter) {
    (void)services.emitter->emit(settings::kModelsChangedEvent, "null");
  }
  // Done even when no refusal is new, since this session may still have fast mode set.
  QV_TRY_VOID(store::clear_session_fast(*services.index, session_id));
  return append_host_notice(services, session_id, kFastUnavailableNotice);
}

}  // namespace

std::string replay_failed_notice(const Error& error) {
  return fmt::format(kReplayFailedNotice, error.chain());
}

Result<void> append_host_notice(const SandboxSessionServices& services, std::string_view session_id,
                                std::string_view text) {
  events::SessionLogs& logs = services.session_logs();
  const events::SessionSummary summary = QV_TRY(logs.scan_session_log(session_id));
  // The same text already at the end of the log is not added again, so repeated failed replays do
  // not pile up notices. A different error gives a different text and a new notice.
  if (summary.trailing_notice == text) return ok();
  events::AgentEvent notice =
      events::make_agent_event(std::string(session_id), events::HarnessKind::pi_sandbox(),
                               payload::HostNotice{.text = std::string(text)});
  notice.seq = QV_TRY(logs.next_event_seq(session_id));
  // Stored before it is emitted, so the interface does not show a notice the log failed to take.
  QV_TRY_VOID(logs.append_agent_event(session_id, notice));
  emit_logged(services, notice);
  return ok();
}

void emit_row_status(const SandboxSessionServices& services, std::string_view session_id) {
  auto row = services.index->find_session_item(session_id);
  // A failed lookup and a missing row both end quietly; there is no status to send.
  if (!row || !*row) return;
  nlohmann::ordered_json payload = {{"sessionId", session_id},
                                    {"status", store::session_status_name((*row)->status)},
                                    {"modified", (*row)->modified},
                                    {"stop", nullptr}};
  // The key is present either way: null by default, or the row's own value when its JSON has one.
  if (auto tree = json::to_tree(**row); tree.contains("stop")) payload["stop"] = tree["stop"];
  if (services.emitter) {
    if (auto sent = services.emitter->emit(kSessionStatusEvent, payload.dump()); !sent) {
      log::error(kSessionSandboxLogTarget, "[status emit err] {}", sent.error().chain());
    }
  }
}

Result<void> replay_stopped_task_agent(const SandboxSessionServices& services,
                                       std::string_view session_id,
                                       const store::SessionIndexItem& row) {
  // A live agent writes to the log itself, so a replay beside it could store the same work twice.
  if (services.manager && services.manager->has_agent(session_id)) return ok();
  events::SessionLogs& logs = services.session_logs();
  // Read before anything is appended, because replayed events can change it; the decisions below
  // all rest on this first state.
  const bool open_turn = QV_TRY(logs.scan_session_log(session_id)).turn_open;

  Result<ReplayOutcome> outcome = run_exchange(services, session_id);
  if (!outcome) {
    log::warn(kSessionSandboxLogTarget, "sandbox {}: could not replay the stopped task's agent: {}",
              session_id, outcome.error().chain());
    // A failed exchange is not returned as an error. With a turn open the user is told in the
    // transcript; otherwise only the log file has it.
    if (open_turn) {
      QV_TRY_VOID(append_host_notice(services, session_id, replay_failed_notice(outcome.error())));
    }
  } else {
    // An open turn is closed only if the agent was no longer streaming. If it was, the turn stays
    // as replayed and the notice below says the task stopped while working.
    const bool close_turn = open_turn && !outcome->streaming;
    Folded folded = QV_TRY(fold_lines(logs, session_id, outcome->lines, close_turn));
    QV_TRY_VOID(store_events(services, session_id, row, folded.events));
    QV_TRY_VOID(advance_cursor(session_id, folded));
    QV_TRY_VOID(take_fast_refusals(services, session_id, *outcome));
    if (open_turn && outcome->streaming) {
      QV_TRY_VOID(append_host_notice(services, session_id, kStoppedWhileWorkingNotice));
    }
  }
  // The test uses the caller's copy of the row, while the status sent is read afresh from the
  // index, so it shows changes made since.
  if (row.status == store::SessionStatus::InProgress) emit_row_status(services, session_id);
  return ok();
}

}  // namespace quorvel::session::sandbox
