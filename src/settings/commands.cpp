#include "settings/commands.h"

#include <fmt/format.h>

#include <string>

#include "base/app_data_dir.h"
#include "base/json_codec.h"
#include "settings/analytics.h"
#include "settings/app_settings.h"
#include "settings/providers.h"

namespace quorvel::settings {
namespace {

using command::Command;
using command::CommandKind;
using command::Json;
namespace arg = command::arg;

constexpr CommandKind kAtOnce = CommandKind::kSynchronous;
constexpr CommandKind kTask = CommandKind::kAsynchronous;

// What the getters report for an absent optional value.
constexpr bool kFreshContextWindowsWhenUnset = true;
constexpr bool kCloudSandboxDefaultWhenUnset = true;
constexpr Delegation kDelegationWhenUnset = Delegation::kOnRequest;

template <typename T>
Json to_json(const T& value) {
  return Json::parse(json::write(value));
}

// The interface is shown the error with all its causes.
std::unexpected<Error> shown(const Error& error) { return fail(error.chain()); }

// A section or record argument, read as strictly as the file is: unknown
// keys skipped, wrong types and widths refused with the argument error.
template <typename T>
Result<T> read_record(const Json& value, std::string_view key, std::string_view command) {
  auto record = json::read<T>(json::write_compact(value));
  if (!record) return fail(command::invalid_argument_error(key, command, record.error().text()));
  return record;
}

// Runs a setter's change and replies with what it stored.
template <typename T>
Result<Json> store(const SettingsChange& change, const T& stored) {
  if (auto changed = change_settings(change); !changed) return shown(changed.error());
  return to_json(stored);
}

Result<Json> context_window_cap(std::uint64_t cap) {
  auto dir = app_data_dir();
  if (!dir) return shown(dir.error());
  if (cap >= 1 && cap < kMinimumContextWindowCap) {
    return fail(
        fmt::format("Choose a cap of at least {} tokens, or Off", kMinimumContextWindowCap));
  }
  auto changed = change_settings_in(*dir, [&](AppSettings& s) { s.context_window_cap = cap; });
  if (!changed) return shown(changed.error());
  return Json(cap);
}

Result<Json> hidden_providers(const std::string& provider, bool hidden) {
  std::vector<std::string> now;
  auto changed = change_settings([&](AppSettings& s) {
    std::erase(s.hidden_providers, provider);
    if (hidden) s.hidden_providers.push_back(provider);
    now = s.hidden_providers;
  });
  if (!changed) return shown(changed.error());
  return to_json(now);
}

Result<Json> provider_list(const Result<ProvidersMap>& providers) {
  if (!providers) return shown(providers.error());
  return Json::parse(serialize_provider_list(provider_list_entries(*providers)));
}

void add_analytics(std::vector<Command>& commands) {
  commands.push_back(command::make_command(
      "get_settings", kAtOnce, []() -> Result<Json> { return to_json(analytics_view()); }));
  commands.push_back(command::make_command(
      "set_analytics_enabled", kTask,
      [](bool enabled) -> Result<Json> {
        auto changed = change_settings([&](AppSettings& s) { s.analytics_enabled = enabled; });
        if (!changed) return shown(changed.error());
        analytics_enabled_flag().store(analytics_allowed(enabled), std::memory_order_relaxed);
        return to_json(analytics_view());
      },
      arg::yes_no("enabled")));
}

void add_optional_values(std::vector<Command>& commands, const SettingsCommandHooks& hooks) {
  commands.push_back(command::make_command("get_delegation", kTask, []() -> Result<Json> {
    return Json(std::string(
        delegation_word(read_app_settings().delegation.value_or(kDelegationWhenUnset))));
  }));
  commands.push_back(command::make_command(
      "set_delegation", kTask,
      [](std::string_view word) -> Result<Json> {
        const Delegation delegation =
            word == "whenHelpful" ? Delegation::kWhenHelpful : Delegation::kOnRequest;
        return store([&](AppSettings& s) { s.delegation = delegation; }, delegation);
      },
      arg::choice("delegation", kDelegationWords)));

  commands.push_back(command::make_command(
      "set_keep_awake", kTask,
      [after = hooks.keep_awake_changed](bool enabled) -> Result<Json> {
        auto changed = change_settings([&](AppSettings& s) { s.keep_awake = enabled; });
        if (!changed) return shown(changed.error());
        if (after) after();
        return Json(enabled);
      },
      arg::yes_no("enabled")));

  commands.push_back(command::make_command("get_context_window_cap", kTask, []() -> Result<Json> {
    return Json(read_app_settings().context_window_cap.value_or(0));
  }));
  commands.push_back(
      command::make_command("set_context_window_cap", kTask, context_window_cap, arg::u64("cap")));

  commands.push_back(
      command::make_command("get_context_windows_enabled", kTask, []() -> Result<Json> {
        return Json(
            read_app_settings().fresh_context_windows.value_or(kFreshContextWindowsWhenUnset));
      }));
  commands.push_back(command::make_command(
      "set_context_windows_enabled", kTask,
      [](bool enabled) -> Result<Json> {
        return store([&](AppSettings& s) { s.fresh_context_windows = enabled; }, enabled);
      },
      arg::yes_no("enabled")));

  commands.push_back(
      command::make_command("get_cloud_sandbox_default", kTask, []() -> Result<Json> {
        return Json(
            read_app_settings().cloud_sandbox_default.value_or(kCloudSandboxDefaultWhenUnset));
      }));
  commands.push_back(command::make_command(
      "set_cloud_sandbox_default", kTask,
      [](bool enabled) -> Result<Json> {
        return store([&](AppSettings& s) { s.cloud_sandbox_default = enabled; }, enabled);
      },
      arg::yes_no("enabled")));
}

// A getter and a setter for one section; the setter replaces the whole
// section, so keys left out of the argument go back to their defaults.
template <typename Section>
void add_section(std::vector<Command>& commands, std::string_view getter, std::string_view setter,
                 std::string_view key, Section AppSettings::*member) {
  commands.push_back(command::make_command(
      getter, kTask, [member]() -> Result<Json> { return to_json(read_app_settings().*member); }));
  commands.push_back(command::make_command(
      setter, kTask,
      [setter, key, member](Json value) -> Result<Json> {
        auto section = read_record<Section>(value, key, setter);
        if (!section) return fail(section.error());
        return store([&](AppSettings& s) { s.*member = *section; }, *section);
      },
      arg::record(key)));
}

void add_providers(std::vector<Command>& commands) {
  commands.push_back(command::make_command("hidden_providers_get", kTask, []() -> Result<Json> {
    return to_json(read_app_settings().hidden_providers);
  }));
  commands.push_back(command::make_command("hidden_providers_set", kTask, hidden_providers,
                                           arg::text("provider"), arg::yes_no("hidden")));

  commands.push_back(command::make_command(
      "providers_list", kTask, []() -> Result<Json> { return provider_list(read_providers()); }));
  commands.push_back(command::make_command(
      "providers_save", kTask,
      [](Json value) -> Result<Json> {
        auto edit = read_record<ProviderEdit>(value, "edit", "providers_save");
        if (!edit) return fail(edit.error());
        QV_TRY_VOID(check_provider_edit(*edit));
        return provider_list(change_providers(
            [&](ProvidersMap& providers) { apply_provider_edit(providers, *edit); }));
      },
      arg::record("edit")));
  commands.push_back(command::make_command(
      "providers_remove", kTask,
      [](std::string name) -> Result<Json> {
        return provider_list(
            change_providers([&](ProvidersMap& providers) { providers.erase(name); }));
      },
      arg::text("name")));
}

}  // namespace

void add_settings_commands(std::vector<Command>& commands, SettingsCommandHooks hooks) {
  add_analytics(commands);
  add_optional_values(commands, hooks);
  add_section(commands, "get_git_settings", "set_git_settings", "git", &AppSettings::git);
  add_section(commands, "get_workflow_check_settings", "set_workflow_check_settings", "checks",
              &AppSettings::workflow_checks);
  add_section(commands, "get_worktree_settings", "set_worktree_settings", "worktree",
              &AppSettings::worktree);
  add_providers(commands);
}

}  // namespace quorvel::settings
