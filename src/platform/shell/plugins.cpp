// The shell's own plugin commands that need no platform: events, application
// information, window and web view queries, paths and resources. Dialogs,
// the clipboard, the opener and developer tools are the backends'.
#include <fmt/format.h>

#include <filesystem>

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

// Each inner pair starts with a string, so the JSON library builds an object: position_json(3, 4)
// gives {"x":3,"y":4}.
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }
Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }

// An empty monitor becomes JSON null, so the callers can pass on the host's optional result
// unchecked.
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
  // One snapshot serves the whole query, so values answered together, such as a width and its
  // height, come from the same moment.
  WindowSnapshot s = host.snapshot();
  if (command == "title") return Json(s.title);
  if (command == "scale_factor") return Json(s.scale_factor);
  if (command == "inner_position") return position_json(s.inner_x, s.inner_y);
  if (command == "outer_position") return position_json(s.x, s.y);
  if (command == "inner_size") return size_json(s.width, s.height);
  if (command == "outer_size") return size_json(s.outer_width, s.outer_height);
  // A theme the snapshot does not hold is answered as null. That is still an answer, unlike the
  // nullopt at the end, which means the command is not a window query.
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
  // The yes-or-no queries differ only in name and field, so a table pairs them. A new flag needs
  // one more entry here and nothing else in this function.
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
  // The caller turns this into a false return from its handler, which leaves the reply untouched
  // for the plugins asked later.
  return std::nullopt;
}

// Turns the outcome of a window operation into the one reply to its call: null on success, the
// error's text otherwise.
void answer(Reply& reply, Result<void> result) {
  if (result) {
    reply.ok(nullptr);
  } else {
    reply.error(result.error().text());
  }
}

// Has three outcomes. A value is the answer; nullopt with `error` filled is a failed path command;
// nullopt with `error` still empty means the command is not a path command. Every failing branch
// must therefore set `error`, or the call would be passed on as unknown.
std::optional<Json> path_command(std::string_view command, const Json& args, std::string& error) {
  std::optional<std::string> path;
  // Reads the "path" member into `path` for the commands that take a single path. On false `error`
  // is already set and `path` must not be dereferenced.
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
    // The suffix is cut as plain text, dot included: "notes.txt" with ext ".txt" is resized from 9
    // to 5 characters and gives "notes", while ext "txt" gives "notes.". A suffix that does not
    // match leaves the name whole.
    if (*ext && name.ends_with(**ext)) name.resize(name.size() - (*ext)->size());
    return Json(name);
  }
  if (command == "dirname") {
    if (!need_path()) return std::nullopt;
    return Json(fs::path(*path).parent_path().string());
  }
  if (command == "extname") {
    if (!need_path()) return std::nullopt;
    // The standard library counts only the last dot, and not a leading one: "a.tar.gz" gives
    // ".gz", while ".profile" has no extension and ends in the error below.
    std::string ext = fs::path(*path).extension().string();
    if (ext.empty()) {
      error = "The path has no extension.";
      return std::nullopt;
    }
    // Drops the dot, so ".gz" is answered as "gz". The check above guarantees at least that one
    // character.
    return Json(ext.substr(1));
  }
  if (command == "is_absolute") {
    if (!need_path()) return std::nullopt;
    return Json(fs::path(*path).is_absolute());
  }
  if (command == "normalize") {
    if (!need_path()) return std::nullopt;
    // Works on the text alone: "a/./b/../c" becomes "a/c" without touching the disk, so symbolic
    // links are not followed.
    return Json(fs::path(*path).lexically_normal().string());
  }
  if (command == "join" || command == "resolve") {
    auto parts = arg::required_member(args, command, "paths", arg::TextListValue{});
    if (!parts) {
      error = parts.error().text();
      return std::nullopt;
    }
    // The two commands differ only in their starting point: "resolve" begins at the process's
    // working directory, "join" at an empty path.
    fs::path joined = command == "resolve" ? fs::current_path() : fs::path();
    // Appending an absolute part replaces what came before: "/a" then "b" gives "/a/b", but "/a"
    // then "/c" gives "/c". Parts such as ".." are folded afterwards, so "/a" and "../b" end as
    // "/b".
    for (const std::string& part : *parts) joined /= part;
    return Json(joined.lexically_normal().string());
  }
  return std::nullopt;
}

}  // namespace

// Each command of the shell's own plugins is one entry: its module, its name
// (empty for a module's fallback, tried when no name matches) and a handler
// that answers `call`, or returns false when the command is not the shell's
// after all, so that the platform's plugins may answer it.
bool App::core_plugin(std::string_view module, std::string_view command, const Json& args,
                      CommandCall& call) {
  using Handler =
      bool (*)(App & app, std::string_view command, const Json& args, CommandCall& call);
  // Handlers are plain function pointers, so the table can be constexpr. The lambdas in it capture
  // nothing, and reach the helpers below only because those are static.
  struct Entry {
    std::string_view module;
    std::string_view command;
    Handler handle;
  };
  // The event named by "event", checked; none once the error is answered.
  static constexpr auto event_of = [](std::string_view command, const Json& args,
                                      Reply& reply) -> std::optional<std::string> {
    auto event_arg = text_arg(args, command, "event");
    if (!event_arg) {
      reply.error(event_arg.error().text());
      return std::nullopt;
    }
    const std::optional<std::string>& event = *event_arg;
    // A missing event fails in the same way as a malformed one, and the message then shows an
    // empty name.
    if (!event || !is_valid_event_name(*event)) {
      reply.error(
          fmt::format("Event name `{}` is not valid: only letters, digits, \"-\", \"/\", "
                      "\":\" and \"_\" are allowed.",
                      event.value_or("")));
      return std::nullopt;
    }
    return event;
  };
  // The key is tested first because indexing a const JSON object with a missing key is undefined.
  // A missing payload is sent as null. `args` must be an object, which answer_plugin ensures.
  static constexpr auto payload_of = [](const Json& args) {
    return args.contains("payload") ? args["payload"] : Json(nullptr);
  };
  // The window named by "label" (the caller's own by default); none once the
  // error is answered.
  static constexpr auto window_of = [](App& app, std::string_view command, const Json& args,
                                       CommandCall& call) -> std::optional<Window> {
    auto label_arg = text_arg(args, command, "label");
    if (!label_arg) {
      call.reply.error(label_arg.error().text());
      return std::nullopt;
    }
    // The label falls back to the calling window's own, so a page can leave it out when it asks
    // about itself.
    std::string label = label_arg->value_or(call.window_label);
    auto window = app.window(label);
    if (!window) call.reply.error(fmt::format("There is no window labelled {}.", label));
    return window;
  };
  // The caller's own window; none once the error is answered.
  static constexpr auto caller_window = [](App& app, CommandCall& call) -> std::optional<Window> {
    auto window = app.window(call.window_label);
    if (!window)
      call.reply.error(fmt::format("There is no window labelled {}.", call.window_label));
    return window;
  };
  // Returns true so that a handler can answer and claim the command in one expression. Such
  // expressions rely on short-circuiting: the reply is sent only when the right-hand side is
  // reached.
  static constexpr auto answer_with = [](CommandCall& call, Json value) {
    call.reply.ok(std::move(value));
    return true;
  };
  static constexpr Entry kCommands[] = {
      {"event", "unlisten",
       [](App&, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, nullptr);
       }},
      {"event", "listen",
       [](App&, std::string_view command, const Json& args, CommandCall& call) {
         if (!event_of(command, args, call.reply)) return true;
         // Shared by every thread and every App in the process, so an id is handed out once,
         // starting at 1. Nothing is registered here: deliver sends events to the pages it is
         // given, whether or not they asked to listen.
         static std::atomic<std::uint64_t> next_listener{1};
         return answer_with(call, next_listener.fetch_add(1));
       }},
      // Page emits reach pages only: core listeners of internal events never
      // hear them.
      {"event", "emit",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         auto event = event_of(command, args, call.reply);
         // The error has been answered by event_of, so true is returned to stop other plugins from
         // answering the same call.
         if (!event) return true;
         app.deliver(app.pages(), *event, payload_of(args));
         return answer_with(call, nullptr);
       }},
      {"event", "emit_to",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         auto event = event_of(command, args, call.reply);
         if (!event) return true;
         // The target is a label, or an object naming one.
         const Json* given = arg::member_of(args, "target");
         const bool named = given && given->is_object();
         // Both {"target":"main"} and {"target":{"label":"main"}} give the label "main". A target
         // that is neither text nor an object is the error.
         auto label =
             named ? text_arg(*given, command, "label") : text_arg(args, command, "target");
         if (!label) {
           call.reply.error(label.error().text());
           return true;
         }
         const std::string target = label->value_or("");
         // Several pages may carry the label, and each gets the event. When none does, the list
         // stays empty, deliver returns at once and the call still succeeds.
         std::vector<std::shared_ptr<PageContext>> targets;
         for (auto& page : app.pages()) {
           if (page->label() == target) targets.push_back(page);
         }
         app.deliver(targets, *event, payload_of(args));
         return answer_with(call, nullptr);
       }},
      // Any other event command is checked for its event and left unanswered.
      {"event", "",
       [](App&, std::string_view command, const Json& args, CommandCall& call) {
         // An invalid event has been answered with an error, so this gives true. A valid one gives
         // false with the reply still pending, and the later plugins are asked.
         return !event_of(command, args, call.reply);
       }},
      {"app", "name",
       [](App& app, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, app.settings_.info.name);
       }},
      {"app", "version",
       [](App& app, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, app.settings_.info.version);
       }},
      {"app", "identifier",
       [](App& app, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, app.settings_.info.identifier);
       }},
      {"app", "shell_version",
       [](App&, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, kShellVersion);
       }},
      // Not run from a package format.
      {"app", "bundle_type",
       [](App&, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, nullptr);
       }},
      {"app", "supports_multiple_windows",
       [](App&, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, false);
       }},
      {"app", "register_listener",
       [](App&, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, nullptr);
       }},
      {"app", "remove_listener",
       [](App&, std::string_view, const Json&, CommandCall& call) {
         return answer_with(call, nullptr);
       }},
      {"window", "get_all_windows",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         // The label is read only to refuse a value of the wrong type; the answer lists every
         // window whatever it says.
         auto label_arg = text_arg(args, command, "label");
         if (!label_arg) {
           call.reply.error(label_arg.error().text());
           return true;
         }
         Json labels = Json::array();
         for (auto& window : app.windows()) labels.push_back(window.label());
         return answer_with(call, labels);
       }},
      {"window", "internal_toggle_maximize",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         auto window = window_of(app, command, args, call);
         if (!window) return true;
         WindowHost& host = window->host();
         // A window of fixed size is left as it is and the call succeeds, so a page need not check
         // first.
         if (host.snapshot().resizable) {
           answer(call.reply, host.toggle_maximize());
         } else {
           call.reply.ok(nullptr);
         }
         return true;
       }},
      {"window", "start_dragging",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         auto window = window_of(app, command, args, call);
         // When the window is missing, window_of has already answered, so the handler claims the
         // command in both cases.
         if (window) answer(call.reply, window->host().start_dragging());
         return true;
       }},
      {"window", "set_theme",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         auto window = window_of(app, command, args, call);
         if (!window) return true;
         auto theme = text_arg(args, command, "value");
         if (!theme) {
           call.reply.error(theme.error().text());
         } else {
           // An absent value reaches the host as an empty optional, not as empty text.
           answer(call.reply, window->host().set_theme(*theme));
         }
         return true;
       }},
      // Linux has no application badge the shell can set; the call succeeds.
      {"window", "set_badge_count",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         if (window_of(app, command, args, call)) call.reply.ok(nullptr);
         return true;
       }},
      // The window queries (title, sizes, positions, flags, monitors).
      {"window", "",
       [](App& app, std::string_view command, const Json& args, CommandCall& call) {
         auto window = window_of(app, command, args, call);
         if (!window) return true;
         auto value = window_query(command, window->host());
         // An unknown name such as "foo" yields no value, so this is false and the call moves on.
         // A query that answers null still holds a Json and counts as answered.
         return value && answer_with(call, *value);
       }},
      {"webview", "get_all_webviews",
       [](App& app, std::string_view, const Json&, CommandCall& call) {
         Json all = Json::array();
         for (auto& page : app.pages()) {
           all.push_back(Json{{"label", page->label()}, {"windowLabel", page->window_label()}});
         }
         return answer_with(call, all);
       }},
      {"webview", "webview_position",
       [](App& app, std::string_view, const Json&, CommandCall& call) {
         // If the caller's window is gone, the error has been sent and the left side is already
         // true, which skips the second answer. Otherwise the position is the origin, as the page
         // is taken to fill its window.
         return !caller_window(app, call) || answer_with(call, position_json(0, 0));
       }},
      {"webview", "webview_size",
       [](App& app, std::string_view, const Json&, CommandCall& call) {
         auto window = caller_window(app, call);
         if (!window) return true;
         WindowSnapshot s = window->host().snapshot();
         // Uses the same pair as the "inner_size" query, in keeping with the fixed origin of
         // webview_position.
         return answer_with(call, size_json(s.width, s.height));
       }},
      {"path", "",
       [](App&, std::string_view command, const Json& args, CommandCall& call) {
         std::string error;
         // The path helper's empty result is split here: an empty `error` hands the command on, a
         // filled one is the answer.
         if (auto value = path_command(command, args, error)) return answer_with(call, *value);
         if (error.empty()) return false;
         call.reply.error(error);
         return true;
       }},
      {"resources", "close",
       [](App&, std::string_view command, const Json& args, CommandCall& call) {
         auto rid = arg::required_member(args, command, "rid", arg::UnsignedValue<std::uint32_t>{});
         if (!rid) {
           call.reply.error(rid.error().text());
         } else if (call.webview && call.webview.context()->resources().close(*rid)) {
           call.reply.ok(nullptr);
         } else {
           call.reply.error("The resource is not open.");
         }
         return true;
       }},
  };
  // Exact names are tried over the whole table before any fallback, so the position of a fallback
  // entry does not matter. "window|title" has no entry of its own and reaches window_query through
  // the second loop, while "window|set_theme" stops here.
  for (const Entry& entry : kCommands) {
    if (entry.module == module && entry.command == command) {
      // The handler's result is final: a named handler that returned false would not be followed
      // by its module's fallback.
      return entry.handle(*this, command, args, call);
    }
  }
  for (const Entry& entry : kCommands) {
    if (entry.module == module && entry.command.empty()) {
      return entry.handle(*this, command, args, call);
    }
  }
  return false;
}

}  // namespace quorvel::shell
