/*
 * Checks the access table that decides which plugin commands a window may call and which URLs it
 * may open. The code takes built-in manifests, expands a list of granted permission ids into
 * allowed names, denied names and scopes, and hands the result to an Authority, which answers by
 * command name, window label and page origin. The tests follow that path from both ends: some
 * query the finished main-window Authority, others look at the manifests, at a single expansion or
 * at the glob matcher alone. Expected values are written out by hand, so a changed manifest or
 * default set shows up as a mismatch.
 */
#include "config/acl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvel::config {
namespace {

// The allowed table, written out by module independently of the manifests.
const std::map<std::string, std::vector<std::string>>& expected_modules() {
  // Keys are module names as they stand in a command name, without the "core:" that manifest names
  // carry: manifest "core:app" yields "plugin:app|version". The map is static, so the returned
  // reference stays valid after the call.
  static const std::map<std::string, std::vector<std::string>> modules = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "shell_version", "version"}},
      {"clipboard-manager", {"read_image", "read_text", "write_text"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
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
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_badge_count",
        "set_theme",
        "start_dragging",
        "theme",
        "title"}},
  };
  return modules;
}

// Keeps the names and drops the grants, so a comparison of two sets reports missing and surplus
// commands together.
std::set<std::string> names_of(const Authority& authority) {
  std::set<std::string> names;
  for (const auto& [name, grants] : authority.allowed_commands()) names.insert(name);
  return names;
}

// Expands against a fresh copy of the built-in manifests. A failure is recorded but does not stop
// the caller, which then goes on with an empty Expansion; a caller that needs an entry must check
// for it or let at() throw.
Expansion expand_ok(const std::vector<std::string>& granted) {
  auto manifests = built_in_manifests();
  auto expansion = expand(manifests, granted);
  EXPECT_TRUE(expansion.has_value()) << (expansion ? "" : expansion.error().text());
  return expansion ? *expansion : Expansion{};
}

// Compares in both directions: a command that is granted but not listed fails just as one that is
// listed but not granted. The per-module counts then repeat the check in a form that shows which
// module has moved.
TEST(AllowedCommandTable, HoldsExactlyTheGrantedKeysEachWithOneMainWindowLocalGrant) {
  auto authority = Authority::for_main_window();
  std::set<std::string> expected;
  std::map<std::string, std::size_t> counts;
  for (const auto& [module, commands] : expected_modules()) {
    for (const auto& command : commands) expected.insert("plugin:" + module + "|" + command);
  }
  // Guards the handwritten table itself. The set swallows duplicates, so a name entered twice in
  // one module would otherwise go unseen.
  ASSERT_EQ(expected.size(), 103u);
  EXPECT_EQ(names_of(authority), expected);
  for (const auto& [name, grants] : authority.allowed_commands()) {
    // Fatal on purpose, because the lines below read grants[0].
    ASSERT_EQ(grants.size(), 1u) << name;
    EXPECT_TRUE(grants[0].local_only) << name;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(grants[0].webviews.empty()) << name;
    // Cuts out the module: "plugin:" is 7 characters long, so in "plugin:app|version" the bar is
    // at 10 and the 3 characters from index 7 give "app".
    counts[name.substr(7, name.find('|') - 7)]++;
  }
  EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"app", 8},
                                                        {"clipboard-manager", 3},
                                                        {"dialog", 3},
                                                        {"event", 4},
                                                        {"image", 5},
                                                        {"menu", 22},
                                                        {"opener", 2},
                                                        {"path", 8},
                                                        {"resources", 1},
                                                        {"tray", 12},
                                                        {"webview", 4},
                                                        {"window", 31}}));
  EXPECT_TRUE(authority.denied_commands().empty());
}

// Name, window and origin must all match for a command to pass; one mismatch is enough for a
// refusal.
TEST(AllowedCommandTable, ChecksNameWindowAndOrigin) {
  auto authority = Authority::for_main_window();
  struct Case {
    std::string name;
    std::string window;
    bool local;
    bool allowed;
  };
  // Many refusals differ from an admitted call in one respect. With "plugin:app|version" from a
  // local "main" admitted, the label "Main" shows that case counts, a trailing space shows that
  // names are compared whole, and "plugin:core:app|version" shows that the manifest's "core:" is
  // no part of a command name.
  const std::vector<Case> cases = {
      {"plugin:window|title", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|set_theme", "main", true, true},
      {"plugin:window|set_badge_count", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|toggle_maximize", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:app|version", "main", true, true},
      {"plugin:app|exit", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:clipboard-manager|read_text", "main", true, true},
      {"plugin:clipboard-manager|write_secret", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, false},
      {"plugin:aptabase|track_event", "main", true, false},
      {"plugin:aptabase|track_error", "main", true, false},
      {"plugin:window-state|save_window_state", "main", true, false},
      {"plugin:macos-permissions|check_camera_permission", "main", true, false},
      // Another window, a remote page, a near-miss label.
      {"plugin:app|version", "settings", true, false},
      {"plugin:app|version", "Main", true, false},
      {"plugin:app|version", "", true, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:event|listen", "main", false, false},
      // Program commands are not in this table: the shell sends them to the dispatch.
      {"send_msg", "main", true, false},
      {"plugin:app|version ", "main", true, false},
      {"plugin:core:app|version", "main", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authority.check(c.name, c.window, c.local), c.allowed)
        << c.name << " from '" << c.window << "' local=" << c.local;
  }
}

// The version command is both allowed and denied here, and the denial wins. The name command is
// the control: it must still pass, or an Authority that refuses everything would satisfy the test.
TEST(AllowedCommandTable, ADeniedNameIsRefusedEvenWhenGranted) {
  auto manifests = built_in_manifests();
  Expansion expansion =
      expand_ok({"core:app:allow-version", "core:app:deny-version", "core:app:allow-name"});
  // The manifests can be moved from because expand_ok built its own table for the expansion.
  Authority authority(std::move(manifests), expansion, Grant{true, {"main"}, {}});
  EXPECT_FALSE(authority.check("plugin:app|version", "main", true));
  EXPECT_TRUE(authority.check("plugin:app|name", "main", true));
}

TEST(OpenerScope, AdmitsOnlyTheDefaultUrlSchemes) {
  auto authority = Authority::for_main_window();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/page?q=1", true},
      {"http://localhost:8080/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"https:example.com", false},
      {"httpsx://example.com", false},
      {"data:text/html,hi", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(authority.opener_url_allowed(url), allowed) << url;
  const PluginScope* scope = authority.plugin_scope("opener");
  ASSERT_NE(scope, nullptr);
  // Comparing the serialised list pins the order of the patterns as well as their text.
  EXPECT_EQ(Json(scope->allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(scope->deny.empty());
  // Dialog commands are granted to this window, but none brings a scope, and that is reported as a
  // null pointer rather than an empty scope.
  EXPECT_EQ(authority.plugin_scope("dialog"), nullptr);
}

TEST(Manifests, HoldEighteenManifestsWithTheirCommandsAndPermissions) {
  auto manifests = built_in_manifests();
  std::vector<std::string> names;
  // The names are collected in the table's own iteration order, so the comparison below also
  // relies on that order being ascending.
  for (const auto& [name, manifest] : manifests) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"aptabase", "clipboard-manager", "core", "core:app",
                                             "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview",
                                             "core:window", "dialog", "log", "macos-permissions",
                                             "opener", "updater", "window-state"}));

  // Commands and permission counts per manifest, from their own lists.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> expected = {
      {"aptabase", {2, 4}},
      {"clipboard-manager", {7, 14}},
      {"core", {0, 0}},
      {"core:app", {16, 32}},
      {"core:event", {4, 8}},
      {"core:image", {5, 10}},
      {"core:menu", {22, 44}},
      {"core:path", {8, 16}},
      {"core:resources", {1, 2}},
      {"core:tray", {12, 24}},
      {"core:webview", {18, 36}},
      {"core:window", {79, 158}},
      {"dialog", {3, 10}},
      {"log", {1, 2}},
      {"macos-permissions", {12, 24}},
      {"opener", {3, 7}},
      {"updater", {4, 8}},
      {"window-state", {3, 6}},
  };
  // A command usually has an allow and a deny permission, so the set counts it once: core:app has
  // 16 commands and 32 permissions. Dialog has 10 permissions for 3 commands because ask and
  // confirm add two more pairs, and opener has 7 for 3 because one permission carries only URLs. A
  // manifest missing from the expected map makes at() throw.
  for (const auto& [name, manifest] : manifests) {
    std::set<std::string> commands;
    for (const auto& [id, permission] : manifest.permissions) {
      commands.insert(permission.commands_allow.begin(), permission.commands_allow.end());
      commands.insert(permission.commands_deny.begin(), permission.commands_deny.end());
    }
    EXPECT_EQ(commands.size(), expected.at(name).first) << name;
    EXPECT_EQ(manifest.permissions.size(), expected.at(name).second) << name;
  }
  // No default set and an empty one are different states: asking for "aptabase:default" is an
  // error, while "clipboard-manager:default" succeeds and grants nothing.
  EXPECT_FALSE(manifests.at("aptabase").default_set.has_value());
  ASSERT_TRUE(manifests.at("clipboard-manager").default_set.has_value());
  EXPECT_TRUE(manifests.at("clipboard-manager").default_set->empty());
}

// The rule: "allow-" or "deny-" followed by the command with dashes for underscores, naming that
// one command in the matching list and nothing in the other. "allow-track-event" must therefore
// allow exactly "track_event".
TEST(Manifests, EveryPermissionFollowsTheNamingRuleSaveTheTwoExceptions) {
  // The ask and confirm ids name the message command instead of their own, and allow-default-urls
  // holds a scope in place of a command.
  const std::set<std::string> exceptions = {"dialog:allow-ask", "dialog:allow-confirm",
                                            "dialog:deny-ask", "dialog:deny-confirm",
                                            "opener:allow-default-urls"};
  for (const auto& [name, manifest] : built_in_manifests()) {
    for (const auto& [id, permission] : manifest.permissions) {
      if (exceptions.contains(name + ":" + id)) continue;
      bool allow = id.starts_with("allow-");
      // Stops here on an unknown prefix, since the next line would cut the id at the wrong place.
      ASSERT_TRUE(allow || id.starts_with("deny-")) << id;
      // 6 and 5 are the lengths of "allow-" and "deny-".
      std::string command = id.substr(allow ? 6 : 5);
      for (char& c : command) c = c == '-' ? '_' : c;
      const auto& named = allow ? permission.commands_allow : permission.commands_deny;
      const auto& other = allow ? permission.commands_deny : permission.commands_allow;
      EXPECT_EQ(named, std::vector<std::string>{command}) << name << ":" << id;
      EXPECT_TRUE(other.empty()) << name << ":" << id;
      EXPECT_TRUE(permission.scope_allow.empty() && permission.scope_deny.empty())
          << name << ":" << id;
    }
  }
}

// Each case gives the complete allowed and denied sets, so a stray extra name fails too.
TEST(Expansion, FollowsDefaultSetsQualifiedIdsAndExceptions) {
  using Names = std::set<std::string, std::less<>>;
  struct Case {
    std::vector<std::string> granted;
    Names allowed;
    Names denied;
  };
  // An id splits into a manifest name and a local id, as in "core:app" and "allow-version". Ask
  // and confirm together yield a single message entry because the results are sets, and a deny id
  // fills only the denied side.
  const std::vector<Case> cases = {
      {{"clipboard-manager:default"}, {}, {}},
      {{"aptabase:allow-track-event"}, {"plugin:aptabase|track_event"}, {}},
      // Same local ids in several modules stay within their own module.
      {{"core:tray:allow-new"}, {"plugin:tray|new"}, {}},
      {{"core:menu:allow-set-icon"}, {"plugin:menu|set_icon"}, {}},
      {{"core:resources:allow-close"}, {"plugin:resources|close"}, {}},
      // Split at the last colon.
      {{"core:app:allow-version"}, {"plugin:app|version"}, {}},
      {{"dialog:allow-ask", "dialog:allow-confirm"}, {"plugin:dialog|message"}, {}},
      {{"dialog:deny-confirm"}, {}, {"plugin:dialog|message"}},
      {{"clipboard-manager:deny-write-secret"}, {}, {"plugin:clipboard-manager|write_secret"}},
      {{"dialog:default"},
       {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"},
       {}},
      {{"opener:default"}, {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, {}},
      {{"updater:default"},
       {"plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
        "plugin:updater|install"},
       {}},
  };
  for (const auto& c : cases) {
    auto expansion = expand_ok(c.granted);
    EXPECT_EQ(expansion.allowed, c.allowed) << c.granted[0];
    EXPECT_EQ(expansion.denied, c.denied) << c.granted[0];
  }
}

// Commands and scopes are granted separately. Allowing open_url alone brings no URL patterns,
// allow-default-urls alone brings four patterns and no command, and the opener default brings
// both.
TEST(Expansion, CarriesScopesOnlyWithTheDefaultUrlsPermission) {
  EXPECT_TRUE(expand_ok({"opener:allow-open-url"}).scopes.empty());
  auto with_urls = expand_ok({"opener:default"});
  ASSERT_TRUE(with_urls.scopes.contains("opener"));
  EXPECT_EQ(with_urls.scopes.at("opener").allow.size(), 4u);
  auto only_urls = expand_ok({"opener:allow-default-urls"});
  EXPECT_TRUE(only_urls.allowed.empty());
  EXPECT_EQ(only_urls.scopes.at("opener").allow.size(), 4u);
}

// Three of the main window's 31 window commands, set_badge_count, set_theme and start_dragging,
// cannot come from this default set, so they need grants of their own. Adding one of them to the
// default would fail here.
TEST(Expansion, CoreDefaultsLeaveOutEverythingThatChangesWindowsOrTheApp) {
  auto window = expand_ok({"core:window:default"}).allowed;
  EXPECT_EQ(window.size(), 28u);
  for (const auto& name : window) {
    EXPECT_FALSE(name.starts_with("plugin:window|set_")) << name;
  }
  for (auto left_out : {"start_dragging", "start_resize_dragging", "show", "hide", "center",
                        "close", "create", "destroy", "maximize", "minimize", "unmaximize",
                        "unminimize", "toggle_maximize", "request_user_attention"}) {
    EXPECT_FALSE(window.contains(std::string("plugin:window|") + left_out)) << left_out;
  }
  auto core = expand_ok({"core:default"}).allowed;
  // The core manifest has no permissions itself, so these names come from the sets it includes. 64
  // is the sum for the other core modules in the allowed table: 8 app, 4 event, 5 image, 22 menu,
  // 8 path, 1 resources, 12 tray and 4 webview.
  EXPECT_EQ(core.size(), 64u + 28u);
  for (auto left_out : {"plugin:app|exit", "plugin:app|app_hide", "plugin:app|set_app_theme",
                        "plugin:webview|print", "plugin:webview|reparent",
                        "plugin:webview|webview_close", "plugin:webview|clear_all_browsing_data"}) {
    EXPECT_FALSE(core.contains(left_out)) << left_out;
  }
}

// An unresolvable id fails the whole expansion instead of being skipped. The four ids cover an
// unknown manifest, an unknown permission in a known manifest, a manifest without a default set,
// and an id with no manifest part.
TEST(Expansion, RefusesUnknownIdsAndSelfIncludingSets) {
  auto manifests = built_in_manifests();
  for (std::string bad :
       {"nothing:default", "core:app:allow-launch", "aptabase:default", "default"}) {
    std::vector<std::string> granted{bad};
    EXPECT_FALSE(expand(manifests, granted).has_value()) << bad;
  }
  // The smallest possible cycle: the only entry of the default set is that set itself. Expansion
  // has to notice this and return an error, as following the entry would lead back to the same
  // place without end.
  Manifest looping{"loop", std::vector<std::string>{"loop:default"}, {}};
  ManifestTable table;
  table.emplace("loop", looping);
  std::vector<std::string> granted{"loop:default"};
  auto expansion = expand(table, granted);
  ASSERT_FALSE(expansion.has_value());
  EXPECT_EQ(expansion.error().text(), "The default set of loop includes itself.");
}

// A pattern must cover the whole text, so "main" does not match "main2". A star may stand for
// nothing and also runs across slashes, while a question mark needs exactly one character.
TEST(GlobMatch, MatchesStarsAndSingleCharacters) {
  // "*b*b*" tests several stars in one pattern: "abxxb" has a b at 1 and another at 4, but "abxx"
  // has no second b to match.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"main", "main", true},   {"main", "main2", false},   {"main", "mai", false},
      {"*", "", true},          {"pane-*", "pane-1", true}, {"pane-*", "pane", false},
      {"a?c", "abc", true},     {"a?c", "ac", false},       {"https://*", "https://a/b/c", true},
      {"*b*b*", "abxxb", true}, {"*b*b*", "abxx", false},   {"", "", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(glob_match(pattern, text), expected) << pattern << " ~ " << text;
  }
}

}  // namespace
}  // namespace quorvel::config
