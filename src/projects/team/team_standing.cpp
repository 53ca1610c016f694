/*
 * Keeps the member's role in a connected corpus current by asking the service and storing its
 * answer in the workspace record. A refresh works from a snapshot of the workspace: it passes a
 * gate held per workspace, reads the key, sends the request, and then records the role, ends the
 * connection or leaves the record alone. Recording takes the registry lock after the network call,
 * so the registry is loaded again and the corpus compared before anything is written. The standing
 * returned is read back from the record, not taken from the answer.
 */
#include "projects/team/team_standing.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/poisonable.h"
#include "base/text.h"
#include "projects/team/service_connection.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace {

using Json = nlohmann::ordered_json;

// `mutex` lets one refresh of a workspace through at a time. `generation` is atomic because a
// refresh reads it before it has the mutex, to find out later whether another one finished while
// it waited.
struct StandingRefreshGate {
  std::mutex mutex;
  std::atomic<std::uint64_t> generation{0};
  // The last recorded answer, by corpus; guarded by `mutex`.
  std::optional<std::pair<std::string, Clock::MonotonicTime>> answered;
};

// One gate per workspace id, kept for the life of the process.
std::shared_ptr<StandingRefreshGate> standing_refresh_gate(const std::string& workspace_id) {
  // Each change is one insertion or assignment: a poisoned map is used as it stands.
  static Poisonable<std::map<std::string, std::shared_ptr<StandingRefreshGate>>> gates;
  auto held = gates.lock();
  auto& gate = (*held)[workspace_id];
  // A first request finds the null pointer that the map lookup just inserted. The shared pointer
  // lets the caller wait on the gate after the map's own lock is released.
  if (!gate) gate = std::make_shared<StandingRefreshGate>();
  return gate;
}

std::optional<std::string> live_corpus(const Workspace& workspace) {
  if (!workspace.nimbra) return std::nullopt;
  return workspace.nimbra->corpus_id;
}

enum class Outcome { kAnswered, kRevoked, kLostAccess, kFailed };

// The default outcome is kFailed, so each `return {}` in ask_service means "no usable answer" and
// leaves the connection in place.
struct Asked {
  Outcome outcome = Outcome::kFailed;
  Json answer;
};

Asked ask_service(const std::string& base, const std::string& corpus, const std::string& key) {
  auto url = nimbra_vault_url(base, corpus, "workspace");
  if (!url) return {};
  http::Request request;
  request.url = std::move(*url);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(text::trim(key)));
  auto response = send_team_request(request);
  if (!response) return {};
  if (response->status == 401) return {Outcome::kRevoked, {}};
  // A 404 alone does not end a connection: the body must also yield the kAccessLost sentence. An
  // unreadable body becomes a null value, and any other 404 counts as a plain failure.
  if (response->status == 404) {
    auto body = read_body_limited(*response, kErrorBodyLimit);
    const Json value = body ? std::move(*body) : Json();
    if (access_lost_message(value, "") == kAccessLost) return {Outcome::kLostAccess, {}};
    return {};
  }
  if (response->status >= 200 && response->status <= 299) {
    auto body = read_body_limited(*response, kSuccessBodyLimit);
    if (!body) return {};
    return {Outcome::kAnswered, std::move(*body)};
  }
  return {};
}

// Records the answer if the workspace is still connected to `corpus`.
bool record_answer(const WorkspaceEnv& env, const std::string& workspace_id,
                   const std::string& corpus, const Json& answer) {
  // The lock covers load, change and save together, so a registry change made during the network
  // call is kept and not overwritten from an old copy.
  std::lock_guard hold(workspace_registry_lock());
  auto registry = load_workspace_registry(env);
  if (!registry) return false;
  Workspace* workspace = find_in(*registry, workspace_id);
  // A workspace disconnected meanwhile has no live corpus, and an empty optional differs from any
  // string, so its late answer is dropped as well.
  if (!workspace || live_corpus(*workspace) != corpus) return false;
  apply_standing_answer(*workspace, answer);
  auto path = workspaces_json_path(env);
  return path && save_workspace_registry(*path, *registry);
}

std::optional<NimbraStanding> standing_now(const WorkspaceEnv& env,
                                           const std::string& workspace_id) {
  auto workspace = find_workspace(env, workspace_id);
  if (!workspace) return std::nullopt;
  return current_standing(*workspace);
}

}  // namespace

std::optional<NimbraStanding> current_standing(const Workspace& workspace) {
  const auto corpus = live_corpus(workspace);
  if (!corpus || !workspace.nimbra_standing) return std::nullopt;
  if (workspace.nimbra_standing->corpus_id != *corpus) return std::nullopt;
  return workspace.nimbra_standing;
}

// An answer without "role" keeps the role already recorded for this corpus, while a null,
// non-string or blank role clears it. " Owner " is stored as "owner".
void apply_standing_answer(Workspace& workspace, const Json& answer) {
  const auto corpus = live_corpus(workspace);
  if (!corpus) return;
  if (!workspace.nimbra_standing || workspace.nimbra_standing->corpus_id != *corpus) {
    workspace.nimbra_standing = NimbraStanding{*corpus, std::nullopt};
  }
  NimbraStanding& standing = *workspace.nimbra_standing;
  if (!answer.is_object()) return;
  const auto role = answer.find("role");
  if (role == answer.end()) return;
  standing.role.reset();
  if (role->is_string()) {
    const std::string_view trimmed = text::trim(role->get_ref<const std::string&>());
    if (!trimmed.empty()) standing.role = ascii_lower(trimmed);
  }
}

bool workspace_has_service_key(const WorkspaceEnv& env, const Workspace& workspace) {
  if (!workspace.nimbra) return false;
  auto key = workspace_credentials(env, workspace.id, connection_key_name(*workspace.nimbra));
  return key && key->has_value();
}

void notify_connection_ended(const StandingHooks& hooks, const std::string& workspace_id,
                             NimbraEndReason reason) {
  if (!hooks.emit_nimbra_connect) return;
  const std::string_view message =
      reason == NimbraEndReason::kLostAccess ? kAccessLost : kSignedOut;
  hooks.emit_nimbra_connect(Json{{"workspaceId", workspace_id},
                                 {"event", "revoked"},
                                 {"message", message},
                                 {"otherWorkspaceId", nullptr},
                                 {"target", nullptr}});
}

std::optional<NimbraStanding> refresh_workspace_standing(const WorkspaceEnv& env,
                                                         const StandingHooks& hooks,
                                                         const std::string& workspace_id,
                                                         bool force) {
  auto found = find_workspace(env, workspace_id);
  if (!found || !found->nimbra) return std::nullopt;
  const Workspace workspace = std::move(*found);
  const auto gate = standing_refresh_gate(workspace_id);
  // Read before waiting for the mutex. If A is asking while B and C wait, both noted 0; A leaves
  // 1, so B and C see the difference and use the record without a request of their own, even when
  // forced.
  const std::uint64_t noted = gate->generation.load();
  std::lock_guard hold(gate->mutex);
  const auto now = hooks.clock->monotonic_now();
  // Exactly five minutes after the last answer the service is asked again; at 4:59 the record is
  // used. The corpus is compared too, so a workspace connected to a different corpus does not
  // reuse the earlier answer's time.
  if (!force && gate->answered && gate->answered->first == live_corpus(workspace) &&
      now - gate->answered->second < kRecentStanding)
    return standing_now(env, workspace_id);
  if (gate->generation.load() != noted) {
    // Another refresh finished while this one waited: use what it left.
    auto now = find_workspace(env, workspace_id);
    if (now && live_corpus(*now) && live_corpus(*now) == live_corpus(workspace) &&
        workspace_has_service_key(env, *now)) {
      return current_standing(*now);
    }
  }
  const std::string& corpus = workspace.nimbra->corpus_id;
  auto key = workspace_credentials(env, workspace_id, connection_key_name(*workspace.nimbra));
  if (!key || !key->has_value()) return standing_now(env, workspace_id);

  // Runs with this workspace's gate held but without the registry lock, so a slow service delays
  // other refreshes of the same workspace and not registry changes elsewhere.
  const Asked asked = ask_service(workspace.nimbra->base_url, corpus, **key);
  switch (asked.outcome) {
    case Outcome::kAnswered:
      if (record_answer(env, workspace_id, corpus, asked.answer)) {
        // Reached only when the answer was saved. Otherwise neither the time nor the generation
        // moves, and the next refresh in line asks the service itself.
        gate->answered.emplace(corpus, now);
        gate->generation.fetch_add(1);
      }
      break;
    case Outcome::kRevoked:
    case Outcome::kLostAccess: {
      gate->answered.reset();
      const NimbraEndReason reason = asked.outcome == Outcome::kRevoked
                                         ? NimbraEndReason::kRevoked
                                         : NimbraEndReason::kLostAccess;
      // Whether the workspace is in use is asked only for lost access; for a revoked key `in_use`
      // is false without calling the hook.
      const bool in_use = reason == NimbraEndReason::kLostAccess && hooks.workspace_in_use &&
                          hooks.workspace_in_use(workspace_id);
      auto ended = end_workspace_connection(env, workspace_id, **key, workspace, reason, in_use);
      if (!ended) {
        log::warn(kWorkspacesLogTarget, "[nimbra] the refused connection was not ended: {}",
                  ended.error().text());
      } else if (*ended) {
        notify_connection_ended(hooks, workspace_id, reason);
      }
      gate->generation.fetch_add(1);
      break;
    }
    case Outcome::kFailed:
      // A failure counts as a finished refresh, so those already waiting do not repeat the failing
      // request one after another. `answered` stays as it was.
      gate->generation.fetch_add(1);
      break;
  }
  return standing_now(env, workspace_id);
}

}  // namespace quorvel::projects
