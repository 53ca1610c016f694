/*
 * Turns index rows and their value words into JSON and back. A row goes through one field table,
 * `kRowFields`, in both directions; reading then makes a second pass that collects the keys
 * missing from `kRowKeys` into `extra`, and writing puts those behind the known ones. Words become
 * enum values by their position in the name arrays, so an array and its enum must keep the same
 * order. Reading and writing a row leave `effort_above` as it stands: code that stores rows has to
 * call `encode_effort_above` before writing and `restore_effort_above` after reading.
 */
#include "store/session_index_item.h"

#include <algorithm>
#include <utility>

namespace quorvel::store {
namespace {

// Gives the position of a JSON string in `names`, which the callers cast straight to the enum. A
// value that is no string and a string outside the list are separate errors; the second also
// carries the allowed names. The comparison is exact, so case and spaces count.
template <std::size_t N>
Result<std::size_t> word_index(json::Value value, const std::array<std::string_view, N>& names,
                               std::string_view type_name) {
  if (!value.is_string()) {
    return std::unexpected(
        json::invalid_type(value, std::string("enum ") + std::string(type_name)));
  }
  const auto found = std::find(names.begin(), names.end(), value.string());
  if (found == names.end()) {
    return std::unexpected(json::unknown_variant(value.position(), value.string(), names));
  }
  return static_cast<std::size_t>(found - names.begin());
}

// The known keys of a row, in the order they are written.
constexpr auto row_fields() {
  using Item = SessionIndexItem;
  return json::record<Item>(
      "SessionIndexItem", json::required("sessionId", &Item::session_id),
      json::required("harness", &Item::harness), json::required("cwd", &Item::cwd),
      json::required("projectPath", &Item::project_path), json::optional("branch", &Item::branch),
      json::optional("worktreeName", &Item::worktree_name),
      json::defaulted("worktreeRemoved", &Item::worktree_removed),
      json::required("title", &Item::title), json::defaulted("model", &Item::model),
      json::optional("effort", &Item::effort),
      json::optional("effortAbove", &Item::effort_above).omit_when_none(),
      json::defaulted("permissionMode", &Item::permission_mode),
      json::defaulted("fast", &Item::fast).omit_when_default(),
      json::defaulted("status", &Item::status),
      json::optional("stop", &Item::stop).omit_when_none(),
      json::optional("forkFrom", &Item::fork_from), json::optional("threadId", &Item::thread_id),
      json::required("created", &Item::created), json::required("modified", &Item::modified),
      json::required("archived", &Item::archived), json::required("pinned", &Item::pinned));
}

constexpr auto kRowFields = row_fields();

// Must list the same keys as `row_fields`. A key missing here would be read into its member and
// also land in `extra`, so the next write would give it twice and the strict reader would refuse
// the row. A key listed here alone would be dropped on reading.
constexpr std::array<std::string_view, 21> kRowKeys = {
    "sessionId",    "harness",         "cwd",     "projectPath", "branch",
    "worktreeName", "worktreeRemoved", "title",   "model",       "effort",
    "effortAbove",  "permissionMode",  "fast",    "status",      "stop",
    "forkFrom",     "threadId",        "created", "modified",    "archived",
    "pinned"};

bool is_row_key(std::string_view key) {
  return std::find(kRowKeys.begin(), kRowKeys.end(), key) != kRowKeys.end();
}

}  // namespace

std::string_view effort_name(Effort effort) {
  // There is no range check, so the value must be a real enumerator.
  return kEffortNames[static_cast<std::size_t>(effort)];
}
std::string_view permission_mode_name(PermissionMode mode) {
  return kPermissionModeNames[static_cast<std::size_t>(mode)];
}
std::optional<PermissionMode> permission_mode_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kPermissionModeNames.size(); ++i) {
    if (kPermissionModeNames[i] == word) return static_cast<PermissionMode>(i);
  }
  return std::nullopt;
}
// The legacy word is mapped here and again in `json_read` for `PermissionMode`; keep the two in
// step.
std::optional<PermissionMode> stored_permission_mode(std::string_view word) {
  if (word == kLegacyAcceptEdits) return PermissionMode::kAuto;
  return permission_mode_from_word(word);
}
std::string_view session_status_name(SessionStatus status) {
  return kSessionStatusNames[static_cast<std::size_t>(status)];
}

std::optional<Effort> effort_from_word(std::string_view word) {
  for (std::size_t i = 0; i < kEffortNames.size(); ++i) {
    if (kEffortNames[i] == word) return static_cast<Effort>(i);
  }
  return std::nullopt;
}

std::string harness_kind_text(const HarnessKind& harness) { return harness.text(); }

SessionIndexItem clone_session_item(const SessionIndexItem& item) { return item; }

// Run it once, on a row meant for the file. The first run turns "ultra" into "max" with "ultra"
// beside it; a second run would see a known level beside "max", clear it and leave plain "max".
void encode_effort_above(SessionIndexItem& item) {
  if (item.effort == Effort::kUltra) {
    item.effort = Effort::kMax;
    item.effort_above = std::string(effort_name(Effort::kUltra));
  } else if (item.effort != Effort::kMax || !item.effort_above) {
    item.effort_above.reset();
  } else if (effort_from_word(*item.effort_above)) {
    // A known level travels in `effort` itself; only unknown ones pass through.
    item.effort_above.reset();
  }
}

void restore_effort_above(SessionIndexItem& item) {
  if (item.effort == Effort::kMax && item.effort_above) {
    if (auto level = effort_from_word(*item.effort_above)) {
      item.effort = *level;
      item.effort_above.reset();
    }
    // Leaves before the reset below, so an unknown level beside "max" survives and
    // `encode_effort_above` can pass it on at the next write.
    return;
  }
  item.effort_above.reset();
}

Result<void> deserialize_effort(json::Value value, Effort& out) {
  // A failed lookup returns here, before `out` is assigned.
  out = static_cast<Effort>(QV_TRY(word_index(value, kEffortNames, "Effort")));
  return ok();
}

Result<void> deserialize_opt_effort(json::Value value, std::optional<Effort>& out) {
  if (value.is_null()) {
    out.reset();
    return ok();
  }
  // `emplace` fills the optional before the word is read, so after an error `out` holds a
  // zero-valued level. Use it only on success.
  return deserialize_effort(value, out.emplace());
}

Result<void> json_read(json::Value value, Effort& out) { return deserialize_effort(value, out); }
void json_write(json::Writer& writer, Effort value) { writer.string(effort_name(value)); }

Result<void> json_read(json::Value value, PermissionMode& out) {
  // A row read with the legacy word is written back with the name of `kAuto`.
  if (value.is_string() && value.string() == kLegacyAcceptEdits) {
    out = PermissionMode::kAuto;
    return ok();
  }
  out = static_cast<PermissionMode>(
      QV_TRY(word_index(value, kPermissionModeNames, "PermissionMode")));
  return ok();
}
void json_write(json::Writer& writer, PermissionMode value) {
  writer.string(permission_mode_name(value));
}

Result<void> json_read(json::Value value, SessionIndexItem& out) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  QV_TRY_VOID(kRowFields.read_members(value, out));
  const std::size_t count = value.size();
  for (std::size_t m = 0; m < count; ++m) {
    const std::string_view key = value.key(m);
    if (is_row_key(key)) continue;
    // `extra` is added to and not cleared first, so pass a fresh item. When an unknown key occurs
    // twice, the later value wins.
    out.extra.insert_or_assign(std::string(key), value.member_value(m).to_free_value());
  }
  return ok();
}

void json_write(json::Writer& writer, const SessionIndexItem& item) {
  writer.begin_object();
  kRowFields.write_members(writer, item);
  // `extra` must hold no key of `kRowKeys`, or that key would appear twice in the object.
  // `json_read` keeps to this; code that fills `extra` itself must too.
  for (const auto& [key, extra] : item.extra) {
    writer.key(key);
    writer.sorted_value(extra);
  }
  writer.end_object();
}

std::string serialize_session_index_item(const SessionIndexItem& item) {
  std::string out;
  serialize_session_index_item_into(out, item);
  return out;
}

void serialize_session_index_item_into(std::string& out, const SessionIndexItem& item) {
  json::append(out, item);
}

Result<SessionIndexItem> parse_session_index_item(std::string_view text) {
  return json::read<SessionIndexItem>(text);
}

}  // namespace quorvel::store
