/*
 * Builds the interface's list of workspace connections and signs a workspace out. The list
 * combines three sources: the registry, the credential files and the table of pending sign-ins,
 * with one row per workspace that is not archived. Signing out goes from the pending sign-in to
 * the key at the service and then to the local records, and reports what became of the key.
 */
#include "team/connection_list.h"

#include <map>
#include <set>

#include "base/json_codec.h"
#include "base/text.h"
#include "projects/team/key_bookkeeping.h"
#include "projects/team/team_connection.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "team/connection_events.h"
#include "team/device_sign_in.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;
using projects::Workspace;

// A workspace whose credentials cannot be located or read is left out, just like one without a
// key, so its row says "signedOut" instead of failing the whole list.
std::set<std::string> workspaces_with_keys(const TeamContext& context,
                                           const std::vector<Workspace>& workspaces) {
  std::set<std::string> with_keys;
  for (const auto& workspace : workspaces) {
    if (workspace.archived || !workspace.nimbra) continue;
    auto path = projects::credentials_path(context.env, workspace.id);
    if (!path) continue;
    auto credentials = projects::read_workspace_credentials(*path);
    if (!credentials) continue;
    auto found = credentials->find(projects::connection_key_name(*workspace.nimbra));
    // A key of white space only counts as missing.
    if (found != credentials->end() && !text::trim(found->second).empty())
      with_keys.insert(workspace.id);
  }
  return with_keys;
}

// The current workspace must have a connection, since it is dereferenced without a test; the one
// caller sits inside that check. Sharing means the same service address and corpus, and the
// workspace itself is never listed.
Json sharing_corpus(const std::vector<Workspace>& workspaces, const Workspace& current) {
  Json ids = Json::array();
  for (const auto& other : workspaces) {
    if (other.id == current.id || other.archived || !other.nimbra) continue;
    if (same_service_workspace(other.nimbra->base_url, other.nimbra->corpus_id,
                               current.nimbra->base_url, current.nimbra->corpus_id))
      ids.push_back(other.id);
  }
  return ids;
}

}  // namespace

Result<Json> sign_workspace_out(const TeamContext& context, std::string_view workspace_id) {
  // A sign-in still under way is cancelled first, and the event is sent only if an entry was
  // really removed.
  if (projects::cancel_pending_connection(workspace_id) == projects::PendingSignInCancel::kRemoved)
    emit_nimbra_connect(context, new_nimbra_connect_event(workspace_id, "cancelled"));
  // Read before the disconnect below, while the workspace's records are still as the running
  // sessions left them.
  const bool in_use = any_session_running(context, workspace_id);
  const Workspace workspace = QV_TRY(projects::find_workspace(context.env, workspace_id));
  // "noKey" stands unless a stored key is found. A found key ends as "inUse", "revoked" or
  // "unreached", and the local disconnect follows in each case.
  std::string outcome = "noKey";
  std::optional<std::string> revoked;
  if (auto account = projects::service_connection_key(workspace)) {
    auto key = QV_TRY(projects::workspace_credentials(context.env, workspace_id, account->first));
    if (key) {
      // A key in use is not revoked at the service, because that would cut off sessions still
      // running with it.
      if (in_use) {
        outcome = "inUse";
      } else if (projects::revoke_device_key(account->second, *key)) {
        outcome = "revoked";
        // Set only after the service accepted the revocation, so the disconnect can tell a dead
        // key from one that may still work.
        revoked = *key;
      } else {
        outcome = "unreached";
      }
    }
  }
  auto registry = QV_TRY(projects::disconnect_team_service(context.env, workspace_id, revoked,
                                                           /*drop_empty_entry=*/true));
  // Going through the serializer gives the interface the registry in its serialized form, as a
  // JSON tree and not as text inside a string.
  return Json{{"registry", Json::parse(projects::serialize_workspace_registry(registry))},
              {"key", outcome}};
}

Result<Json> workspace_connections(const TeamContext& context) {
  const auto registry = QV_TRY(projects::load_workspace_registry(context.env));
  const auto with_keys = workspaces_with_keys(context, registry.workspaces);
  std::map<std::string, projects::DeviceSignIn> pending;
  {
    // The entries are copied out and the lock ends with this block, so it is not held while the
    // rows are built.
    auto table = projects::pending_sign_ins().lock();
    for (const auto& [key, entry] : *table) pending.emplace(key, entry.sign_in);
  }
  Json rows = Json::array();
  for (const auto& workspace : registry.workspaces) {
    if (workspace.archived) continue;
    // "local" remains for a workspace that has neither a connection nor a record of an ended one.
    Json row{{"workspaceId", workspace.id}, {"name", workspace.name}, {"state", "local"}};
    Json shares = Json::array();
    if (workspace.nimbra) {
      const auto& connection = *workspace.nimbra;
      // A connection without a usable key is shown as signed out with "keyMissing", yet keeps its
      // names and management address.
      if (with_keys.contains(workspace.id)) {
        row["state"] = "connected";
      } else {
        row["state"] = "signedOut";
        row["endedReason"] = "keyMissing";
      }
      row["zufWorkspaceName"] = connection.workspace_name;
      row["zufCorpusName"] = connection.corpus_name;
      row["managementUrl"] = connection.management_url;
      if (connection.member) row["member"] = json::to_tree(*connection.member);
      // Only a live connection fills this list; every other row still carries "sharesWith" as an
      // empty array.
      shares = sharing_corpus(registry.workspaces, workspace);
    } else if (workspace.nimbra_ended) {
      const auto& ended = *workspace.nimbra_ended;
      row["state"] = "signedOut";
      row["endedReason"] = projects::end_reason_name(ended.reason);
      row["endedAt"] = ended.at;
      row["zufWorkspaceName"] = ended.workspace_name;
      row["zufCorpusName"] = ended.corpus_name;
    }
    row["sharesWith"] = std::move(shares);
    // Names another workspace that is connected to the corpus this one lost. A live connection
    // takes precedence over an old ended record, so such rows get no "heldBy".
    if (workspace.nimbra_ended && !workspace.nimbra) {
      if (const Workspace* holder =
              find_other_connected_workspace(registry.workspaces, workspace.nimbra_ended->base_url,
                                             workspace.nimbra_ended->corpus_id, workspace.id))
        row["heldBy"] = holder->id;
    }
    // Independent of the state: a connected or signed-out row can also carry a sign-in under way.
    if (auto found = pending.find(workspace.id); found != pending.end())
      row["pending"] = json::to_tree(found->second);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorvel::team
