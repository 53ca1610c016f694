/*
 * Routes `notify_session` to the session notifications and clicks on them back to the main window.
 * The application's notifications are held in one process-wide record under a mutex, made on first
 * use and given up at shutdown. Asking after that yields null, and the command then succeeds
 * without showing anything.
 */
#include "app/notification_commands.h"

#include <mutex>

#include "app/quit.h"
#include "base/log.h"

namespace quorvel::app {
namespace {

using namespace command::arg;

// `mutex` guards both other members. `ended` is not reset here, so an empty pointer after shutdown
// is not taken for a first use.
struct ApplicationNotifications {
  std::mutex mutex;
  std::shared_ptr<desktop::SessionNotifications> notifications;
  bool ended = false;
};

ApplicationNotifications& application() {
  static auto* held = new ApplicationNotifications();  // lives as long as the process
  return *held;
}

}  // namespace

void activate_session(shell::App& app, const std::string& session_id) {
  if (auto window = app.window(kMainWindowLabel)) {
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
  }
  // The event goes out even when there is no main window, and a failed emit is just logged.
  if (auto emitted = app.emit(kNotificationActivatedEvent, command::Json(session_id)); !emitted) {
    log::error(desktop::kNotificationsLogTarget, "[notify emit err] {}", emitted.error().text());
  }
}

std::shared_ptr<desktop::SessionNotifications> session_notifications(
    shell::App& app, std::shared_ptr<desktop::NotificationLayer> layer) {
  shell::App* owner = &app;
  return std::make_shared<desktop::SessionNotifications>(
      std::move(layer), [owner](const std::string& session_id) {
        // A click may arrive on another thread, so the window work is posted to the main one. The
        // id is captured by copy because the posted task can run after this callback has returned.
        owner->run_on_main([owner, session_id] { activate_session(*owner, session_id); });
      });
}

std::shared_ptr<desktop::SessionNotifications> application_notifications(shell::App& app) {
  auto& held = application();
  std::lock_guard lock(held.mutex);
  if (!held.notifications && !held.ended) {
    held.notifications = session_notifications(app, desktop::session_bus_notifications());
  }
  return held.notifications;
}

void end_application_notifications() {
  std::shared_ptr<desktop::SessionNotifications> ending;
  {
    auto& held = application();
    std::lock_guard lock(held.mutex);
    held.ended = true;
    // The pointer is taken out under the lock, but the shutdown runs after its release, so callers
    // asking for notifications do not wait for it.
    ending = std::move(held.notifications);
  }
  if (ending) ending->shut_down();
}

void add_notification_commands(std::vector<command::Command>& commands,
                               NotificationsFor notifications) {
  // An empty function, the default argument, selects the application's own notifications.
  if (!notifications) notifications = application_notifications;
  commands.push_back(command::make_command(
      "notify_session", command::CommandKind::kAsynchronous,
      [notifications](shell::App* app, std::string session_id, std::string kind, std::string title,
                      std::string body) -> Result<void> {
        if (auto service = notifications(*app))
          service->notify(std::move(session_id), kind, std::move(title), std::move(body));
        return ok();
      },
      command::arg::app(), text("sessionId"), text("kind"), text("title"), text("body")));
}

}  // namespace quorvel::app
