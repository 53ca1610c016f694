/*
 * Moves a workspace's team-service connection from live to ended or removes it entirely, and holds
 * the table of pending sign-ins. Both operations load the registry under its lock, change one
 * workspace through a pointer into that copy, raise its revision and save the whole registry.
 * Ending a connection may first ask the service to revoke the key, which happens before the lock,
 * so everything is checked again afterwards.
 */
#include "projects/team/team_connection.h"

#include "base/text.h"
#include "base/time.h"
#include "projects/team/key_bookkeeping.h"
#include "projects/team/service_connection.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace fs = std::filesystem;
namespace {

// Surrounding whitespace is ignored, so "k1" and " k1 " are the same key.
bool same_key(std::string_view a, std::string_view b) { return text::trim(a) == text::trim(b); }

Result<void> save_registry(const WorkspaceEnv& env, const WorkspaceRegistry& registry) {
  const fs::path path = QV_TRY(workspaces_json_path(env));
  return save_workspace_registry(path, registry);
}

// Rounds down, so 1999 ms gives 1. A clock before 1970 gives 0, as a negative value would wrap to
// a huge unsigned one.
std::uint64_t now_seconds() {
  const std::int64_t millis = now_unix_millis();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis / 1000);
}

}  // namespace

PendingSignIns& pending_sign_ins() {
  static PendingSignIns table;
  return table;
}

// The check and the erase happen under one hold of the table's lock, so completion cannot begin
// between them.
PendingSignInCancel cancel_pending_connection(std::string_view workspace_id) {
  auto table = pending_sign_ins().lock();
  auto found = table->find(std::string(workspace_id));
  if (found == table->end()) return PendingSignInCancel::kNone;
  if (found->second.completing) return PendingSignInCancel::kFinishing;
  table->erase(found);
  return PendingSignInCancel::kRemoved;
}

std::optional<std::pair<std::string, std::string>> service_connection_key(
    const Workspace& workspace) {
  if (workspace.nimbra) {
    return std::make_pair(connection_key_name(*workspace.nimbra), workspace.nimbra->base_url);
  }
  if (workspace.nimbra_ended) {
    return std::make_pair(connection_key_name(*workspace.nimbra_ended),
                          workspace.nimbra_ended->base_url);
  }
  return std::nullopt;
}

// Checks the key twice: first against the caller's copy, to avoid a needless request, then under
// the lock against the files as they are now, because a sign-in or disconnect may have happened
// during the request.
Result<bool> end_workspace_connection(const WorkspaceEnv& env, std::string_view workspace_id,
                                      std::string_view key, const Workspace& workspace,
                                      NimbraEndReason reason, bool in_use) {
  if (!workspace.nimbra) return false;
  const std::string name = connection_key_name(*workspace.nimbra);
  const std::string& base = workspace.nimbra->base_url;
  const auto stored = QV_TRY(workspace_credentials(env, workspace_id, name));
  if (!stored || !same_key(*stored, key)) return false;  // a newer sign-in replaced it

  // True only when the key is known not to work any more; this decides whether its stored entry
  // may be erased.
  bool dead = reason == NimbraEndReason::kRevoked;
  if (!dead && !in_use) dead = revoke_device_key(base, key);

  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  Workspace* current = find_in(registry, workspace_id);
  // Comparing key names detects a reconnection to another address or corpus, which must not be
  // ended on behalf of the old key.
  if (!current || !current->nimbra || connection_key_name(*current->nimbra) != name) return false;
  const fs::path path = QV_TRY(credentials_path(env, workspace_id));
  WorkspaceCredentials credentials = QV_TRY(read_workspace_credentials(path));
  auto entry = credentials.find(name);
  if (entry == credentials.end() || !same_key(entry->second, key)) return false;
  if (dead) {
    credentials.erase(entry);
    // A failed write returns here, before the registry on disk has been changed.
    QV_TRY_VOID(write_workspace_credentials(path, credentials));
  }
  // The ended record is built from the live connection, so it must come before the reset.
  current->nimbra_ended = ended_connection(*current->nimbra, reason, now_seconds());
  current->nimbra.reset();
  current->shared_corpus = false;
  current->revision += 1;
  QV_TRY_VOID(save_registry(env, registry));
  return true;
}

// Works on the live connection or, failing that, the ended one, and makes no request to the
// service. Returns the registry as saved; an unknown workspace is an error.
Result<WorkspaceRegistry> disconnect_team_service(const WorkspaceEnv& env,
                                                  std::string_view workspace_id,
                                                  const std::optional<std::string>& expected_key,
                                                  bool drop_empty_entry) {
  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  Workspace* workspace = find_in(registry, workspace_id);
  if (!workspace) return fail(std::string(kUnknownWorkspace));
  const auto key_name = service_connection_key(*workspace);
  if (key_name && (expected_key || drop_empty_entry)) {
    const fs::path path = QV_TRY(credentials_path(env, workspace_id));
    WorkspaceCredentials credentials = QV_TRY(read_workspace_credentials(path));
    auto entry = credentials.find(key_name->first);
    const auto removable = [&](const std::string& stored) {
      // An expected key takes precedence over `drop_empty_entry`: with both given, a blank entry
      // is erased only if the expected key is blank too.
      return expected_key ? same_key(stored, *expected_key) : text::trim(stored).empty();
    };
    if (entry != credentials.end() && removable(entry->second)) {
      credentials.erase(entry);
      QV_TRY_VOID(write_workspace_credentials(path, credentials));
    }
  }
  // Runs even when no credentials entry was removed, so a key that does not match stays stored
  // while the connection goes.
  workspace->nimbra.reset();
  workspace->nimbra_ended.reset();
  workspace->shared_corpus = false;
  workspace->revision += 1;
  QV_TRY_VOID(save_registry(env, registry));
  return registry;
}

}  // namespace quorvel::projects
