// Streamed text and tool input: the deltas of one block joined for
// `kDeltaFlushDelay` and emitted as one (the first after a quiet spell goes
// out alone, at once), and the block being streamed now.
#include <memory>
#include <mutex>
#include <utility>

#include "session/session_manager.h"
#include "session/session_runtime.h"

namespace quorvel::session {

namespace payload = events::payload;

namespace {

bool is_joinable_delta(const events::AgentEvent& event) {
  auto* delta = std::get_if<payload::Delta>(&event.payload);
  return delta && (std::holds_alternative<payload::Delta::TextDelta>(delta->value) ||
                   std::holds_alternative<payload::Delta::InputDelta>(delta->value));
}

}  // namespace

bool join_delta(events::AgentEvent& pending, const events::AgentEvent& next) {
  if (pending.session_id != next.session_id || pending.subagent != next.subagent) return false;
  auto* into = std::get_if<payload::Delta>(&pending.payload);
  auto* from = std::get_if<payload::Delta>(&next.payload);
  if (!into || !from) return false;
  if (auto* text = std::get_if<payload::Delta::TextDelta>(&into->value)) {
    auto* more = std::get_if<payload::Delta::TextDelta>(&from->value);
    if (!more || more->block != text->block) return false;
    text->text += more->text;
    return true;
  }
  if (auto* input = std::get_if<payload::Delta::InputDelta>(&into->value)) {
    auto* more = std::get_if<payload::Delta::InputDelta>(&from->value);
    if (!more || more->block != input->block) return false;
    input->partial_json += more->partial_json;
    return true;
  }
  return false;
}

// Emits the pending delta (only the one of `only_generation` when given, so
// a late timer never emits a newer delta ahead of an older one).
void SessionManager::flush_delta(Runtime& runtime, std::optional<std::uint64_t> only_generation) {
  std::optional<events::AgentEvent> pending;
  runtime::Timer timer;
  {
    std::lock_guard lock(runtime.delta_mutex);
    if (only_generation && *only_generation != runtime.delta_generation) return;
    pending = std::exchange(runtime.pending_delta, std::nullopt);
    // Set under the lock, so a delta that comes while this one is being
    // emitted waits behind it rather than going out first.
    if (pending) runtime.deltas_joined_until = options_.clock->monotonic_now() + kDeltaFlushDelay;
    if (!only_generation) timer = std::move(runtime.delta_timer);
  }
  // Outside the lock: a timer that is firing finishes its emission first.
  timer.cancel();
  if (pending)
    (void)store_and_emit(runtime.session_id, std::move(*pending), false, Unsaved::kDropped,
                         &runtime);
}

bool SessionManager::hold_delta(const std::shared_ptr<Runtime>& runtime,
                                events::AgentEvent& event) {
  if (!options_.runtime || !is_joinable_delta(event)) return false;
  std::optional<events::AgentEvent> earlier;
  runtime::Timer old_timer;
  bool leading = false;
  {
    std::lock_guard lock(runtime->delta_mutex);
    if (runtime->pending_delta && join_delta(*runtime->pending_delta, event)) return true;
    // The first piece of a stream is not held back: the page shows it as
    // soon as it comes, and joins the pieces after it.
    const auto now = options_.clock->monotonic_now();
    leading = !runtime->pending_delta &&
              (!runtime->deltas_joined_until || now >= *runtime->deltas_joined_until);
    if (leading) runtime->deltas_joined_until = now + kDeltaFlushDelay;
  }
  if (leading) {
    (void)store_and_emit(runtime->session_id, std::move(event), false, Unsaved::kDropped,
                         runtime.get());
    return true;
  }
  {
    std::lock_guard lock(runtime->delta_mutex);
    if (runtime->pending_delta && join_delta(*runtime->pending_delta, event)) return true;
    earlier = std::exchange(runtime->pending_delta, std::move(event));
    const auto generation = ++runtime->delta_generation;
    old_timer = std::move(runtime->delta_timer);
    std::weak_ptr<SessionManager> weak_manager = weak_from_this();
    std::weak_ptr<Runtime> weak = runtime;
    runtime->delta_timer =
        options_.runtime->after(kDeltaFlushDelay, [weak_manager, weak, generation] {
          auto manager = weak_manager.lock();
          auto held = weak.lock();
          if (manager && held) manager->flush_delta(*held, generation);
        });
  }
  old_timer.cancel();
  if (earlier)
    (void)store_and_emit(runtime->session_id, std::move(*earlier), false, Unsaved::kDropped,
                         runtime.get());
  return true;
}

std::optional<StreamPreview> SessionManager::stream_preview(std::string_view session_id) {
  std::shared_ptr<Runtime> runtime;
  {
    std::lock_guard lock(mutex_);
    auto found = runtimes_.find(session_id);
    if (found == runtimes_.end()) return std::nullopt;
    runtime = found->second;
  }
  std::lock_guard lock(runtime->preview_mutex);
  return runtime->preview;
}

}  // namespace quorvel::session
