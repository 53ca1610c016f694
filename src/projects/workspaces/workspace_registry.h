// The workspace registry: "workspaces.json" in the application data
// directory, holding every `Workspace` in the order it was added and the
// owners map from project path to the id of the workspace that owns it. A
// path the map does not name belongs to the built-in workspace "personal".
// Every use sees the file as it is on disk (an unchanged file's last reading
// is kept with its stamp, see base/file_memo.h), and a change exists once its
// save has renamed the new file into place.
//
// Every read-modify-write of the registry (and of a workspace's credentials
// file) holds `workspace_registry_lock()` from before its load until after
// its save; readers that only look take no lock.
//
// `WorkspaceEnv` names where the registry's inputs come from (the data
// directory, the attached projects, the session index), so that tests give
// their own; `default_workspace_env()` is the application's.
//
// Threads: every function may be called from any thread; the loaders and
// savers block on the file system, so call them from a worker.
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
#include "projects/workspaces/team_service_records.h"
#include "store/session_index.h"

namespace quorvel::projects {

inline constexpr std::string_view kWorkspacesFileName = "workspaces.json";
inline constexpr std::string_view kPersonalWorkspaceId = "personal";
inline constexpr std::string_view kPersonalWorkspaceName = "Personal";
inline constexpr std::string_view kWorkspaceNameRule = "Use a workspace name of 1–64 characters.";
inline constexpr std::size_t kMaxWorkspaceNameChars = 64;

struct GithubIdentity {
  std::string host;
  std::string login;
  std::optional<std::string> avatar_url;
  friend bool operator==(const GithubIdentity&, const GithubIdentity&) = default;
};

constexpr auto json_schema(json::For<GithubIdentity>) {
  return json::record<GithubIdentity>("GithubIdentity",
                                      json::required("host", &GithubIdentity::host),
                                      json::required("login", &GithubIdentity::login),
                                      json::optional("avatarUrl", &GithubIdentity::avatar_url));
}

struct CorpusConnection {
  std::string root;
  std::string state_dir;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> skill_path;
  friend bool operator==(const CorpusConnection&, const CorpusConnection&) = default;
};

constexpr auto json_schema(json::For<CorpusConnection>) {
  return json::record<CorpusConnection>("CorpusConnection",
                                        json::required("root", &CorpusConnection::root),
                                        json::required("stateDir", &CorpusConnection::state_dir),
                                        json::required("command", &CorpusConnection::command),
                                        json::required("args", &CorpusConnection::args),
                                        json::optional("skillPath", &CorpusConnection::skill_path));
}

// `text` with the ASCII letters A to Z lower-cased.
std::string ascii_lower(std::string_view text);

struct Workspace {
  std::string id;
  std::string name;
  bool archived = false;
  std::optional<GithubIdentity> github{};
  std::optional<CorpusConnection> corpus{};
  std::optional<NimbraConnection> nimbra{};
  std::optional<NimbraStanding> nimbra_standing{};
  std::optional<NimbraEnded> nimbra_ended{};
  bool shared_corpus = false;
  std::uint64_t revision = 0;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

constexpr auto json_schema(json::For<Workspace>) {
  return json::record<Workspace>(
      "Workspace", json::required("id", &Workspace::id), json::required("name", &Workspace::name),
      json::defaulted("archived", &Workspace::archived),
      json::optional("github", &Workspace::github), json::optional("corpus", &Workspace::corpus),
      json::optional("nimbra", &Workspace::nimbra),
      json::optional("nimbraStanding", &Workspace::nimbra_standing),
      json::optional("nimbraEnded", &Workspace::nimbra_ended),
      json::defaulted("sharedCorpus", &Workspace::shared_corpus),
      json::defaulted("revision", &Workspace::revision));
}

struct WorkspaceRegistry {
  std::vector<Workspace> workspaces;
  // Project path (exact text) -> owning workspace id, in byte order of keys.
  std::map<std::string, std::string> owners;
  friend bool operator==(const WorkspaceRegistry&, const WorkspaceRegistry&) = default;
};

constexpr auto json_schema(json::For<WorkspaceRegistry>) {
  return json::record<WorkspaceRegistry>(
      "WorkspaceRegistry", json::required("workspaces", &WorkspaceRegistry::workspaces),
      json::required("owners", &WorkspaceRegistry::owners));
}

// The built-in workspace and the registry of a new installation.
Workspace personal_workspace();
WorkspaceRegistry default_workspace_registry();

// Where the registry's inputs come from. Every member must be set.
struct WorkspaceEnv {
  // The application data directory; its error text is passed on unchanged.
  std::function<Result<std::filesystem::path>()> data_dir;
  // The paths of the attached projects, in the project registry's order.
  std::function<Result<std::vector<std::string>>()> project_paths;
  // A snapshot of the session index, in index order.
  std::function<Result<store::SharedSessionRows>()> session_rows;
};

// `app_data_dir`, the project registry of that directory, `session_index()`.
WorkspaceEnv default_workspace_env();
// `env` with its unset members taken from `default_workspace_env()`.
WorkspaceEnv resolved_workspace_env(WorkspaceEnv env);
// The same sources over the given data directory.
WorkspaceEnv workspace_env_in(const std::filesystem::path& data_dir,
                              std::function<Result<store::SharedSessionRows>()> session_rows);

// Held by every read-modify-write of "workspaces.json" and of credentials files.
std::mutex& workspace_registry_lock();

Result<std::filesystem::path> workspaces_json_path(const WorkspaceEnv& env);

// The stored registry (the default one when the file is missing; nothing is
// written), with every attached project and every session's project that
// the owners map does not name added, in memory, as owned by "personal".
// An invalid file fails with "Could not read workspaces: {}. Your file has
// been preserved." and is left untouched.
Result<WorkspaceRegistry> load_workspace_registry(const WorkspaceEnv& env);
// Only the stored file, without the owners loading adds.
Result<WorkspaceRegistry> read_workspace_registry_file(const std::filesystem::path& path);

// Writes the registry whole through the atomic writer (0600); a failure
// names the file. Validates nothing.
Result<void> save_workspace_registry(const std::filesystem::path& path,
                                     const WorkspaceRegistry& registry);

// The file's text: two-space indented, every key present, no final newline.
std::string workspace_registry_file_text(const WorkspaceRegistry& registry);
// The interface's form: the same value, compact.
std::string serialize_workspace_registry(const WorkspaceRegistry& registry);

// The trimmed name (Unicode white space), or kWorkspaceNameRule when it has
// no characters or more than 64.
Result<std::string> validate_workspace_name(std::string_view name);

// The whole file, or none when it does not exist; other failures are the
// system's error (a directory in its place is EISDIR, not an empty file).
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// A workspace by exact id within a loaded registry, or null.
const Workspace* find_in(const WorkspaceRegistry& registry, std::string_view id);
Workspace* find_in(WorkspaceRegistry& registry, std::string_view id);

}  // namespace quorvel::projects
