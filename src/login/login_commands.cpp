/*
 * Binds the interface's sign-in commands to the functions that do the work, handing them the
 * application's event sending and task running as hooks. Listing answers through the cache, while
 * start, answer and cancel act on the one interactive run. Signing out runs pi once and then
 * refreshes what depended on the sign-in.
 */
#include "login/login_commands.h"

#include "harness/model_catalogue.h"
#include "login/expired_sign_ins.h"
#include "login/interactive_sign_in.h"
#include "login/login_run.h"
#include "login/provider_auth.h"

namespace quorvel::login {
namespace {

using command::Command;
using command::CommandKind;
namespace arg = command::arg;

constexpr CommandKind kTask = CommandKind::kAsynchronous;

// The lambdas keep the bare `app` pointer, so it must outlive every task that holds these hooks.
// The opener is picked here, once per start, so a later `set_sign_in_opener` doesn't reach a run
// already begun.
SignInHooks sign_in_hooks(shell::App* app) {
  return {.emit = [app](std::string_view event,
                        const nlohmann::ordered_json& payload) { (void)app->emit(event, payload); },
          .spawn = [app](std::function<void()> task) { app->spawn(std::move(task)); },
          .opener = sign_in_opener()};
}

}  // namespace

RefreshHooks provider_auth_refresh_hooks(shell::App* app) {
  return {.spawn = [app](std::function<void()> task) { app->spawn(std::move(task)); },
          .changed = [app] { (void)app->emit(kProviderAuthChangedEvent, nullptr); }};
}

Result<void> sign_out_provider(const std::string& provider) {
  mark_provider_auth_stale();
  (void)expired_sign_ins().clear_sign_in_expired(provider);
  // A failed run returns here, leaving the model catalogue as it is and the list unread.
  QV_TRY(run_login_helper({"logout", provider, std::nullopt}, "sign out"));
  harness::process_model_catalogue()->invalidate();
  // pi has signed out by now, so a failed read only skips the store and the command still
  // succeeds.
  if (auto list = list_provider_auth()) store_provider_auth(*list);
  return ok();
}

void add_login_commands(std::vector<Command>& commands) {
  commands.push_back(command::make_command(
      "provider_auth_list", kTask,
      [](shell::App* app) { return cached_provider_auth(provider_auth_refresh_hooks(app)); },
      arg::app()));
  commands.push_back(command::make_command(
      "provider_login_start", kTask,
      [](shell::App* app, const std::string& provider, const std::string& kind) {
        return start_provider_sign_in(provider, kind, sign_in_hooks(app));
      },
      arg::app(), arg::text("provider"), arg::text("kind")));
  commands.push_back(command::make_command(
      "provider_login_answer", kTask,
      [](const std::string& id, const std::string& text) {
        return answer_provider_sign_in(id, text);
      },
      arg::text("id"), arg::text("text")));
  // Answers success whether or not a sign-in was running.
  commands.push_back(command::make_command("provider_login_cancel", kTask, []() -> Result<void> {
    cancel_running_sign_in();
    return ok();
  }));
  commands.push_back(command::make_command(
      "provider_logout", kTask,
      [](const std::string& provider) { return sign_out_provider(provider); },
      arg::text("provider")));
}

}  // namespace quorvel::login
