// The queue of follow-ups: a prompt that waits for the running turn, its
// delivery when a tool call starts or ends or the turn ends, the user's
// Send now and take back, and the queue files that keep every follow-up on
// disk until it is delivered, taken back or settled.
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>

#include "base/ids.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "session/log_targets.h"
#include "session/session_manager.h"
#include "session/session_runtime.h"

namespace quorvel::session {

namespace payload = events::payload;
using nlohmann::ordered_json;

ordered_json queued_send_json(const QueuedSend& queued) {
  return ordered_json{{"id", queued.id},
                      {"sessionId", queued.session_id},
                      {"text", queued.text},
                      {"attachmentPaths", queued.attachment_paths}};
}

// Best effort: without an emitter nothing is sent, and a failed emit is logged while the caller
// carries on. The event says that the follow-up no longer waits, not that the agent got it, since
// deliver_queued sends it after a failed prompt too.
void SessionManager::emit_queued_settled(std::string_view session_id, std::string_view queued_id) {
  if (!options_.emitter) return;
  ordered_json payload = {{"sessionId", session_id}, {"id", queued_id}};
  if (auto sent = options_.emitter->emit(kQueuedSettledEvent, payload.dump()); !sent)
    log::error(kSessionLogTarget, "[queued settled emit err] {}", sent.error().chain());
}

// Keeps the follow-up in two places: the session's pending list, which is mirrored to its file,
// and runtime.queue, which the drain empties. queue_mutex is taken first and held over both steps,
// so a drain finds the item only once it is on disk. Keep this order of queue_mutex before
// pending_mutex_.
Result<QueuedSend> SessionManager::queue_send(Runtime& runtime, const std::string& text,
                                              const std::vector<std::string>& attachment_paths) {
  QueuedSend item{uuid_v7(), runtime.session_id, text, attachment_paths};
  // The limit applies to the serialised item, so the ids, the attachment paths and JSON escapes
  // count towards it as well as the text.
  if (json::write(item).size() > kQueuedSendBytesLimit)
    return fail(std::string(kQueuedSendTooLarge));
  std::lock_guard queue(runtime.queue_mutex);
  {
    std::lock_guard pending(pending_mutex_);
    auto& list = pending_locked(runtime.session_id);
    // Restored follow-ups and those being sent count too, because they are still in the list.
    // pending_locked stops loading at the same limit.
    if (list.size() >= kQueuedSendsLimit) return fail(std::string(kQueueFull));
    list.push_back({item, false, false});
    // On disk before the answer says it is queued.
    if (auto written = write_pending_locked(runtime.session_id, list); !written) {
      // The lock is still held, so the last entry is the one just added and the list is back to
      // what it was before the call.
      list.pop_back();
      return fail(Error::with_cause(std::string(kQueueNotKept), written.error()));
    }
  }
  runtime.queue.push_back(item);
  return item;
}

// The failure is in the history; when the log cannot take it either, the
// interface still hears it.
void SessionManager::record_unsent_queued(Runtime& runtime, std::string_view error) {
  auto failure = events::make_agent_event(
      runtime.session_id, runtime.harness,
      payload::Error{.source = events::ErrorSource::Process,
                     .message = fmt::format("This message could not be sent: {}", error),
                     .fatal = false});
  if (auto kept = store_and_emit(runtime.session_id, std::move(failure), true, Unsaved::kShown);
      !kept)
    log::error(kSessionLogTarget, "[queued flush log err] {}", kept.error().chain());
}

// Sends one follow-up that the caller has already removed from its queue; callers hold
// drain_mutex, so deliveries to one agent do not interleave. Success or failure, the item is
// settled and forgotten: a failed one is not retried but shows up in the history as an error.
// `delivered` is written on success only, so over several calls it keeps the value of the last
// prompt that went through.
Result<void> SessionManager::deliver_queued(Runtime& runtime, const QueuedSend& item,
                                            std::string_view log_label,
                                            std::optional<std::uint64_t>& delivered) {
  bool steer;
  {
    std::lock_guard turn(runtime.turn_mutex);
    // A snapshot: the turn lock is released again before prompt_agent runs.
    steer = runtime.turn.turn_open;
  }
  auto sent = prompt_agent(runtime, std::nullopt, item.text, item.attachment_paths, true, steer);
  // The file entry goes only after prompt_agent has answered. If the process dies before that, the
  // follow-up is still on disk and comes back as a parked one.
  emit_queued_settled(item.session_id, item.id);
  forget_pending(item.session_id, item.id);
  if (!sent) {
    log::error(kSessionLogTarget, "[{}] {}", log_label, sent.error().chain());
    record_unsent_queued(runtime, sent.error().text());
    return fail(std::move(sent.error()));
  }
  delivered = *sent;
  return ok();
}

// Delivers everything queued so far, oldest first. `watched` names one follow-up whose failure the
// caller wants returned; empty means none, and other failures reach just the log and the history.
std::optional<Error> SessionManager::drain_queued_sends(const std::shared_ptr<Runtime>& runtime,
                                                        std::string_view watched) {
  std::lock_guard drain(runtime->drain_mutex);
  std::deque<QueuedSend> items;
  {
    std::lock_guard queue(runtime->queue_mutex);
    // Swapping the whole queue out keeps queue_mutex free while the agent is prompted, so
    // queue_send need not wait for it. From here on cancel_queued no longer finds these items in
    // runtime->queue; what is queued meanwhile waits for the next drain.
    items.swap(runtime->queue);
  }
  std::optional<std::uint64_t> delivered;
  std::optional<Error> watched_failure;
  for (auto& item : items) {
    // Tested again for each item, because the agent can end between two deliveries.
    if (runtime->settled) {
      // The agent ended while the drain ran: the rest cannot reach it.
      if (exiting_) continue;  // kept in its file for the next start
      record_unsent_queued(*runtime, kAgentStopped);
      emit_queued_settled(item.session_id, item.id);
      forget_pending(item.session_id, item.id);
      if (!watched.empty() && item.id == watched)
        watched_failure = Error::message(std::string(kAgentStopped));
      continue;
    }
    auto sent = deliver_queued(*runtime, item, "queued flush err", delivered);
    if (!sent && !watched.empty() && item.id == watched) watched_failure = std::move(sent.error());
  }
  // Called once for the batch, with the last value: if three prompts answer 4, 5 and 6, it gets 6.
  // When all of them failed it is not called.
  if (delivered) mark_turn_busy(*runtime, *delivered);
  return watched_failure;
}

void SessionManager::spawn_drain(const std::shared_ptr<Runtime>& runtime) {
  {
    std::lock_guard queue(runtime->queue_mutex);
    if (runtime->queue.empty()) return;
  }
  // The task holds the manager weakly, so a waiting drain does not keep it alive, but it shares
  // ownership of the runtime it will drain. A drain that finds the queue already emptied does
  // nothing.
  std::weak_ptr<SessionManager> weak = weak_from_this();
  auto task = [weak, runtime] {
    if (auto manager = weak.lock()) (void)manager->drain_queued_sends(runtime);
  };
  if (!options_.runtime || !options_.runtime->spawn(std::move(task))) {
    // No runtime to deliver from (shutting down): the agent is going too.
    log::warn(kSessionLogTarget, "task {}: queued prompts wait for the agent's end",
              runtime->session_id);
  }
}

// Sends one follow-up ahead of the others, looking first in the live agent's queue and then among
// the parked ones. For a live agent the answer is ok even when the delivery fails, because
// deliver_queued has already recorded that failure in the history.
Result<void> SessionManager::flush_queued_now(std::string_view session_id,
                                              std::string_view queued_id) {
  auto runtime = find_runtime(session_id);
  std::optional<QueuedSend> item;
  if (runtime) {
    std::lock_guard queue(runtime->queue_mutex);
    for (auto it = runtime->queue.begin(); it != runtime->queue.end(); ++it) {
      if (it->id == queued_id) {
        item = std::move(*it);
        // Removed under queue_mutex, so a drain starting now cannot deliver it a second time. The
        // erase invalidates the iterator, hence the break.
        runtime->queue.erase(it);
        break;
      }
    }
  }
  if (!item) {
    if (auto parked = take_parked(session_id, queued_id)) return send_parked(session_id, *parked);
    if (!runtime) return fail(std::string(kNotRunning));
    return fail(fmt::format("no queued prompt {}", queued_id));
  }
  std::optional<std::uint64_t> delivered;
  {
    // Waits for a running drain to finish.
    std::lock_guard drain(runtime->drain_mutex);
    (void)deliver_queued(*runtime, *item, "send now err", delivered);
  }
  if (delivered) mark_turn_busy(*runtime, *delivered);
  return ok();
}

// A restored follow-up goes to the live agent as a queued one would; with
// none it is sent as the user's own send with the session's settings.
Result<void> SessionManager::send_parked(std::string_view session_id, const QueuedSend& item) {
  if (auto runtime = find_runtime(session_id)) {
    std::optional<std::uint64_t> delivered;
    {
      std::lock_guard drain(runtime->drain_mutex);
      (void)deliver_queued(*runtime, item, "send now err", delivered);
    }
    if (delivered) mark_turn_busy(*runtime, *delivered);
    return ok();
  }
  // The lambda catches the early returns of QV_TRY and fail, so that each failure on this path
  // reaches the untake_parked below instead of leaving the function.
  auto sent = [&]() -> Result<SendOutcome> {
    auto row = QV_TRY(options_.index->find_session_item(session_id));
    if (!row) return fail(std::string(kNoSuchSession));
    SendRequest request;
    request.session_id = std::string(session_id);
    request.prompt = item.text;
    request.attachment_paths = item.attachment_paths;
    request.harness = row->harness;
    request.model = row->model;
    request.effort = row->effort;
    request.permission_mode = row->permission_mode;
    request.fast = row->fast;
    request.cwd = row->project_path;
    return send_prompt(request);
  }();
  if (!sent) {
    // The follow-up was only marked as taken, so clearing the mark makes it listed and sendable
    // again; its file was not touched.
    untake_parked(session_id, item.id);
    return fail(std::move(sent.error()));
  }
  forget_pending(session_id, item.id);
  emit_queued_settled(session_id, item.id);
  return ok();
}

// Without an id this takes back the newest: the end of the live queue, and only when that is empty
// the last parked one. With A and B queued live and P parked, three calls return B, A and P. An
// empty result means there was nothing left to take back, for instance because a drain already
// holds the item. No settled event is sent; the caller has the item itself.
std::optional<QueuedSend> SessionManager::cancel_queued(
    std::string_view session_id, const std::optional<std::string>& queued_id) {
  std::optional<QueuedSend> removed;
  if (auto runtime = find_runtime(session_id)) {
    std::lock_guard queue(runtime->queue_mutex);
    auto& items = runtime->queue;
    auto found = items.end();
    if (!queued_id && !items.empty()) found = std::prev(items.end());
    if (queued_id)
      found = std::find_if(items.begin(), items.end(),
                           [&](const QueuedSend& queued) { return queued.id == *queued_id; });
    if (found != items.end()) {
      removed = std::move(*found);
      items.erase(found);
    }
  }
  if (!removed) {
    removed = take_parked(session_id,
                          queued_id ? std::optional<std::string_view>(*queued_id) : std::nullopt);
  }
  if (removed) forget_pending(session_id, removed->id);
  return removed;
}

std::vector<QueuedSend> SessionManager::list_queued(std::string_view session_id) {
  std::vector<QueuedSend> listed;
  // Checked first because pending_locked builds a file path from the id.
  if (!is_valid_session_id(session_id)) return listed;
  std::lock_guard pending(pending_mutex_);
  // Covers live and parked follow-ups alike. One that a drain is delivering stays listed until
  // deliver_queued forgets it; a parked one being sent is hidden by its taken mark.
  for (const auto& entry : pending_locked(session_id))
    if (!entry.taken) listed.push_back(entry.send);
  drop_if_empty_locked(session_id);
  return listed;
}

// Adds a notice to the log of each session whose follow-ups were restored from disk, and returns
// how many sessions got one. A session that cannot be told is skipped and its queue file stays as
// it is.
std::size_t SessionManager::announce_restored_follow_ups() {
  auto sessions = logs_.sessions_folder();
  if (!sessions) {
    log::warn(kSessionLogTarget, "[queued restore err] {}", sessions.error().chain());
    return 0;
  }
  std::size_t announced = 0;
  for (const auto& session_id : sessions_with_queued_sends(sessions->parent_path())) {
    std::size_t waiting = 0;
    {
      std::lock_guard pending(pending_mutex_);
      // Only parked entries count; the others were queued in this process and go to a live agent.
      for (const auto& entry : pending_locked(session_id)) waiting += entry.parked ? 1 : 0;
      drop_if_empty_locked(session_id);
    }
    if (waiting == 0) continue;
    auto row = options_.index->find_session_item(session_id);
    if (!row || !*row) continue;
    const std::string text = restored_follow_ups_notice(waiting);
    auto summary = logs_.scan_session_log(session_id);
    // The same notice is not repeated at each start: if the log already ends with this very text,
    // nothing is added. When the log cannot be scanned, the notice is written anyway.
    if (summary && summary->trailing_notice == text) continue;
    auto notice = events::make_agent_event(session_id, (*row)->harness, payload::HostNotice{text});
    if (auto kept = store_and_emit(session_id, std::move(notice), true); !kept) {
      log::warn(kSessionLogTarget, "session {}: could not say its follow-ups wait: {}", session_id,
                kept.error().chain());
      continue;
    }
    log::info(kSessionLogTarget, "session {}: {} queued follow-ups restored", session_id, waiting);
    ++announced;
  }
  return announced;
}

// Beside the session's log: the data directory its sessions folder is in.
Result<std::filesystem::path> SessionManager::queue_file(std::string_view session_id) {
  auto sessions = QV_TRY(logs_.sessions_folder());
  return queued_sends_path(sessions.parent_path(), session_id);
}

// Requires pending_mutex_. The first look at a session loads its file; later ones use memory.
// Going through here before a write matters, since write_pending_locked writes the whole list and
// must include the restored entries. The reference points into pending_, so do not use it after
// the lock is released or the entry erased.
SessionManager::PendingSends& SessionManager::pending_locked(std::string_view session_id) {
  auto found = pending_.find(session_id);
  if (found != pending_.end()) return found->second;
  PendingSends list;
  // What the file holds now was queued before this process: it waits for the user.
  auto read = [&]() -> Result<std::vector<QueuedSend>> {
    return read_queued_sends(QV_TRY(queue_file(session_id)));
  }();
  if (!read) {
    log::warn(kSessionLogTarget, "session {}: its queued follow-ups could not be read: {}",
              session_id, read.error().chain());
  } else {
    for (auto& send : *read) {
      // Entries that carry another session's id, or come after the limit is reached, are left out
      // of the list.
      if (send.session_id != session_id || list.size() >= kQueuedSendsLimit) continue;
      list.push_back({std::move(send), true, false});
    }
  }
  return pending_.emplace(std::string(session_id), std::move(list)).first->second;
}

// Requires pending_mutex_. Entries marked taken are written too, so a follow-up being sent stays
// on disk until it is forgotten. The flags are not saved: whatever is loaded later comes back
// parked and not taken.
Result<void> SessionManager::write_pending_locked(std::string_view session_id,
                                                  const PendingSends& list) {
  std::vector<QueuedSend> sends;
  sends.reserve(list.size());
  for (const auto& entry : list) sends.push_back(entry.send);
  return write_queued_sends(QV_TRY(queue_file(session_id)), sends);
}

void SessionManager::forget_pending(std::string_view session_id, std::string_view queued_id) {
  std::lock_guard pending(pending_mutex_);
  auto& list = pending_locked(session_id);
  auto before = list.size();
  std::erase_if(list, [&](const PendingSend& entry) { return entry.send.id == queued_id; });
  // An unknown id leaves the file unwritten.
  if (list.size() == before) return;
  if (auto written = write_pending_locked(session_id, list); !written) {
    log::error(kSessionLogTarget, "[queued file err] {}", written.error().chain());
    return;
  }
  // Dropped only after the file was written to match. `list` refers into pending_ and must not be
  // used past this erase.
  if (list.empty()) pending_.erase(pending_.find(session_id));
}

// Marks a parked follow-up as taken instead of removing it, so a second request cannot pick it
// while it is being sent. The caller must finish with forget_pending or untake_parked. The walk
// runs from the back, so without an id the newest is chosen; entries that are not parked belong to
// runtime.queue and are passed over.
std::optional<QueuedSend> SessionManager::take_parked(std::string_view session_id,
                                                      std::optional<std::string_view> queued_id) {
  if (!is_valid_session_id(session_id)) return std::nullopt;
  std::lock_guard pending(pending_mutex_);
  auto& list = pending_locked(session_id);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (!it->parked || it->taken || (queued_id && it->send.id != *queued_id)) continue;
    it->taken = true;
    return it->send;
  }
  drop_if_empty_locked(session_id);
  return std::nullopt;
}

// An empty list is what an absent file says: sessions only looked at keep
// no entry.
void SessionManager::drop_if_empty_locked(std::string_view session_id) {
  auto found = pending_.find(session_id);
  if (found != pending_.end() && found->second.empty()) pending_.erase(found);
}

void SessionManager::untake_parked(std::string_view session_id, std::string_view queued_id) {
  std::lock_guard pending(pending_mutex_);
  for (auto& entry : pending_locked(session_id))
    if (entry.send.id == queued_id) entry.taken = false;
}

}  // namespace quorvel::session
