/*
 * A transcription takes a hold, makes sure its model is in the slot, moves the model out for the
 * run and puts it back afterwards. Two counters sort out stale work: the generation discards a
 * load that an unload has overtaken, and the activity count disarms an idle countdown that a later
 * use has overtaken. Exceptions from the backend that derive from std::exception come back as
 * failed results.
 */
#include "transcription/engine_host.h"

#include <exception>

#include "base/log.h"
#include "transcription/log_targets.h"

namespace quorvel::transcription {

struct DictationEngine::Shared {
  DelayedTask after;
  EngineBackend backend;
  std::chrono::nanoseconds idle_timeout;
  std::mutex slot_mutex;
  std::optional<LoadedModel> slot;
  std::atomic<std::uint64_t> generation{0};
  // Held across a whole load while slot_mutex is not, so the slot can still be read or emptied
  // during a slow load.
  std::mutex load_lock;
  std::atomic<std::uint64_t> activity{0};
  std::atomic<std::uint64_t> users{0};
  // Only the latest countdown can unload, so an older one is cancelled when
  // a new one is armed: one pending timer at a time.
  std::mutex countdown_mutex;
  std::shared_ptr<void> countdown;
};

DictationEngine::DictationEngine(DelayedTask after, EngineBackend backend,
                                 std::chrono::nanoseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->after = std::move(after);
  shared_->backend = std::move(backend);
  shared_->idle_timeout = idle_timeout;
}

std::uint64_t DictationEngine::generation() const { return shared_->generation.load(); }

Result<void> DictationEngine::ensure_loaded(const std::string& model_id,
                                            const std::filesystem::path& model_path,
                                            std::uint64_t generation) const {
  Shared& s = *shared_;
  // The raised count makes the stamps of earlier countdowns stale, even if their timers still
  // fire.
  s.activity.fetch_add(1);
  {
    std::lock_guard slot(s.slot_mutex);
    if (s.slot && s.slot->model_id == model_id) {
      arm_idle_unload();
      return ok();
    }
  }
  Result<void> result = ok();
  {
    std::lock_guard load(s.load_lock);
    bool loaded_meanwhile = false;
    {
      std::lock_guard slot(s.slot_mutex);
      loaded_meanwhile = s.slot && s.slot->model_id == model_id;
    }
    // A request that an unload has already overtaken skips the load and still returns ok, so
    // transcribe checks the slot again for itself.
    if (!loaded_meanwhile && s.generation.load() == generation) {
      Result<LoadedModel> loaded = fail(std::string(kLoaderPanicked));
      try {
        loaded = s.backend.load(model_path);
      } catch (const std::exception&) {
        loaded = fail(std::string(kLoaderPanicked));
      }
      if (!loaded) {
        result = fail(loaded.error());
      } else {
        loaded->model_id = model_id;
        // Declared outside the inner block, so the replaced model is destroyed after slot_mutex is
        // released.
        std::optional<LoadedModel> dropped;
        {
          std::lock_guard slot(s.slot_mutex);
          if (s.generation.load() == generation) {
            dropped = std::exchange(s.slot, std::move(*loaded));
          }
        }
        // A model loaded under an older generation is dropped here, with the lock free.
      }
    }
  }
  arm_idle_unload();
  return result;
}

Result<std::string> DictationEngine::transcribe(const std::string& model_id,
                                                const std::filesystem::path& model_path,
                                                std::span<const float> samples) const {
  // Declared before the slot lock and so released after it: the new countdown is armed once the
  // slot is free.
  Hold held(*this);
  QV_TRY_VOID(ensure_loaded(model_id, model_path, generation()));
  Shared& s = *shared_;
  std::lock_guard slot(s.slot_mutex);
  if (!s.slot || s.slot->model_id != model_id) return fail(std::string(kModelChanged));
  // The slot stays empty during the run, so a throw leaves no model behind in it. A failure that
  // run returns normally still puts the model back.
  LoadedModel loaded = std::move(*s.slot);
  s.slot.reset();
  Result<std::string> text = fail(std::string(kRunPanicked));
  try {
    text = s.backend.run(loaded, samples);
  } catch (const std::exception&) {
    // The model is lost with the run; the next use loads it again.
    return fail(std::string(kRunPanicked));
  }
  s.slot = std::move(loaded);
  return text;
}

void DictationEngine::unload() const {
  Shared& s = *shared_;
  // Raised before the slot lock is taken: a load stored just before is removed below, and a later
  // one sees the new generation and is not stored.
  s.generation.fetch_add(1);
  std::optional<LoadedModel> dropped;
  std::lock_guard slot(s.slot_mutex);
  dropped = std::exchange(s.slot, std::nullopt);
}

std::optional<std::string> DictationEngine::loaded_model_id() const {
  std::lock_guard slot(shared_->slot_mutex);
  if (!shared_->slot) return std::nullopt;
  return shared_->slot->model_id;
}

void DictationEngine::arm_idle_unload() const {
  // From a count of 4 the stamp is 5; a later use moves the count to 6 or more, and this countdown
  // then does nothing.
  std::uint64_t stamp = shared_->activity.fetch_add(1) + 1;
  if (!shared_->after) return;
  // The task holds the shared parts weakly: the pending timer never keeps
  // the engine alive.
  std::weak_ptr<Shared> weak = shared_;
  auto countdown = shared_->after(shared_->idle_timeout, [weak, stamp] {
    if (auto shared = weak.lock()) DictationEngine(shared).idle_unload(stamp);
  });
  std::lock_guard lock(shared_->countdown_mutex);
  std::swap(shared_->countdown, countdown);
  // The older countdown is cancelled as `countdown` goes, after the lock.
}

void DictationEngine::idle_unload(std::uint64_t stamp) const {
  Shared& s = *shared_;
  std::optional<LoadedModel> dropped;
  std::lock_guard slot(s.slot_mutex);
  if (!s.slot || s.activity.load() != stamp || s.users.load() != 0) return;
  s.generation.fetch_add(1);
  dropped = std::exchange(s.slot, std::nullopt);
  log::info(kEngineLogTarget, "dictation model unloaded after {} idle minutes",
            std::chrono::duration_cast<std::chrono::minutes>(s.idle_timeout).count());
}

DictationEngine::Hold::Hold(DictationEngine engine)
    : engine_(std::make_shared<DictationEngine>(std::move(engine))) {
  engine_->shared_->users.fetch_add(1);
  engine_->shared_->activity.fetch_add(1);
}

DictationEngine::Hold::~Hold() {
  // Lowered before arming, because a countdown that fires while a hold lives does nothing and does
  // not repeat.
  engine_->shared_->users.fetch_sub(1);
  engine_->arm_idle_unload();
}

}  // namespace quorvel::transcription
