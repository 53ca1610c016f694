// `notify_session` and the click that answers it: a desktop notification for
// a session, and on a click the main window brought forward and the event
// "notification_activated" (payload: the session's id) sent to the page.
//
// The command returns null at once; delivery problems are only logged. The
// application's notifications run on the session bus's notification layer,
// made on first use; `end_application_notifications` ends their watches at
// shutdown.
//
// Threads: the command runs on the shell's workers; activation on the main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command/command.h"
#include "platform/desktop/notifications.h"

namespace quorvel::app {

inline constexpr std::string_view kNotificationActivatedEvent = "notification_activated";

// Unminimizes, shows and focuses the main window when there is one (each step
// tried whatever the last gave), then emits the event.
void activate_session(shell::App& app, const std::string& session_id);

// Notifications on `layer` whose clicks reach `activate_session` on the main
// thread of `app`.
std::shared_ptr<desktop::SessionNotifications> session_notifications(
    shell::App& app, std::shared_ptr<desktop::NotificationLayer> layer);

// The notifications of `app`, made on the first call.
using NotificationsFor = std::function<std::shared_ptr<desktop::SessionNotifications>(shell::App&)>;

// `notify_session` on the given notifications, or the application's.
void add_notification_commands(std::vector<command::Command>& commands,
                               NotificationsFor notifications = {});

// The application's: the session-bus layer, clicks through `activate_session`.
std::shared_ptr<desktop::SessionNotifications> application_notifications(shell::App& app);
void end_application_notifications();

}  // namespace quorvel::app
