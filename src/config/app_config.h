// The built-in configuration: every setting the window shell needs to build
// the application, as constants compiled into the executable. Nothing here
// reads a file, an environment variable or a setting, and every call yields
// the same value.
//
// The content security policy has two address forms: in the GTK window the
// command and asset protocols are the custom schemes "ipc://localhost" and
// "asset://localhost"; through the loopback browser bridge both are paths of
// the page's own origin and so already covered by 'self'.
//
// Threads: all functions are pure and may be called from any thread.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_data_dir.h"

namespace quorvel::config {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kProductName = "quorvel";
// The product's name as people read it: the window's title.
inline constexpr std::string_view kProductTitle = "Quorvel";
inline constexpr std::string_view kVersion = "1.0.20";
inline constexpr std::string_view kIdentifier = kAppIdentifier;

// Which shell serves the page; decides the protocol addresses in the policy.
enum class Backend { Window, Bridge };

inline constexpr std::string_view kCommandProtocolAddress = "ipc://localhost";
inline constexpr std::string_view kAssetProtocolAddress = "asset://localhost";

// Logged by the asset protocol when a file outside its scope is requested.
inline constexpr std::string_view kAssetPathRefusedLog =
    "asset protocol not configured to allow the path: {}";

// The one directive whose sources the shell never rewrites, so that
// 'unsafe-inline' keeps admitting the interface's inline styles.
inline constexpr std::string_view kStyleSrc = "style-src";
inline constexpr std::string_view kScriptSrc = "script-src";

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// A policy kept as its directives, in order, so the asset server can add
// sources to one directive before writing it out.
struct ContentSecurityPolicy {
  std::vector<Directive> directives;

  // "name source source; name source ..."
  std::string text() const;
  Directive* find(std::string_view name);
};

ContentSecurityPolicy production_policy(Backend backend);

struct Position {
  double x = 0;
  double y = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

// The main window. Fields not named by the product keep the shell's
// defaults; they are spelled out so a change shows.
struct WindowConfig {
  std::string label = "main";
  std::string title{kProductTitle};
  std::string entry_page = "index.html";
  Size size{1200, 800};
  Size min_size{720, 480};
  std::optional<Size> max_size;
  std::optional<Position> position;
  bool transparent = true;
  std::string title_bar_style = "overlay";
  bool hidden_title = true;
  Position traffic_light_position{14, 22.5};
  // Window material behind the web view; no Linux meaning beyond transparency.
  std::vector<std::string> effects{"sidebar"};
  std::string effects_state = "followsWindowActiveState";

  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool accept_first_mouse = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  // Unset: the window follows the system until the interface sets a theme.
  std::optional<std::string> theme;
};

struct SecurityConfig {
  ContentSecurityPolicy policy;  // production, window form
  std::vector<std::string> rewrite_exempt{std::string(kStyleSrc)};
  bool asset_protocol = true;
  // The start-up adds the attachments folder; the configuration itself
  // allows and forbids nothing.
  std::vector<std::string> asset_scope_allow;
  std::vector<std::string> asset_scope_forbid;
};

struct BuildConfig {
  std::string frontend_dist = "../dist";
#ifndef NDEBUG
  // A development build may load the interface from a local dev server.
  // Never compiled into a release build: any local process listening on
  // the port would otherwise get a page with full command access.
  std::string dev_url;
#endif
};

struct BundleConfig {
  std::vector<std::string> icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                 "icons/icon.icns", "icons/icon.ico"};
  std::vector<std::string> external_binaries{"binaries/pi"};
  std::string macos_minimum_system_version = "10.13";
  Size dmg_window{660, 400};
  Position dmg_app_position{180, 170};
  Position dmg_applications_folder_position{480, 170};
};

struct BuiltInConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kIdentifier};
  BuildConfig build;
  WindowConfig main_window;
  SecurityConfig security;
  BundleConfig bundle;
  // {"updater": {"pubkey": ...}}; no update endpoint: the updater builds
  // its feed address itself.
  Json plugins;
};

// The updater's signature key: Base64 of a minisign public-key file.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDVFOERFM0FFQ0IyREU0NwpSV1JIM3JMc090N29S"
    "ZGFpLzBoMzRGTjlrRHB2TVN5WnhTSHFVQlBCeC83VHEyTHlhaDlkUzZGTQo=";

#ifndef NDEBUG
inline constexpr std::string_view kDevServerUrl = "http://localhost:1420";
inline constexpr std::string_view kDevServerSocketUrl = "ws://localhost:1420";
// The policy used while the interface comes from the dev server.
ContentSecurityPolicy development_policy(Backend backend);
#endif

BuiltInConfig built_in_config();

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]"; nullopt otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppPackageInfo {
  std::string name{kProductName};
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name{kProductName};
};

// Throws std::logic_error if the fixed version text does not parse.
AppPackageInfo package_info();

// The default window icon: 32 x 32 RGBA, rows from the top.
inline constexpr int kIconSide = 32;
using WindowIcon = std::array<unsigned char, kIconSide * kIconSide * 4>;
WindowIcon default_window_icon();

}  // namespace quorvel::config
