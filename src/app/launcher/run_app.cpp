#include "app/launcher/run_app.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/app_menu.h"
#include "app/cloud_wiring.h"
#include "app/dispatch.h"
#include "app/intake_wiring.h"
#include "app/launch_tasks.h"
#include "app/memory_wiring.h"
#include "app/model_sources.h"
#include "app/project_hooks.h"
#include "app/quit.h"
#include "app/session_agents.h"
#include "app/setup_hook.h"
#include "app/shutdown.h"
#include "app/window_presentation.h"
#include "app/workflow_wiring.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "base/panic_log.h"
#include "config/app_context.h"
#include "config/assets.h"
#include "platform/runtime/bounded_pool.h"
#include "platform/shell/bridge/bridge_app.h"
#include "platform/shell/window_module.h"
#include "store/session_index.h"
#include "transcription/dictation.h"
#include "updater/commands.h"
#include "updater/plugin_commands.h"

namespace quorvel::app {
namespace {

bool test_hooks_enabled() {
#ifdef NDEBUG
  return false;
#else
  return shell::Paths::process_environment(kTestHooksVariable) == "1";
#endif
}

// Development builds under test hooks take the update feed's test key and
// its certificate authority from the environment; release builds trust only
// the built-in key and the system's store.
void use_test_update_key(shell::App& app) {
  auto state = app.state<updater::UpdaterState>();
  if (auto key = shell::Paths::process_environment(kTestUpdateKeyVariable); key && !key->empty())
    state->config.pubkey = *key;
  if (auto trust = shell::Paths::process_environment(kTestUpdateTrustVariable);
      trust && !trust->empty())
    state->trust_file = *trust;
}

shell::ShellSettings shell_settings(const config::AppContext& context, config::Backend backend,
                                    std::shared_ptr<Launch> launch,
                                    std::shared_ptr<ShutdownOptions> shutdown) {
  shell::ShellSettings settings;
  settings.info.name = context.package.name;
  settings.info.identifier = context.config.identifier;
  const auto& window = context.config.main_window;
  settings.window.label = window.label;
  settings.window.title = window.title;
  settings.window.entry = window.entry_page;
  settings.window.width = window.size.width;
  settings.window.height = window.size.height;
  settings.window.min_width = window.min_size.width;
  settings.window.min_height = window.min_size.height;

  // The embedded interface only: release builds never load a dev server.
  settings.serve_app_asset = [backend](std::string_view path) {
    auto served = config::serve_app_asset(path, backend);
    return shell::AssetResponse{served.status, std::move(served.mime), std::move(served.headers),
                                std::move(served.body)};
  };
  auto authority = std::make_shared<config::Authority>(context.authority);
  settings.check_plugin_invocation = [authority](std::string_view invocation,
                                                 std::string_view window_label, bool local) {
    return authority->check(invocation, window_label, local);
  };
  settings.opener_url_allowed = [authority](std::string_view url) {
    return authority->opener_url_allowed(url);
  };
  settings.command_handler = dispatch_command;
  settings.program_plugin = [](shell::App& app, std::string_view module, std::string_view command,
                               const shell::Json& args, shell::CommandCall& call) {
    return module == "updater" && updater::answer_updater_plugin(app, command, args, call);
  };
  settings.setup = [launch](shell::App& app) { return launch->setup(app); };
  settings.build_menu = build_app_menu;
  settings.menu_event_handler = handle_menu_event;
  settings.window_event_handler = handle_window_event;
  settings.presentation_handler = refresh_window_presentation;
  settings.run_event_handler = [shutdown](shell::App& app, const shell::RunEvent& event) {
    handle_run_event(app, event, *shutdown);
  };
  return settings;
}

// The window from its module beside the executable. The module stays loaded
// for the life of the process: the app's code lives in it.
Result<std::unique_ptr<shell::App>> load_window_app(shell::ShellSettings settings) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const auto path =
      (error ? std::filesystem::path(".") : executable.parent_path()) / shell::kWindowModuleName;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = dlerror();
    return fail(fmt::format("the window {} could not be loaded: {}", path.string(),
                            why ? why : "unknown error"));
  }
  auto entry = reinterpret_cast<shell::WindowModuleEntry>(dlsym(module, shell::kWindowModuleEntry));
  shell::App* app = entry ? entry(&settings) : nullptr;
  if (!app) return fail(fmt::format("the window {} could not be built", path.string()));
  return std::unique_ptr<shell::App>(app);
}

// The six managed states, in their order.
void manage_states(shell::App& app) {
  app.manage(new_session_manager(app));
  app.manage(updater::new_pending_update());
  app.manage(std::make_shared<PendingQuit>());
  app.manage(transcription::new_transcription_state(app));
  app.manage(std::make_shared<TerminalState>());
  app.manage(std::make_shared<WindowPresentationState>());
}

}  // namespace

ShellChoice choose_shell(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(std::string_view)>& environment) {
  bool browser = std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                           kBrowserFlag) != arguments.end();
  if (browser) return ShellChoice::Bridge;
  for (std::string_view variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    auto value = environment(variable);
    if (value && !value->empty()) return ShellChoice::Window;
  }
  return ShellChoice::NoDisplay;
}

int run_app(runtime::Runtime& entry_runtime, std::vector<std::string> arguments) {
  ShellChoice choice = choose_shell(arguments, shell::Paths::process_environment);
  if (choice == ShellChoice::NoDisplay) {
    // The bridge serves every command to local clients, so it starts only
    // when the user asks for it.
    fmt::print(stderr, "{}\n", kNoDisplayMessage);
    return kNoDisplayStatus;
  }

  // The TLS layer (OpenSSL 3 under libcurl) sets itself up on first use, so
  // there is no process-wide provider to install here.

  shell::Paths paths;
  if (auto log_dir = paths.log_dir()) {
    if (auto opened = log::init_logging(*log_dir); !opened) {
      fmt::print(stderr, "quorvel: the log could not be opened: {}\n", opened.error().chain());
    }
  } else {
    fmt::print(stderr, "quorvel: {}\n", log_dir.error().chain());
  }
  install_terminate_handler();
  install_remote_git_credentials();
  // The areas' fan-outs (git's reads, the settings' scans) run on the
  // application's own bounded pool; the process ends (end_process) without
  // taking it back.
  runtime::install_fanout_pool(std::make_shared<runtime::BoundedPool>(runtime::BoundedPoolOptions{
      .threads = 8, .queue_limit = 64, .thread_name = "quorvel-fanout"}));

  config::AppContext context = config::build_context_on_thread();
  config::Backend backend =
      choice == ShellChoice::Bridge ? config::Backend::Bridge : config::Backend::Window;

  // Made before the shell and never dropped: the launch tasks and the exit
  // handler refer to them until the process ends.
  auto services = std::make_shared<AreaServices>();
  auto launch = std::make_shared<Launch>(SetupOptions{.services = services,
                                                      .data_dir = {},
                                                      .entry_runtime = &entry_runtime,
                                                      .start_task = {},
                                                      .watch_sleep = true});
  auto shutdown = std::make_shared<ShutdownOptions>(
      ShutdownOptions{.services = services, .end = {}, .restart_argv = arguments});
  auto settings = shell_settings(context, backend, launch, shutdown);

  std::unique_ptr<shell::App> app;
  if (choice == ShellChoice::Bridge) {
    app = std::make_unique<shell::BridgeApp>(
        std::move(settings),
        shell::BridgeOptions{
            .announce = {}, .test_hooks = test_hooks_enabled(), .kept_values_dir = {}});
  } else {
    auto window = load_window_app(std::move(settings));
    if (!window) {
      log::error(log::kAppLogTarget, "[startup] {}", window.error().chain());
      log::flush();
      fmt::print(stderr, "quorvel could not start: {}\n", window.error().chain());
      std::_Exit(kStartFailedStatus);
    }
    app = std::move(*window);
  }
  // The updater's configuration is read while the application is built; a
  // section that does not read stops the start.
  if (auto updater = updater::install_updater(*app, context.config.plugins["updater"]); !updater) {
    log::error(log::kAppLogTarget, "[startup] {}", updater.error().chain());
    log::flush();
    fmt::print(stderr, "quorvel could not start: {}\n", updater.error().text());
    std::_Exit(kStartFailedStatus);
  }
  if (test_hooks_enabled()) use_test_update_key(*app);
  install_model_catalogue_wiring();
  manage_states(*app);
  install_intake_wiring(*app);
  install_workflow_wiring(*app);
  install_cloud_wiring(*app);
  install_memory_wiring(*app);
  // The index's delayed write-back runs on the entry runtime, which lives as
  // long as the process.
  store::session_index().attach_runtime(&entry_runtime);

  auto ran = app->run();
  if (!ran) {
    log::error(log::kAppLogTarget, "[startup] {}", ran.error().chain());
    log::flush();
    fmt::print(stderr, "quorvel could not start: {}\n", ran.error().chain());
    // Fatal: no clean-up, and a status that says the start failed.
    std::_Exit(kStartFailedStatus);
  }
  // The loop ended without the exit handler ending the process (another
  // instance took this launch over): end the same way.
  log::flush();
  end_process({});
}

}  // namespace quorvel::app
