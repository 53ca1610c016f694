/*
 * Loads, completes and saves the map of workspaces and the projects they own. Loading takes the
 * data directory from the environment, reads the stored file through a process-wide memo, then
 * fills in owners from the attached projects and the session index in the caller's copy alone.
 * Saving turns the registry into text, checks its size and replaces the file in one step. The
 * functions take no lock themselves, so a caller that changes the registry must hold the shared
 * mutex across both load and save.
 */
#include "projects/workspaces/workspace_registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/file_memo.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "projects/project_registry.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;

// `try_emplace` leaves a path that already has an owner as it is, so a stored owner wins and a
// path seen twice is harmless.
void add_unowned(WorkspaceRegistry& registry, const std::string& path) {
  registry.owners.try_emplace(path, std::string(kPersonalWorkspaceId));
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The range test ignores the locale and passes the bytes of multi-byte UTF-8 characters
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calling an empty `std::function` throws, so callers that set only some sources need this before
// the environment is used. Sources already set are kept.
WorkspaceEnv resolved_workspace_env(WorkspaceEnv env) {
  const WorkspaceEnv fallback = default_workspace_env();
  if (!env.data_dir) env.data_dir = fallback.data_dir;
  if (!env.project_paths) env.project_paths = fallback.project_paths;
  if (!env.session_rows) env.session_rows = fallback.session_rows;
  return env;
}

Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  return read_state_file_bytes(path);
}

Workspace personal_workspace() {
  Workspace workspace;
  workspace.id = std::string(kPersonalWorkspaceId);
  workspace.name = std::string(kPersonalWorkspaceName);
  return workspace;
}

WorkspaceRegistry default_workspace_registry() {
  WorkspaceRegistry registry;
  registry.workspaces.push_back(personal_workspace());
  return registry;
}

WorkspaceEnv workspace_env_in(const fs::path& data_dir,
                              std::function<Result<store::SharedSessionRows>()> session_rows) {
  WorkspaceEnv env;
  // Captured by value, since the environment may outlive the argument it was built from.
  env.data_dir = [data_dir]() -> Result<fs::path> { return data_dir; };
  env.project_paths = [data_dir]() -> Result<std::vector<std::string>> {
    auto list = load_projects_in(data_dir);
    if (!list) return fail(list.error());
    std::vector<std::string> paths;
    for (const Project& project : *list) paths.push_back(project.path);
    return paths;
  };
  env.session_rows = std::move(session_rows);
  return env;
}

WorkspaceEnv default_workspace_env() {
  WorkspaceEnv env;
  env.data_dir = [] { return app_data_dir(); };
  env.project_paths = []() -> Result<std::vector<std::string>> {
    auto dir = app_data_dir();
    if (!dir) return fail(dir.error());
    auto list = load_projects_in(*dir);
    if (!list) return fail(list.error());
    std::vector<std::string> paths;
    for (const Project& project : *list) paths.push_back(project.path);
    return paths;
  };
  env.session_rows = [] { return store::session_index().session_index_snapshot(); };
  return env;
}

std::mutex& workspace_registry_lock() {
  // Built on first use, which the language makes thread-safe. The mutex is not recursive: a holder
  // must not call anything that locks it again.
  static std::mutex lock;
  return lock;
}

Result<fs::path> workspaces_json_path(const WorkspaceEnv& env) {
  auto dir = env.data_dir();
  if (!dir) return fail(Error::message(dir.error().text()));
  return *dir / kWorkspacesFileName;
}

namespace {

// Absent and damaged files part ways here. Absence gives the default registry, while text that
// does not parse is an error, so that a later save cannot replace the user's file with defaults.
Result<WorkspaceRegistry> read_workspace_registry_afresh(const fs::path& path) {
  const auto bytes = QV_TRY(read_file_if_present(path));
  if (!bytes) return default_workspace_registry();
  auto registry = json::read<WorkspaceRegistry>(*bytes);
  if (!registry) {
    return fail(fmt::format("Could not read workspaces: {}. Your file has been preserved.",
                            registry.error().text()));
  }
  return registry;
}

}  // namespace

Result<WorkspaceRegistry> read_workspace_registry_file(const fs::path& path) {
  // Every send reads the registry; never destroyed, as late readers may still come.
  static auto* const memo = new FileMemo<WorkspaceRegistry>();
  return memo->get(path, [&] { return read_workspace_registry_afresh(path); });
}

Result<WorkspaceRegistry> load_workspace_registry(const WorkspaceEnv& env) {
  const fs::path path = QV_TRY(workspaces_json_path(env));
  // A copy belonging to this call, so the owners added below do not reach the memo's stored
  // reading.
  WorkspaceRegistry registry = QV_TRY(read_workspace_registry_file(path));
  auto projects = env.project_paths();
  if (!projects) return fail(Error::message(projects.error().text()));
  // Stored owners are already in the map, so projects and then sessions only fill gaps. Saving a
  // registry loaded this way also writes the added owners to the file.
  for (const std::string& project : *projects) add_unowned(registry, project);
  auto rows = env.session_rows();
  if (!rows) return fail(Error::message(rows.error().text()));
  // A null snapshot adds no owners and is not an error.
  if (*rows) {
    for (const auto& row : **rows) add_unowned(registry, row.project_path);
  }
  return registry;
}

std::string workspace_registry_file_text(const WorkspaceRegistry& registry) {
  return json::write(registry, json::Style::kPretty);
}

std::string serialize_workspace_registry(const WorkspaceRegistry& registry) {
  return json::write(registry);
}

Result<void> save_workspace_registry(const fs::path& path, const WorkspaceRegistry& registry) {
  const std::string text = workspace_registry_file_text(registry);
  // Checked before the writer runs, so a refused size leaves the existing file in place.
  QV_TRY_VOID(check_state_file_size(path, text.size()));
  return write_file_atomic(path, text);
}

Result<std::string> validate_workspace_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  // Counted after trimming and in characters, not bytes: a name of spaces counts 0 and is refused,
  // and "  Team  " comes back as "Team".
  const std::size_t count = text::count_chars(trimmed);
  if (count == 0 || count > kMaxWorkspaceNameChars) return fail(std::string(kWorkspaceNameRule));
  return std::string(trimmed);
}

// Returns the first match in stored order. The pointer leads into the `workspaces` vector, so
// adding or removing entries can invalidate it.
const Workspace* find_in(const WorkspaceRegistry& registry, std::string_view id) {
  for (const Workspace& workspace : registry.workspaces) {
    if (workspace.id == id) return &workspace;
  }
  return nullptr;
}

Workspace* find_in(WorkspaceRegistry& registry, std::string_view id) {
  // `as_const` selects the const overload; without it this function would call itself forever.
  // Casting const away is sound because the caller passed a mutable registry.
  return const_cast<Workspace*>(find_in(std::as_const(registry), id));
}

}  // namespace quorvel::projects
