/*
 * Runs the sign-in in which the user approves a code in the browser while this side polls for the
 * key. start_device_sign_in asks the service for a code, checks and opens the page, enters the
 * sign-in in the shared pending table and spawns run_sign_in_task. That task polls until approval,
 * refusal, expiry or cancellation, claims its table entry, and then connects an existing workspace
 * or makes a new one. A generation number ties each task to its entry, so a replaced task cannot
 * act for its successor. A key that is not adopted goes to dispose_key.
 */
#include "team/device_sign_in.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/http/url.h"
#include "platform/process/run.h"
#include "projects/team/key_bookkeeping.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/team/team_verification.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "session/idle_watch.h"
#include "session/session_manager.h"
#include "settings/team_service_url.h"
#include "team/connection_events.h"
#include "team/team_members.h"

namespace quorvel::team {
namespace {

using Json = nlohmann::ordered_json;
using projects::DeviceSignIn;
using projects::Workspace;
constexpr std::uint64_t kLongestSignIn = 600;
constexpr std::chrono::seconds kLongestInterval{15};
constexpr std::size_t kPollBodyLimit = 65'536;
// The fifth failure ends the sign-in. Only a "pending" answer sets the count back, so four
// failures, one pending and four more failures still go on.
constexpr int kFailuresToGiveUp = 5;

// Source of the numbers that tell two sign-ins under the same table key apart. The first one
// handed out is 1.
std::atomic<std::uint64_t>& device_sign_in_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Held for the whole completion of an approved sign-in.
std::mutex& nimbra_connect_lock() {
  static std::mutex lock;
  return lock;
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// A clock set before 1970 gives 0, which avoids a negative count wrapping to a huge unsigned
// number.
std::uint64_t now_seconds(const Clock& clock) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The parts of an absolute address that the sign-in page check compares.
struct Address {
  std::string scheme;
  std::string host;
  // None when the address names no port, and also for a bare colon with nothing after it.
  std::optional<unsigned> port;
  bool has_user = false;
  // Begins with a slash once parsed, so it can be appended directly to host and port.
  std::string rest;  // path, query and fragment as written
};

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// Splits by hand so that the checked parts can be compared one by one and the address rebuilt from
// them. Scheme and host are lowered because both ignore case; the remainder keeps its case.
std::optional<Address> parse_address(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  Address address;
  address.scheme = lowered(text.substr(0, scheme_end));
  if (!std::all_of(address.scheme.begin(), address.scheme.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  address.rest =
      authority_end == std::string_view::npos ? "/" : std::string(rest.substr(authority_end));
  // A query can follow the host directly: "?x=1" becomes "/?x=1".
  if (address.rest.front() != '/') address.rest.insert(0, "/");
  // The last "@" ends the user part. Splitting at the first would take a piece of a user name that
  // contains "@" for the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    address.has_user = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  // An IPv6 host holds colons itself, so its port is looked for only behind the bracket. The
  // brackets stay part of the host, which is the form is_loopback compares with.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = lowered(authority.substr(0, close + 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    address.host = lowered(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    address.host = lowered(authority);
  }
  if (address.host.empty()) return std::nullopt;
  // Browsers drop tabs and line breaks and read a backslash as a slash, so an address with these
  // could open as something other than what was compared here.
  if (address.rest.find_first_of(" \t\r\n\\") != std::string::npos) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number: "80x" stops early and is refused, as is 70000.
    if (error != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::nullopt;
    address.port = value;
  }
  return address;
}

// Makes an https address without a port equal to one that writes 443. Other schemes have no
// default here.
std::optional<unsigned> effective_port(const Address& address) {
  if (address.port) return address.port;
  if (address.scheme == "https") return 443u;
  if (address.scheme == "http") return 80u;
  return std::nullopt;
}

bool is_loopback(const Address& address) {
  return address.host == "localhost" || address.host == "127.0.0.1" || address.host == "[::1]";
}

// Rebuilds the address from its parsed parts, so what gets opened is exactly what was compared. A
// user part is left out, as is a port that is the scheme's default.
std::string written(const Address& address) {
  std::string out = fmt::format("{}://{}", address.scheme, address.host);
  const bool default_port = (address.scheme == "https" && address.port == 443u) ||
                            (address.scheme == "http" && address.port == 80u);
  if (address.port && !default_port) out += fmt::format(":{}", *address.port);
  return out + address.rest;
}

// The name this machine gives itself. (The desktop's own computer-name
// query has no Linux meaning; `hostname` answers it here.)
std::string device_name() {
  process::Command command("hostname");
  command.standard_error(process::Stdio::null);
  auto output = process::run(std::move(command), {.time_limit = std::chrono::seconds(5)});
  if (output && output->success()) {
    // The name goes into a JSON body, and the JSON library throws when it has to write invalid
    // UTF-8.
    const std::string valid = text::to_valid_utf8(output->standard_output);
    const std::string_view name = text::trim(valid);
    if (!name.empty()) return std::string(text::take_chars(name, 80));
  }
  return "This computer";
}

std::uint64_t json_unsigned_or(const Json& body, std::string_view key, std::uint64_t fallback) {
  if (!body.is_object()) return fallback;
  auto found = body.find(std::string(key));
  if (found == body.end() || !found->is_number_integer()) return fallback;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? fallback : static_cast<std::uint64_t>(value);
}

// Absent, null and wrongly typed members all read as empty, so callers need only one test.
std::string json_text(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto found = body.find(std::string(key));
  return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

PollResult poll_result(PollResult::Kind kind, std::string text = {}) {
  PollResult result;
  result.kind = kind;
  result.text = std::move(text);
  return result;
}

// False once the entry is gone or belongs to a later sign-in. The answer can be out of date as
// soon as the lock is released, so run_sign_in_task checks again under the lock before it uses a
// key.
bool is_current(const SignInTask& task) {
  auto table = projects::pending_sign_ins().lock();
  auto found = table->find(task.key);
  return found != table->end() && found->second.generation == task.generation;
}

void forget_entry(const SignInTask& task) {
  auto table = projects::pending_sign_ins().lock();
  auto found = table->find(task.key);
  // The generation test keeps a finished task from removing the entry of a sign-in that has since
  // replaced it under the same key.
  if (found != table->end() && found->second.generation == task.generation) table->erase(found);
}

void dispose_key(const TeamContext& context, const std::string& base, const std::string& corpus,
                 const std::string& key, const std::optional<std::string>& workspace) {
  projects::discard_minted_key(context.env, base, corpus, key, workspace);
}

// other_workspace_id is filled only for kTaken. A message can also come with kConnected, when the
// workspace is now tied to a different place than before.
struct Completion {
  enum class Kind { kConnected, kTaken, kError } kind = Kind::kError;
  std::string workspace_id;
  std::optional<std::string> message;
  std::optional<std::string> other_workspace_id;
};

// Two corpora can belong to service workspaces of the same name. The corpus name is added then, as
// the message would otherwise name the same thing twice.
std::string service_name(const ConnectionTarget& target, bool with_corpus) {
  return with_corpus ? target_label(target) : target.workspace_name;
}

// After a verification: the sign-in's own standing, whose failure is only logged.
void keep_standing_of(const TeamContext& context, const std::string& workspace_id,
                      const PollResult& approved) {
  if (auto kept = projects::keep_sign_in_standing(context.env, workspace_id, approved.corpus_id,
                                                  approved.standing);
      !kept)
    log::warn(kNimbraConnectLogTarget, "[nimbra] the sign-in's standing was not kept: {}",
              kept.error().chain());
}

// Adopts an approved sign-in into an existing workspace; under nimbra_connect_lock.
Completion adopt_connection(const TeamContext& context, const std::string& workspace_id,
                            const PollResult& approved, bool in_use) {
  // By now the service has issued a key, so each refusal hands it to dispose_key before it reports
  // the error.
  const auto refuse = [&](std::string message) {
    dispose_key(context, approved.base_url, approved.corpus_id, approved.key, workspace_id);
    return Completion{Completion::Kind::kError, workspace_id, std::move(message), std::nullopt};
  };
  auto registry = projects::load_workspace_registry(context.env);
  if (!registry) return refuse(registry.error().text());
  const Workspace* workspace = projects::find_in(*registry, workspace_id);
  if (!workspace)
    return refuse(
        "The workspace this sign-in was for is no longer on this computer. Nothing was connected.");
  // Copied before the new identity is stored, because it is needed afterwards to tell the user
  // that the connection has moved.
  const auto previous = connection_target(*workspace);
  const bool renewed =
      workspace->nimbra &&
      same_service_workspace(workspace->nimbra->base_url, workspace->nimbra->corpus_id,
                             approved.base_url, approved.corpus_id);
  // Keeps a service workspace from being connected to two unarchived workspaces here. Renewing the
  // same connection skips the search, since the workspace already holds it.
  if (!renewed) {
    if (const Workspace* holder = find_other_connected_workspace(
            registry->workspaces, approved.base_url, approved.corpus_id, workspace_id)) {
      dispose_key(context, approved.base_url, approved.corpus_id, approved.key, workspace_id);
      const std::string& chosen = holder->nimbra->workspace_name;
      std::string message;
      // The case of a signed-out workspace returning to its former place and finding it occupied.
      // It needs different advice: free the place first, since choosing another would not bring
      // the old one back.
      if (!workspace->nimbra && previous &&
          same_service_workspace(previous->base_url, previous->corpus_id, approved.base_url,
                                 approved.corpus_id)) {
        message = fmt::format(
            "You chose zuf's {0}, which {1} uses on this computer now. Nothing was connected. To "
            "bring "
            "{2} back to it, sign {1} out of zuf or change {1}'s zuf workspace first, then sign "
            "{2} "
            "in again.",
            chosen, holder->name, workspace->name);
      } else {
        message = fmt::format(
            "You chose zuf's {0}, which {1} already uses on this computer. Nothing was connected. "
            "Try "
            "again and choose another zuf workspace, or switch to {1}.",
            chosen, holder->name);
      }
      return Completion{Completion::Kind::kTaken, workspace_id, std::move(message), holder->id};
    }
  }
  auto stored = projects::verify_workspace_identity(context.env, workspace_id, approved.base_url,
                                                    approved.corpus_id, approved.key);
  if (!stored) return refuse(stored.error().text());
  keep_standing_of(context, workspace_id, approved);
  // Read again because the registry loaded above is a copy from before the identity was stored.
  auto now = projects::find_workspace(context.env, workspace_id);
  if (!now || !now->nimbra) return refuse("The workspace lost its connection while it was stored.");
  // Revoking the old key under a running task would make that task's next request fail, so the
  // cleanup is left to a later sign-in.
  if (in_use) {
    log::info(kNimbraConnectLogTarget,
              "[nimbra] a task of this workspace may still use its key; the keys it replaced stay "
              "until its next sign-in");
  } else if (auto path = projects::credentials_path(context.env, workspace_id)) {
    // The connection already stands at this point, so keys that could not be revoked are only
    // counted and logged.
    const std::size_t left =
        projects::revoke_replaced_keys(*path, projects::connection_key_name(*now->nimbra));
    if (left > 0)
      log::warn(
          kNimbraConnectLogTarget,
          "[nimbra] {} replaced zuf key(s) were not revoked; revoke them from Members, or the "
          "next sign-in tries again",
          left);
  }
  refresh_team_after_sign_in(context, workspace_id);
  std::optional<std::string> message;
  if (previous && !same_service_workspace(previous->base_url, previous->corpus_id,
                                          approved.base_url, approved.corpus_id)) {
    const ConnectionTarget current{now->nimbra->base_url, now->nimbra->corpus_id,
                                   now->nimbra->workspace_name, now->nimbra->corpus_name};
    // With "Core" on both sides and corpora "api" and "web", the message names "Core · api" and
    // "Core · web". With different workspace names the corpus is left out.
    const bool same_names = current.workspace_name == previous->workspace_name;
    message = fmt::format("Connected to zuf's {}, not {} as before.",
                          service_name(current, same_names), service_name(*previous, same_names));
  }
  return Completion{Completion::Kind::kConnected, workspace_id, std::move(message), std::nullopt};
}

// Call this without nimbra_connect_lock, as both callers do, so that a slow restart does not hold
// up another sign-in. A session that fails is logged and the others still get their turn.
void restart_idle_sessions(const TeamContext& context,
                           const std::vector<std::string>& session_ids) {
  auto manager = context.sessions ? context.sessions() : nullptr;
  if (!manager) return;
  const auto now = context.clock->monotonic_now();
  for (const auto& id : session_ids) {
    if (!manager->has_agent(id)) continue;
    auto checked = session::application_idle_watch().check_session_idle(
        *manager, now, std::chrono::seconds(0), id);
    if (!checked)
      log::warn(kNimbraConnectLogTarget,
                "[nimbra] a session was not restarted after the sign-in: {}",
                checked.error().chain());
  }
}

std::vector<std::string> session_ids_of(const TeamContext& context,
                                        const std::string& workspace_id) {
  auto ids = projects::workspace_session_ids(context.env, workspace_id);
  // An unreadable list counts as empty: the sessions then go without a restart, but the sign-in
  // itself does not fail.
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

Completion complete_existing(const TeamContext& context, const std::string& workspace_id,
                             const PollResult& approved) {
  const auto ids = session_ids_of(context, workspace_id);
  // Sampled before the lock is taken, because adopt_connection uses it to decide whether the
  // replaced keys may be revoked.
  const bool in_use = any_session_running(context, workspace_id);
  Completion done;
  {
    std::lock_guard hold(nimbra_connect_lock());
    done = adopt_connection(context, workspace_id, approved, in_use);
  }
  if (done.kind == Completion::Kind::kConnected) restart_idle_sessions(context, ids);
  return done;
}

// Makes a workspace for the approved sign-in, unless one here already holds the same connection;
// that one is then renewed instead of doubled.
Completion complete_new(const TeamContext& context, const PollResult& approved) {
  const auto error = [&](std::string message) {
    dispose_key(context, approved.base_url, approved.corpus_id, approved.key, std::nullopt);
    return Completion{Completion::Kind::kError, "", std::move(message), std::nullopt};
  };
  // Held from the search to the end of the set-up. Otherwise two sign-ins for the same place could
  // both find no holder and each make a workspace.
  std::unique_lock hold(nimbra_connect_lock());
  auto registry = projects::load_workspace_registry(context.env);
  if (!registry) return error(registry.error().text());
  if (const Workspace* holder = find_other_connected_workspace(
          registry->workspaces, approved.base_url, approved.corpus_id, "")) {
    // Copied because the holder points into the local registry, while the id is needed for the
    // calls that follow.
    const std::string id = holder->id;
    const bool in_use = any_session_running(context, id);
    Completion done = adopt_connection(context, id, approved, in_use);
    hold.unlock();
    if (done.kind == Completion::Kind::kConnected)
      restart_idle_sessions(context, session_ids_of(context, id));
    // A new workspace's sign-in that failed names no workspace, whichever
    // one it tried to reuse.
    if (done.kind == Completion::Kind::kError) done.workspace_id.clear();
    return done;
  }
  // The service's own name is known only once the identity has been verified, so the record starts
  // under a default name and is renamed further down.
  auto made = projects::create_workspace_record(
      context.env, unique_workspace_name(registry->workspaces, kDefaultNewWorkspaceName));
  if (!made) return error(made.error().text());
  if (made->workspaces.empty()) return error("The workspace was not made.");
  // Relies on the new record being appended at the end of the list.
  const std::string id = made->workspaces.back().id;
  auto stored = projects::verify_workspace_identity(context.env, id, approved.base_url,
                                                    approved.corpus_id, approved.key);
  if (!stored) {
    {
      // Taken while nimbra_connect_lock is held. Keep to this order, as taking the two the other
      // way round elsewhere could deadlock.
      std::lock_guard registry_hold(projects::workspace_registry_lock());
      if (auto now = projects::load_workspace_registry(context.env)) {
        const Workspace* fresh = projects::find_in(*now, id);
        // Takes the new record back only while it is still unused. If it has meanwhile gained a
        // connection or a project, removing it would lose that, so it stays.
        if (fresh && !fresh->nimbra && id != projects::kPersonalWorkspaceId &&
            projects::owned_project_paths(now->owners, id).empty()) {
          std::erase_if(now->workspaces, [&](const Workspace& w) { return w.id == id; });
          if (auto path = projects::workspaces_json_path(context.env))
            (void)projects::save_workspace_registry(*path, *now);
        }
      }
    }
    return error(stored.error().text());
  }
  keep_standing_of(context, id, approved);
  {
    // Load, change and save happen under one lock, so that a change another thread makes in
    // between is not overwritten.
    std::lock_guard registry_hold(projects::workspace_registry_lock());
    // Wrapped in a lambda so that QV_TRY leaves only the renaming. A failure here is logged, and
    // the workspace stays connected under its first name.
    auto renamed = [&]() -> Result<void> {
      auto now = QV_TRY(projects::load_workspace_registry(context.env));
      Workspace* fresh = projects::find_in(now, id);
      if (!fresh || !fresh->nimbra) return ok();
      // Its own id is left out of the comparison, so the record's present name cannot force a
      // number onto the new one.
      fresh->name = unique_workspace_name(now.workspaces, fresh->nimbra->workspace_name, id);
      fresh->revision += 1;
      auto path = QV_TRY(projects::workspaces_json_path(context.env));
      return projects::save_workspace_registry(path, now);
    }();
    if (!renamed)
      log::warn(kNimbraConnectLogTarget, "[nimbra] the new workspace kept its placeholder name: {}",
                renamed.error().chain());
  }
  refresh_team_after_sign_in(context, id);
  hold.unlock();
  restart_idle_sessions(context, session_ids_of(context, id));
  return Completion{Completion::Kind::kConnected, id, std::nullopt, std::nullopt};
}

}  // namespace

// Prefers the live connection and falls back to the one that ended, so a signed-out workspace
// still remembers where it belonged. None means there is no record of either.
std::optional<ConnectionTarget> connection_target(const Workspace& workspace) {
  if (workspace.nimbra) {
    const auto& c = *workspace.nimbra;
    return ConnectionTarget{c.base_url, c.corpus_id, c.workspace_name, c.corpus_name};
  }
  if (workspace.nimbra_ended) {
    const auto& e = *workspace.nimbra_ended;
    return ConnectionTarget{e.base_url, e.corpus_id, e.workspace_name, e.corpus_name};
  }
  return std::nullopt;
}

std::string target_label(const ConnectionTarget& target) {
  return fmt::format("{} \u00b7 {}", target.workspace_name, target.corpus_name);
}

// Trailing slashes of the base are ignored, as the same address may have been stored with or
// without one. The rest is compared exactly, case included.
bool same_service_workspace(std::string_view base_a, std::string_view corpus_a,
                            std::string_view base_b, std::string_view corpus_b) {
  return corpus_a == corpus_b &&
         without_trailing_slashes(base_a) == without_trailing_slashes(base_b);
}

// The result points into the given list and is valid only as long as that list is neither changed
// nor destroyed. Archived workspaces do not count as holders.
const Workspace* find_other_connected_workspace(const std::vector<Workspace>& workspaces,
                                                std::string_view base_url,
                                                std::string_view corpus_id,
                                                std::string_view excluded_id) {
  for (const auto& workspace : workspaces) {
    if (workspace.id == excluded_id || workspace.archived || !workspace.nimbra) continue;
    if (same_service_workspace(workspace.nimbra->base_url, workspace.nimbra->corpus_id, base_url,
                               corpus_id))
      return &workspace;
  }
  return nullptr;
}

// The page address comes from the service's answer or from the interface, so it is compared with
// the configured base before a browser gets it. An https page that writes port 443 matches a base
// without a port and is returned without it.
Result<std::string> check_sign_in_address(std::string_view base, std::string_view candidate) {
  if (!settings::nimbra_api_url(base, ""))
    return fail(std::string(settings::kInvalidTeamServiceUrl));
  const auto base_address = parse_address(base);
  if (!base_address) return fail(std::string(settings::kInvalidTeamServiceUrl));
  const auto address = parse_address(candidate);
  if (!address) return fail(std::string(kInvalidSignInAddress));
  // Plain http is accepted only on this machine itself, which allows a locally run service.
  const bool scheme_ok =
      address->scheme == "https" || (address->scheme == "http" && is_loopback(*address));
  if (address->host != base_address->host ||
      effective_port(*address) != effective_port(*base_address) || !scheme_ok || address->has_user)
    return fail(std::string(kSignInOnOtherHost));
  return written(*address);
}

std::string unique_workspace_name(const std::vector<Workspace>& workspaces, std::string_view wanted,
                                  std::optional<std::string_view> left_out) {
  // The cut to 56 characters comes before the number is added, so a numbered name can be a little
  // longer.
  std::string name(text::take_chars(text::trim(wanted), 56));
  if (name.empty()) name = std::string(kDefaultNewWorkspaceName);
  const auto taken = [&](const std::string& candidate) {
    const std::string lowered_candidate = projects::lowercase_name(candidate);
    return std::any_of(workspaces.begin(), workspaces.end(), [&](const Workspace& w) {
      return (!left_out || w.id != *left_out) &&
             projects::lowercase_name(w.name) == lowered_candidate;
    });
  };
  if (!taken(name)) return name;
  // Ends because the list is finite: with "Core" and "Core (2)" taken, the third round's name is
  // not needed and "Core (3)" is returned.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    if (!taken(candidate)) return candidate;
  }
}

// Refuses while a session of a connected workspace is active, since the sign-in would replace the
// key its tasks use. Without a stored key or a session manager there is nothing to protect, and
// the sign-in starts at once.
Result<DeviceSignIn> connect_workspace(const TeamContext& context, std::string_view workspace_id,
                                       bool change) {
  const Workspace workspace = QV_TRY(projects::find_workspace(context.env, workspace_id));
  const auto ids = QV_TRY(projects::workspace_session_ids(context.env, workspace_id));
  if (workspace.nimbra) {
    auto key = projects::workspace_credentials(context.env, workspace_id,
                                               projects::connection_key_name(*workspace.nimbra));
    auto manager = context.sessions ? context.sessions() : nullptr;
    if (key && *key && manager) {
      const auto now = context.clock->monotonic_now();
      for (const auto& id : ids) {
        if (session::application_idle_watch().session_is_active(*manager, id, now))
          return fail(
              fmt::format("Stop {}'s running tasks before connecting it to another zuf workspace.",
                          workspace.name));
      }
    }
  }
  return start_device_sign_in(context, std::string(workspace_id), change);
}

Result<DeviceSignIn> start_device_sign_in(const TeamContext& context,
                                          std::optional<std::string> workspace_id, bool change) {
  const std::string base =
      context.service_base ? context.service_base() : std::string(kDefaultNimbraBase);
  // Labels shown with the code: expects is the place to pick on the page, avoids the one not to
  // pick. Neither is set for a new workspace or for one without an earlier connection.
  std::optional<std::string> expects;
  std::optional<std::string> avoids;
  if (workspace_id) {
    const auto registry = QV_TRY(projects::load_workspace_registry(context.env));
    const Workspace* workspace = projects::find_in(registry, *workspace_id);
    const auto target = workspace ? connection_target(*workspace) : std::nullopt;
    if (target) {
      if (change) {
        // The user asked for a different place, so the present one is the wrong choice. The next
        // branch reaches the same advice when a signed-out workspace's former place is now used by
        // another.
        avoids = target_label(*target);
      } else if (!workspace->nimbra &&
                 find_other_connected_workspace(registry.workspaces, target->base_url,
                                                target->corpus_id, *workspace_id)) {
        avoids = target_label(*target);
      } else {
        expects = target_label(*target);
      }
    }
  }
  const std::string name = device_name();
  auto url = QV_TRY(projects::nimbra_connect_url(base, ""));
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body =
      Json{{"client", "quorvel"}, {"clientVersion", context.client_version}, {"deviceName", name}}
          .dump();
  auto sent = projects::send_team_request(request);
  // Only a request that did not get through earns the advice about the internet connection. Other
  // failures keep their own text.
  if (!sent && http::never_reached(sent.error())) {
    const auto parts = http::parse_url(request.url);
    return fail(Error::with_cause(
        fmt::format("Quorvel could not reach zuf at {} to sign in. Check this computer's internet "
                    "connection, then choose Sign in to zuf again.",
                    parts ? parts->host : base),
        sent.error()));
  }
  auto response = QV_TRY(std::move(sent));
  if (response.status == 404) return fail(std::string(kSignInNotOffered));
  if (response.status < 200 || response.status > 299)
    return fail(fmt::format("zuf could not start a sign-in ({}). Try again in a moment.",
                            projects::status_with_reason(response.status)));
  const Json body = QV_TRY(projects::read_body_limited(response, kDeviceSignInBodyLimit));
  const std::string device_code = json_text(body, "deviceCode");
  const std::string user_code = json_text(body, "userCode");
  // json_text gives an empty string for an absent member, so an answer without these fields is
  // refused here as well.
  if (device_code.size() < 32 || user_code.empty()) return fail(std::string(kNoUsableCode));
  // Checked before anything is opened or entered in the table, so a refused address leaves no
  // pending sign-in behind.
  const std::string page = QV_TRY(check_sign_in_address(base, json_text(body, "verificationUrl")));
  const std::uint64_t now = now_seconds(*context.clock);
  // With now at 1000, an expiresAt of 5000 becomes 1600. A missing one reads as 0 and is raised to
  // 1000, so the sign-in has no time left and expires before the first poll.
  const std::uint64_t expires_at =
      std::clamp(json_unsigned_or(body, "expiresAt", 0), now, now + kLongestSignIn);
  // Keeps the polling pace between 1 and 15 seconds: 0 becomes 1, 60 becomes 15, and a missing
  // value means 3.
  const std::uint64_t interval =
      std::clamp<std::uint64_t>(json_unsigned_or(body, "interval", 3), 1, 15);

  if (context.open_page) {
    // A browser that does not open is no reason to fail: the returned sign-in carries the page
    // address, and reopen_sign_in_page can try again.
    if (auto opened = context.open_page(page); !opened)
      log::warn(kNimbraConnectLogTarget, "[nimbra] the sign-in page could not be opened: {}",
                opened.error().text());
  }
  // The time is read again because opening the page may have taken a while. The deadline then uses
  // the monotonic clock, so setting the computer's clock does not move it.
  const std::uint64_t later = now_seconds(*context.clock);
  const std::uint64_t remaining =
      expires_at > later ? std::min(expires_at - later, kLongestSignIn) : 0;
  const auto deadline = context.clock->monotonic_now() + std::chrono::seconds(remaining);
  const std::uint64_t generation = device_sign_in_generation().fetch_add(1) + 1;
  // A sign-in for a new workspace goes under the empty key, so there is one of those at a time.
  // Storing the entry replaces an earlier one with the same key, whose task then finds itself no
  // longer current.
  const std::string key = workspace_id.value_or("");
  DeviceSignIn sign_in{user_code, page, expires_at, name, key, expects, avoids};
  (*projects::pending_sign_ins().lock())[key] = projects::PendingSignIn{sign_in, generation, false};

  SignInTask task{key,      workspace_id, base, device_code, std::chrono::seconds(interval),
                  deadline, generation};
  if (context.spawn) {
    // The context is copied into the task because this call returns long before the polling ends.
    // The table entry has to exist by now, or the task's first check would take it for cancelled.
    context.spawn([context, task = std::move(task)]() mutable {
      run_sign_in_task(context, std::move(task));
    });
  }
  return sign_in;
}

PollResult poll_once(std::string_view base_url, std::string_view device_code) {
  using Kind = PollResult::Kind;
  auto url = projects::nimbra_connect_url(base_url, "/poll");
  if (!url) return poll_result(Kind::kFailed, url.error().text());
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = Json{{"deviceCode", device_code}}.dump();
  auto response = projects::send_team_request(request);
  if (!response) return poll_result(Kind::kFailed, response.error().text());
  auto read = projects::read_body_limited(*response, kPollBodyLimit);
  // An unreadable body becomes null, so a 200 without readable content ends up as "approved
  // without key" and a 404 as "expired".
  const Json body = read ? std::move(*read) : Json();
  switch (response->status) {
    case 200: {
      const std::string key(text::trim(json_text(body, "key")));
      const std::string corpus(text::trim(json_text(body, "corpusId")));
      // Counted as a failure, not an end, so the task goes on polling until its failure limit is
      // reached.
      if (key.empty() || corpus.empty())
        return poll_result(Kind::kFailed, std::string(kApprovedWithoutKey));
      PollResult approved = poll_result(Kind::kApproved);
      approved.base_url = without_trailing_slashes(base_url);
      approved.key = key;
      approved.corpus_id = corpus;
      approved.standing = body;
      return approved;
    }
    case 202:
      return poll_result(Kind::kPending);
    case 404:
    case 410: {
      const std::string status = json_text(body, "status");
      // The service's own word, such as "denied", is passed on; the task picks the event by it.
      return poll_result(Kind::kEnded, status.empty() ? std::string("expired") : status);
    }
    case 429:
      return poll_result(Kind::kSlowDown);
    default:
      return poll_result(Kind::kFailed,
                         fmt::format("zuf answered the sign-in poll with {}.", response->status));
  }
}

void run_sign_in_task(const TeamContext& context, SignInTask task) {
  using Kind = PollResult::Kind;
  auto interval = task.interval;
  int failures = 0;
  PollResult outcome;
  const auto still_current = [&task] { return is_current(task); };
  for (;;) {
    // The wait comes before the first poll, and the checks come after the wait, so a cancellation
    // or deadline reached during it prevents another request.
    if (context.pause) context.pause(interval, still_current);
    if (context.stopping && context.stopping()) {
      // The application is quitting: the sign-in ends with it, unreported.
      forget_entry(task);
      return;
    }
    if (!is_current(task)) {
      // No event follows from this: the check after the loop finds the entry gone or replaced and
      // returns. cancel_device_sign_in reports the cancellation itself.
      outcome = poll_result(Kind::kEnded, "cancelled");
      break;
    }
    if (context.clock->monotonic_now() >= task.deadline) {
      outcome = poll_result(Kind::kEnded, "expired");
      break;
    }
    PollResult poll = poll_once(task.base_url, task.device_code);
    if (poll.kind == Kind::kPending) {
      failures = 0;
      continue;
    }
    if (poll.kind == Kind::kSlowDown) {
      // From 3 seconds the pace goes to 6, 12 and then stays at 15. It does not drop back, even
      // when later answers are "pending".
      interval = std::min(interval * 2,
                          std::chrono::duration_cast<std::chrono::seconds>(kLongestInterval));
      continue;
    }
    // The count rises only for a failed poll. Approval, an ended sign-in and the fifth failure
    // fall through and leave the loop.
    if (poll.kind == Kind::kFailed && ++failures < kFailuresToGiveUp) continue;
    outcome = std::move(poll);
    break;
  }

  if (outcome.kind != Kind::kApproved) {
    if (!is_current(task)) return;
    // Starts out as "expired" and is changed only for a failure or a denial, so any other final
    // word from the service is also reported as expired.
    Json event = new_nimbra_connect_event(task.key, "expired");
    event["target"] = task.key;
    if (outcome.kind == Kind::kFailed) {
      event["event"] = "error";
      event["message"] = outcome.text;
    } else if (outcome.text == "denied") {
      event["event"] = "denied";
    }
    emit_nimbra_connect(context, event);
    forget_entry(task);
    return;
  }
  // Checking the generation and marking the entry happen under one lock. A cancellation thus comes
  // either before, and the key is disposed of, or after, when the completion is already under way.
  // The lock is released before the completion, which blocks on the network.
  bool claimed = false;
  {
    auto table = projects::pending_sign_ins().lock();
    auto found = table->find(task.key);
    if (found != table->end() && found->second.generation == task.generation) {
      found->second.completing = true;
      claimed = true;
    }
  }
  if (!claimed) {
    // Replaced or cancelled meanwhile: the key is not used.
    dispose_key(context, outcome.base_url, outcome.corpus_id, outcome.key, task.target);
    return;
  }
  const Completion done = task.target ? complete_existing(context, *task.target, outcome)
                                      : complete_new(context, outcome);
  Json event = new_nimbra_connect_event(done.workspace_id, "connected");
  // The event's workspace can differ from the key the sign-in began under: a new workspace starts
  // with an empty key and gets its id only here. The target keeps the original key for matching.
  event["target"] = task.key;
  if (done.kind == Completion::Kind::kTaken) {
    event["event"] = "taken";
    event["otherWorkspaceId"] = done.other_workspace_id.value_or("");
  } else if (done.kind == Completion::Kind::kError) {
    event["event"] = "error";
  }
  if (done.message) event["message"] = *done.message;
  emit_nimbra_connect(context, event);
  forget_entry(task);
}

void cancel_device_sign_in(const TeamContext& context, std::string_view workspace_id) {
  // Once the task has claimed the entry it is too late to cancel, and the completion sends its own
  // event. A "cancelled" one as well would contradict it.
  if (projects::cancel_pending_connection(workspace_id) ==
      projects::PendingSignInCancel::kFinishing)
    return;
  Json event = new_nimbra_connect_event(workspace_id, "cancelled");
  event["target"] = workspace_id;
  emit_nimbra_connect(context, event);
}

Result<void> reopen_sign_in_page(const TeamContext& context, std::string_view verification_url) {
  const std::string base =
      context.service_base ? context.service_base() : std::string(kDefaultNimbraBase);
  // The address comes back from the caller, so it goes through the same check as when the sign-in
  // began.
  const std::string page = QV_TRY(check_sign_in_address(base, verification_url));
  if (!context.open_page) return ok();
  return context.open_page(page);
}

Result<void> open_workspaces_page(const TeamContext& context) {
  const std::string base =
      context.service_base ? context.service_base() : std::string(kDefaultNimbraBase);
  if (!settings::nimbra_api_url(base, ""))
    return fail(std::string(settings::kInvalidTeamServiceUrl));
  auto address = parse_address(base);
  if (!address) return fail(std::string(settings::kInvalidTeamServiceUrl));
  // Replaces whatever path the base has, so a base with a path of its own still leads to this page
  // on the same host and port.
  address->rest = "/app/vaults";
  if (!context.open_page) return ok();
  return context.open_page(written(*address));
}

}  // namespace quorvel::team
