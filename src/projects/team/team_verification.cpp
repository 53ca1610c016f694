/*
 * Checks a new connection against the service and then stores its key and its record as one step.
 * verify_workspace_identity takes a snapshot, sends the request and checks the answer without a
 * lock; then it takes the registry lock, loads the registry again and compares revisions.
 * Credentials are written before the registry and put back if the registry cannot be saved.
 * keep_sign_in_standing is the lighter path: it changes the role of an existing connection and
 * leaves credentials and revision alone.
 */
#include "projects/team/team_verification.h"

#include <fmt/format.h>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/http/url.h"
#include "projects/team/service_connection.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/team/team_standing.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"

namespace quorvel::projects {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;

// Gives one spelling per service, because the base becomes part of the key's name. " host/api// "
// and "host/api" both give "host/api"; without this they would name two different keys.
std::string normalised_base(std::string_view base) {
  std::string out(text::trim(base));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// The pointer leads into `answer` and is valid only as long as that value lives unchanged. A
// missing member and one of another type both give null.
const Json* string_member(const Json& answer, const char* name) {
  if (!answer.is_object()) return nullptr;
  auto found = answer.find(name);
  if (found == answer.end() || !found->is_string()) return nullptr;
  return &*found;
}

Result<void> check_management_url(const std::string& text) {
  auto parts = http::parse_url(text);
  if (!parts) return fail("Invalid zuf management URL");
  std::string host = parts->host;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Plain http is accepted for these loopback hosts alone; other hosts need https. The host was
  // lowercased above, so "LOCALHOST" passes too.
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  const bool scheme_ok = parts->scheme == "https" || (parts->scheme == "http" && local);
  if (!scheme_ok || parts->has_user || parts->has_password) {
    return fail("Invalid zuf management URL.");
  }
  return ok();
}

std::string replacement_id() {
  std::string id = uuid_v7();
  std::erase(id, '-');
  return id;
}

}  // namespace

// With k1 stored under "nimbra@b/c" and k2 arriving, k1 moves to "nimbra@b/c#replaced-…" and k2
// takes the plain name. The moved name keeps the prefix, so team_service_keys_only still retains
// it. The same key with other surrounding blanks is not set aside.
void keep_replaced_key(WorkspaceCredentials& keys, const std::string& name, std::string_view key) {
  auto found = keys.find(name);
  if (found != keys.end() && name.starts_with(kTeamServiceKeyPrefix) &&
      text::trim(found->second) != text::trim(key)) {
    keys[name + "#replaced-" + replacement_id()] = found->second;
  }
  keys[name] = std::string(key);
}

Result<WorkspaceRegistry> verify_workspace_identity(const WorkspaceEnv& env,
                                                    std::string_view workspace_id,
                                                    std::string_view base_url,
                                                    std::string_view corpus_id,
                                                    std::string_view key_in) {
  // This copy's revision is the reference for the later comparison. If it is 7 here and a settings
  // save makes it 8 during the request, the verification is refused and nothing is written.
  const Workspace before = QV_TRY(find_workspace(env, workspace_id));
  const std::string base = normalised_base(base_url);
  const std::string key(text::trim(key_in));
  http::Request request;
  request.url = QV_TRY(nimbra_vault_url(base, corpus_id, "workspace"));
  request.headers.emplace_back("Authorization", "Bearer " + key);
  request.body_limit = kSuccessBodyLimit;
  const http::Response response = QV_TRY(send_team_request(request));
  if (response.status < 200 || response.status > 299) {
    return fail(fmt::format(
        "zuf refused the corpus connection ({}). Check your key, membership and corpus access.",
        status_with_reason(response.status)));
  }
  const Json answer = QV_TRY(read_body_limited(response, kSuccessBodyLimit));
  const Json* organization = string_member(answer, "organizationId");
  if (!organization) return fail("zuf did not return a workspace identity");
  const Json* workspace_name = string_member(answer, "workspaceName");
  if (!workspace_name) return fail("zuf did not return a workspace name");
  const Json* corpus_name = string_member(answer, "corpusName");
  if (!corpus_name) return fail("zuf did not return a corpus name");
  const Json* management = string_member(answer, "managementUrl");
  if (!management) return fail("zuf did not return its management URL");
  NimbraConnection connection{base,
                              organization->get<std::string>(),
                              std::string(corpus_id),
                              workspace_name->get<std::string>(),
                              corpus_name->get<std::string>(),
                              management->get<std::string>(),
                              std::nullopt};
  // The service must name the very corpus that was asked for; otherwise the names gathered above
  // could describe another corpus than the id stored with them.
  const Json* answered_corpus = string_member(answer, "corpusId");
  if (!answered_corpus || answered_corpus->get_ref<const std::string&>() != corpus_id) {
    return fail("zuf returned a different corpus identity.");
  }
  QV_TRY_VOID(check_management_url(connection.management_url));

  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  const fs::path credentials_file = QV_TRY(credentials_path(env, workspace_id));
  Workspace* workspace = find_in(registry, workspace_id);
  if (!workspace) return fail("Workspace no longer exists");
  if (workspace->revision != before.revision) {
    return fail(std::string(kSettingsChangedDuringVerification));
  }
  const WorkspaceCredentials read = QV_TRY(read_workspace_credentials(credentials_file));
  // `read` stays untouched, since it is what gets written back if saving the registry fails.
  WorkspaceCredentials changed = read;
  keep_replaced_key(changed, connection_key_name(base, corpus_id), key);
  // The key goes first, so a stop between the two writes leaves an unused key and not a recorded
  // connection without its key.
  QV_TRY_VOID(write_workspace_credentials(credentials_file, changed));

  workspace->nimbra = std::move(connection);
  workspace->nimbra_ended.reset();
  // Has to follow the assignment of `nimbra`: the standing is tagged with the live connection's
  // corpus, which before that line is the old one or none.
  apply_standing_answer(*workspace, answer);
  workspace->shared_corpus = true;
  // Makes any other verification of this workspace that is still waiting on the network fail its
  // revision comparison.
  workspace->revision += 1;
  auto saved = [&]() -> Result<void> {
    const fs::path path = QV_TRY(workspaces_json_path(env));
    return save_workspace_registry(path, registry);
  }();
  if (!saved) {
    if (auto restored = write_workspace_credentials(credentials_file, read); !restored) {
      log::warn(kWorkspacesLogTarget, "[nimbra] the replaced key was not put back: {}",
                restored.error().text());
    }
    return fail(saved.error());
  }
  return registry;
}

Result<void> keep_sign_in_standing(const WorkspaceEnv& env, std::string_view workspace_id,
                                   std::string_view corpus_id, const Json& standing) {
  std::lock_guard hold(workspace_registry_lock());
  WorkspaceRegistry registry = QV_TRY(load_workspace_registry(env));
  Workspace* workspace = find_in(registry, workspace_id);
  // A connection that is gone or now names another corpus is not an error: the standing no longer
  // applies and is dropped.
  if (!workspace || !workspace->nimbra || workspace->nimbra->corpus_id != corpus_id) return ok();
  apply_standing_answer(*workspace, standing);
  const fs::path path = QV_TRY(workspaces_json_path(env));
  return save_workspace_registry(path, registry);
}

}  // namespace quorvel::projects
