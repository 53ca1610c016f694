#include "platform/desktop/other_apps.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/desktop/file_manager.h"
#include "platform/desktop/gio_error.h"

namespace quorvel::desktop {
namespace {

struct KnownApp {
  std::string_view id;
  std::string_view name;
  std::string_view kind;
};

// The desktop entry ids these applications install on Linux.
constexpr std::array<KnownApp, 24> kKnownApps = {{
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

struct AppInfo {
  GAppInfo* info = nullptr;
  explicit AppInfo(GAppInfo* taken) : info(taken) {}
  ~AppInfo() {
    if (info != nullptr) g_object_unref(info);
  }
  AppInfo(const AppInfo&) = delete;
  AppInfo& operator=(const AppInfo&) = delete;
};

std::optional<OpenApp> file_manager_app() {
  AppInfo handler(g_app_info_get_default_for_type("inode/directory", FALSE));
  if (handler.info == nullptr || g_app_info_get_id(handler.info) == nullptr) return std::nullopt;
  return OpenApp{g_app_info_get_id(handler.info), g_app_info_get_name(handler.info), "files",
                 std::nullopt};
}

// Runs in the terminal's child between fork and exec.
void enter_folder(gpointer folder) {
  if (chdir(static_cast<const char*>(folder)) != 0) _exit(127);
}

Result<void> launch(GAppInfo* info, const std::filesystem::path& path, bool as_terminal) {
  GError* error = nullptr;
  bool launched = false;
  if (as_terminal) {
    std::string folder = path.string();
    launched = g_desktop_app_info_launch_uris_as_manager(
        G_DESKTOP_APP_INFO(info), nullptr, nullptr, G_SPAWN_SEARCH_PATH, enter_folder, folder.data(),
        nullptr, nullptr, &error);
  } else {
    GFile* file = g_file_new_for_path(path.c_str());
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
    AppInfo info(G_APP_INFO(g_desktop_app_info_new(std::string(known.id).c_str())));
    if (info.info == nullptr) continue;
    apps.push_back({std::string(known.id), std::string(known.name), std::string(known.kind), std::nullopt});
  }
  if (auto files = file_manager_app()) {
    bool listed = std::any_of(apps.begin(), apps.end(), [&](const OpenApp& a) { return a.path == files->path; });
    if (!listed) apps.push_back(std::move(*files));
  }
  return apps;
}

Result<void> open_in_other_app(std::string_view app_id, std::string_view path) {
  auto apps = installed_other_apps();
  auto app = std::find_if(apps.begin(), apps.end(), [&](const OpenApp& a) { return a.path == app_id; });
  if (app == apps.end()) return fail(fmt::format("{} is not an application to open paths in", app_id));
  std::error_code error;
  const std::filesystem::path target(path);
  const bool folder = std::filesystem::is_directory(target, error);
  if (!folder && !std::filesystem::exists(target, error)) {
    return fail(fmt::format("The file {} does not exist.", path));
  }
  AppInfo info(G_APP_INFO(g_desktop_app_info_new(app->path.c_str())));
  if (info.info == nullptr) return fail(fmt::format("could not open {}", path));
  if (app->kind == "terminal") return launch(info.info, folder ? target : target.parent_path(), true);
  // The file manager selects a file in its folder rather than opening it.
  if (app->kind == "files" && !folder) return session_file_manager(system_opener())->show_item(target);
  return launch(info.info, target, false);
}

}  // namespace quorvel::desktop
