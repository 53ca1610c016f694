/*
 * Decides which plugin commands a window may invoke and which URLs the opener may open. A fixed
 * table of commands is turned into manifests of named permissions; the main window's grants are
 * then expanded through those manifests into flat sets of allowed and denied invocation names,
 * plus scopes per plugin. `Authority` keeps the outcome and answers checks from it without
 * expanding again. What no grant reaches is refused, and a denial outweighs a grant.
 */
#include "config/acl.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quorvel::config {

namespace {

using Names = std::vector<std::string_view>;

// A manifest as data: its commands, whose allow-/deny- pairs follow from the
// naming rule, and its default set (absent when `has_default` is false).
struct ManifestData {
  // The full manifest name, with its "core:" prefix where it has one. Grants and scopes use this
  // form, while invocation names drop the prefix.
  std::string_view name;
  // Spelled with underscores, as they are invoked; the permission identifiers made from them use
  // hyphens.
  Names commands;
  // An absent default set and an empty one differ: expanding "aptabase:default" fails, while
  // "clipboard-manager:default" succeeds and grants nothing.
  bool has_default = true;
  // A member without a colon is a permission of this same manifest; one with a colon, such as
  // "core:path:default", names another manifest and is resolved through the whole table.
  Names default_set;
};

// Built on the first call and shared afterwards. The string views point at literals, so they stay
// valid for the whole run. Nothing here checks that a default set names existing permissions: a
// misspelt member shows up only when that set is expanded, and for a set the main window is
// granted this means an exception from `for_main_window`. A command added to a list gains its
// allow and deny permissions by itself, but is granted by default only if its "allow-" name is
// also put in the default set.
const std::vector<ManifestData>& manifest_data() {
  static const std::vector<ManifestData> data = {
      {"aptabase", {"track_error", "track_event"}, false, {}},
      {"clipboard-manager",
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_secret",
        "write_text"},
       true,
       {}},
      {"core",
       {},
       true,
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "shell_version", "supports_multiple_windows", "version"},
       true,
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       true,
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       true,
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       true,
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       true,
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, true, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       true,
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       true,
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       true,
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-activity-name",
        "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"dialog", {"message", "open", "save"}, true, {"allow-message", "allow-save", "allow-open"}},
      {"log", {"log"}, true, {"allow-log"}},
      {"macos-permissions",
       {"check_accessibility_permission", "check_camera_permission",
        "check_full_disk_access_permission", "check_input_monitoring_permission",
        "check_microphone_permission", "check_screen_recording_permission",
        "request_accessibility_permission", "request_camera_permission",
        "request_full_disk_access_permission", "request_input_monitoring_permission",
        "request_microphone_permission", "request_screen_recording_permission"},
       true,
       {"allow-check-accessibility-permission", "allow-request-accessibility-permission",
        "allow-check-full-disk-access-permission", "allow-request-full-disk-access-permission",
        "allow-check-screen-recording-permission", "allow-request-screen-recording-permission",
        "allow-check-microphone-permission", "allow-request-microphone-permission",
        "allow-check-camera-permission", "allow-request-camera-permission",
        "allow-check-input-monitoring-permission", "allow-request-input-monitoring-permission"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       true,
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       true,
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"window-state",
       {"filename", "restore_state", "save_window_state"},
       true,
       {"allow-filename", "allow-restore-state", "allow-save-window-state"}},
  };
  return data;
}

// Makes the tail of a permission identifier: "read_image" becomes "read-image", hence
// "allow-read-image". The permission itself still carries the underscore form, because that is
// what the invocation name is built from.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

void add_permission(Manifest& manifest, Permission permission) {
  // A copy, taken before the permission is moved, so that both the map key and the stored
  // permission keep the identifier.
  auto identifier = permission.identifier;
  manifest.permissions.emplace(std::move(identifier), std::move(permission));
}

// The only permissions outside the naming rule: ask and confirm dialogs are
// both the "message" command, and the opener's default URL scope.
void add_exceptions(Manifest& manifest) {
  // Goes by the manifest's name, which must therefore be set before this is called.
  if (manifest.name == "dialog") {
    for (auto kind : {"ask", "confirm"}) {
      add_permission(manifest, {fmt::format("allow-{}", kind), {"message"}, {}, {}, {}});
      // Since both kinds stand for "message", granting "deny-ask" alone refuses message and
      // confirm dialogs too, even beside "dialog:default".
      add_permission(manifest, {fmt::format("deny-{}", kind), {}, {"message"}, {}, {}});
    }
  } else if (manifest.name == "opener") {
    // Carries no commands, only scope entries. Granting it lets no command through `check`; it
    // only gives `opener_url_allowed` something to match, so opening URLs needs "allow-open-url"
    // as well.
    Permission urls{"allow-default-urls", {}, {}, {}, {}};
    for (auto pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
      // An object with a string under "url" is the shape `url_entry_matches` reads; an entry of
      // another shape would match nothing.
      Json entry = Json::object();
      entry["url"] = pattern;
      urls.scope_allow.push_back(std::move(entry));
    }
    add_permission(manifest, std::move(urls));
  }
}

// Walks grants down to single permissions and gathers their effects in one result. The two ways of
// naming a permission call each other: a qualified name picks a manifest and goes on locally, and
// a default set may lead back to qualified names. A failure can leave the result half filled, so
// it must be dropped then, as `expand` does.
struct Expander {
  // Only a reference: the table has to outlive the expander.
  const ManifestTable& manifests;
  Expansion result;
  // The manifests whose default sets are open on the current path, not all those seen so far. Two
  // sets may therefore include the same third one without being taken for a cycle.
  std::set<std::string, std::less<>> expanding;

  Result<void> expand_qualified(std::string_view qualified) {
    // Manifest names can contain colons themselves, so the split is at the last one:
    // "core:window:allow-set-theme" gives the manifest "core:window" and the permission
    // "allow-set-theme". Splitting at the first would look for "window:allow-set-theme" in "core".
    auto colon = qualified.rfind(':');
    if (colon == std::string_view::npos) {
      return fail(fmt::format("The permission {} names no manifest.", qualified));
    }
    auto found = manifests.find(qualified.substr(0, colon));
    if (found == manifests.end()) {
      return fail(fmt::format("The permission {} names an unknown manifest.", qualified));
    }
    return expand_local(found->second, qualified.substr(colon + 1));
  }

  Result<void> expand_local(const Manifest& manifest, std::string_view local) {
    // "default" is a reserved word, tested before the lookup; a permission stored under that
    // identifier could never be reached.
    if (local == "default") return expand_default(manifest);
    const Permission* permission = manifest.permission(local);
    if (!permission) {
      return fail(fmt::format("The manifest {} has no permission {}.", manifest.name, local));
    }
    for (const auto& command : permission->commands_allow) {
      result.allowed.insert(manifest.invocation_name(command));
    }
    // Denials are only collected here. They are weighed against the grants in `Authority::check`,
    // so the order in which permissions are granted does not matter.
    for (const auto& command : permission->commands_deny) {
      result.denied.insert(manifest.invocation_name(command));
    }
    // The guard keeps `scopes` free of empty entries, so a plugin without scope entries has none
    // to find and `plugin_scope` gives null for it.
    if (!permission->scope_allow.empty() || !permission->scope_deny.empty()) {
      auto& scope = result.scopes[manifest.name];
      // Appended rather than replaced, so several permissions of one plugin add up. The same
      // permission reached twice repeats its entries, which does not change the outcome of a
      // match.
      scope.allow.insert(scope.allow.end(), permission->scope_allow.begin(),
                         permission->scope_allow.end());
      scope.deny.insert(scope.deny.end(), permission->scope_deny.begin(),
                        permission->scope_deny.end());
    }
    return ok();
  }

  // For "core:default" the set "core" is opened first, then "core:path:default" opens "core:path"
  // inside it, whose members are plain permissions. Each set is closed again before the next
  // member of "core" is expanded.
  Result<void> expand_default(const Manifest& manifest) {
    if (!manifest.default_set) {
      return fail(fmt::format("The manifest {} has no default set.", manifest.name));
    }
    // A default set reached again while it is being expanded would recurse forever.
    auto [at, inserted] = expanding.insert(manifest.name);
    if (!inserted)
      return fail(fmt::format("The default set of {} includes itself.", manifest.name));
    for (const auto& member : *manifest.default_set) {
      if (member.find(':') != std::string::npos) {
        // An error returns at once and leaves the manifest's name in `expanding`, so an expander
        // that has failed must not be used again.
        QV_TRY_VOID(expand_qualified(member));
      } else {
        QV_TRY_VOID(expand_local(manifest, member));
      }
    }
    // Nested sets have added and removed their own names since the insertion, but a `std::set`
    // iterator stays valid as long as its own element does.
    expanding.erase(at);
    return ok();
  }
};

// An empty list matches nothing, so a grant that lists no windows applies to none.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, text)) return true;
  }
  return false;
}

// The type tests come first because `get_ref` throws when the value is not a string.
bool url_entry_matches(const Json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto found = entry.find("url");
  return found != entry.end() && found->is_string() &&
         glob_match(found->get_ref<const std::string&>(), url);
}

}  // namespace

// The pointer leads into this manifest's own map, so it must not be kept after the manifest is
// gone. Null means there is no such permission.
const Permission* Manifest::permission(std::string_view identifier) const {
  auto found = permissions.find(identifier);
  return found == permissions.end() ? nullptr : &found->second;
}

std::string Manifest::invocation_name(std::string_view command) const {
  std::string_view module = name;
  // Five is the length of "core:". The command "set_theme" of "core:window" becomes
  // "plugin:window|set_theme", and "open_url" of "opener" becomes "plugin:opener|open_url". The
  // strings passed to `check` must have exactly this form.
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("plugin:{}|{}", module, command);
}

// Each command yields two permissions: "open_url" gives "allow-open-url", which allows it, and
// "deny-open-url", which denies it. Default sets are copied as they stand and resolved only by
// `expand`, so the order of the manifests in the data has no effect.
ManifestTable built_in_manifests() {
  ManifestTable table;
  for (const auto& data : manifest_data()) {
    Manifest manifest;
    manifest.name = std::string(data.name);
    // Left unset without a default set, which is what `expand_default` tests for.
    if (data.has_default)
      manifest.default_set.emplace(data.default_set.begin(), data.default_set.end());
    for (auto command : data.commands) {
      std::string name(command);
      add_permission(manifest, {"allow-" + hyphenated(command), {name}, {}, {}, {}});
      add_permission(manifest, {"deny-" + hyphenated(command), {}, {name}, {}, {}});
    }
    add_exceptions(manifest);
    table.emplace(manifest.name, std::move(manifest));
  }
  return table;
}

// Stops at the first grant that cannot be resolved and returns its error, with no partial result.
// An empty list succeeds and allows nothing.
Result<Expansion> expand(const ManifestTable& manifests, std::span<const std::string> granted) {
  Expander expander{manifests, {}, {}};
  for (const auto& id : granted) QV_TRY_VOID(expander.expand_qualified(id));
  return std::move(expander.result);
}

// Commands outside the default sets are named one by one: the clipboard's set is empty, and that
// of "core:window" holds mostly queries, without "allow-set-theme" or "allow-start-dragging".
// Plugins not mentioned, such as "updater" and "log", stay refused however full their own default
// sets are. Each entry must resolve, or `for_main_window` throws.
std::vector<std::string> main_window_grants() {
  return {"core:default",
          "dialog:default",
          "opener:default",
          "clipboard-manager:allow-read-image",
          "clipboard-manager:allow-read-text",
          "clipboard-manager:allow-write-text",
          "core:window:allow-set-badge-count",
          "core:window:allow-set-theme",
          "core:window:allow-start-dragging"};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice and
  // never recursive, whatever the pattern.
  std::size_t p = 0, t = 0;
  // `star` is the place of the latest star taken as a wildcard, and `resume` the text position
  // from which the rest of the pattern was last tried.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and tries again. For "a*c" against "abcc", the first
      // "c" matches but leaves text over, so `resume` moves from 2 to 3 and the second "c" ends
      // both.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so only stars may be left in the pattern: "ab?" does not match "ab".
  return p == pattern.size();
}

Authority Authority::for_main_window() {
  auto manifests = built_in_manifests();
  auto grants = main_window_grants();
  auto expansion = expand(manifests, grants);
  // The data is fixed; a failure here is a fault in this file.
  if (!expansion) throw std::logic_error(expansion.error().text());
  // The grant holds for local origins only and for the window labelled "main"; another window or a
  // remote origin is refused by `check`.
  return Authority(std::move(manifests), *expansion, Grant{true, {"main"}, {}});
}

Authority::Authority(ManifestTable manifests, const Expansion& expansion, Grant grant)
    : manifests_(std::move(manifests)), denied_(expansion.denied), scopes_(expansion.scopes) {
  // Each allowed name gets its own copy of the same grant, so all commands share one rule on
  // windows and origin.
  for (const auto& name : expansion.allowed) allowed_[name].push_back(grant);
}

// Goes by the command's name alone and does not look at arguments: a caller opening a URL has to
// ask `opener_url_allowed` too. With the main window's authority, "plugin:window|set_theme" from
// "main" passes for a local origin and is refused for a remote one.
bool Authority::check(std::string_view invocation_name, std::string_view window_label,
                      bool is_local_origin) const {
  // A denial wins over any grant.
  if (denied_.contains(invocation_name)) return false;
  auto found = allowed_.find(invocation_name);
  if (found == allowed_.end()) return false;
  for (const auto& grant : found->second) {
    // A grant that does not fit is passed over rather than ending the check, as a later one for
    // the same name may still fit.
    if (grant.local_only && !is_local_origin) continue;
    if (any_matches(grant.windows, window_label)) return true;
  }
  return false;
}

bool Authority::opener_url_allowed(std::string_view url) const {
  const PluginScope* scope = plugin_scope("opener");
  // Without a granted scope no URL is allowed, even if the command itself is.
  if (!scope) return false;
  // Schemes are case-insensitive; the patterns are written in lower case.
  std::string normalized(url);
  auto colon = normalized.find(':');
  // Only the part before the first colon changes: "TEL:5A" becomes "tel:5A", and the rest keeps
  // its case. Without a colon `find` gives `npos`, and the size test is what ends the loop.
  for (std::size_t i = 0; i < colon && i < normalized.size(); ++i) {
    char& c = normalized[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Denials are read before any allow entry, so one match here settles it. The built-in
  // permissions fill only the allow list.
  for (const auto& entry : scope->deny) {
    if (url_entry_matches(entry, normalized)) return false;
  }
  for (const auto& entry : scope->allow) {
    if (url_entry_matches(entry, normalized)) return true;
  }
  return false;
}

// Looked up by manifest name, not by the shortened form used in invocation names. The pointer is
// valid only while this `Authority` lives.
const PluginScope* Authority::plugin_scope(std::string_view plugin) const {
  auto found = scopes_.find(plugin);
  return found == scopes_.end() ? nullptr : &found->second;
}

}  // namespace quorvel::config
