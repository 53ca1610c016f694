/*
 * Exports the notification object on a private bus connection and serves its method calls from a
 * GLib main loop on a thread of its own. The constructor connects, registers the object, asks for
 * the name and starts the loop last; the destructor stops the loop before it takes the rest down.
 * Calls arrive in on_call, which records each accepted Notify and wakes waiters. Test threads read
 * that record, wait on it or set a refusal under the same mutex, while signals leave directly from
 * the thread that asks for them.
 */
#include "fakes/notifications/fake_notifications.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// GDBus checks the argument types of incoming calls against this XML before on_call runs, so the
// signature here and the format string that unpacks Notify must change together.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "</interface></node>";

// Opens a new connection rather than the process-wide shared one, so release() may close it. The
// message-bus flag makes GDBus register with the daemon, which routes nothing for a client that
// has not done so. Failure gives null, and callers test for it.
GDBusConnection* connect(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

// Flushes before closing because emitted signals are only queued, and closing could drop them.
void release(GDBusConnection* connection) {
  if (!connection) return;
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
}

}  // namespace

struct FakeNotificationServer::Impl {
  GDBusConnection* connection = nullptr;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  guint registration = 0;
  bool owns_name = false;
  std::thread thread;
  // Guards shown, refusal and next_id, which the loop thread and test threads share.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ShownNotification> shown;
  std::string refusal;
  std::uint32_t next_id = 1;

  // Runs on the loop thread. Each path must answer the invocation exactly once, since the return
  // functions consume it.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* capabilities[] = {"actions", "body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
      return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
      // Only acknowledges the call: the record stays in shown, and no NotificationClosed goes out
      // until a test calls close().
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
      return;
    }
    std::unique_lock lock(impl->mutex);
    if (!impl->refusal.empty()) {
      // Copied so that the lock is free before the reply is sent. A refused call takes no id, is
      // not recorded and wakes no waiter.
      std::string refusal = impl->refusal;
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, refusal.c_str(),
                                                 "refused by the test");
      return;
    }
    ShownNotification item;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The &s strings are borrowed from parameters, so they are copied into item below. The two
    // iterators are allocated here and need the explicit frees.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &item.expire_timeout);
    item.app_name = app;
    item.summary = summary;
    item.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_loop(actions, "&s", &action)) item.actions.emplace_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      // g_variant_get_string accepts only string-like values, so a hint of another type, such as a
      // byte or boolean, is skipped.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        item.hints[key] = g_variant_get_string(value, nullptr);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    item.id = impl->next_id++;
    // Recorded before the reply is sent, so a client that has received its id can count on shown()
    // holding the notification.
    impl->shown.push_back(item);
    lock.unlock();
    impl->changed.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", item.id));
  }
};

FakeNotificationServer::FakeNotificationServer(const std::string& bus_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->connection = connect(bus_address);
  if (!impl_->connection) return;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, nullptr, nullptr, {}};
  // Registration remembers the thread-default context of this moment and dispatches calls there.
  // Without the push, on_call would be bound to the test thread's context instead of the one the
  // loop runs.
  g_main_context_push_thread_default(impl_->context);
  impl_->registration = g_dbus_connection_register_object(
      impl_->connection, kPath, node->interfaces[0], &vtable, impl_.get(), nullptr, nullptr);
  g_main_context_pop_thread_default(impl_->context);
  g_dbus_node_info_unref(node);
  // The object is registered before the name is requested, so a client that sees the name also
  // finds the object. Calls that arrive before the loop starts wait in its context.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) {
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    impl_->owns_name = answer == 1;
    g_variant_unref(reply);
  }
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

FakeNotificationServer::~FakeNotificationServer() {
  // Joining comes first because on_call uses a raw Impl pointer, which must outlive the loop.
  // After a failed connect no thread was started, and this is skipped.
  if (impl_->thread.joinable()) {
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
    impl_->thread.join();
  }
  if (impl_->registration)
    g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  release(impl_->connection);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

bool FakeNotificationServer::ready() const { return impl_->owns_name; }

std::vector<ShownNotification> FakeNotificationServer::shown() {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

bool FakeNotificationServer::wait_for_shown(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // The count is a total since construction, not of new arrivals. With one notification recorded,
  // a count of 1 returns at once and 2 waits for another; false means the limit passed.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->shown.size() >= count; });
}

void FakeNotificationServer::click(std::uint32_t id) {
  g_dbus_connection_emit_signal(impl_->connection, nullptr, kPath, kInterface, "ActionInvoked",
                                g_variant_new("(us)", id, "default"), nullptr);
  // The flush inside close() also pushes out the ActionInvoked queued just above.
  close(id, 2);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
  g_dbus_connection_emit_signal(impl_->connection, nullptr, kPath, kInterface, "NotificationClosed",
                                g_variant_new("(uu)", id, reason), nullptr);
  g_dbus_connection_flush_sync(impl_->connection, nullptr, nullptr);
}

void FakeNotificationServer::refuse_notify(std::string error_name) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::move(error_name);
}

void emit_click_from_stranger(const std::string& bus_address, std::uint32_t id) {
  // A separate connection has its own unique bus name, so receivers see a different sender from
  // the server's.
  GDBusConnection* connection = connect(bus_address);
  if (!connection) return;
  g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, "ActionInvoked",
                                g_variant_new("(us)", id, "default"), nullptr);
  release(connection);
}

}  // namespace quorvel::testing
