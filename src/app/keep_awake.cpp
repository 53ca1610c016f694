#include "app/keep_awake.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/log.h"

namespace quorvel::app {
namespace {

// Turns a GError into an Error and frees it.
Error take_gerror(std::string text, GError* error) {
  Error result = Error::with_cause(std::move(text),
                                   Error::message(error ? error->message : "unknown D-Bus error"));
  g_clear_error(&error);
  return result;
}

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
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The list keeps its own descriptors; `get` hands out a duplicate.
    int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return fail(take_gerror("logind sent no inhibitor lock", error));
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
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!connection) return fail(take_gerror("The system bus could not be reached.", error));
  return SystemBus(connection);
}

bool keep_awake_enabled(std::optional<bool> keep_awake_setting) {
  return keep_awake_setting.value_or(true);
}

bool keep_awake_wanted(std::optional<bool> keep_awake_setting,
                       std::span<const AgentActivity> sessions) {
  if (!keep_awake_enabled(keep_awake_setting)) return false;
  return std::any_of(sessions.begin(), sessions.end(), [](AgentActivity activity) {
    return activity == AgentActivity::LiveStateHeld || activity == AgentActivity::Working;
  });
}

std::unique_ptr<PowerInhibitor> logind_inhibitor() { return std::make_unique<LogindInhibitor>(); }

KeepAwake::KeepAwake(std::unique_ptr<PowerInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

KeepAwake::~KeepAwake() {
  auto state = state_.lock();
  if (state->lock) (void)inhibitor_->release(*state->lock);
}

void KeepAwake::update(bool wanted) {
  auto state = state_.lock();
  if (state.poisoned()) return;
  if (wanted && !state->held) {
    if (state->lock) {
      state->held = true;
      return;
    }
    auto taken = inhibitor_->take();
    if (taken) {
      state->lock = *taken;
      state->held = true;
    } else {
      log::warn(kKeepAwakeLogTarget, "keep awake: the power assertion was refused ({})",
                taken.error().chain());
      state->held = false;
    }
  } else if (!wanted && state->held) {
    release_locked(*state);
  }
}

void KeepAwake::release() {
  auto state = state_.lock();
  if (state.poisoned()) return;
  if (state->held) release_locked(*state);
}

bool KeepAwake::held() { return state_.lock()->held; }

void KeepAwake::release_locked(State& state) {
  // The lock is forgotten whatever the release answers: it is never retried.
  if (auto lock = std::exchange(state.lock, std::nullopt)) {
    if (auto released = inhibitor_->release(*lock); !released)
      log::warn(kKeepAwakeLogTarget, "keep awake: the power assertion would not release ({})",
                released.error().chain());
  }
  state.held = false;
}

KeepAwake& process_keep_awake() {
  // Never destroyed: the shutdown sequence may release after static destructors began.
  static KeepAwake* keep_awake = new KeepAwake(logind_inhibitor());
  return *keep_awake;
}

void update_keep_awake(bool wanted) { process_keep_awake().update(wanted); }

void release_keep_awake() { process_keep_awake().release(); }

}  // namespace quorvel::app
