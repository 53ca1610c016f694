#include "sandbox/management/settings_commands.h"

#include <string>

#include "base/json_record.h"

namespace quorvel::sandbox {
namespace {

constexpr std::uint16_t kLowestPreviewPort = 1024;
constexpr std::uint32_t kMostIdleMinutes = 10080;
constexpr std::uint32_t kMostRetentionDays = 3650;

constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous};

// The setter's argument: the section as an object, or as an array of its
// values in order, those left off its end taking their defaults.
Result<settings::SandboxSettings> set_sandbox_settings(settings::SandboxSettings section) {
  QV_TRY_VOID(check_sandbox_settings(section));
  // Under the write lock: a strict read, and a write only when the section changed.
  QV_TRY_VOID(
      settings::change_settings([&](settings::AppSettings& stored) { stored.sandbox = section; }));
  return section;
}

}  // namespace

Result<void> check_sandbox_settings(const settings::SandboxSettings& section) {
  if (section.preview_port < kLowestPreviewPort) return fail(std::string(kPreviewPortOutOfBounds));
  if (section.idle_stop_minutes > kMostIdleMinutes)
    return fail(std::string(kIdleMinutesOutOfBounds));
  if (section.stopped_retention_days > kMostRetentionDays)
    return fail(std::string(kStoppedDaysOutOfBounds));
  if (section.finished_retention_days > kMostRetentionDays)
    return fail(std::string(kFinishedDaysOutOfBounds));
  return ok();
}

void add_sandbox_settings_commands(std::vector<command::Command>& commands) {
  commands.push_back(command::make_command("get_sandbox_settings", kTask,
                                           [] { return settings::read_app_settings().sandbox; }));
  commands.push_back(
      command::make_command("set_sandbox_settings", kTask, set_sandbox_settings,
                            command::arg::typed_record<settings::SandboxSettings>("sandbox")));
}

}  // namespace quorvel::sandbox
