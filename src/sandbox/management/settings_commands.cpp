#include "sandbox/management/settings_commands.h"

#include <string>

#include "base/json_record.h"

namespace quorvel::sandbox {
namespace {

constexpr std::uint16_t kLowestPreviewPort = 1024;
constexpr std::uint32_t kMostIdleMinutes = 10080;
constexpr std::uint32_t kMostRetentionDays = 3650;

constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous};

// The setter's argument: the section as an object or, unlike the settings
// file, also as the array of its values in order (trailing ones left off).
struct SandboxSettingsArgument : settings::SandboxSettings {};

constexpr auto json_schema(json::For<SandboxSettingsArgument>) {
  using T = SandboxSettingsArgument;
  return json::record<T>("SandboxSettings", json::defaulted<T, std::uint16_t>("previewPort", &T::preview_port),
                         json::defaulted<T, std::uint32_t>("idleStopMinutes", &T::idle_stop_minutes),
                         json::defaulted<T, std::uint32_t>("stoppedRetentionDays", &T::stopped_retention_days),
                         json::defaulted<T, std::uint32_t>("finishedRetentionDays", &T::finished_retention_days));
}

Result<settings::SandboxSettings> set_sandbox_settings(SandboxSettingsArgument argument) {
  const settings::SandboxSettings section = argument;
  QV_TRY_VOID(check_sandbox_settings(section));
  // Under the write lock: a strict read, and a write only when the section changed.
  QV_TRY_VOID(settings::change_settings([&](settings::AppSettings& stored) { stored.sandbox = section; }));
  return section;
}

}  // namespace

Result<void> check_sandbox_settings(const settings::SandboxSettings& section) {
  if (section.preview_port < kLowestPreviewPort) return fail(std::string(kPreviewPortOutOfBounds));
  if (section.idle_stop_minutes > kMostIdleMinutes) return fail(std::string(kIdleMinutesOutOfBounds));
  if (section.stopped_retention_days > kMostRetentionDays) return fail(std::string(kStoppedDaysOutOfBounds));
  if (section.finished_retention_days > kMostRetentionDays) return fail(std::string(kFinishedDaysOutOfBounds));
  return ok();
}

void add_sandbox_settings_commands(std::vector<command::Command>& commands) {
  commands.push_back(command::make_command("get_sandbox_settings", kTask,
                                           [] { return settings::read_app_settings().sandbox; }));
  commands.push_back(command::make_command("set_sandbox_settings", kTask, set_sandbox_settings,
                                           command::arg::typed_record<SandboxSettingsArgument>("sandbox")));
}

}  // namespace quorvel::sandbox
