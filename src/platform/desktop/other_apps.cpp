/*
 * Lists which editors and terminals from a fixed table are installed, plus the default folder
 * handler, each with an icon as a data URL, and opens a path in one of them. `open_in_other_app`
 * rebuilds that list on each call and accepts only an id found in it. The app's kind then picks
 * the way: a terminal is spawned inside the folder, the file manager is asked to show a file, and
 * the rest are launched with the path. Only the icons are kept between calls, in a cache behind a
 * mutex.
 */
#include "platform/desktop/other_apps.h"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "base/hash.h"
#include "platform/desktop/file_manager.h"
#include "platform/desktop/gio_error.h"

namespace quorvel::desktop {
namespace {

// The id is both the key for finding the desktop entry and what callers pass back to open a path.
// Of the kinds in the table, only "terminal" changes how a path is opened.
struct KnownApp {
  std::string_view id;
  std::string_view name;
  std::string_view kind;
};

// The desktop entry ids these applications install on Linux.
constexpr std::array<KnownApp, 27> kKnownApps = {{
    {"code.desktop", "VS Code", "editor"},
    {"code-insiders.desktop", "VS Code Insiders", "editor"},
    {"cursor.desktop", "Cursor", "editor"},
    {"windsurf.desktop", "Windsurf", "editor"},
    {"dev.zed.Zed.desktop", "Zed", "editor"},
    {"dev.zed.Zed-Preview.desktop", "Zed Preview", "editor"},
    {"sublime_text.desktop", "Sublime Text", "editor"},
    {"jetbrains-idea.desktop", "IntelliJ IDEA", "editor"},
    {"jetbrains-idea-ce.desktop", "IntelliJ IDEA CE", "editor"},
    {"jetbrains-webstorm.desktop", "WebStorm", "editor"},
    {"jetbrains-pycharm.desktop", "PyCharm", "editor"},
    {"jetbrains-pycharm-ce.desktop", "PyCharm CE", "editor"},
    {"jetbrains-goland.desktop", "GoLand", "editor"},
    {"jetbrains-rustrover.desktop", "RustRover", "editor"},
    {"jetbrains-clion.desktop", "CLion", "editor"},
    {"jetbrains-phpstorm.desktop", "PhpStorm", "editor"},
    {"jetbrains-rubymine.desktop", "RubyMine", "editor"},
    {"jetbrains-datagrip.desktop", "DataGrip", "editor"},
    {"jetbrains-studio.desktop", "Android Studio", "editor"},
    {"org.gnome.TextEditor.desktop", "Text Editor", "editor"},
    {"com.mitchellh.ghostty.desktop", "Ghostty", "terminal"},
    {"org.wezfurlong.wezterm.desktop", "WezTerm", "terminal"},
    {"dev.warp.Warp.desktop", "Warp", "terminal"},
    {"kitty.desktop", "kitty", "terminal"},
    {"org.gnome.Terminal.desktop", "Terminal", "terminal"},
    {"org.gnome.Console.desktop", "Console", "terminal"},
    {"org.kde.konsole.desktop", "Konsole", "terminal"},
}};

// Takes over one reference without adding its own and drops it at scope end; null is allowed.
// Copying is deleted because two owners would release the same reference twice.
struct AppInfo {
  GAppInfo* info = nullptr;
  explicit AppInfo(GAppInfo* taken) : info(taken) {}
  ~AppInfo() {
    if (info != nullptr) g_object_unref(info);
  }
  AppInfo(const AppInfo&) = delete;
  AppInfo& operator=(const AppInfo&) = delete;
};

// Limits the file, not the URL: base64 turns 3 bytes into 4 characters, so 262144 bytes become
// 349528 characters.
constexpr std::uintmax_t kIconByteLimit = 256 * 1024;

std::optional<std::string> png_data_url(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  auto size = std::filesystem::file_size(file, error);
  if (error || size == 0 || size > kIconByteLimit) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has failbit set without eofbit, and ends here with no icon.
  if (!in.good() && !in.eof()) return std::nullopt;
  return "data:image/png;base64," + hash::base64_encode(bytes);
}

// The folders the icon themes live in: XDG_DATA_HOME's and XDG_DATA_DIRS'.
std::vector<std::filesystem::path> icon_roots() {
  std::vector<std::filesystem::path> roots;
  // The user's folder comes first, so an icon there wins over the system's.
  roots.emplace_back(std::filesystem::path(g_get_user_data_dir()) / "icons");
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    roots.emplace_back(std::filesystem::path(*dir) / "icons");
  }
  return roots;
}

// A PNG of the entry's icon: a file it names, else the hicolor theme's
// picture of its name near 64 pixels, else the pixmaps folder's.
std::optional<std::string> make_icon(GAppInfo* info) {
  GIcon* icon = g_app_info_get_icon(info);
  if (icon == nullptr) return std::nullopt;
  if (G_IS_FILE_ICON(icon)) {
    GFile* file = g_file_icon_get_file(G_FILE_ICON(icon));
    // This string is the caller's to free, unlike the icon and file above, which stay owned by the
    // entry. It is null when the file has no local path.
    char* path = g_file_get_path(file);
    std::optional<std::string> url;
    // Other formats such as SVG give no icon. A file icon ends the search here either way; the
    // theme folders are not tried.
    if (path != nullptr && std::string_view(path).ends_with(".png")) url = png_data_url(path);
    g_free(path);
    return url;
  }
  if (!G_IS_THEMED_ICON(icon)) return std::nullopt;
  const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
  for (; names != nullptr && *names != nullptr; ++names) {
    const std::string name = std::string(*names) + ".png";
    // A slash would make the name a path of its own: joining a root with "/a/b.png" discards the
    // root.
    if (name.find('/') != std::string::npos) continue;
    for (const auto& root : icon_roots()) {
      // All sizes are tried in one root before the next root, so a 32x32 picture in the user's
      // folder beats a 64x64 one in a system folder.
      for (const char* size : {"64x64", "48x48", "128x128", "32x32", "256x256"}) {
        if (auto url = png_data_url(root / "hicolor" / size / "apps" / name)) return url;
      }
    }
    if (auto url = png_data_url(std::filesystem::path("/usr/share/pixmaps") / name)) return url;
  }
  return std::nullopt;
}

// Each entry's icon is made once per process, a missing one included.
std::optional<std::string> cached_icon(const std::string& id, GAppInfo* info) {
  static std::mutex mutex;
  static std::map<std::string, std::optional<std::string>> icons;
  {
    std::lock_guard lock(mutex);
    if (auto found = icons.find(id); found != icons.end()) return found->second;
  }
  // Made without the lock so that disk reads don't hold up other threads. Two threads may make the
  // same icon at once; the later store simply replaces the earlier.
  auto made = make_icon(info);
  std::lock_guard lock(mutex);
  icons[id] = made;
  return made;
}

std::optional<OpenApp> file_manager_app() {
  AppInfo handler(g_app_info_get_default_for_type("inode/directory", FALSE));
  // An entry can lack an id, and without one it could not be looked up again for opening.
  if (handler.info == nullptr || g_app_info_get_id(handler.info) == nullptr) return std::nullopt;
  const std::string id = g_app_info_get_id(handler.info);
  return OpenApp{id, g_app_info_get_name(handler.info), "files", cached_icon(id, handler.info)};
}

// Runs in the terminal's child between fork and exec.
void enter_folder(gpointer folder) {
  // Between fork and exec only async-signal-safe calls such as these two are allowed: no
  // allocation, locks or logging. If the folder can't be entered the child exits, rather than
  // starting the terminal somewhere else.
  if (chdir(static_cast<const char*>(folder)) != 0) _exit(127);
}

// The entry to start a terminal from: one that the bus would activate is
// read again without that key, so that it is spawned and the folder change
// runs (the bus starts its program elsewhere, in the bus's folder).
GDesktopAppInfo* spawned_entry(GDesktopAppInfo* info) {
  const char* file = g_desktop_app_info_get_filename(info);
  GDesktopAppInfo* spawned = nullptr;
  if (file != nullptr &&
      g_desktop_app_info_get_boolean(info, G_KEY_FILE_DESKTOP_KEY_DBUS_ACTIVATABLE)) {
    GKeyFile* keys = g_key_file_new();
    if (g_key_file_load_from_file(keys, file, G_KEY_FILE_NONE, nullptr)) {
      // Changes only the copy in memory; the entry's file on disk is untouched.
      g_key_file_remove_key(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_DBUS_ACTIVATABLE,
                            nullptr);
      spawned = g_desktop_app_info_new_from_keyfile(keys);
    }
    g_key_file_unref(keys);
  }
  // Returns a reference the caller must release in both cases. The original entry serves when it
  // isn't bus-activated or could not be read again.
  return spawned != nullptr ? spawned : G_DESKTOP_APP_INFO(g_object_ref(info));
}

// With `as_terminal`, `path` must be a folder, since it becomes the child's working directory.
Result<void> launch(GAppInfo* info, const std::filesystem::path& path, bool as_terminal) {
  GError* error = nullptr;
  bool launched = false;
  if (as_terminal) {
    std::string folder = path.string();
    GDesktopAppInfo* entry = spawned_entry(G_DESKTOP_APP_INFO(info));
    // No URIs are passed: the terminal learns the folder only through `enter_folder`. `folder` is
    // a local copy that outlives the call.
    launched = g_desktop_app_info_launch_uris_as_manager(entry, nullptr, nullptr,
                                                         G_SPAWN_SEARCH_PATH, enter_folder,
                                                         folder.data(), nullptr, nullptr, &error);
    g_object_unref(entry);
  } else {
    GFile* file = g_file_new_for_path(path.c_str());
    // A one-element list on the stack, so only the file needs releasing afterwards.
    GList files{file, nullptr, nullptr};
    launched = g_app_info_launch(info, &files, nullptr, &error);
    g_object_unref(file);
  }
  if (launched) return ok();
  return fail(take_gerror(fmt::format("could not open {}", path.string()), error, "unknown error"));
}

}  // namespace

std::vector<OpenApp> installed_other_apps() {
  std::vector<OpenApp> apps;
  for (const auto& known : kKnownApps) {
    // Null when no usable entry has this id, which is how an application that isn't installed is
    // skipped. The std::string supplies the terminating zero that a string_view doesn't promise.
    AppInfo info(G_APP_INFO(g_desktop_app_info_new(std::string(known.id).c_str())));
    if (info.info == nullptr) continue;
    std::string id(known.id);
    auto icon = cached_icon(id, info.info);
    apps.push_back(
        {std::move(id), std::string(known.name), std::string(known.kind), std::move(icon)});
  }
  if (auto files = file_manager_app()) {
    // The folder handler may already be in the table. If it is code.desktop, that entry stays an
    // "editor" and no "files" entry is added.
    bool listed = std::any_of(apps.begin(), apps.end(),
                              [&](const OpenApp& a) { return a.path == files->path; });
    if (!listed) apps.push_back(std::move(*files));
  }
  return apps;
}

Result<void> open_in_other_app(std::string_view app_id, std::string_view path) {
  auto apps = installed_other_apps();
  // `path` in an OpenApp holds the desktop entry id, not a file path.
  auto app =
      std::find_if(apps.begin(), apps.end(), [&](const OpenApp& a) { return a.path == app_id; });
  if (app == apps.end())
    return fail(fmt::format("{} is not an application to open paths in", app_id));
  std::error_code error;
  const std::filesystem::path target(path);
  const bool folder = std::filesystem::is_directory(target, error);
  // `is_directory` is false for a plain file and for a missing path alike; `exists` tells them
  // apart.
  if (!folder && !std::filesystem::exists(target, error)) {
    return fail(fmt::format("The file {} does not exist.", path));
  }
  // Looked up again because the list keeps only ids; the entry may have gone in the meantime.
  AppInfo info(G_APP_INFO(g_desktop_app_info_new(app->path.c_str())));
  if (info.info == nullptr) return fail(fmt::format("could not open {}", path));
  // A terminal can't open a file, so it starts in the file's folder: /home/a/notes.txt gives
  // /home/a.
  if (app->kind == "terminal")
    return launch(info.info, folder ? target : target.parent_path(), true);
  // The file manager selects a file in its folder rather than opening it.
  if (app->kind == "files" && !folder)
    return session_file_manager(system_opener())->show_item(target);
  // Editors get the file or folder itself; the file manager gets here only with a folder.
  return launch(info.info, target, false);
}

}  // namespace quorvel::desktop
