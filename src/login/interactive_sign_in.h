// The interactive sign-in: the interface signs pi into a provider (OAuth in
// the browser, or an API key) through a sign-in run that stays open beside
// it. Every event of the sign-in script goes to the page as
// "provider_login" {provider, event, data}; a sign-in page the provider
// names is opened in the browser (only https, or http on loopback); the
// user's answers go back to the script's questions. When the run ends, the
// provider list is read again and the page hears "provider_auth_changed".
// One sign-in runs at a time: starting one cancels the one before, and a
// run that was cancelled or superseded reports nothing of itself.
//
// Threads: any. The running sign-in's input sits behind one lock that every
// write and every replacement takes; each run has a reader task and a
// standard-error task, which own its process and pipes.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/desktop/opener.h"

namespace quorvel::login {

inline constexpr std::string_view kProviderLoginEvent = "provider_login";
inline constexpr std::string_view kProviderAuthChangedEvent = "provider_auth_changed";

struct SignInHooks {
  // Sends an event to the page; failures are the caller's to drop.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Runs a task on the runtime.
  std::function<void(std::function<void()>)> spawn;
  std::shared_ptr<desktop::Opener> opener;
};

// Whether the sign-in may open `address` in the browser: https, or http on
// 127.0.0.1, localhost or [::1].
bool is_openable_sign_in_address(std::string_view address);

// Fails with "kind must be oauth or api_key" (leaving a running sign-in
// alone), the command's failures, "couldn't start the sign-in", "no stdin",
// "no stdout" or "no stderr".
Result<void> start_provider_sign_in(const std::string& provider, const std::string& kind,
                                    SignInHooks hooks);
// Writes the answer to the running sign-in; "no sign-in is running" else.
Result<void> answer_provider_sign_in(std::string_view id, std::string_view text);
void cancel_running_sign_in();

// Where sign-in pages are opened: the desktop's opener unless one was set
// (tests record what would have opened).
std::shared_ptr<desktop::Opener> sign_in_opener();
void set_sign_in_opener(std::shared_ptr<desktop::Opener> opener);

// Called with the provider of each sign-in that reported "done". Listeners
// must return at once.
void on_sign_in_completed(std::function<void(const std::string& provider)> listener);

}  // namespace quorvel::login
