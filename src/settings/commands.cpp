/*
 * Builds the command table entries through which the interface reads and changes the general
 * settings, the hidden providers and the custom providers. Each entry ties a name and its argument
 * readers to a handler. Getters read the settings and fill an absent optional with a fallback,
 * without writing it back. Setters hand a small edit to change_settings or change_providers and
 * build their reply only once that succeeded. Where a hook is given, it runs between the
 * successful change and the reply.
 */
#include "settings/commands.h"

#include <fmt/format.h>

#include <string>

#include "base/app_data_dir.h"
#include "base/json_codec.h"
#include "settings/analytics.h"
#include "settings/app_settings.h"
#include "settings/limits.h"
#include "settings/providers.h"
#include "settings/state_file.h"

namespace quorvel::settings {
namespace {

using command::Command;
using command::CommandKind;
using command::Json;
namespace arg = command::arg;

// Used by get_settings alone; the other commands here run as kTask.
constexpr CommandKind kAtOnce = CommandKind::kSynchronous;
// The settings commands show an error with all its causes.
constexpr command::CommandStyle kTask{CommandKind::kAsynchronous, command::ErrorText::kWithCauses};

// What the getters report for an absent optional value.
constexpr bool kFreshContextWindowsWhenUnset = true;
constexpr bool kCloudSandboxDefaultWhenUnset = true;
constexpr Delegation kDelegationWhenUnset = Delegation::kOnRequest;

// Runs a setter's change and replies with what it stored.
template <typename T>
Result<T> store(const SettingsChange& change, T stored) {
  // A failed change returns here, so the value is echoed only when change_settings succeeded.
  QV_TRY_VOID(change_settings(change));
  return stored;
}

// Zero passes the check and is stored as an explicit 0, meaning Off. With the minimum at 65536, a
// cap of 1 to 65535 is refused and 65536 or more is stored as given.
Result<std::uint64_t> context_window_cap(std::uint64_t cap) {
  // Resolved before the cap is looked at, so a missing data folder is reported ahead of a cap that
  // is too small.
  auto dir = QV_TRY(app_data_dir());
  if (cap >= 1 && cap < kMinimumContextWindowCap) {
    return fail(
        fmt::format("Choose a cap of at least {} tokens, or Off", kMinimumContextWindowCap));
  }
  QV_TRY_VOID(change_settings_in(dir, [&](AppSettings& s) { s.context_window_cap = cap; }));
  return cap;
}

// Hides or shows one provider and replies with the whole list as it then stands, not just the name
// that changed.
Result<std::vector<std::string>> hidden_providers(const std::string& provider, bool hidden) {
  std::vector<std::string> now;
  // The edit callback returns nothing, so a refused limit leaves it through this variable and
  // becomes the command's failure after change_settings has returned.
  Result<void> within = ok();
  QV_TRY_VOID(change_settings([&](AppSettings& s) {
    std::vector<std::string> list = s.hidden_providers;
    // Removing the name first keeps it from being listed twice. With a, b, c stored, hiding a
    // gives b, c, a, and showing b gives a, c. Hiding a listed name again therefore does not
    // lengthen the list, so it still passes when 256 names are stored, while a new name would make
    // 257 and be refused.
    std::erase(list, provider);
    if (hidden) list.push_back(provider);
    // Past the limit nothing changes, so nothing is written.
    within = command::arg::check_limit(list.size(), kHiddenProvidersLimit);
    if (within) s.hidden_providers = std::move(list);
    now = s.hidden_providers;
  }));
  QV_TRY_VOID(within);
  return now;
}

// Gives a save or remove the same reply shape as providers_list, and passes a failed change on
// with its error.
Result<std::vector<ProviderListEntry>> provider_list(const Result<ProvidersMap>& providers) {
  if (!providers) return fail(providers.error());
  return provider_list_entries(*providers);
}

// The strict read: a file that cannot be read is said so, as every change
// of it says, rather than listed as no providers.
Result<std::vector<ProviderListEntry>> listed_providers() {
  auto dir = QV_TRY(app_data_dir());
  auto file = read_providers_file(dir);
  if (!file) return fail(unreadable_file_refusal(providers_path(dir), file.error()));
  return provider_list_entries(file->providers);
}

void add_analytics(std::vector<Command>& commands) {
  commands.push_back(
      command::make_command("get_settings", kAtOnce, [] { return analytics_view(); }));
  commands.push_back(command::make_command(
      "set_analytics_enabled", kTask,
      [](bool enabled) -> Result<AnalyticsView> {
        // The file comes first: if the change fails, the running flag keeps its old value and
        // still matches what is stored.
        QV_TRY_VOID(change_settings([&](AppSettings& s) { s.analytics_enabled = enabled; }));
        // The flag holds what analytics_allowed makes of the choice, which need not be the choice
        // itself. Relaxed order makes the store atomic but orders no other memory, so a reader may
        // conclude nothing about other data from it.
        analytics_enabled_flag().store(analytics_allowed(enabled), std::memory_order_relaxed);
        return analytics_view();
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
      [](std::string_view word) {
        // Any word but whenHelpful becomes kOnRequest, so the accepted words are left to
        // arg::choice. A word added to kDelegationWords needs a case here too, or it would be
        // stored as kOnRequest.
        const Delegation delegation =
            word == "whenHelpful" ? Delegation::kWhenHelpful : Delegation::kOnRequest;
        return store([&](AppSettings& s) { s.delegation = delegation; }, delegation);
      },
      arg::choice("delegation", kDelegationWords)));

  commands.push_back(command::make_command(
      "set_keep_awake", kTask,
      [after = hooks.keep_awake_changed](bool enabled) -> Result<bool> {
        // Not passed to store, which would build the reply before the hook could run. A failed
        // change returns at this step and skips the hook.
        QV_TRY_VOID(change_settings([&](AppSettings& s) { s.keep_awake = enabled; }));
        if (after) after();
        return enabled;
      },
      arg::yes_no("enabled")));

  commands.push_back(command::make_command("get_context_window_cap", kTask, []() -> Result<Json> {
    // An absent cap and a stored 0 both read as 0, so the interface sees Off in either case.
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
      [](bool enabled) {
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
      [](bool enabled) {
        return store([&](AppSettings& s) { s.cloud_sandbox_default = enabled; }, enabled);
      },
      arg::yes_no("enabled")));
}

// A getter and a setter for one section; the setter replaces the whole
// section, so keys left out of the argument go back to their defaults.
template <typename Section>
void add_section(std::vector<Command>& commands, std::string_view getter, std::string_view setter,
                 std::string_view key, Section AppSettings::*member) {
  // The member pointer is captured by value and applied at each call, so the getter picks its
  // section out of the settings as read then, not as they were at registration.
  commands.push_back(
      command::make_command(getter, kTask, [member] { return read_app_settings().*member; }));
  commands.push_back(command::make_command(
      setter, kTask,
      [member](Section section) -> Result<Section> {
        return store([&](AppSettings& s) { s.*member = section; }, section);
      },
      arg::typed_record<Section>(key)));
}

void add_providers(std::vector<Command>& commands, const SettingsCommandHooks& hooks) {
  // Tells the catalogue once a change went through.
  auto changed = [after = hooks.providers_changed](auto result) {
    // A failure skips the hook and is still returned unchanged, so wrapping a result in this never
    // hides an error.
    if (result && after) after();
    return result;
  };
  commands.push_back(command::make_command("hidden_providers_get", kTask,
                                           [] { return read_app_settings().hidden_providers; }));
  // The hidden names are part of the app settings, not of the providers map, and changing them
  // does not run the providers_changed hook.
  commands.push_back(command::make_command("hidden_providers_set", kTask, hidden_providers,
                                           arg::text("provider", kProviderNameLimit),
                                           arg::yes_no("hidden")));

  commands.push_back(command::make_command("providers_list", kTask, listed_providers));
  commands.push_back(command::make_command(
      "providers_save", kTask,
      [changed](ProviderEdit edit) -> Result<std::vector<ProviderListEntry>> {
        // This check needs only the edit, so it runs before the providers are opened for change.
        QV_TRY_VOID(check_provider_edit(edit));
        // Works from the inside out: change_providers applies the edit, provider_list builds the
        // reply, and changed runs the hook last, when the change is already made.
        return changed(provider_list(change_providers([&](ProvidersMap& providers) -> Result<void> {
          // The count depends on the providers already stored, so it is checked inside the change,
          // against the same map the edit is then applied to.
          QV_TRY_VOID(check_provider_count(providers, edit));
          apply_provider_edit(providers, edit);
          return ok();
        })));
      },
      arg::typed_record<ProviderEdit>("edit")));
  commands.push_back(command::make_command(
      "providers_remove", kTask,
      [changed](std::string name) {
        return changed(provider_list(change_providers([&](ProvidersMap& providers) -> Result<void> {
          // Erasing a name that is not in the map removes nothing and is not a failure. The name
          // is only looked up and never stored, which is why its argument carries no length limit.
          providers.erase(name);
          return ok();
        })));
      },
      arg::text("name")));
}

}  // namespace

// The handlers copy the single hook functions they use, so nothing in the table refers to the
// hooks parameter after this returns.
void add_settings_commands(std::vector<Command>& commands, SettingsCommandHooks hooks) {
  add_analytics(commands);
  add_optional_values(commands, hooks);
  add_section(commands, "get_git_settings", "set_git_settings", "git", &AppSettings::git);
  add_section(commands, "get_workflow_check_settings", "set_workflow_check_settings", "checks",
              &AppSettings::workflow_checks);
  add_section(commands, "get_worktree_settings", "set_worktree_settings", "worktree",
              &AppSettings::worktree);
  add_providers(commands, hooks);
}

}  // namespace quorvel::settings
