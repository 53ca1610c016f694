// The shell's own plugin commands that need no platform: events, application
// information, window and web view queries, paths and resources. Dialogs,
// the clipboard, the opener and developer tools are the backends'.
#include <filesystem>

#include <fmt/format.h>

#include "platform/arguments/argument_values.h"
#include "platform/shell/shell.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
namespace arg = command::arg;

// The version of this window shell, answered by "plugin:app|shell_version".
constexpr std::string_view kShellVersion = "1.0.0";

// An optional text argument; a value of another type is the error.
Result<std::optional<std::string>> text_arg(const Json& args, std::string_view command,
                                            std::string_view key) {
  return arg::optional_member(args, command, key, arg::TextValue{});
}

Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }

Json monitor_json(const std::optional<Monitor>& monitor) {
  if (!monitor) return nullptr;
  Json position = position_json(monitor->x, monitor->y);
  Json size = size_json(monitor->width, monitor->height);
  return Json{{"name", monitor->name},
              {"size", size},
              {"position", position},
              {"workArea", Json{{"position", position}, {"size", size}}},
              {"scaleFactor", monitor->scale_factor}};
}

// The answer to a window query, or empty when `command` is not one.
std::optional<Json> window_query(std::string_view command, WindowHost& host) {
  WindowSnapshot s = host.snapshot();
  if (command == "title") return Json(s.title);
  if (command == "scale_factor") return Json(s.scale_factor);
  if (command == "inner_position") return position_json(s.inner_x, s.inner_y);
  if (command == "outer_position") return position_json(s.x, s.y);
  if (command == "inner_size") return size_json(s.width, s.height);
  if (command == "outer_size") return size_json(s.outer_width, s.outer_height);
  if (command == "theme") return s.theme ? Json(*s.theme) : Json(nullptr);
  if (command == "current_monitor") return monitor_json(s.monitor);
  if (command == "primary_monitor") return monitor_json(host.primary_monitor());
  if (command == "monitor_from_point") return monitor_json(s.monitor);
  if (command == "available_monitors") {
    Json all = Json::array();
    for (const auto& monitor : host.monitors()) all.push_back(monitor_json(monitor));
    return all;
  }
  if (command == "cursor_position") {
    auto at = host.cursor_position();
    return at ? Json{{"x", at->first}, {"y", at->second}} : Json(nullptr);
  }
  // Android and iOS notions with no Linux meaning.
  if (command == "activity_name" || command == "scene_identifier") return Json(nullptr);
  const std::pair<std::string_view, bool> flags[] = {
      {"is_fullscreen", s.fullscreen},   {"is_minimized", s.minimized},
      {"is_maximized", s.maximized},     {"is_focused", s.focused},
      {"is_decorated", s.decorated},     {"is_resizable", s.resizable},
      {"is_maximizable", s.maximizable}, {"is_minimizable", s.minimizable},
      {"is_closable", s.closable},       {"is_visible", s.visible},
      {"is_enabled", s.enabled},         {"is_always_on_top", s.always_on_top},
  };
  for (const auto& [name, value] : flags) {
    if (command == name) return Json(value);
  }
  return std::nullopt;
}

void answer(Reply& reply, Result<void> result) {
  if (result) {
    reply.ok(nullptr);
  } else {
    reply.error(result.error().text());
  }
}

std::optional<Json> path_command(std::string_view command, const Json& args, std::string& error) {
  std::optional<std::string> path;
  auto need_path = [&]() -> bool {
    auto read = arg::required_member(args, command, "path", arg::TextValue{});
    if (!read) {
      error = read.error().text();
      return false;
    }
    path = std::move(*read);
    return true;
  };
  if (command == "basename") {
    if (!need_path()) return std::nullopt;
    std::string name = fs::path(*path).filename().string();
    auto ext = text_arg(args, command, "ext");
    if (!ext) {
      error = ext.error().text();
      return std::nullopt;
    }
    if (*ext && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    return Json(name);
  }
  if (command == "dirname") {
    if (!need_path()) return std::nullopt;
    return Json(fs::path(*path).parent_path().string());
  }
  if (command == "extname") {
    if (!need_path()) return std::nullopt;
    std::string ext = fs::path(*path).extension().string();
    if (ext.empty()) {
      error = "The path has no extension.";
      return std::nullopt;
    }
    return Json(ext.substr(1));
  }
  if (command == "is_absolute") {
    if (!need_path()) return std::nullopt;
    return Json(fs::path(*path).is_absolute());
  }
  if (command == "normalize") {
    if (!need_path()) return std::nullopt;
    return Json(fs::path(*path).lexically_normal().string());
  }
  if (command == "join" || command == "resolve") {
    auto parts = arg::required_member(args, command, "paths", arg::TextListValue{});
    if (!parts) {
      error = parts.error().text();
      return std::nullopt;
    }
    fs::path joined = command == "resolve" ? fs::current_path() : fs::path();
    for (const std::string& part : *parts) joined /= part;
    return Json(joined.lexically_normal().string());
  }
  return std::nullopt;
}

}  // namespace

bool App::core_plugin(std::string_view module, std::string_view command, const Json& args,
                      CommandCall& call) {
  Reply& reply = call.reply;
  if (module == "event") {
    if (command == "unlisten") {
      reply.ok(nullptr);
      return true;
    }
    auto event_arg = text_arg(args, command, "event");
    if (!event_arg) {
      reply.error(event_arg.error().text());
      return true;
    }
    const std::optional<std::string>& event = *event_arg;
    if (!event || !is_valid_event_name(*event)) {
      reply.error(fmt::format("Event name `{}` is not valid: only letters, digits, \"-\", \"/\", "
                              "\":\" and \"_\" are allowed.",
                              event.value_or("")));
      return true;
    }
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    if (command == "listen") {
      static std::atomic<std::uint64_t> next_listener{1};
      reply.ok(next_listener.fetch_add(1));
      return true;
    }
    // Page emits reach pages only: core listeners of internal events never
    // hear them.
    if (command == "emit") {
      deliver(pages(), *event, payload);
      reply.ok(nullptr);
      return true;
    }
    if (command == "emit_to") {
      // The target is a label, or an object naming one.
      std::string target;
      if (const Json* given = arg::member_of(args, "target"); given && given->is_object()) {
        auto label = text_arg(*given, command, "label");
        if (!label) {
          reply.error(label.error().text());
          return true;
        }
        target = label->value_or("");
      } else {
        auto label = text_arg(args, command, "target");
        if (!label) {
          reply.error(label.error().text());
          return true;
        }
        target = label->value_or("");
      }
      std::vector<std::shared_ptr<PageContext>> targets;
      for (auto& page : pages()) {
        if (page->label() == target) targets.push_back(page);
      }
      deliver(targets, *event, payload);
      reply.ok(nullptr);
      return true;
    }
    return false;
  }
  if (module == "app") {
    if (command == "name") reply.ok(settings_.info.name);
    else if (command == "version") reply.ok(settings_.info.version);
    else if (command == "identifier") reply.ok(settings_.info.identifier);
    else if (command == "shell_version") reply.ok(kShellVersion);
    else if (command == "bundle_type") reply.ok(nullptr);  // not run from a package format
    else if (command == "supports_multiple_windows") reply.ok(false);
    else if (command == "register_listener" || command == "remove_listener") reply.ok(nullptr);
    else return false;
    return true;
  }
  if (module == "window") {
    auto label_arg = text_arg(args, command, "label");
    if (!label_arg) {
      reply.error(label_arg.error().text());
      return true;
    }
    std::string label = label_arg->value_or(call.window_label);
    if (command == "get_all_windows") {
      Json labels = Json::array();
      for (auto& window : windows()) labels.push_back(window.label());
      reply.ok(labels);
      return true;
    }
    auto window = this->window(label);
    if (!window) {
      reply.error(fmt::format("There is no window labelled {}.", label));
      return true;
    }
    WindowHost& host = window->host();
    if (auto value = window_query(command, host)) {
      reply.ok(*value);
    } else if (command == "internal_toggle_maximize" && host.snapshot().resizable) {
      answer(reply, host.toggle_maximize());
    } else if (command == "internal_toggle_maximize") {
      reply.ok(nullptr);
    } else if (command == "start_dragging") {
      answer(reply, host.start_dragging());
    } else if (command == "set_theme") {
      auto theme = text_arg(args, command, "value");
      if (!theme) {
        reply.error(theme.error().text());
      } else {
        answer(reply, host.set_theme(*theme));
      }
    } else if (command == "set_badge_count") {
      // Linux has no application badge the shell can set; the call succeeds.
      reply.ok(nullptr);
    } else {
      return false;
    }
    return true;
  }
  if (module == "webview") {
    if (command == "get_all_webviews") {
      Json all = Json::array();
      for (auto& page : pages()) {
        all.push_back(Json{{"label", page->label()}, {"windowLabel", page->window_label()}});
      }
      reply.ok(all);
      return true;
    }
    if (command == "webview_position" || command == "webview_size") {
      auto window = this->window(call.window_label);
      if (!window) {
        reply.error(fmt::format("There is no window labelled {}.", call.window_label));
        return true;
      }
      WindowSnapshot s = window->host().snapshot();
      reply.ok(command == "webview_size" ? size_json(s.width, s.height) : position_json(0, 0));
      return true;
    }
    return false;
  }
  if (module == "path") {
    std::string error;
    if (auto value = path_command(command, args, error)) {
      reply.ok(*value);
      return true;
    }
    if (!error.empty()) {
      reply.error(error);
      return true;
    }
    return false;
  }
  if (module == "resources" && command == "close") {
    auto rid = arg::required_member(args, command, "rid", arg::UnsignedValue<std::uint32_t>{});
    if (!rid) {
      reply.error(rid.error().text());
      return true;
    }
    if (call.webview && call.webview.context()->resources().close(*rid)) {
      reply.ok(nullptr);
    } else {
      reply.error("The resource is not open.");
    }
    return true;
  }
  return false;
}

}  // namespace quorvel::shell
