/*
 * Turns the settings JSON into a record and back, and runs the locked read-change-write cycle on
 * the file. Reading maps each top-level key to an enumerator, which selects a strict or lenient
 * reader; unmatched keys are collected in `extra`. Writing emits the fields in enumerator order,
 * then `extra`. A change loads the record, lets the callback edit it, compares it with an earlier
 * copy and saves on a difference. A new setting therefore has to be added in step to the enum, the
 * name array, the reader switch, the comparison tuple and the writer.
 */
#include "settings/app_settings.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <tuple>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/json_codec.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "settings/state_file.h"

namespace quorvel::settings {
namespace {

// The known top-level keys, in the order they are written.
enum class Key : std::size_t {
  kAnalyticsEnabled,
  kTranscription,
  kHiddenProviders,
  kWorktree,
  kWorkflowChecks,
  kGit,
  kSandbox,
  kFreshContextWindows,
  kContextWindowCap,
  kCloudSandboxDefault,
  kKeepAwake,
  kDelegation,
  kIntake,
  kCloudSandboxUrl,
  kTeamServiceUrl,
  kAnalyticsUrl,
  kUpdateFeedUrl,
  // Must stay last: its value, 17, sizes both the name array and the set of seen keys.
  kCount,
};

// Indexed by enumerator, so the order must match `Key`: `kGit` is 5 and entry 5 is "git". A name
// too many does not compile, but one too few leaves an empty entry at the end.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::kCount)> kKeys = {
    "analyticsEnabled", "transcription",
    "hiddenProviders",  "worktree",
    "workflowChecks",   "git",
    "sandbox",          "freshContextWindows",
    "contextWindowCap", "cloudSandboxDefault",
    "keepAwake",        "delegation",
    "intake",           "cloudSandboxUrl",
    "teamServiceUrl",   "analyticsUrl",
    "updateFeedUrl",
};

// An earlier version's switch; its value means nothing now and it is not kept.
constexpr std::string_view kRetiredContextWindowsKey = "contextWindowsEnabled";

// Exact, case-sensitive match; the position found is the enumerator, so "sandbox" at 6 gives
// `kSandbox`.
std::optional<Key> known_key(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Key>(i);
  }
  return std::nullopt;
}

// Any value that is not one of the two words reads as no choice: an older or
// newer word must not make the whole file unreadable.
std::optional<Delegation> lenient_delegation(json::Value value) {
  if (!value.is_string()) return std::nullopt;
  if (value.string() == "onRequest") return Delegation::kOnRequest;
  if (value.string() == "whenHelpful") return Delegation::kWhenHelpful;
  // The unrecognised word itself is not kept, so the next save leaves the delegation key out.
  return std::nullopt;
}

// A service address of another type is set aside with a warning: the
// address falls back to the built-in one, and the rest of the file stands.
std::optional<std::string> lenient_address(Key key, json::Value value) {
  if (value.is_string()) return std::string(value.string());
  // Null counts as a plain absence and gets no warning.
  if (!value.is_null())
    log::warn(kSettingsLogTarget, "[settings] {} is ignored: {}",
              kKeys[static_cast<std::size_t>(key)], json::invalid_type(value, "a string").text());
  return std::nullopt;
}

// Strict fields pass on the reader's error, which fails the whole file; delegation and the four
// addresses always succeed, whatever their value. The switch has no default label, so compilers
// that check enum switches can point out a key added without a case.
Result<void> read_known(Key key, json::Value value, AppSettings& out) {
  switch (key) {
    case Key::kAnalyticsEnabled:
      return json::read_value(value, out.analytics_enabled);
    case Key::kTranscription:
      return json::read_value(value, out.transcription);
    case Key::kHiddenProviders:
      return json::read_value(value, out.hidden_providers);
    case Key::kWorktree:
      return json::read_value(value, out.worktree);
    case Key::kWorkflowChecks:
      return json::read_value(value, out.workflow_checks);
    case Key::kGit:
      return json::read_value(value, out.git);
    case Key::kSandbox:
      return json::read_value(value, out.sandbox);
    case Key::kFreshContextWindows:
      return json::read_value(value, out.fresh_context_windows);
    case Key::kContextWindowCap:
      return json::read_value(value, out.context_window_cap);
    case Key::kCloudSandboxDefault:
      return json::read_value(value, out.cloud_sandbox_default);
    case Key::kKeepAwake:
      return json::read_value(value, out.keep_awake);
    case Key::kDelegation:
      out.delegation = lenient_delegation(value);
      return ok();
    case Key::kIntake:
      return json::read_value(value, out.intake);
    case Key::kCloudSandboxUrl:
      out.cloud_sandbox_url = lenient_address(key, value);
      return ok();
    case Key::kTeamServiceUrl:
      out.team_service_url = lenient_address(key, value);
      return ok();
    case Key::kAnalyticsUrl:
      out.analytics_url = lenient_address(key, value);
      return ok();
    case Key::kUpdateFeedUrl:
      out.update_feed_url = lenient_address(key, value);
      return ok();
    case Key::kCount:
      break;
  }
  return ok();
}

// Fields start at the record's defaults and are overwritten only by keys that occur, so an object
// with no members yields a default record.
Result<AppSettings> read_root(json::Value root) {
  if (!root.is_object()) return fail(json::invalid_type(root, "struct AppSettings"));
  AppSettings settings;
  std::bitset<static_cast<std::size_t>(Key::kCount)> seen;
  for (std::size_t m = 0; m < root.size(); ++m) {
    const std::string_view key = root.key(m);
    const auto known = known_key(key);
    if (!known) {
      // A repeated unknown key does not fail: the last value wins, unlike a repeated known key,
      // which is refused below.
      settings.extra.insert_or_assign(std::string(key), root.member_value(m).to_free_value());
      continue;
    }
    const auto index = static_cast<std::size_t>(*known);
    if (seen[index]) return fail(json::duplicate_field(root.key_position(m), key));
    seen[index] = true;
    QV_TRY_VOID(read_known(*known, root.member_value(m), settings));
  }
  // Removed from the record only: the comparison in `change_settings_in` never sees this key, so
  // it stays in the file until some other difference causes a write.
  settings.extra.erase(std::string(kRetiredContextWindowsKey));
  return settings;
}

template <typename T>
void member(json::Writer& writer, Key key, const T& value) {
  writer.key(kKeys[static_cast<std::size_t>(key)]);
  json::write_value(writer, value);
}

// An absent value leaves out the key altogether instead of writing null, so it reads back as
// absent.
template <typename T>
void member_when_present(json::Writer& writer, Key key, const std::optional<T>& value) {
  if (value) member(writer, key, *value);
}

}  // namespace

std::string_view delegation_word(Delegation delegation) {
  return delegation == Delegation::kWhenHelpful ? "whenHelpful" : "onRequest";
}

// The optional fields get explicit values because an absent one would leave the choice to each
// reader's own default.
AppSettings fallback_settings() {
  AppSettings settings;
  settings.analytics_enabled = false;
  settings.fresh_context_windows = false;
  settings.cloud_sandbox_default = false;
  settings.keep_awake = false;
  settings.delegation = Delegation::kOnRequest;
  return settings;
}

// Decides whether a change is saved: a field left out of this tuple could be altered without ever
// reaching the disk. The tuple holds references, so nothing is copied for the comparison.
bool operator==(const AppSettings& a, const AppSettings& b) {
  const auto known = [](const AppSettings& s) {
    return std::tie(s.analytics_enabled, s.transcription, s.hidden_providers, s.worktree,
                    s.workflow_checks, s.git, s.sandbox, s.fresh_context_windows,
                    s.context_window_cap, s.cloud_sandbox_default, s.keep_awake, s.delegation,
                    s.intake, s.cloud_sandbox_url, s.team_service_url, s.analytics_url,
                    s.update_feed_url);
  };
  // The sizes must be compared first, because the `std::equal` call below takes no end for
  // `b.extra` and would run past a shorter map.
  if (known(a) != known(b) || a.extra.size() != b.extra.size()) return false;
  return std::equal(
      a.extra.begin(), a.extra.end(), b.extra.begin(), [](const auto& x, const auto& y) {
        // Both maps iterate in key order, so equal maps line up pair by pair. Comparing the sorted
        // text makes {"a":1,"b":2} equal to {"b":2,"a":1}.
        return x.first == y.first && json::write_sorted(x.second) == json::write_sorted(y.second);
      });
}

bool settings_differ(const AppSettings& a, const AppSettings& b) { return !(a == b); }

AppSettings clone_settings(const AppSettings& settings) { return settings; }

std::filesystem::path settings_path(const std::filesystem::path& dir) {
  return dir / kAppSettingsFile;
}

Result<AppSettings> parse_settings(std::string_view text) {
  // The file holds the classifier's key.
  json::QuietInput quiet;
  // The lambda gathers syntax errors and field errors into one result, so that both get the same
  // outer message.
  auto parsed = [&]() -> Result<AppSettings> {
    auto document = QV_TRY(json::parse_document(text));
    return read_root(document.root());
  }();
  if (!parsed) return fail(Error::with_cause("could not parse settings file", parsed.error()));
  return parsed;
}

// Plain fields and sections are written even at their default values; optional ones only when set.
std::string settings_text(const AppSettings& settings) {
  std::string out;
  json::Writer writer(out, json::Style::kPretty);
  writer.begin_object();
  member(writer, Key::kAnalyticsEnabled, settings.analytics_enabled);
  member(writer, Key::kTranscription, settings.transcription);
  member(writer, Key::kHiddenProviders, settings.hidden_providers);
  member(writer, Key::kWorktree, settings.worktree);
  member(writer, Key::kWorkflowChecks, settings.workflow_checks);
  member(writer, Key::kGit, settings.git);
  member(writer, Key::kSandbox, settings.sandbox);
  member_when_present(writer, Key::kFreshContextWindows, settings.fresh_context_windows);
  member_when_present(writer, Key::kContextWindowCap, settings.context_window_cap);
  member_when_present(writer, Key::kCloudSandboxDefault, settings.cloud_sandbox_default);
  member_when_present(writer, Key::kKeepAwake, settings.keep_awake);
  member_when_present(writer, Key::kDelegation, settings.delegation);
  member_when_present(writer, Key::kIntake, settings.intake);
  member_when_present(writer, Key::kCloudSandboxUrl, settings.cloud_sandbox_url);
  member_when_present(writer, Key::kTeamServiceUrl, settings.team_service_url);
  member_when_present(writer, Key::kAnalyticsUrl, settings.analytics_url);
  member_when_present(writer, Key::kUpdateFeedUrl, settings.update_feed_url);
  // Records from `read_root` hold no known key in `extra`, so this loop cannot repeat a member
  // written above. A callback that adds to `extra` must keep to that.
  for (const auto& [key, value] : settings.extra) {
    writer.key(key);
    writer.sorted_value(value);
  }
  writer.end_object();
  return out;
}

Result<AppSettings> load_settings(const std::filesystem::path& dir) {
  auto text = read_state_file(settings_path(dir));
  if (!text) return fail(Error::with_cause("could not open settings file", text.error()));
  // Two separate cases: no text at all, and text that is blank. Both return before the parser
  // runs.
  if (!*text || is_blank(**text)) return AppSettings{};
  return parse_settings(**text);
}

Result<void> save_settings(const std::filesystem::path& dir, const AppSettings& settings) {
  const std::string text = settings_text(settings);
  // Checked before the write, so a refused size returns with the existing file untouched.
  QV_TRY_VOID(check_state_file_size(settings_path(dir), text.size()));
  auto written = write_file_atomic(settings_path(dir), text);
  if (!written) return fail(Error::with_cause("could not write settings file", written.error()));
  return ok();
}

// A missing file is not a failure here: it gives the defaults, with analytics on. A malformed
// file, or a data directory that cannot be resolved, gives the fallback, with analytics off.
AppSettings read_app_settings() {
  auto loaded = []() -> Result<AppSettings> {
    auto dir = QV_TRY(app_data_dir());
    return load_settings(dir);
  }();
  if (loaded) return std::move(*loaded);
  log::error(kSettingsLogTarget, "[settings read err] {}", loaded.error().chain());
  return fallback_settings();
}

// Created on first use, which the language makes thread-safe. It orders writers within this
// process only.
std::mutex& settings_write_lock() {
  static std::mutex lock;
  return lock;
}

Result<void> change_settings(const SettingsChange& change) {
  auto dir = QV_TRY(app_data_dir());
  return change_settings_in(dir, change);
}

Result<void> change_settings_in(const std::filesystem::path& dir, const SettingsChange& change) {
  // The mutex is not recursive: a `change` callback that calls `change_settings` itself would lock
  // it twice on one thread.
  std::lock_guard hold(settings_write_lock());
  auto current = load_settings(dir);
  // Going on with defaults here would replace the user's unreadable file with them.
  if (!current) return fail(unreadable_file_refusal(settings_path(dir), current.error()));
  // Copied before the callback runs, since `change` edits the loaded record in place.
  const AppSettings before = clone_settings(*current);
  change(*current);
  // Setting keep-awake to true when it is already true writes nothing. Going from absent to false
  // does count as a difference and is saved.
  if (!settings_differ(before, *current)) return ok();
  return save_settings(dir, *current);
}

}  // namespace quorvel::settings
