/*
 * Talks to logind over private GDBus connections. Taking the power lock opens a connection, makes
 * one blocking call and closes the connection again; from then on the returned descriptor alone
 * holds the lock. The sleep observer instead keeps its connection open on a thread that runs a
 * GLib main loop in a context of its own. That thread and the observer share one Impl, whose mutex
 * and condition variable report how far the connection has got.
 */
#include "platform/desktop/login_manager.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/desktop/gio_error.h"

namespace quorvel::desktop {
namespace {

class LogindInhibitor final : public PowerInhibitor {
 public:
  Result<int> take() override {
    auto bus = QV_TRY(open_system_bus());
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), kLogindBusName.data(), kLogindObjectPath.data(), kLogindManagerInterface.data(),
        "Inhibit",
        g_variant_new("(ssss)", kInhibitWhat.data(), kInhibitWho.data(), kInhibitWhy.data(),
                      kInhibitMode.data()),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &fds, nullptr,
        &error);
    if (!reply) return fail(take_gerror("logind refused the inhibitor lock", error));
    // The "h" value is an index into the descriptor list that came with the reply, not a
    // descriptor itself.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The list keeps its own descriptors; `get` hands out a duplicate.
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail(take_gerror("logind sent no inhibitor lock", error));
    // The caller owns this from here on: dropping the list closed its copies, so this duplicate
    // has to go to release() exactly once.
    return fd;
  }

  Result<void> release(int lock) override {
    if (::close(lock) != 0) return fail_errno(errno);
    return ok();
  }
};

}  // namespace

void SystemBusCloser::operator()(GDBusConnection* connection) const {
  if (!connection) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

Result<SystemBus> open_system_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) return fail(take_gerror("The system bus has no address.", error));
  // Unlike g_bus_get_sync, this creates an unshared connection with exit-on-close off.
  // MESSAGE_BUS_CONNECTION makes GDBus register with the bus and obtain a unique name, which calls
  // to other services depend on.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // Freed before the test so that both outcomes release it.
  g_free(address);
  if (!connection) return fail(take_gerror("The system bus could not be reached.", error));
  return SystemBus(connection);
}

std::unique_ptr<PowerInhibitor> logind_inhibitor() { return std::make_unique<LogindInhibitor>(); }

// `context` is declared before `loop` because the loop is created from it. `thread` must be joined
// before an Impl is destroyed, which ~SleepObserver sees to.
struct SleepObserver::Impl {
  enum class Stage { kConnecting, kWatching, kUnavailable };

  Callback on_change;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::mutex mutex;
  std::condition_variable changed;
  Stage stage = Stage::kConnecting;  // guarded by mutex
  std::thread thread;

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void set_stage(Stage now) {
    {
      // Changed under the mutex, so a waiter that has just tested the stage cannot miss the
      // notification.
      std::lock_guard lock(mutex);
      stage = now;
    }
    changed.notify_all();
  }

  // The observer's thread: connect, subscribe, then listen until quit.
  void run() {
    // Signals are dispatched in the context that is thread-default when subscribing.
    g_main_context_push_thread_default(context);
    auto bus = open_system_bus();
    guint subscription = 0;
    if (bus) {
      subscription = g_dbus_connection_signal_subscribe(
          bus->get(), kLogindBusName.data(), kLogindManagerInterface.data(), "PrepareForSleep",
          kLogindObjectPath.data(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, this,
          nullptr);
    }
    // The bus handles one connection's messages in order, so once this call
    // is answered the match rule is in force and no signal can slip past.
    GError* error = nullptr;
    // The id itself is thrown away; what counts is the round trip. No connection, an error and a
    // timeout all end as kUnavailable, and the thread then finishes.
    GVariant* reply = bus ? g_dbus_connection_call_sync(
                                bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error)
                          : nullptr;
    g_clear_error(&error);
    if (reply) {
      g_variant_unref(reply);
      set_stage(Stage::kWatching);
      g_main_loop_run(loop);
    } else {
      set_stage(Stage::kUnavailable);
    }
    // Undone while the connection is still open and the context still thread-default.
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus->get(), subscription);
    if (bus) bus->reset();
    g_main_context_pop_thread_default(context);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer self) {
    // g_variant_get needs a format that matches the value, so other signatures are turned away
    // first. It stores a gboolean, which is an int, hence the type of `sleeping`.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    // Runs inside the loop, so a slow callback holds up later signals and the quit.
    static_cast<Impl*>(self)->on_change(sleeping != FALSE);
  }
};

SleepObserver::SleepObserver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SleepObserver::~SleepObserver() {
  // Quitting through a source of the loop's own context cannot be lost when
  // the thread has not entered the loop yet.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // Waits for run() to return, so the observer has to be dropped from a thread other than its own.
  // No callback comes after this.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<SleepObserver> SleepObserver::start(Callback on_change) {
  auto impl = std::make_shared<Impl>();
  impl->on_change = std::move(on_change);
  // The callback is set before the thread starts. The lambda's own reference keeps Impl alive for
  // as long as run() needs it.
  impl->thread = std::thread([impl] { impl->run(); });
  return std::unique_ptr<SleepObserver>(new SleepObserver(impl));
}

bool SleepObserver::wait_until_watching(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // The predicate is tested before waiting, so a stage set earlier returns at once. After a
  // timeout the stage is still kConnecting and the result is false, the same as for kUnavailable.
  impl_->changed.wait_for(lock, limit, [&] { return impl_->stage != Impl::Stage::kConnecting; });
  return impl_->stage == Impl::Stage::kWatching;
}

}  // namespace quorvel::desktop
