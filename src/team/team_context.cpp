#include "team/team_context.h"

#include <thread>

#include "base/text.h"
#include "platform/desktop/opener.h"
#include "platform/shell/shell.h"
#include "session/session_manager.h"
#include "settings/app_settings.h"

namespace quorvel::team {

std::string configured_nimbra_base() {
  const auto configured = settings::read_app_settings().team_service_url;
  if (configured && !text::trim(*configured).empty()) return std::string(text::trim(*configured));
  return std::string(kDefaultNimbraBase);
}

TeamContext application_team_context(shell::App* app) {
  TeamContext context;
  context.env = projects::default_workspace_env();
  context.service_base = configured_nimbra_base;
  if (app) {
    context.emit_nimbra_connect = [app](const nlohmann::ordered_json& payload) {
      (void)app->emit("nimbra_connect", payload);  // a failure to send is dropped
    };
    context.spawn = [app](std::function<void()> task) { app->spawn(std::move(task)); };
    context.client_version = app->settings().info.version;
    context.stopping = [app] { return app->runtime().stop_requested(); };
  }
  context.open_page = [](const std::string& url) {
    return desktop::system_opener()->open_uri(url);
  };
  context.sessions = [] { return session::application_manager(); };
  // Short slices, so that a cancelled sign-in stops waiting at once.
  context.pause = [stopping = context.stopping](std::chrono::milliseconds wait,
                                                const std::function<bool()>& still_current) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && still_current() && !(stopping && stopping()))
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(200), until - std::chrono::steady_clock::now()));
  };
  return context;
}

}  // namespace quorvel::team
