// The permission authority: which commands of the window shell's core and
// plugins ("plugin:<module>|<command>") the interface may invoke, from which
// window and origin, and the opener's URL scope.
//
// It holds the 18 permission manifests (every shell module and plugin with
// its allow-/deny- permissions and default set), expands the grants of the
// main window into the allowed-command table, and answers the shell's check
// on each "plugin:" invocation. The program's own commands are not subject
// to it: the shell hands those to the command dispatch.
//
// Threads: immutable once built; any thread may read it without a lock.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::config {

using Json = nlohmann::ordered_json;

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::vector<Json> scope_allow;
  std::vector<Json> scope_deny;
};

struct Manifest {
  std::string name;  // "opener", "core", "core:window"
  // Members in order: a local permission id, or a qualified "m:default".
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission, std::less<>> permissions;

  const Permission* permission(std::string_view identifier) const;
  // "plugin:window|title" for "core:window", "plugin:opener|open_url" for "opener".
  std::string invocation_name(std::string_view command) const;
};

using ManifestTable = std::map<std::string, Manifest, std::less<>>;

// The 18 manifests, in byte order of their names.
ManifestTable built_in_manifests();

struct PluginScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct Expansion {
  std::set<std::string, std::less<>> allowed;  // invocation names
  std::set<std::string, std::less<>> denied;
  std::map<std::string, PluginScope, std::less<>> scopes;  // by manifest name
};

// Expands qualified permission ids ("core:default", "opener:allow-open-url").
// An id splits at its last colon into manifest and local id. An unknown
// manifest or permission, or a default set that names itself, is an error.
Result<Expansion> expand(const ManifestTable& manifests, std::span<const std::string> granted);

// What the main window's capability grants.
std::vector<std::string> main_window_grants();

struct Grant {
  bool local_only = true;             // the app's own assets only
  std::vector<std::string> windows;   // glob patterns
  std::vector<std::string> webviews;  // glob patterns
};

// `*` matches any run of characters (including "/"), `?` any one character.
bool glob_match(std::string_view pattern, std::string_view text);

class Authority {
 public:
  // The main window's capability over the built-in manifests.
  static Authority for_main_window();
  Authority(ManifestTable manifests, const Expansion& expansion, Grant grant);

  // Whether a "plugin:" invocation from this window and origin is allowed.
  // Anything not in the allowed table (and every denied name) is refused.
  bool check(std::string_view invocation_name, std::string_view window_label,
             bool is_local_origin) const;
  // The opener's URL scope: a denied pattern refuses, else an allowed one admits.
  bool opener_url_allowed(std::string_view url) const;

  const PluginScope* plugin_scope(std::string_view plugin) const;
  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed_commands() const {
    return allowed_;
  }
  const std::set<std::string, std::less<>>& denied_commands() const { return denied_; }
  const ManifestTable& manifests() const { return manifests_; }

 private:
  ManifestTable manifests_;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::set<std::string, std::less<>> denied_;
  std::map<std::string, PluginScope, std::less<>> scopes_;
};

}  // namespace quorvel::config
