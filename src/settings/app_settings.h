// "settings.json": the user's application settings, one JSON object directly
// in the application data directory, and the one way to change it.
//
// Nothing is cached: every read opens and parses the file again. The strict
// `load_settings` reports any fault; `read_app_settings`, which everything
// that merely needs a setting calls, never fails: it logs the fault and hands
// out `fallback_settings`. Top-level keys this version does not know are kept
// in `extra` and written back after the known ones; keys a section does not
// know are dropped. Every change goes through `change_settings`, which holds
// `settings_write_lock` from its strict read to the end of its write, writes
// only when the record changed, and refuses to overwrite a file it could not
// read.
//
// Threads: every function may be called from any thread; the file functions
// block, so call them from a worker. Records are plain values, each caller
// holds its own copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::settings {

inline constexpr std::string_view kAppSettingsFile = "settings.json";
inline constexpr std::string_view kSettingsLogTarget = "qib_lib::settings";

// When the agent may start subagents.
enum class Delegation { kOnRequest, kWhenHelpful };
inline constexpr std::string_view kDelegationWords[] = {"onRequest", "whenHelpful"};

constexpr auto json_schema(json::For<Delegation>) {
  return json::string_enum<Delegation>("Delegation", {{Delegation::kOnRequest, "onRequest"},
                                                      {Delegation::kWhenHelpful, "whenHelpful"}});
}
std::string_view delegation_word(Delegation delegation);

// Dictation ("transcription").
struct TranscriptionSettings {
  std::optional<std::string> model;   // the chosen dictation model's id
  std::optional<std::string> device;  // the chosen input device's name
  bool mute_while_recording = true;
  std::optional<std::string> model_hub;  // the speech model hub's address
  friend bool operator==(const TranscriptionSettings&, const TranscriptionSettings&) = default;
};

// Automatic clean-up of the managed git worktrees ("worktree").
struct WorktreeSettings {
  bool auto_cleanup = true;
  std::uint32_t max_worktrees = 25;
  std::uint32_t max_total_gb = 50;
  friend bool operator==(const WorktreeSettings&, const WorktreeSettings&) = default;
};

// Which checks workflow runs perform ("workflowChecks").
struct WorkflowCheckSettings {
  bool project_checks = true;
  bool deep_checks = true;
  friend bool operator==(const WorkflowCheckSettings&, const WorkflowCheckSettings&) = default;
};

// Behaviour after a pull request is merged ("git").
struct GitSettings {
  bool delete_remote_branch_after_merge = false;
  friend bool operator==(const GitSettings&, const GitSettings&) = default;
};

// Local and cloud sandboxes ("sandbox").
struct SandboxSettings {
  std::uint16_t preview_port = 3000;
  std::uint32_t idle_stop_minutes = 10;
  std::uint32_t stopped_retention_days = 30;
  std::uint32_t finished_retention_days = 7;
  friend bool operator==(const SandboxSettings&, const SandboxSettings&) = default;
};

// The workflow intake classifier ("intake"). `api_key` is the user's own
// secret: it never goes into a log line, an event or an error text.
struct IntakeSettings {
  bool enabled = true;
  std::optional<std::string> api_key;
  std::optional<std::string> account_id;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> route_model;
  std::optional<std::string> fallback_model;
  bool bypass_guard = true;
  bool cache_enabled = true;
  friend bool operator==(const IntakeSettings&, const IntakeSettings&) = default;
};

// Sections refuse the array form: in the file and in command arguments they
// are objects.
constexpr auto json_schema(json::For<TranscriptionSettings>) {
  using T = TranscriptionSettings;
  return json::record<T>("TranscriptionSettings", json::optional("model", &T::model),
                         json::optional("device", &T::device),
                         json::defaulted("muteWhileRecording", &T::mute_while_recording),
                         json::optional("modelHub", &T::model_hub).omit_when_none())
      .without_array_form();
}
constexpr auto json_schema(json::For<WorktreeSettings>) {
  using T = WorktreeSettings;
  return json::record<T>("WorktreeSettings", json::defaulted("autoCleanup", &T::auto_cleanup),
                         json::defaulted("maxWorktrees", &T::max_worktrees),
                         json::defaulted("maxTotalGb", &T::max_total_gb))
      .without_array_form();
}
constexpr auto json_schema(json::For<WorkflowCheckSettings>) {
  using T = WorkflowCheckSettings;
  return json::record<T>("WorkflowCheckSettings",
                         json::defaulted("projectChecks", &T::project_checks),
                         json::defaulted("deepChecks", &T::deep_checks))
      .without_array_form();
}
constexpr auto json_schema(json::For<GitSettings>) {
  using T = GitSettings;
  return json::record<T>("GitSettings", json::defaulted("deleteRemoteBranchAfterMerge",
                                                        &T::delete_remote_branch_after_merge))
      .without_array_form();
}
constexpr auto json_schema(json::For<SandboxSettings>) {
  using T = SandboxSettings;
  return json::record<T>("SandboxSettings", json::defaulted("previewPort", &T::preview_port),
                         json::defaulted("idleStopMinutes", &T::idle_stop_minutes),
                         json::defaulted("stoppedRetentionDays", &T::stopped_retention_days),
                         json::defaulted("finishedRetentionDays", &T::finished_retention_days));
}
constexpr auto json_schema(json::For<IntakeSettings>) {
  using T = IntakeSettings;
  return json::record<T>("IntakeSettings", json::defaulted("enabled", &T::enabled),
                         json::optional("apiKey", &T::api_key).omit_when_none(),
                         json::optional("accountId", &T::account_id).omit_when_none(),
                         json::optional("baseUrl", &T::base_url).omit_when_none(),
                         json::optional("model", &T::model).omit_when_none(),
                         json::optional("routeModel", &T::route_model).omit_when_none(),
                         json::optional("fallbackModel", &T::fallback_model).omit_when_none(),
                         json::defaulted("bypassGuard", &T::bypass_guard),
                         json::defaulted("cacheEnabled", &T::cache_enabled))
      .without_array_form();
}

// The whole file. Default-constructed, it is the defaults: what a missing or
// blank file reads as. Optional values stay absent in the record; each
// reader decides what absence means.
struct AppSettings {
  bool analytics_enabled = true;
  TranscriptionSettings transcription;
  std::vector<std::string> hidden_providers;
  WorktreeSettings worktree;
  WorkflowCheckSettings workflow_checks;
  GitSettings git;
  SandboxSettings sandbox;
  std::optional<bool> fresh_context_windows;
  std::optional<std::uint64_t> context_window_cap;
  std::optional<bool> cloud_sandbox_default;
  std::optional<bool> keep_awake;
  std::optional<Delegation> delegation;
  std::optional<IntakeSettings> intake;
  // The cloud sandbox service's address ("cloudSandboxUrl"); the built-in
  // one when absent.
  std::optional<std::string> cloud_sandbox_url;
  // The team repository service's address ("teamServiceUrl"); the built-in
  // one when absent.
  std::optional<std::string> team_service_url;
  // The usage-analytics collector's address ("analyticsUrl"); the built-in
  // one when absent.
  std::optional<std::string> analytics_url;
  // The update feed's release base ("updateFeedUrl"); the built-in one when
  // absent.
  std::optional<std::string> update_feed_url;
  // Top-level keys this version does not know, in ascending byte order.
  std::map<std::string, nlohmann::ordered_json> extra;

  // Kept values compare as JSON values: the members of their objects in any
  // order.
  friend bool operator==(const AppSettings& a, const AppSettings& b);
};

// What `read_app_settings` hands out when the file cannot be read: the
// defaults with analytics, fresh context windows, the cloud-sandbox default
// and keep-awake off and delegation "onRequest". Never written.
AppSettings fallback_settings();

bool settings_differ(const AppSettings& a, const AppSettings& b);
AppSettings clone_settings(const AppSettings& settings);

// `dir` joined with "settings.json".
std::filesystem::path settings_path(const std::filesystem::path& dir);

// The strict reader of a file's text ("could not parse settings file" with
// the reader's message as its cause); blank text reads as the defaults.
Result<AppSettings> parse_settings(std::string_view text);
// The canonical pretty form that `save_settings` writes.
std::string settings_text(const AppSettings& settings);

// Strict: a missing or blank file is the defaults; "could not open settings
// file" or "could not parse settings file", each with its cause, otherwise.
Result<AppSettings> load_settings(const std::filesystem::path& dir);
// "could not write settings file" with the cause on failure.
Result<void> save_settings(const std::filesystem::path& dir, const AppSettings& settings);

// Forgiving: resolves the data directory and loads the file; on any failure
// logs "[settings read err] {error: causes}" and returns `fallback_settings`.
AppSettings read_app_settings();

// Held by `change_settings` from its strict read to the end of its write;
// guards the file, not memory. Readers never take it.
std::mutex& settings_write_lock();

using SettingsChange = std::function<void(AppSettings&)>;

// Resolves the data directory (failing with its error), then
// `change_settings_in` there.
Result<void> change_settings(const SettingsChange& change);
// Under `settings_write_lock`: strict read, `change`, and a write only when
// the record now differs. A file that cannot be read is refused with
// `unreadable_file_refusal` and left untouched. `change` must only alter the
// record: it runs under the lock.
Result<void> change_settings_in(const std::filesystem::path& dir, const SettingsChange& change);

}  // namespace quorvel::settings
