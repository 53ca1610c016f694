// "permissions.json": the project rules a user granted with a card's
// "Always allow" option, by project. Read strictly; a file that cannot be
// parsed is never overwritten, and every change reads the file first and
// gives up when that read fails. Entries this build does not understand (a
// rule of an unknown kind, unknown keys at the top or beside "allow") are
// kept and written back, so a newer build's additions survive.
//
// Written pretty-printed with "projects" first, project keys and kept keys
// in byte order, "allow" first in each project, each rule as "kind" and its
// field; through a hidden temporary sibling (0600), a flush, a rename and a
// flush of the folder.
//
// Threads: any worker thread (file work blocks). `grant_project_rule` and
// `remove_project_rule` hold `rules_file_lock` from before their read until
// the new file is in place, so two changes never lose each other's work;
// readers take no lock, since the rename shows them the whole old file or
// the whole new one. The lock is never held while another lock is taken.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "permissions/request.h"
#include "permissions/rule.h"

namespace quorvel::permissions {

inline constexpr std::string_view kRulesFileName = "permissions.json";

// One entry of an "allow" list: a rule, or a value kept as it was found.
using Stored = std::variant<Rule, Json>;

struct ProjectRules {
  std::vector<Stored> allow;
  std::map<std::string, Json> other_keys;
  bool operator==(const ProjectRules&) const = default;
};

struct RulesFile {
  std::map<std::string, ProjectRules> projects;  // by project key
  std::map<std::string, Json> other_keys;
  bool operator==(const RulesFile&) const = default;
};

// The application data directory joined with "permissions.json".
Result<std::filesystem::path> rules_file_path();

// The file's text read as a rules file; the error is the reader's message
// with its position.
Result<RulesFile> parse_rules_file(std::string_view text);
// The written form.
std::string rules_file_text(const RulesFile& file);

// A missing file is the empty RulesFile. Errors: "couldn't read {path}"
// (cause: the system's error), "{path} is not a rules file this build can
// read; it was left as it is" (cause: the reader's message).
Result<RulesFile> load_rules_file(const std::filesystem::path& path);
// `load_rules_file`, or the empty file after a warning
// "[permissions] {error and causes}" in the log.
RulesFile load_rules_or_empty(const std::filesystem::path& path);
// What the decision reads: `load_rules_or_empty`, except that the parsed
// file is kept (one file, by path) and handed out again while the file's
// device, inode, size, modification and change times are those it was read
// with, so a decision costs a `stat` instead of a read and a parse. Every
// rewrite through a rename, and every write in place, makes it read again;
// a file changed in the last two seconds (file times tick coarsely) and a
// file that cannot be read are never kept; the latter warns each time. The cache's
// mutex is held only to look up or replace the entry, never across a read.
std::shared_ptr<const RulesFile> current_rules_file(const std::filesystem::path& path);
// Replaces the file whole. Errors: "couldn't create {folder}", "couldn't
// write {temporary}", "couldn't place {path}", or the folder flush's error.
// A failed write leaves the old file unchanged and no temporary file.
Result<void> update_rules_file(const std::filesystem::path& path, const RulesFile& file);

// The project path with invalid UTF-8 replaced by U+FFFD; nothing else.
std::string project_key(std::string_view project_path);
// The rules of the project's "allow" list in file order, kept values skipped.
std::vector<Rule> project_rules_of(const RulesFile& file, std::string_view key);

// Held across every read-change-write of the rules file.
std::mutex& rules_file_lock();

// Appends the rule to the project's list unless an equal rule is there, and
// rewrites the file (also when nothing changed).
Result<void> grant_project_rule(const std::filesystem::path& path, std::string_view project_path,
                                const Rule& rule);
// Removes every equal rule of the project (by exact key) and the project's
// entry when nothing else is left in it; rewrites the file (also when
// nothing was removed, and also when the file did not exist).
Result<void> remove_project_rule(const std::filesystem::path& path, std::string_view key,
                                 const Rule& rule);

// What the permission layer knows of a session, built once per agent spawn
// and shared read-only for the agent's lifetime.
struct PermissionContext {
  std::string session_id;
  std::string project_path;
  std::string working_directory;
  std::filesystem::path rules_file;
  // The workflow seat the session's agent roots, when it roots one.
  std::optional<std::string> workflow_seat;
  // Set by the cloud spawn before the context is shared.
  bool cloud = false;
  PermissionMode mode = PermissionMode::kAuto;
};

// Fails with the error of the application data directory.
Result<PermissionContext> build_permission_context(std::string session_id, std::string project_path,
                                                   std::string working_directory,
                                                   std::optional<std::string> workflow_seat,
                                                   PermissionMode mode);

}  // namespace quorvel::permissions
