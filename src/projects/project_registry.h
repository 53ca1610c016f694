// The project registry: "projects.json" in the application data directory,
// one `Project` per folder the user added. Every operation sees the file as
// it is on disk (an unchanged file's last reading is kept with its stamp, see
// base/file_memo.h) and every change rewrites it whole through the atomic
// writer. `load_projects` is the one reader of the file; which
// workspace owns a project is kept by the workspace registry, not here.
//
// Every read-modify-write of the file holds `project_registry_lock()` from
// before its load until after its save; `record_project` takes it itself.
// Lock order: this lock before the workspace registry's (add_project holds
// both); never take it while holding the workspace registry's lock.
//
// Threads: every function may be called from any thread; they block on the
// file system, so call them from a worker. The `_in` forms take the data
// directory as a parameter; the others resolve it with `app_data_dir`.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::projects {

inline constexpr std::string_view kProjectsFileName = "projects.json";

struct Project {
  std::string path;  // canonical absolute path: the project's identity, compared as exact text
  std::string name;  // set when first recorded, never changed
  std::string last_selected;  // now_iso8601 form; empty is valid and sorts last
  bool archived = false;

  friend bool operator==(const Project&, const Project&) = default;
};

constexpr auto json_schema(json::For<Project>) {
  return json::record<Project>("Project", json::required("path", &Project::path),
                               json::required("name", &Project::name),
                               json::required("lastSelected", &Project::last_selected),
                               json::defaulted("archived", &Project::archived));
}

// Held by every read-modify-write of "projects.json".
std::mutex& project_registry_lock();

// The registry sorted newest lastSelected first (stable). A missing or blank
// file is an empty list and nothing is created; an unreadable one is "could
// not open projects file" with the system's error as cause; a malformed one
// is the JSON reader's own message with its position.
Result<std::vector<Project>> load_projects_in(const std::filesystem::path& data_dir);
Result<std::vector<Project>> load_projects();

// Writes `list` in its order, compact, as the whole new file; a failed write
// is "failed to write projects" with the write error as cause. The caller
// holds the lock.
Result<void> save_projects_in(const std::filesystem::path& data_dir,
                              const std::vector<Project>& list);
Result<void> save_projects(const std::vector<Project>& list);

// The compact file form of a list ("[]" when empty); also the commands' reply.
std::string serialize_projects(const std::vector<Project>& list);

// Newest lastSelected first by byte order of the stamps; ties keep their order.
void sort_projects(std::vector<Project>& list);

// The real path of `path` (links and relative parts resolved; it must exist)
// as text, invalid UTF-8 replaced. Failure: "no such directory: {path as
// given}" with the system's error as cause.
Result<std::string> canonical_project_path(std::string_view path);

// The name of a new project: the last "/"-separated component of the
// canonical path without trailing slashes, or the whole path for "/".
std::string project_name_for(std::string_view canonical_path);

// In a loaded list: adds the project at `canonical` (name derived, archived
// false) or stamps its first entry as just selected, then sorts the list. A
// new project past `kProjectsLimit` is refused and the list left as it was.
Result<void> note_project_selected(std::vector<Project>& list, const std::string& canonical);

// Adds the project (name derived, archived false) or stamps the first entry
// with its canonical path as just selected, under the lock; returns the
// whole registry after the change, sorted.
Result<std::vector<Project>> record_project_in(const std::filesystem::path& data_dir,
                                               std::string_view path);
Result<std::vector<Project>> record_project(std::string_view path);

}  // namespace quorvel::projects
