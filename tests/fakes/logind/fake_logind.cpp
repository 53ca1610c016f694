#include "fakes/logind/fake_logind.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/temp_dir.h"

extern char** environ;

namespace quorvel::testing {
namespace {

// GLib and libdbus take the system bus address from this variable, so code in this process that
// connects after it is set reaches the private bus.
constexpr const char* kBusVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

// GDBus checks incoming calls against this description, so a call with other argument types is
// answered with an error before it reaches on_method_call.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'>"
    "<arg type='s' name='what' direction='in'/><arg type='s' name='who' direction='in'/>"
    "<arg type='s' name='why' direction='in'/><arg type='s' name='mode' direction='in'/>"
    "<arg type='h' name='fd' direction='out'/>"
    "</method>"
    "<signal name='PrepareForSleep'><arg type='b' name='start'/></signal>"
    "</interface></node>";

// A bus that lets this user own any name and send anything, nothing more.
std::string bus_config(const std::filesystem::path& socket) {
  // D-Bus denies owning a name unless a rule allows it, so FakeLogind's RequestName depends on the
  // own rule.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" +
         socket.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The daemon's socket file appears at bind(), a moment before it listens:
// it is ready once it takes a connection.
bool takes_connections(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zero from the initialiser as the
  // terminator.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool taken = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return taken;
}

}  // namespace

// Sets the address and the variable only once the daemon takes connections. If the spawn or the
// wait fails, pid_ is -1, the address stays unset and the environment is untouched.
PrivateBus::PrivateBus(const std::filesystem::path& folder) {
  auto socket = folder / "system_bus_socket";
  auto config = folder / "bus.conf";
  write_file(config, bus_config(socket));
  std::string config_argument = "--config-file=" + config.string();
  // With --nofork the spawned process is the daemon itself, so pid_ is the one to signal and reap.
  // The strings must outlive the spawn call, which is why the built argument has a variable of its
  // own.
  std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config_argument.data(),
                             const_cast<char*>("--nofork"), const_cast<char*>("--nopidfile"),
                             nullptr};
  if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // A daemon that never gets ready is killed and reaped here, because the destructor skips a pid_
  // of -1.
  if (!wait_until([&] { return takes_connections(socket); })) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  address_ = "unix:path=" + socket.string();
  ::setenv(kBusVariable, address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  ::unsetenv(kBusVariable);
  // This guard matters: kill() with -1 would signal every process the user may signal, and with 0
  // the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait, so it is repeated until the daemon is reaped.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// inhibit() runs on the loop thread while FakeLogind's members run on the caller's; the mutex
// covers the locks, the refusal and the call count.
struct FakeLogind::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::thread thread;
  bool owns_name = false;

  std::mutex mutex;
  // Entries are never removed: a released lock stays here, active_locks() filters it out, and the
  // destructor closes its descriptor.
  std::vector<std::pair<InhibitorLock, int>> locks;  // with the fake's read end
  std::string refusal;
  int calls = 0;

  // Answers one Inhibit call. Every path must return exactly one value or error, since that also
  // uses up the invocation.
  void inhibit(GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar *what, *who, *why, *mode;
    // The "&s" format gives pointers into the parameters and not new strings, so there is nothing
    // to free.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    std::lock_guard lock(mutex);
    // Counted before the refusal is looked at, so refused calls count as well.
    ++calls;
    if (!refusal.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, refusal.c_str(), "Inhibit refused");
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe failed");
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new();
    // The list keeps its own duplicate of the write end, so the fake closes its original straight
    // away. If it stayed open, the pipe would never hang up and the lock would look held for ever.
    gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
    ::close(ends[1]);
    locks.push_back({InhibitorLock{what, who, why, mode}, ends[0]});
    // An "h" value is an index into the descriptor list sent with the message, not a descriptor
    // number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index),
                                                            fds);
    g_object_unref(fds);
  }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* impl = static_cast<FakeLogind::Impl*>(user_data);
  if (g_strcmp0(method, "Inhibit") == 0) {
    impl->inhibit(parameters, invocation);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "no such method");
}

// The two empty slots are the property getter and setter; the interface declares no properties.
const GDBusInterfaceVTable kVtable = {on_method_call, nullptr, nullptr, {}};

}  // namespace

// Failure does not throw: without a connection or the name, ready() stays false and the destructor
// still copes with whatever was set up.
FakeLogind::FakeLogind(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
  // The message bus flag makes GDBus send the Hello call, without which the bus would not accept
  // any other message. The connection is the fake's own, not GLib's shared one, so it can be
  // closed at the end.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  wait_until([&] {
    impl_->connection = g_dbus_connection_new_for_address_sync(bus_address.c_str(), flags, nullptr,
                                                               nullptr, nullptr);
    return impl_->connection != nullptr;
  });
  if (!impl_->connection) return;

  impl_->context = g_main_context_new();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // GDBus delivers an object's calls to the context that is the thread's default at registration.
  // Without this push they would go to the constructing thread's context and not to the fake's
  // loop.
  g_main_context_push_thread_default(impl_->context);
  impl_->registration = g_dbus_connection_register_object(
      impl_->connection, kLogindPath, node->interfaces[0], &kVtable, impl_.get(), nullptr, nullptr);
  g_main_context_pop_thread_default(impl_->context);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);

  // The name is requested after the object is registered, so a client that sees the name also
  // finds the object. If another connection owns it, the answer is 3 and not 1, and ready() stays
  // false; no reply within 5000 ms has the same result.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kLogindName, 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply) {
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    impl_->owns_name = answer == 1;  // PRIMARY_OWNER
    g_variant_unref(reply);
  }

  // Calls that arrive before the loop runs wait in the context and are handled once it starts.
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([context = impl_->context, loop = impl_->loop] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
}

FakeLogind::~FakeLogind() {
  if (impl_->thread.joinable()) {
    // The quit is queued on the context and not called directly, because a quit before
    // g_main_loop_run has begun would be lost and the join would hang.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
    // The thread has to end before the rest is torn down, as on_method_call uses the Impl.
    impl_->thread.join();
  }
  if (impl_->registration)
    g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
  if (impl_->connection) {
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  if (impl_->context) g_main_context_unref(impl_->context);
  for (auto& [lock, fd] : impl_->locks) ::close(fd);
}

bool FakeLogind::ready() const { return impl_->owns_name; }

// Checks each pipe at the time of the call, without waiting. With two locks granted and the first
// one's descriptor closed by its holder, the first poll reports POLLHUP and is skipped, the second
// returns 0 and is kept. The result is in the order of granting.
std::vector<InhibitorLock> FakeLogind::active_locks() {
  std::lock_guard lock(impl_->mutex);
  std::vector<InhibitorLock> active;
  for (auto& [held, fd] : impl_->locks) {
    pollfd end{fd, POLLIN, 0};
    // The read end reports a hang-up once every copy of the write end is closed.
    if (::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP)) continue;
    active.push_back(held);
  }
  return active;
}

int FakeLogind::inhibit_calls() {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// Applies to later calls until changed; locks already granted stay. An empty name makes the fake
// grant again.
void FakeLogind::refuse_inhibit(std::string error_name) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::move(error_name);
}

// Needs the connection, so ready() should be true first. The null destination broadcasts the
// signal to whoever subscribed, and the flush returns only after it has been written out to the
// bus.
void FakeLogind::emit_prepare_for_sleep(bool sleeping) {
  g_dbus_connection_emit_signal(impl_->connection, nullptr, kLogindPath, kManagerInterface,
                                "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
  g_dbus_connection_flush_sync(impl_->connection, nullptr, nullptr);
}

}  // namespace quorvel::testing
