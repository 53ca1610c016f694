/*
 * Revokes team-service keys at the service and then drops them from the credentials files.
 * Candidates are collected from a file, each is sent to the service without the registry lock, and
 * the confirmed ones are erased under the lock from a fresh reading of the file. A minted key that
 * could not be revoked is stored under a marked name, which the launch sweep later recognises. The
 * sweep walks the workspace folders and the personal file, and picks for each folder whether all
 * its keys or just the marked ones go.
 */
#include "projects/team/key_bookkeeping.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace fs = std::filesystem;
namespace {

// Written into key names by discard_minted_key and searched for by revocable_entries, so both must
// use the same text. It starts with "#" because key_name_service_address cuts the name there.
constexpr std::string_view kUnclaimedMark = "#unclaimed-";

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

bool is_blank(std::string_view key) { return text::trim(key).empty(); }

// A 404 whose message names something other than the route (the vault or
// the organisation is gone): the key no longer works anywhere.
bool names_a_missing_resource(const http::Response& response) {
  auto body = read_body_limited(response, kErrorBodyLimit);
  // A body that is too long, cut off or not a JSON object proves nothing, so the key counts as
  // still live.
  if (!body || !body->is_object()) return false;
  const auto error = body->find("error");
  if (error == body->end() || !error->is_object()) return false;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return false;
  const std::string text = trimmed(message->get_ref<const std::string&>());
  // "Vault not found." gives true, while "Not found." is what a missing route answers and gives
  // false, as does a blank message.
  return !text.empty() && text != "Not found.";
}

// A copy of one credentials entry. The key stays exactly as stored, untrimmed, because
// revoke_entries later compares it with the file's text before erasing.
struct Revocable {
  std::string name;
  std::string key;
  std::string address;
};

// The entries to revoke, in name order.
std::vector<Revocable> revocable_entries(const WorkspaceCredentials& credentials,
                                         const std::optional<std::string>& keep_name,
                                         bool unclaimed_only) {
  // The key text held under `keep_name`, trimmed; it stays unset when that entry is not in the
  // file.
  std::optional<std::string> kept;
  if (keep_name) {
    if (auto found = credentials.find(*keep_name); found != credentials.end()) {
      kept = trimmed(found->second);
    }
  }
  std::vector<Revocable> out;
  for (const auto& [name, key] : credentials) {
    if (!name.starts_with(kTeamServiceKeyPrefix)) continue;
    if (keep_name && name == *keep_name) continue;
    if (is_blank(key)) continue;
    // The same key can sit under two names. If the kept entry holds "k1" and another holds " k1 ",
    // revoking the second would end the kept one too.
    if (kept && trimmed(key) == *kept) continue;
    if (unclaimed_only && name.find(kUnclaimedMark) == std::string::npos) continue;
    auto address = key_name_service_address(name);
    // Without an address there is nowhere to send the request, so the entry stays in the file and
    // is not counted as a failure.
    if (!address) continue;
    out.push_back({name, key, std::move(*address)});
  }
  return out;
}

// Works in two phases: network requests without the lock, then a locked read, erase and write.
// Returns the number of attempted revocations that failed, so 0 also covers a file that could not
// be read or had nothing to revoke.
std::size_t revoke_entries(const fs::path& path, const std::optional<std::string>& keep_name,
                           bool unclaimed_only) {
  auto credentials = read_workspace_credentials(path);
  if (!credentials) {
    log::warn(kWorkspacesLogTarget, "[nimbra] the replaced keys were not read: {}",
              credentials.error().text());
    return 0;
  }
  std::size_t failures = 0;
  std::vector<std::pair<std::string, std::string>> revoked;
  for (Revocable& entry : revocable_entries(*credentials, keep_name, unclaimed_only)) {
    if (revoke_device_key(entry.address, entry.key)) {
      revoked.emplace_back(std::move(entry.name), std::move(entry.key));
    } else {
      ++failures;
    }
  }
  if (revoked.empty()) return failures;
  // Taken only after the last request, so a slow service never holds up other registry work. The
  // file may have changed in the meantime, hence the second reading instead of writing back the
  // first one.
  std::lock_guard hold(workspace_registry_lock());
  auto current = read_workspace_credentials(path);
  if (!current) return failures;
  for (const auto& [name, key] : revoked) {
    // A key stored meanwhile under the same name survives.
    if (auto found = current->find(name); found != current->end() && found->second == key) {
      current->erase(found);
    }
  }
  if (auto written = write_workspace_credentials(path, *current); !written) {
    log::warn(kWorkspacesLogTarget, "[nimbra] revoked keys were not forgotten: {}",
              written.error().text());
  }
  return failures;
}

// A UUID without its hyphens: 36 characters become 32, the form is_simple_uuid accepts.
std::string simple_uuid() {
  std::string id = uuid_v7();
  std::erase(id, '-');
  return id;
}

// An error while checking, such as a denied permission, counts as not existing.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

bool is_simple_uuid(std::string_view text) {
  // The unsigned char parameter matters: passing a negative char to isxdigit is undefined
  // behaviour.
  return text.size() == 32 &&
         std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// lstat reports on a symbolic link itself rather than its target, so a link to a directory gives
// false and the sweep does not follow it out of the data directory.
bool is_directory_not_link(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

std::optional<std::string> key_name_service_address(std::string_view name) {
  if (!name.starts_with(kTeamServiceKeyPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kTeamServiceKeyPrefix.size());
  // Without a "#", find returns npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  // Searching from the end lets the address contain slashes itself: "nimbra@a/b/c#unclaimed-1" is
  // cut to "a/b/c" and gives "a/b". "nimbra@/c" and "nimbra@a/" give none.
  const std::size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return std::nullopt;
  }
  return std::string(rest.substr(0, slash));
}

bool revoke_device_key(std::string_view base_url, std::string_view key) {
  auto url = nimbra_connect_url(base_url, "/device");
  if (!url) {
    log::warn(kWorkspacesLogTarget, "[nimbra] a zuf key was not revoked: {}", url.error().text());
    return false;
  }
  http::Request request;
  request.method = "DELETE";
  request.url = std::move(*url);
  // The stored key may carry surrounding whitespace, which must not reach the header.
  request.headers.emplace_back("Authorization", "Bearer " + trimmed(key));
  auto response = send_team_request(request);
  if (!response) {
    log::warn(kWorkspacesLogTarget,
              "[nimbra] zuf was not reached to revoke a key ({}); it stays on this computer to try "
              "again. Revoke it from Members to end it now.",
              response.error().text());
    return false;
  }
  // A refused key (401) is kept for a later try: only a success or a vault
  // that is gone tells that the key no longer works.
  if (response->status >= 200 && response->status <= 299) return true;
  if (response->status == 404) {
    if (names_a_missing_resource(*response)) return true;
    log::warn(
        kWorkspacesLogTarget,
        "[nimbra] this zuf does not revoke keys from quorvel; revoke this computer from Members");
    return false;
  }
  log::warn(
      kWorkspacesLogTarget,
      "[nimbra] a zuf key was not revoked ({}); it stays on this computer to try again. Revoke "
      "it from Members to end it now.",
      status_with_reason(response->status));
  return false;
}

void discard_minted_key(const WorkspaceEnv& env, std::string_view base_url,
                        std::string_view corpus_id, std::string_view key,
                        const std::optional<std::string>& workspace_id) {
  // The request comes before the lock is taken; a confirmed revocation leaves nothing to store.
  if (revoke_device_key(base_url, key)) return;
  std::lock_guard hold(workspace_registry_lock());
  // The lambda gathers the failures of each step into one result, so that a single warning covers
  // them all while the lock is still held.
  const auto kept = [&]() -> Result<void> {
    std::string owner(kPersonalWorkspaceId);
    // A failed lookup also falls back to the personal workspace, so the key still has a file to go
    // to.
    if (workspace_id && find_workspace(env, *workspace_id)) owner = *workspace_id;
    const fs::path path = QV_TRY(credentials_path(env, owner));
    WorkspaceCredentials credentials = QV_TRY(read_workspace_credentials(path));
    // Trailing slashes are dropped so that exactly one separates base and corpus: "b//" with "c"
    // gives "b/c", from which key_name_service_address recovers "b".
    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The fresh id keeps several unclaimed keys of the same base and corpus from overwriting each
    // other.
    std::string name = fmt::format("{}{}/{}{}{}", kTeamServiceKeyPrefix, base, corpus_id,
                                   kUnclaimedMark, simple_uuid());
    credentials[std::move(name)] = trimmed(key);
    return write_workspace_credentials(path, credentials);
  }();
  if (!kept) {
    log::warn(
        kWorkspacesLogTarget,
        "[nimbra] a minted zuf key was neither revoked nor kept ({}); revoke this computer from "
        "Members",
        kept.error().text());
  }
}

std::size_t revoke_replaced_keys(const fs::path& path,
                                 const std::optional<std::string>& keep_name) {
  return revoke_entries(path, keep_name, false);
}

std::size_t revoke_unclaimed_keys(const fs::path& path) {
  return revoke_entries(path, std::nullopt, true);
}

// Reads the keys from the workspace's own credentials file, so that file must still be there when
// this is called. The personal workspace keeps its file directly in the data directory.
void revoke_removed_workspace_keys(const WorkspaceEnv& env, const std::string& workspace_id) {
  fs::path file;
  if (workspace_id == kPersonalWorkspaceId) {
    auto dir = env.data_dir();
    if (!dir) return;
    file = *dir / kCredentialsFileName;
  } else {
    auto dir = workspace_storage_dir(env, workspace_id);
    if (!dir) return;
    file = *dir / kCredentialsFileName;
  }
  // With no name to keep, every team-service key that has an address is tried.
  const std::size_t live = revoke_replaced_keys(file, std::nullopt);
  if (live > 0) {
    log::warn(
        kWorkspacesLogTarget,
        "[nimbra] {} zuf key(s) of a removed workspace are still live; revoke this computer from "
        "Members",
        live);
  }
}

// Takes the registry as a parameter and does not lock it. A folder judged orphaned loses all its
// team-service keys; any other folder loses just its unclaimed ones.
std::size_t sweep_workspace_key_files(const fs::path& data_dir, const WorkspaceRegistry& registry,
                                      bool registry_exists) {
  std::size_t total = 0;
  std::error_code error;
  fs::directory_iterator entries(data_dir / "workspaces", error);
  if (error) return total;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = text::to_valid_utf8(entry.path().filename().string());
    const fs::path file = entry.path() / kCredentialsFileName;
    // All conditions must hold before a folder's keys are all revoked. Without a registry file,
    // absence from the list proves nothing, and a folder whose name has neither accepted id form
    // may not be a workspace's at all.
    const bool orphaned = registry_exists && name != kPersonalWorkspaceId &&
                          (is_allowed_workspace_id(name) || is_simple_uuid(name)) &&
                          find_in(registry, name) == nullptr;
    if (!is_directory_not_link(entry.path())) continue;
    if (!path_exists(file)) continue;
    total += orphaned ? revoke_replaced_keys(file, std::nullopt) : revoke_unclaimed_keys(file);
  }
  return total;
}

// An unreadable registry stops the sweep before any key is touched, since ownership of the folders
// cannot be judged without it.
void sweep_keys_at_launch(const WorkspaceEnv& env) {
  auto registry = load_workspace_registry(env);
  if (!registry) return;
  auto data_dir = env.data_dir();
  if (!data_dir) return;
  const auto registry_file = workspaces_json_path(env);
  const bool registry_exists = registry_file && path_exists(*registry_file);
  std::size_t total = sweep_workspace_key_files(*data_dir, *registry, registry_exists);
  // The personal credentials file lies outside the "workspaces" folder, so the walk does not reach
  // it.
  const fs::path personal = *data_dir / kCredentialsFileName;
  if (path_exists(personal)) total += revoke_unclaimed_keys(personal);
  if (total > 0) {
    log::warn(
        kWorkspacesLogTarget,
        "[nimbra] {} zuf key(s) this computer no longer uses are still live; revoke this computer "
        "from Members, or the next launch tries again",
        total);
  }
}

}  // namespace quorvel::projects
