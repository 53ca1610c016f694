/*
 * Shows desktop notifications through the session bus and reports how the user responds; a second,
 * in-memory layer records requests and lets its owner decide the answers. In the bus layer the
 * public methods just queue work, and a worker thread running a GLib loop does the rest: it
 * connects on demand, calls the notification server, and keeps a waiter per shown notification
 * until a click, a closing, a timeout or a lost server ends it. Since bus signals, timers and
 * queued work are dispatched on that one thread, its state needs no lock, and callbacks from
 * accepted work run there too. Ending the layer refuses new work, cancels calls under way and
 * drains the loop.
 */
#include "platform/desktop/notification_layer.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "base/ids.h"
#include "platform/desktop/gio_error.h"

namespace quorvel::desktop {
namespace {

std::string upper_uuid() {
  std::string id = uuid_v4();
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

// DBUS_SESSION_BUS_ADDRESS, else the user's bus socket. GIO's own lookup
// would start a bus through dbus-launch when there is none.
Result<std::string> session_bus_address() {
  // A variable set to an empty string counts as unset.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      // Escaping keeps characters with a meaning in D-Bus addresses from splitting the value: a
      // comma in the path becomes "%2c". A runtime directory of /run/user/1000 gives
      // "unix:path=/run/user/1000/bus".
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return fail(std::string(kNoSessionBusText));
}

class BusNotificationLayer final : public NotificationLayer {
 public:
  struct Impl;

  BusNotificationLayer();
  ~BusNotificationLayer() override;

  void authorise(Authorised done) override;
  void send(NotificationContent content, std::chrono::milliseconds wait_limit, Sent sent,
            Responded responded) override;
  void forget(const std::string& identifier) override;

 private:
  // Shared with the worker thread, so the state outlives the layer when the thread has to be
  // detached.
  std::shared_ptr<Impl> impl_;
};

struct BusNotificationLayer::Impl {
  using Work = std::function<void(Impl&)>;

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  std::mutex mutex;
  // Two flags cover the end: `open` is cleared by the destructor and stops new work from being
  // queued, while `stopping` is set by the worker once its loop has quit and silences work and
  // calls already queued.
  bool open = true;  // guarded by mutex: new work is accepted

  // The worker thread's own.
  bool stopping = false;
  GDBusConnection* bus = nullptr;
  // The destructor cancels this from its own thread, which GCancellable allows; it is how a
  // blocking connect on the worker is interrupted.
  GCancellable* cancellable = g_cancellable_new();
  // Calls whose completion has not run yet. Each holds a plain pointer to this Impl, so run() must
  // not return before the count is 0.
  int in_flight = 0;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  guint owner_subscription = 0;
  gulong bus_closed_handler = 0;
  std::string server;  // the unique name that owns the notifications name
  struct Waiter {
    NotificationHandle handle;
    Responded responded;
    // The id of a source in `context`; 0 means there is no timer to remove.
    guint timer = 0;
  };
  // Keyed by the number the server gave the notification, since that is what its signals carry.
  std::map<std::uint32_t, Waiter> waiters;

  ~Impl() {
    g_object_unref(cancellable);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs `work` on the worker thread later; `refused` at once when the
  // layer has ended.
  void post(Work work, const std::function<void()>& refused) {
    {
      // Held until the source is attached, so accepted work is in the context before the
      // destructor can clear `open` and ask the loop to quit. Sources of equal priority are
      // dispatched in the order they were attached, which keeps a send ahead of a later forget.
      std::lock_guard lock(mutex);
      if (open) {
        GSource* idle = g_idle_source_new();
        g_source_set_callback(
            idle,
            [](gpointer data) -> gboolean {
              auto* task = static_cast<std::pair<Impl*, Work>*>(data);
              if (!task->first->stopping) task->second(*task->first);
              return G_SOURCE_REMOVE;
            },
            new std::pair<Impl*, Work>(this, std::move(work)),
            [](gpointer data) { delete static_cast<std::pair<Impl*, Work>*>(data); });
        g_source_attach(idle, context);
        g_source_unref(idle);
        return;
      }
    }
    // Called after the lock is released, because it runs the caller's callback, which may use the
    // layer again. forget() passes an empty function, hence the test.
    if (refused) refused();
  }

  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // Set before anything is torn down, so that disconnect() and the completions below drop their
    // callbacks instead of calling them.
    stopping = true;
    g_cancellable_cancel(cancellable);
    disconnect();
    // Cancelled calls still report back; then the queued work is dropped.
    while (in_flight > 0) g_main_context_iteration(context, TRUE);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Every watch ends: the bus or the server went away.
  void lose_all() {
    // The waiters are moved out before a callback runs, so none of them can be found and finished
    // a second time. clear() follows because a moved-from map has no guaranteed content.
    auto lost = std::move(waiters);
    waiters.clear();
    for (auto& [id, waiter] : lost) {
      remove_timer(waiter.timer);
      if (!stopping) waiter.responded(waiter.handle, fail(std::string(kResponseLostText)));
    }
  }

  void remove_timer(guint timer) {
    if (timer == 0) return;
    // g_source_remove would search the default context, but these timers live in the worker's own,
    // so the lookup goes through `context`.
    if (GSource* source = g_main_context_find_source_by_id(context, timer))
      g_source_destroy(source);
  }

  void disconnect() {
    if (!bus) return;
    // The handler goes first; otherwise closing the connection below would run it and report the
    // waiters as lost, even while stopping.
    if (bus_closed_handler) g_signal_handler_disconnect(bus, bus_closed_handler);
    for (guint* subscription : {&action_subscription, &closed_subscription, &owner_subscription}) {
      if (*subscription) g_dbus_connection_signal_unsubscribe(bus, *subscription);
      *subscription = 0;
    }
    bus_closed_handler = 0;
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    bus = nullptr;
    server.clear();
    // When stopping, the waiters go without a word; otherwise their owners are told that the
    // response is lost.
    if (stopping) {
      for (auto& [id, waiter] : waiters) remove_timer(waiter.timer);
      waiters.clear();
    } else {
      lose_all();
    }
  }

  Result<void> ensure_bus() {
    // The "closed" handler leaves `bus` set, so a dead connection is noticed here. disconnect()
    // then clears its subscriptions and handler before a new one is made.
    if (bus && !g_dbus_connection_is_closed(bus)) return ok();
    disconnect();
    auto address = QV_TRY(session_bus_address());
    GError* error = nullptr;
    // Blocks the worker, not the caller of the layer.
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (!bus) return fail(take_gerror(std::string(kNoSessionBusText), error));
    // With exit-on-close on, GDBus would end the process when the session bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bus_closed_handler = g_signal_connect(
        bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
          auto* impl = static_cast<Impl*>(self);
          impl->server.clear();
          impl->lose_all();
        }),
        this);
    // Signals from every sender: each is checked against the name's owner.
    action_subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kNotificationsInterface.data(), "ActionInvoked",
        kNotificationsObjectPath.data(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_action, this,
        nullptr);
    closed_subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kNotificationsInterface.data(), "NotificationClosed",
        kNotificationsObjectPath.data(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_closed, this,
        nullptr);
    // The last name is a match on the signal's first argument, so the bus reports owner changes
    // for the notifications name alone.
    owner_subscription = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kNotificationsBusName.data(), G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::on_owner_changed, this, nullptr);
    // Asked after subscribing, so no change of owner slips between.
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kNotificationsBusName.data()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kNotificationCallTimeoutMs, cancellable, nullptr);
    // No owner is not a failure: the server may be started by the first call to its name, and the
    // owner-changed signal then fills in `server`. The "&s" name below is borrowed from the reply,
    // so it is copied before the unref.
    if (owner) {
      const gchar* name = nullptr;
      g_variant_get(owner, "(&s)", &name);
      server = name;
      g_variant_unref(owner);
    }
    return ok();
  }

  // An asynchronous call to the notification server.
  void call(const char* method, GVariant* parameters, const GVariantType* reply_type,
            std::function<void(GVariant* reply, GError* error)> done) {
    struct Pending {
      Impl* impl;
      std::function<void(GVariant*, GError*)> done;
    };
    // Needs a connected `bus`, so callers run ensure_bus() first. The completion arrives on the
    // worker, whose context is thread-default here.
    ++in_flight;
    g_dbus_connection_call(
        bus, kNotificationsBusName.data(), kNotificationsObjectPath.data(),
        kNotificationsInterface.data(), method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
        kNotificationCallTimeoutMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          --pending->impl->in_flight;
          if (!pending->impl->stopping) {
            // `reply` is only lent to `done`; it is unreferenced below, so `done` must copy what
            // it wants to keep. The error is passed on to `done`, whereas the stopping branch
            // frees it itself.
            pending->done(reply, error);
          } else {
            g_clear_error(&error);
          }
          if (reply) g_variant_unref(reply);
        },
        new Pending{this, std::move(done)});
  }

  void authorise(Authorised done) {
    if (auto connected = ensure_bus(); !connected) return done(fail(connected.error()));
    // The reply's content is not looked at: a server that answers at all counts as permission to
    // notify.
    call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
         [done = std::move(done)](GVariant* reply, GError* error) {
           if (!reply) {
             return done(
                 fail(take_gerror("No notification server answers on the session bus", error)));
           }
           done(true);
         });
  }

  void send(NotificationContent content, std::chrono::milliseconds wait_limit, Sent sent,
            Responded responded) {
    if (auto connected = ensure_bus(); !connected) return sent(fail(connected.error()));
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label pairs, so these two strings make one action.
    g_variant_builder_add(&actions, "s", kDefaultAction.data());
    g_variant_builder_add(&actions, "s", kDefaultActionLabel.data());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!content.sound.empty()) {
      // "Ping" is translated to the name in kAskingSoundTheme; other names are passed through as
      // they are, and an empty one sends no hint.
      std::string sound = content.sound == "Ping" ? std::string(kAskingSoundTheme) : content.sound;
      g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(sound.c_str()));
    }
    // 0 replaces no earlier notification, the empty string names no icon and -1 leaves the display
    // time to the server. g_variant_new consumes both builders, so they are not cleared here.
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", kNotificationsAppName.data(), 0u, "",
                      content.title.c_str(), content.body.c_str(), &actions, &hints, -1);
    call("Notify", parameters, G_VARIANT_TYPE("(u)"),
         [this, wait_limit, sent = std::move(sent), responded = std::move(responded)](
             GVariant* reply, GError* error) mutable {
           if (!reply) return sent(fail(take_gerror(std::string(kRejectedText), error)));
           NotificationHandle handle{upper_uuid(), 0};
           g_variant_get(reply, "(u)", &handle.server_id);
           // The waiter is registered before `sent` runs. Signals are dispatched on this same
           // thread, so a response to this notification cannot be reported ahead of `sent`.
           watch(handle, wait_limit, std::move(responded));
           sent(handle);
         });
  }

  void watch(const NotificationHandle& handle, std::chrono::milliseconds limit,
             Responded responded) {
    // A server that hands out a number again has forgotten the old one.
    if (auto old = waiters.find(handle.server_id); old != waiters.end()) {
      finish(handle.server_id, fail(std::string(kResponseLostText)));
    }
    struct Expiry {
      Impl* impl;
      std::uint32_t id;
    };
    GSource* timer =
        g_timeout_source_new(static_cast<guint>(std::max<long long>(0, limit.count())));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* expiry = static_cast<Expiry*>(data);
          // Looked up by number rather than by pointer, so a waiter that is gone is just not
          // found.
          if (auto it = expiry->impl->waiters.find(expiry->id); it != expiry->impl->waiters.end()) {
            it->second.timer = 0;  // this very source, ending now
            expiry->impl->finish(expiry->id, NotificationResponse::kExpired);
          }
          return G_SOURCE_REMOVE;
        },
        new Expiry{this, handle.server_id},
        [](gpointer data) { delete static_cast<Expiry*>(data); });
    guint timer_id = g_source_attach(timer, context);
    g_source_unref(timer);
    waiters[handle.server_id] = Waiter{handle, std::move(responded), timer_id};
  }

  // The one way a watched notification gets a response of its own. The waiter is erased before its
  // callback runs, so the first response wins: a closing signal that follows a click finds nothing
  // and is ignored, as are numbers this layer did not hand out.
  void finish(std::uint32_t id, Result<NotificationResponse> response) {
    auto it = waiters.find(id);
    if (it == waiters.end()) return;
    Waiter waiter = std::move(it->second);
    waiters.erase(it);
    remove_timer(waiter.timer);
    waiter.responded(waiter.handle, std::move(response));
  }

  void forget(const std::string& identifier) {
    // A linear search, since the map is keyed by the server's number and not by the identifier.
    // The response callback is dropped uncalled, and the notification itself is not closed.
    auto it = std::find_if(waiters.begin(), waiters.end(), [&](const auto& entry) {
      return entry.second.handle.identifier == identifier;
    });
    if (it == waiters.end()) return;
    remove_timer(it->second.timer);
    waiters.erase(it);
  }

  bool from_server(const gchar* sender) const {
    // Signals carry the sender's unique name, such as ":1.42", so it is compared with the owner's
    // unique name and not with the well-known one. While no owner is known, no signal is accepted.
    return !server.empty() && sender && server == sender;
  }

  static void on_action(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->from_server(sender) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
      return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    // No other actions are offered: any action is the click.
    impl->finish(id, NotificationResponse::kActivated);
  }

  static void on_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* parameters, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->from_server(sender) || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
      return;
    guint32 id = 0, reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // The reason does not change the outcome: a closing by the server's own timeout is reported as
    // dismissed too. kExpired is kept for the wait limit of watch().
    impl->finish(id, NotificationResponse::kDismissed);
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (g_strcmp0(name, kNotificationsBusName.data()) != 0) return;
    // Updated before the waiters are told. A server that starts has an empty old owner, so nothing
    // is lost; one that leaves has an empty new owner, which makes from_server() refuse signals
    // until another takes the name.
    impl->server = new_owner ? new_owner : "";
    // The notifications shown by the server that left are gone with it.
    if (old_owner && *old_owner) impl->lose_all();
  }
};

BusNotificationLayer::BusNotificationLayer() : impl_(std::make_shared<Impl>()) {
  // The lambda's copy of the pointer keeps Impl alive for the thread. Work posted before the loop
  // runs waits in the context.
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

BusNotificationLayer::~BusNotificationLayer() {
  {
    // Cleared before the quit is requested, so no work can be accepted behind it.
    std::lock_guard lock(impl_->mutex);
    impl_->open = false;
  }
  // A bus that never answers must not hold the end: a connection or call
  // under way gives up at once.
  g_cancellable_cancel(impl_->cancellable);
  // On the worker itself this calls quit directly; from another thread it queues a source, which
  // still takes effect if the loop has not started yet.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();  // dropped from one of its own callbacks
  } else if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

void BusNotificationLayer::authorise(Authorised done) {
  // Both lambdas need the callback but just one of them runs, so they share it instead of each
  // holding a copy.
  auto shared = std::make_shared<Authorised>(std::move(done));
  impl_->post([shared](Impl& impl) { impl.authorise(std::move(*shared)); },
              [shared] { (*shared)(fail(std::string(kLayerStoppedText))); });
}

void BusNotificationLayer::send(NotificationContent content, std::chrono::milliseconds wait_limit,
                                Sent sent, Responded responded) {
  // `responded` is not shared: a refused send was never shown, so `sent` alone hears of it.
  auto shared_sent = std::make_shared<Sent>(std::move(sent));
  impl_->post(
      [content = std::move(content), wait_limit, shared_sent,
       responded = std::move(responded)](Impl& impl) mutable {
        impl.send(std::move(content), wait_limit, std::move(*shared_sent), std::move(responded));
      },
      [shared_sent] { (*shared_sent)(fail(std::string(kLayerStoppedText))); });
}

void BusNotificationLayer::forget(const std::string& identifier) {
  impl_->post([identifier](Impl& impl) { impl.forget(identifier); }, {});
}

}  // namespace

std::shared_ptr<NotificationLayer> session_bus_notifications() {
  // Starts the worker thread at once, but the bus is not contacted until the first authorise() or
  // send().
  return std::make_shared<BusNotificationLayer>();
}

void RecordingNotificationLayer::authorise(Authorised done) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    // Counted even when the answer is held back or is a failure.
    ++authorisations_;
    if (holding_) {
      held_.push_back(std::move(done));
      return;
    }
    error = authorisation_error_;
  }
  // Answered outside the lock, because the callback may call this layer again and would then wait
  // for a mutex its own thread holds.
  if (error) return done(fail(*error));
  done(true);
}

void RecordingNotificationLayer::hold_authorisation() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void RecordingNotificationLayer::release_authorisation() {
  std::vector<Authorised> held;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Swapped out so the callbacks run without the lock. They get the error in force at release,
    // not the one set when they asked.
    held.swap(held_);
    error = authorisation_error_;
  }
  for (auto& done : held) {
    if (error) {
      done(fail(*error));
    } else {
      done(true);
    }
  }
}

void RecordingNotificationLayer::fail_authorisation_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  authorisation_error_ = std::move(error);
}

void RecordingNotificationLayer::fail_sends_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(error);
}

void RecordingNotificationLayer::send(NotificationContent content,
                                      std::chrono::milliseconds wait_limit, Sent sent,
                                      Responded responded) {
  NotificationHandle handle{upper_uuid(), 0};
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    error = send_error_;
    // A failing send leaves no record and no watch, so it shows up in neither sent() nor
    // watched(). The server number stays 0, as there is no server here.
    if (!error) {
      sent_.push_back({handle, std::move(content), wait_limit});
      watches_.push_back({handle, std::move(responded)});
    }
  }
  if (error) return sent(fail(*error));
  sent(handle);
}

void RecordingNotificationLayer::forget(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  // Recorded even when the identifier has no watch.
  forgotten_.push_back(identifier);
  std::erase_if(watches_,
                [&](const Watch& watch) { return watch.handle.identifier == identifier; });
}

bool RecordingNotificationLayer::respond(const std::string& identifier,
                                         Result<NotificationResponse> response) {
  std::optional<Watch> found;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& watch) {
      return watch.handle.identifier == identifier;
    });
    if (it == watches_.end()) return false;
    // Taken out under the lock and called after it, so a watch answers at most once: a second call
    // with the same identifier returns false, as it does after forget().
    found = std::move(*it);
    watches_.erase(it);
  }
  found->responded(found->handle, std::move(response));
  return true;
}

int RecordingNotificationLayer::authorisations() const {
  std::lock_guard lock(mutex_);
  return authorisations_;
}

std::vector<RecordingNotificationLayer::Sending> RecordingNotificationLayer::sent() const {
  // The result is a copy made under the lock, so later sends do not change it.
  std::lock_guard lock(mutex_);
  return sent_;
}

std::vector<std::string> RecordingNotificationLayer::forgotten() const {
  std::lock_guard lock(mutex_);
  return forgotten_;
}

std::vector<std::string> RecordingNotificationLayer::watched() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  // Lists notifications neither answered nor forgotten, in the order they were sent.
  for (const auto& watch : watches_) ids.push_back(watch.handle.identifier);
  return ids;
}

}  // namespace quorvel::desktop
