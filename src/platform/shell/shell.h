// The window shell's core: what every backend (the GTK window, the loopback
// browser bridge, the in-process test shell) offers the rest of the program.
//
// The program hands the shell a `ShellSettings` value: the command handler
// (the dispatch), the hooks that serve the embedded interface and judge
// "plugin:" invocations, and the handlers of run, window and menu events.
// Every call from a page goes through `App::invoke`, the one call path: it
// refuses calls that do not come from the application's own page in the main
// window, checks "plugin:" names against the capability hook, answers the
// shell's own plugins, and hands every other name to the command handler.
//
// Threads: `run` owns the calling (main) thread. `emit`, `listen`, `spawn`,
// `run_on_main`, `request_exit`, `window`, `webview` and the state registry may
// be called from any thread. Handlers given in `ShellSettings` are called on
// the main thread; internal-event listeners on the emitting thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/poisonable.h"
#include "base/result.h"
#include "platform/runtime/runtime.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/asset_scope.h"
#include "platform/shell/menu.h"
#include "platform/shell/paths.h"
#include "platform/shell/webview.h"
#include "platform/shell/window.h"

namespace quorvel::shell {

// The body of a call that carries raw bytes instead of a JSON object.
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;  // names lower-case
};

// The headers a call came with (names lower-case, the bridge's own "x-qv-"
// ones left out); a raw body carries them too.
using CallHeaders = std::map<std::string, std::string>;

using Payload = std::variant<Json, RawBody>;

// What a reply carries: a JSON text, or an error text.
struct ReplyValue {
  bool ok = true;
  std::string text;  // JSON text when ok, else the error sentence
};

inline constexpr std::string_view kNoReplyError = "The command ended without an answer.";

// "An internal error stopped {command}.": the answer to a body that faulted.
std::string internal_error_text(std::string_view command);
// "Command {name} not allowed by ACL": the refusal of a call the page may not make.
std::string not_allowed_text(std::string_view name);

// A reply handle good for exactly one reply. Move-only; any thread may answer
// (the backend's sink carries the answer to the page). A handle dropped
// without a reply answers `kNoReplyError`, or the internal-error sentence
// when it is dropped while an exception unwinds, so the page never waits
// forever.
class Reply {
 public:
  using Sink = std::function<void(ReplyValue)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(std::string command, Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void ok_json_text(std::string json_text);
  void ok(const Json& value);
  void error(std::string text);
  bool pending() const;
  // Drops the handle without answering (an unknown command: the shell answers).
  void release();

  // Shared by the handle and the shell's fault catch.
  struct State;

 private:
  friend class App;
  void drop_unanswered();
  std::shared_ptr<State> state_;
};

class App;

// One call from the page.
struct CommandCall {
  std::string name;
  Payload payload;
  Reply reply;
  App* app = nullptr;
  std::string window_label;  // "main"
  WebView webview;           // the calling page: its channels, `eval`
  CallHeaders headers{};
};

// Returns false when the name is not a command (the shell then answers
// "Command {} not found").
using CommandHandler = std::function<bool(CommandCall&&)>;

// A call as a backend hands it to `App::invoke`.
struct InvokeRequest {
  std::string name;
  Payload payload;
  Reply reply;
  std::shared_ptr<PageContext> page;  // the calling page; null for a page-less client
  std::string window_label;
  bool local_origin = false;  // served from the application's own assets
  CallHeaders headers{};
};

// The name of a managed state type in error texts ("qib_lib::quit::PendingQuit").
template <typename T>
struct StateName;

// Run events that reach the program's run-event handler on the main thread.
struct ExitRequested {
  int code = 0;
};
struct Reopen {
  bool has_visible_windows = false;
};
using RunEvent = std::variant<ExitRequested, Reopen>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

// A close request of a window: the handler keeps the window with `prevent_close`.
class CloseRequested {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};
using WindowEvent = std::variant<CloseRequested*>;
using WindowEventHandler = std::function<void(App&, Window&, const WindowEvent&)>;

// A change the presentation observers report: `sleeping` is empty for an
// occlusion change of the main window, true on will-sleep, false on wake.
using PresentationHandler = std::function<void(App&, std::optional<bool> sleeping)>;

struct WindowSettings {
  std::string label = "main";
  std::string title = "quorvel";
  std::string entry = "index.html";
  int width = 1200;
  int height = 800;
  int min_width = 720;
  int min_height = 480;
};

struct AppInfo {
  std::string name = "quorvel";
  std::string version = "1.0.20";
  std::string identifier = std::string(kIdentifier);
};

struct ShellSettings {
  AppInfo info;
  WindowSettings window;
  // Serves a path of the embedded interface ("/index.html").
  std::function<AssetResponse(std::string_view path)> serve_app_asset;
  // The capability check for "plugin:" names. Unset refuses every plugin call.
  std::function<bool(std::string_view invocation, std::string_view window_label,
                     bool is_local_origin)>
      check_plugin_invocation;
  // The opener's URL scope. Unset refuses every URL.
  std::function<bool(std::string_view url)> opener_url_allowed;
  CommandHandler command_handler;
  // Plugins of the program's own areas ("plugin:updater|check"), asked after
  // the shell's own; false when the module and command are not theirs.
  std::function<bool(App& app, std::string_view module, std::string_view command, const Json& args,
                     CommandCall& call)>
      program_plugin;
  // Runs once on the main thread before the loop starts; an error stops `run`.
  std::function<Result<void>(App&)> setup;
  std::function<Result<Menu>(App&)> build_menu;
  MenuEventHandler menu_event_handler;
  RunEventHandler run_event_handler;
  WindowEventHandler window_event_handler;
  PresentationHandler presentation_handler;
  // The runtime that command bodies and `spawn` use; made on first use when unset.
  std::shared_ptr<runtime::Runtime> runtime;
};

class App {
 public:
  explicit App(ShellSettings settings);
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const ShellSettings& settings() const { return settings_; }

  // Managed state: at most one value per type. A second registration is a
  // fatal error "state for type '{}' is already being managed".
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), StateName<T>::value, std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }
  // For internal code: a missing state is a fatal fault naming the type.
  template <typename T>
  std::shared_ptr<T> state() const {
    auto found = try_state<T>();
    if (!found) missing_state(StateName<T>::value);
    return found;
  }

  // A core event: to the internal listeners of `event` and to every page.
  // The name must be valid (letters, digits, "-", "/", ":" and "_"); an
  // invalid name is an error and nothing is sent.
  Result<void> emit(std::string_view event, const Json& payload);
  // `emit` of a payload already written as `to_json_text` writes it: the
  // pages get the text as it is, and it is read into a value only when
  // internal listeners wait for the event.
  Result<void> emit_text(std::string_view event, std::string_view payload_text);
  // A core event to the pages with this label only (no internal listener).
  Result<void> emit_to(std::string_view webview_label, std::string_view event, const Json& payload);

  // Internal events: listeners run for core emits only, never for events the
  // page emits. Returns an id for `unlisten`.
  std::uint64_t listen(std::string event, std::function<void(const Json&)> listener);
  void unlisten(std::uint64_t id);
  // To the internal listeners alone; nothing reaches the page.
  Result<void> emit_internal(std::string_view event, const Json& payload);

  // Work on the shell's worker pool; command bodies run there. A task that
  // throws is logged, and a command call it serves is answered with the
  // internal-error sentence.
  void spawn(std::move_only_function<void()> task);
  runtime::Runtime& runtime();

  // Work on the main thread's loop. Tasks run in the order posted; once the
  // loop has ended they are dropped.
  void run_on_main(std::move_only_function<void()> task);
  bool on_main_thread() const;
  // Runs `work` on the main thread and waits for its value; on the main thread
  // it runs at once. Fails when the loop has ended before running it.
  template <typename F>
  auto call_on_main(F work) -> Result<std::invoke_result_t<F>>;

  // Windows and pages by label; empty when there is none.
  std::optional<Window> window(std::string_view label);
  std::optional<WebView> webview(std::string_view label);
  std::vector<Window> windows();

  // Runs the setup hook, then the loop, on the calling thread. The run-event
  // handler sees Exit and is expected to end the process itself; if it
  // returns, `run` returns the exit code. An error of the setup hook or the
  // menu builder is returned before the loop starts.
  Result<int> run();

  // Posted to the loop; returns at once. The run-event handler sees Exit.
  void request_exit(int code);
  // As `request_exit(0)`, remembering that the program asked to start again;
  // the exit handler reads `restart_requested` and relaunches.
  void request_restart();
  bool restart_requested() const { return restart_requested_.load(); }

  // Paths: the log, config and cache folders (XDG) of the application.
  Paths paths() const;
  // The asset protocol's scope, shared with the `asset_allowed` command.
  AssetScope& asset_scope() { return asset_scope_; }

  // The one call path for calls from pages (main thread).
  void invoke(InvokeRequest request);

  // Raised by the backend's presentation observers (main thread).
  void presentation_changed(std::optional<bool> sleeping);
  // Raised by the backend for a Dock-like reopen (main thread).
  void reopen();
  // Raised by the backend for a menu item (main thread).
  void menu_event(std::string_view id);
  // Raised by the backend when a window is asked to close (main thread);
  // answers whether the window may close.
  bool close_requested(Window& window);

 protected:
  // Backend parts.
  // Builds windows and servers (main thread). False: another instance of the
  // application took this launch over, and `run` returns 0 at once.
  virtual Result<bool> start() = 0;
  virtual int loop() = 0;                         // runs until `quit_loop`
  virtual void quit_loop(int code) = 0;           // main thread
  virtual void wake_main() = 0;                   // any thread: drain the main queue soon
  virtual void apply_menu(const Menu& menu) = 0;  // main thread
  // Main thread, when the program is about to end, before the run-event
  // handler (which may end the process at once): a backend delivers the
  // answers it still owes the page, within a short bound.
  virtual void before_exit() {}
  // The platform plugins (dialog, clipboard, opener, devtools); false when the
  // backend has no such command.
  virtual bool platform_plugin(std::string_view module, std::string_view command, const Json& args,
                               CommandCall& call) = 0;

  // Backends register their pages and windows.
  void add_page(std::shared_ptr<PageContext> page);
  void remove_page(const std::shared_ptr<PageContext>& page);
  void add_window(std::shared_ptr<WindowHost> host);
  void remove_window(const std::shared_ptr<WindowHost>& host);
  std::vector<std::shared_ptr<PageContext>> pages() const;

  // Runs what is queued for the main thread (main thread).
  void drain_main_queue();
  // Marks the calling thread as the main thread.
  void claim_main_thread();
  // Stops accepting main-thread tasks and drops the queued ones.
  void close_main_queue();
  // Lets running tasks finish and stops the runtime this App made. Backends
  // call it first in their destructor, while what tasks reach is still there.
  void join_workers();

  void manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> value);
  std::shared_ptr<void> find_erased(std::type_index type) const;
  [[noreturn]] static void missing_state(std::string_view name);

 private:
  std::vector<std::function<void(const Json&)>> listeners_of(std::string_view event);
  void deliver_text(const std::vector<std::shared_ptr<PageContext>>& targets,
                    std::string_view event, const std::string& text);
  void deliver(const std::vector<std::shared_ptr<PageContext>>& targets, std::string_view event,
               const Json& payload);
  void handle_exit(int code);
  void answer_plugin(std::string_view name, CommandCall&& call);
  bool core_plugin(std::string_view module, std::string_view command, const Json& args,
                   CommandCall& call);

  ShellSettings settings_;
  AssetScope asset_scope_;

  // Each lock below guards values that every change leaves whole (one
  // container operation with the strong guarantee, or plain assignments), so
  // a poisoned one is used as it stands. No two are held at once.
  mutable Poisonable<std::unordered_map<std::type_index, std::shared_ptr<void>>> states_;

  struct Listeners {
    std::uint64_t next = 1;
    std::multimap<std::string, std::pair<std::uint64_t, std::function<void(const Json&)>>,
                  std::less<>>
        by_event;
  };
  Poisonable<Listeners> listeners_;

  struct Registry {
    std::vector<std::shared_ptr<PageContext>> pages;
    std::vector<std::shared_ptr<WindowHost>> windows;
  };
  mutable Poisonable<Registry> registry_;

  struct MainQueue {
    std::vector<std::move_only_function<void()>> tasks;
    bool open = true;
  };
  Poisonable<MainQueue> main_queue_;
  std::atomic<std::thread::id> main_thread_{};

  struct OwnedRuntime {
    std::shared_ptr<runtime::Runtime> runtime;
    bool own = false;
  };
  Poisonable<OwnedRuntime> runtime_;

  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> exiting_{false};
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

// JSON text that never throws on invalid UTF-8 (such bytes become U+FFFD).
std::string to_json_text(const Json& value);

template <typename F>
auto App::call_on_main(F work) -> Result<std::invoke_result_t<F>> {
  using Value = std::invoke_result_t<F>;
  if (on_main_thread()) {
    if constexpr (std::is_void_v<Value>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  // The queue holds the only copy of the task: a task dropped unrun breaks
  // its promise, which wakes the waiter.
  std::packaged_task<Value()> task(std::move(work));
  auto future = task.get_future();
  run_on_main([task = std::move(task)]() mutable { task(); });
  try {
    if constexpr (std::is_void_v<Value>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return fail("The window shell has stopped.");
  }
}

}  // namespace quorvel::shell
