/*
 * Sends notifications for sessions through a NotificationLayer and turns a click on one into a
 * call with its session id. The state sits in a shared Core; callbacks given to the layer hold it
 * weakly, so a late answer finds either a live Core or nothing. The first `notify` starts the
 * authorisation check and queues its delivery, `authorised` flushes the queue, `deliver` sends,
 * and `register_watch` records what was sent. The mutex is released before each call into the
 * layer, because a layer may call back on the same thread and those callbacks take the same
 * non-recursive mutex.
 */
#include "platform/desktop/notifications.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace quorvel::desktop {

NotificationContent notification_content(std::string_view kind, std::string title,
                                         std::string body) {
  return {std::move(title), std::move(body),
          kind == kAskingKind ? std::string(kAskingSound) : std::string()};
}

// Has to be owned by a shared_ptr, as the constructor arranges: `weak_from_this` yields an empty
// pointer otherwise and each callback would do nothing.
struct SessionNotifications::Core : std::enable_shared_from_this<Core> {
  struct Watch {
    std::string identifier;
    std::string session_id;
    // Whoever flips this first settles the watch: an answer, displacement or shutdown. An answer
    // that comes later is dropped.
    std::atomic<bool> ended{false};
  };
  struct Delivery {
    std::string session_id;
    NotificationContent content;
  };
  enum class Authorisation { kNotTried, kTrying, kDone };

  Activated on_activated;
  std::chrono::milliseconds wait_limit{0};

  mutable std::mutex mutex;
  std::shared_ptr<NotificationLayer> layer;  // null once shut down
  Authorisation authorisation = Authorisation::kNotTried;
  std::vector<Delivery> waiting;  // for the authorisation check
  // Oldest at the front. Answered watches stay here until the next registration clears them out.
  std::deque<std::shared_ptr<Watch>> watches;

  void notify(Delivery delivery) {
    std::shared_ptr<NotificationLayer> to;
    bool ask = false;
    {
      std::lock_guard lock(mutex);
      if (!layer) return;
      if (authorisation != Authorisation::kDone) {
        // Queued under the lock that `authorised` swaps the queue under, so a delivery is either
        // in that swap or sees kDone. With three calls before the answer, the first asks and the
        // other two return after queueing.
        waiting.push_back(std::move(delivery));
        ask = authorisation == Authorisation::kNotTried;
        authorisation = Authorisation::kTrying;
        if (!ask) return;
      }
      to = layer;
    }
    if (!ask) return deliver(*to, std::move(delivery));
    std::weak_ptr<Core> weak = weak_from_this();
    to->authorise([weak](Result<bool> granted) {
      if (!granted)
        log::error(kNotificationsLogTarget, "[notify auth err] {}", granted.error().text());
      if (auto core = weak.lock()) core->authorised();
    });
  }

  // The check is done, whatever it found: the deliveries that waited go now.
  void authorised() {
    std::shared_ptr<NotificationLayer> to;
    std::vector<Delivery> ready;
    {
      std::lock_guard lock(mutex);
      authorisation = Authorisation::kDone;
      ready.swap(waiting);
      to = layer;
    }
    if (!to) return;
    for (auto& delivery : ready) deliver(*to, std::move(delivery));
  }

  void deliver(NotificationLayer& to, Delivery delivery) {
    // Made before the send because both callbacks share it: the first fills in the identifier, the
    // second reads the session id.
    auto watch = std::make_shared<Watch>();
    watch->session_id = std::move(delivery.session_id);
    std::weak_ptr<Core> weak = weak_from_this();
    to.send(
        std::move(delivery.content), wait_limit,
        [weak, watch](Result<NotificationHandle> sent) {
          if (!sent) {
            log::error(kNotificationsLogTarget, "[notify err] {}", sent.error().text());
            return;
          }
          watch->identifier = sent->identifier;
          if (auto core = weak.lock()) core->register_watch(watch);
        },
        [weak, watch](const NotificationHandle&, Result<NotificationResponse> response) {
          // Displaced, shut down or already answered.
          if (watch->ended.exchange(true)) return;
          if (!response) {
            log::debug(kNotificationsLogTarget, "[notify wait] {}", response.error().text());
            return;
          }
          if (*response != NotificationResponse::kActivated) return;
          auto core = weak.lock();
          if (core && core->on_activated) core->on_activated(watch->session_id);
        });
  }

  void register_watch(const std::shared_ptr<Watch>& watch) {
    std::vector<std::string> displaced;
    std::shared_ptr<NotificationLayer> to;
    {
      std::lock_guard lock(mutex);
      if (!layer) {
        // Shutdown came while the send was under way; marking the watch ended keeps a later click
        // from being reported.
        watch->ended = true;
        return;
      }
      // Ended watches go first so they displace nothing live: with 8 held and 1 ended, the new one
      // makes 8 again and none is pushed out. With 8 live it makes 9, and the oldest goes.
      std::erase_if(watches, [](const auto& held) { return held->ended.load(); });
      watches.push_back(watch);
      while (watches.size() > kWatchedNotifications) {
        auto oldest = std::move(watches.front());
        watches.pop_front();
        oldest->ended = true;
        displaced.push_back(oldest->identifier);
      }
      to = layer;
    }
    for (const auto& identifier : displaced) to->forget(identifier);
  }

  void shut_down() {
    std::shared_ptr<NotificationLayer> to;
    std::deque<std::shared_ptr<Watch>> ended;
    {
      std::lock_guard lock(mutex);
      // Taking the layer makes a second call return early, so the destructor may follow an
      // explicit shutdown. It also stops queued or later deliveries.
      to = std::move(layer);
      ended.swap(watches);
      waiting.clear();
    }
    if (!to) return;
    for (const auto& watch : ended) {
      if (!watch->ended.exchange(true)) to->forget(watch->identifier);
    }
  }
};

SessionNotifications::SessionNotifications(std::shared_ptr<NotificationLayer> layer,
                                           Activated on_activated,
                                           std::chrono::milliseconds wait_limit)
    : core_(std::make_shared<Core>()) {
  core_->layer = std::move(layer);
  core_->on_activated = std::move(on_activated);
  core_->wait_limit = wait_limit;
}

SessionNotifications::~SessionNotifications() { shut_down(); }

void SessionNotifications::notify(std::string session_id, std::string_view kind, std::string title,
                                  std::string body) {
  core_->notify(
      {std::move(session_id), notification_content(kind, std::move(title), std::move(body))});
}

void SessionNotifications::shut_down() { core_->shut_down(); }

std::vector<std::string> SessionNotifications::watched() const {
  std::lock_guard lock(core_->mutex);
  std::vector<std::string> ids;
  for (const auto& watch : core_->watches)
    if (!watch->ended) ids.push_back(watch->identifier);
  return ids;
}

}  // namespace quorvel::desktop
