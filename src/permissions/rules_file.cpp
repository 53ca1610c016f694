/*
 * Reads, caches and rewrites the project rules. Text becomes a `RulesFile` through
 * `parse_rules_file`, which turns each entry it understands into a `Rule` and keeps other values
 * for `rules_file_text` to write back. A change takes the lock, loads strictly, edits the value in
 * memory and replaces the file whole through `update_rules_file`. Decisions instead go through
 * `current_rules_file`, which shares a read-only snapshot and falls back to no rules when loading
 * fails. That fallback must not feed a rewrite, because it would replace an unreadable file with
 * an empty one.
 */
#include "permissions/rules_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/file_memo.h"
#include "base/ids.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "permissions/log_targets.h"

namespace quorvel::permissions {
namespace {

namespace fs = std::filesystem;
using json::Kind;
using json::Value;

std::string shown(const fs::path& path) { return text::to_valid_utf8(path.native()); }

// Accepts the tag or its index, so "edits" and 1 both mean `kEdits`. Anything else, such as 3 or
// an unknown word, gives nullopt, and the entry is then kept as a plain value.
std::optional<RuleKind> kind_of(const Value& value) {
  if (value.is_string()) {
    for (std::size_t i = 0; i < kRuleKindTags.size(); ++i) {
      if (value.string() == kRuleKindTags[i]) return static_cast<RuleKind>(i);
    }
    return std::nullopt;
  }
  if (value.is_number() && value.number_class() == json::NumberClass::kUnsigned &&
      value.unsigned_value() < kRuleKindTags.size()) {
    return static_cast<RuleKind>(value.unsigned_value());
  }
  return std::nullopt;
}

// The member named `key` when it occurs exactly once.
std::optional<Value> only_member(const Value& object, std::string_view key) {
  std::optional<Value> found;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) != key) continue;
    // A second match makes the member ambiguous, so the caller treats it like a missing one and
    // the entry is not read as a rule.
    if (found) return std::nullopt;
    found = object.member_value(i);
  }
  return found;
}

// The literal of the number that starts at `position` in `text` (lines
// from 1, the column the 1-based byte column of its first byte).
std::string_view number_literal(std::string_view text, json::Position position) {
  std::size_t offset = 0;
  for (std::uint32_t line = 1; line < position.line; ++line) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return {};
    ++offset;
  }
  offset += position.column == 0 ? 0 : position.column - 1;
  if (offset >= text.size()) return {};
  const std::size_t end = text.find_first_not_of("+-.0123456789eE", offset);
  return text.substr(offset, end == std::string_view::npos ? end : end - offset);
}

// A value kept as read from `text`, except that an integer too large for 64
// bits keeps its literal (as a binary value, which the writer writes back as
// it stood) instead of becoming a rounded double.
Json kept_value(const Value& value, std::string_view text) {
  // Positions count from the start of the parsed document, so `text` must be that whole document,
  // also in the recursive calls for nested values.
  if (value.is_number() && value.number_class() == json::NumberClass::kBigInteger) {
    const std::string_view literal = number_literal(text, value.position());
    if (!literal.empty()) {
      return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()));
    }
  }
  if (value.is_array()) {
    Json kept = Json::array();
    for (std::size_t i = 0; i < value.size(); ++i)
      kept.push_back(kept_value(value.element(i), text));
    return kept;
  }
  if (value.is_object()) {
    Json kept = Json::object();
    for (std::size_t i = 0; i < value.size(); ++i) {
      kept[std::string(value.key(i))] = kept_value(value.member_value(i), text);  // last one wins
    }
    return kept;
  }
  return value.to_free_value();
}

// Reads two forms of the same rule: ["edits", "/a"] and {"kind": "edits", "dir": "/a"}.
// `write_stored` knows only the object form, so the array form changes to it at the next rewrite.
std::optional<Rule> read_rule(const Value& value) {
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    auto kind = kind_of(value.element(0));
    if (!kind || !value.element(1).is_string()) return std::nullopt;
    return Rule{*kind, std::string(value.element(1).string())};
  }
  if (!value.is_object()) return std::nullopt;
  auto kind_value = only_member(value, "kind");
  if (!kind_value) return std::nullopt;
  auto kind = kind_of(*kind_value);
  if (!kind) return std::nullopt;
  // The field depends on the kind just read: a "command" entry needs "prefix", and one that
  // carries only "dir" is no rule.
  auto field = only_member(value, field_name(*kind));
  if (!field || !field->is_string()) return std::nullopt;
  return Rule{*kind, std::string(field->string())};
}

Result<ProjectRules> read_project(const Value& value, std::string_view text) {
  if (!value.is_object())
    return fail(json::error_at(value.position(), "a project is not an object"));
  ProjectRules project;
  bool seen_allow = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Value member = value.member_value(i);
    if (value.key(i) != "allow") {
      project.other_keys[std::string(value.key(i))] = kept_value(member, text);
      continue;
    }
    // Other repeated keys let the last one win, but a second "allow" fails the whole file, so no
    // grant list is silently dropped and no rewrite follows.
    if (seen_allow) return fail(json::error_at(value.key_position(i), "duplicate field `allow`"));
    seen_allow = true;
    if (!member.is_array())
      return fail(json::error_at(member.position(), "`allow` is not an array"));
    for (std::size_t k = 0; k < member.size(); ++k) {
      const Value element = member.element(k);
      if (auto rule = read_rule(element)) {
        project.allow.emplace_back(std::move(*rule));
      } else {
        // An entry that is not a rule takes its own place in the list, which keeps the file's
        // order through a rewrite.
        project.allow.emplace_back(kept_value(element, text));
      }
    }
  }
  return project;
}

void write_stored(json::Writer& writer, const Stored& stored) {
  if (const Rule* rule = std::get_if<Rule>(&stored)) {
    writer.begin_object();
    writer.key("kind");
    writer.string(kind_tag(rule->kind));
    writer.key(field_name(rule->kind));
    writer.string(rule->text);
    writer.end_object();
    return;
  }
  writer.sorted_value(std::get<Json>(stored));
}

void write_other_keys(json::Writer& writer, const std::map<std::string, Json>& keys) {
  for (const auto& [key, value] : keys) {
    writer.key(key);
    writer.sorted_value(value);
  }
}

// The last file the decision read, kept while its stamp holds.
FileMemo<std::shared_ptr<const RulesFile>>& read_cache() {
  static FileMemo<std::shared_ptr<const RulesFile>> cache;
  return cache;
}

// The temporary sibling of the house's atomic writer: hidden, unique.
fs::path temporary_sibling(const fs::path& path) {
  // The temporary sits in the target's own folder so that the rename stays within one file system.
  // The fresh id keeps two writers from sharing a temporary.
  return path.parent_path() /
         fmt::format(".{}.{}.tmp", text::to_valid_utf8(path.filename().native()), uuid_v4());
}

}  // namespace

Result<fs::path> rules_file_path() {
  auto dir = app_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kRulesFileName;
}

// An object without "projects" is valid and gives no projects. One malformed project fails the
// whole parse, since a partial result would lose the rest at the next rewrite.
Result<RulesFile> parse_rules_file(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return fail(document.error());
  const Value root = document->root();
  if (!root.is_object()) return fail(json::error_at(root.position(), "the file is not an object"));
  RulesFile file;
  bool seen_projects = false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const Value member = root.member_value(i);
    if (root.key(i) != "projects") {
      file.other_keys[std::string(root.key(i))] = kept_value(member, text);
      continue;
    }
    if (seen_projects) {
      return fail(json::error_at(root.key_position(i), "duplicate field `projects`"));
    }
    seen_projects = true;
    if (!member.is_object()) {
      return fail(json::error_at(member.position(), "`projects` is not an object"));
    }
    for (std::size_t k = 0; k < member.size(); ++k) {
      // A repeated project key: the later member replaces the earlier one.
      file.projects[std::string(member.key(k))] =
          QV_TRY(read_project(member.member_value(k), text));
    }
  }
  return file;
}

std::string rules_file_text(const RulesFile& file) {
  std::string out;
  json::Writer writer(out, json::Style::kPretty);
  writer.begin_object();
  // Written even when there are no projects. The parser never puts "projects" into `other_keys`,
  // nor "allow" into a project's, so neither name is written twice.
  writer.key("projects");
  writer.begin_object();
  for (const auto& [key, project] : file.projects) {
    writer.key(key);
    writer.begin_object();
    writer.key("allow");
    writer.begin_array();
    for (const Stored& stored : project.allow) write_stored(writer, stored);
    writer.end_array();
    write_other_keys(writer, project.other_keys);
    writer.end_object();
  }
  writer.end_object();
  write_other_keys(writer, file.other_keys);
  writer.end_object();
  return out;
}

Result<RulesFile> load_rules_file(const fs::path& path) {
  auto bytes = read_state_file_bytes(path);
  if (!bytes) {
    return fail(Error::with_cause(fmt::format("couldn't read {}", shown(path)), bytes.error()));
  }
  // The outer result reports a failed read and the inner optional a missing file. Only the missing
  // file may become an empty value, which lets the first grant create it.
  if (!*bytes) return RulesFile{};
  auto file = parse_rules_file(**bytes);
  if (!file) {
    return fail(Error::with_cause(
        fmt::format("{} is not a rules file this build can read; it was left as it is",
                    shown(path)),
        file.error()));
  }
  return file;
}

RulesFile load_rules_or_empty(const fs::path& path) {
  auto file = load_rules_file(path);
  if (file) return std::move(*file);
  log::warn(kPermissionsLogTarget, "[permissions] {}", file.error().chain());
  return {};
}

// The pointer is never null: a failed load returns the shared empty file. A caller's snapshot
// stays valid and unchanged after the cache moves on to a newer one.
std::shared_ptr<const RulesFile> current_rules_file(const fs::path& path) {
  static const auto kEmpty = std::make_shared<const RulesFile>();
  auto file = read_cache().get(path, [&path]() -> Result<std::shared_ptr<const RulesFile>> {
    return std::make_shared<const RulesFile>(QV_TRY(load_rules_file(path)));
  });
  if (!file) {
    log::warn(kPermissionsLogTarget, "[permissions] {}", file.error().chain());
    return kEmpty;
  }
  return std::move(*file);
}

// Takes no lock itself; the caller must hold `rules_file_lock` from its read on, or a change made
// in between is overwritten.
Result<void> update_rules_file(const fs::path& path, const RulesFile& file) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dirs(parent); !made) {
      return fail(
          Error::with_cause(fmt::format("couldn't create {}", shown(parent)), made.error()));
    }
  }
  const std::string text = rules_file_text(file);
  // Checked before the temporary exists, so a failure here leaves nothing to remove.
  QV_TRY_VOID(check_state_file_size(path, text.size()));
  const fs::path temporary = temporary_sibling(path);
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at incomplete contents.
  if (auto written = write_all_and_sync(temporary, text); !written) {
    ::unlink(temporary.c_str());
    return fail(
        Error::with_cause(fmt::format("couldn't write {}", shown(temporary)), written.error()));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // `errno` is saved first because `unlink` may overwrite it.
    Error cause = Error::from_errno(errno);
    ::unlink(temporary.c_str());
    return fail(Error::with_cause(fmt::format("couldn't place {}", shown(path)), cause));
  }
  // The new file is already in place here, so an error from this step does not mean the old rules
  // still stand.
  return sync_parent_dir(path);
}

std::string project_key(std::string_view project_path) { return text::to_valid_utf8(project_path); }

// An unknown project gives an empty list. The key is compared as given, so it must have the form
// `project_key` produces.
std::vector<Rule> project_rules_of(const RulesFile& file, std::string_view key) {
  std::vector<Rule> rules;
  auto project = file.projects.find(std::string(key));
  if (project == file.projects.end()) return rules;
  for (const Stored& stored : project->second.allow) {
    if (const Rule* rule = std::get_if<Rule>(&stored)) rules.push_back(*rule);
  }
  return rules;
}

// The mutex is not recursive: code that holds it must not call `grant_project_rule` or
// `remove_project_rule`, which lock it themselves.
std::mutex& rules_file_lock() {
  static std::mutex lock;
  return lock;
}

Result<void> grant_project_rule(const fs::path& path, std::string_view project_path,
                                const Rule& rule) {
  std::lock_guard held(rules_file_lock());
  // A failed load returns here, before anything is written, so a file that can't be read keeps its
  // contents.
  RulesFile file = QV_TRY(load_rules_file(path));
  // Creates the entry on a project's first grant. Readers must look it up with the same converted
  // key.
  ProjectRules& project = file.projects[project_key(project_path)];
  const bool present =
      std::any_of(project.allow.begin(), project.allow.end(), [&](const Stored& s) {
        // A kept value never counts as equal, even if it resembles the rule, so the rule is then
        // added beside it.
        const Rule* existing = std::get_if<Rule>(&s);
        return existing != nullptr && *existing == rule;
      });
  if (!present) project.allow.emplace_back(rule);
  return update_rules_file(path, file);
}

Result<void> remove_project_rule(const fs::path& path, std::string_view key, const Rule& rule) {
  std::lock_guard held(rules_file_lock());
  RulesFile file = QV_TRY(load_rules_file(path));
  auto project = file.projects.find(std::string(key));
  if (project != file.projects.end()) {
    std::erase_if(project->second.allow, [&](const Stored& s) {
      const Rule* existing = std::get_if<Rule>(&s);
      return existing != nullptr && *existing == rule;
    });
    // Kept values in "allow" and unknown keys both hold the entry in place, so removing the last
    // rule does not discard them.
    if (project->second.allow.empty() && project->second.other_keys.empty()) {
      file.projects.erase(project);
    }
  }
  return update_rules_file(path, file);
}

Result<PermissionContext> build_permission_context(std::string session_id, std::string project_path,
                                                   std::string working_directory,
                                                   std::optional<std::string> workflow_seat,
                                                   PermissionMode mode) {
  auto path = rules_file_path();
  if (!path) return fail(path.error());
  // The values are matched by position, and the first three are all strings, so a changed order of
  // the struct's fields would still compile while mixing them up. `cloud` starts false. The rules
  // file itself is not opened here, only its path is worked out.
  return PermissionContext{std::move(session_id),
                           std::move(project_path),
                           std::move(working_directory),
                           std::move(*path),
                           std::move(workflow_seat),
                           false,
                           mode};
}

}  // namespace quorvel::permissions
