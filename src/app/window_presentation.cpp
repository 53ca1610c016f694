#include "app/window_presentation.h"

#include <gio/gio.h>

#include <thread>
#include <utility>

#include "app/keep_awake.h"

namespace quorvel::app {

shell::Json window_presentation_payload(const PresentationSnapshot& snapshot) {
  shell::Json payload = shell::Json::object();
  payload["revision"] = snapshot.revision;
  payload["occluded"] = snapshot.occluded;
  payload["sleeping"] = snapshot.sleeping;
  return payload;
}

void refresh_window_presentation(shell::App& app, std::optional<bool> sleeping) {
  auto window = app.window(kMainWindowLabel);
  std::optional<bool> occluded_reading = window ? window->occluded() : std::nullopt;

  auto state = app.state<WindowPresentationState>();
  std::optional<PresentationSnapshot> changed;
  {
    auto snapshot = state->snapshot.lock();
    bool occluded = occluded_reading.value_or(snapshot->occluded);
    bool asleep = sleeping.value_or(snapshot->sleeping);
    if (occluded != snapshot->occluded || asleep != snapshot->sleeping) {
      snapshot->occluded = occluded;
      snapshot->sleeping = asleep;
      ++snapshot->revision;
      changed = *snapshot;
    }
  }
  // Emitted outside the lock: the command may read the snapshot meanwhile.
  if (changed && window)
    (void)app.emit(kWindowPresentationEvent, window_presentation_payload(*changed));
}

struct SleepObserver::Impl {
  SystemBus bus;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  guint subscription = 0;
  Callback on_change;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      // Quitting through a source of the loop's own context cannot be lost
      // when the thread has not entered the loop yet.
      g_main_context_invoke(
          context,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    bus.reset();
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }
};

namespace {

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer user_data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(parameters, "(b)", &sleeping);
  static_cast<SleepObserver::Impl*>(user_data)->on_change(sleeping != FALSE);
}

}  // namespace

SleepObserver::SleepObserver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SleepObserver::~SleepObserver() = default;

std::unique_ptr<SleepObserver> SleepObserver::start(Callback on_change) {
  auto bus = open_system_bus();
  if (!bus) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->bus = std::move(*bus);
  impl->on_change = std::move(on_change);
  impl->context = g_main_context_new();

  // Signals are dispatched in the context that is thread-default when subscribing.
  g_main_context_push_thread_default(impl->context);
  impl->subscription = g_dbus_connection_signal_subscribe(
      impl->bus.get(), kLogindBusName.data(), kLogindManagerInterface.data(), "PrepareForSleep",
      kLogindObjectPath.data(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, impl.get(),
      nullptr);
  g_main_context_pop_thread_default(impl->context);

  // The bus handles one connection's messages in order, so once this call is
  // answered the match rule is in force and no signal can slip past.
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      impl->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return nullptr;
  }
  g_variant_unref(reply);

  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->thread = std::thread([context = impl->context, loop = impl->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  return std::unique_ptr<SleepObserver>(new SleepObserver(std::move(impl)));
}

std::unique_ptr<SleepObserver> watch_system_sleep(shell::App& app) {
  return SleepObserver::start([&app](bool sleeping) {
    app.run_on_main([&app, sleeping] { app.presentation_changed(sleeping); });
  });
}

}  // namespace quorvel::app
