/*
 * Runs a provider sign-in through a pi child process, turning its output lines into events and
 * sending the user's answers to its input. `start_provider_sign_in` cancels the former run, puts
 * the new child's input in a process-wide slot and spawns two tasks, one for each output pipe.
 * `answer_provider_sign_in` writes to whatever input the slot holds. A generation number, raised
 * at each cancel, tells a reading task whether its run is still the current one.
 */
#include "login/interactive_sign_in.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "harness/line_reader.h"
#include "harness/model_catalogue.h"
#include "login/expired_sign_ins.h"
#include "login/login_run.h"
#include "login/provider_auth.h"
#include "platform/http/url.h"
#include "platform/process/child.h"

namespace quorvel::login {
namespace {

// `mutex` guards `input` alone; the listeners and the opener have their own locks, so a slow write
// to pi does not hold those up. `generation` is atomic because it is also read without a lock.
struct RunningSignIn {
  std::mutex mutex;
  std::optional<process::PipeWriter> input;  // the running sign-in's pi input
  std::atomic<std::uint64_t> generation{0};
  std::mutex listeners_mutex;
  std::vector<std::function<void(const std::string&)>> listeners;
  std::mutex opener_mutex;
  std::shared_ptr<desktop::Opener> opener;
};

RunningSignIn& running() {
  static RunningSignIn instance;
  return instance;
}

// Empties the slot; the handle it held closes, and that pi leaves.
void clear_input() {
  // Declared before the lock, so it is destroyed after it: the handle closes once the mutex is
  // free.
  std::optional<process::PipeWriter> closing;
  std::lock_guard lock(running().mutex);
  closing.swap(running().input);
}

void publish_completed(const std::string& provider) {
  std::vector<std::function<void(const std::string&)>> listeners;
  {
    std::lock_guard lock(running().listeners_mutex);
    // Called from a copy, outside the lock, so a listener may itself register another without
    // deadlock. One added meanwhile is first called at the next completion.
    listeners = running().listeners;
  }
  for (const auto& listener : listeners) listener(provider);
}

void emit_provider_login(const SignInHooks& hooks, const std::string& provider,
                         const std::string& event, const nlohmann::json& data) {
  if (!hooks.emit) return;
  nlohmann::ordered_json payload;
  payload["provider"] = provider;
  payload["event"] = event;
  // The two JSON types differ in how they order keys, so the data is converted through its text
  // form.
  payload["data"] = nlohmann::ordered_json::parse(data.dump());
  hooks.emit(kProviderLoginEvent, payload);
}

void open_address(const SignInHooks& hooks, const nlohmann::json& data, std::string_view key) {
  if (!data.is_object() || !data.contains(key) || !data[key].is_string()) return;
  const auto address = data[key].get<std::string>();
  // Only the scheme is logged, which keeps the address out of the log. The event still reaches the
  // hooks, whether or not a page was opened.
  if (!is_openable_sign_in_address(address)) {
    const auto parts = http::parse_url(address);
    log::warn(kLoginLogTarget,
              "[pi login] a sign-in page was not opened: its address is not https ({})",
              parts ? parts->scheme : std::string("not a URL"));
    return;
  }
  if (hooks.opener) (void)hooks.opener->open_uri(address);
}

// What one reading task owns for its whole life. `generation` is the number current when the run
// started, for comparison with the shared one.
struct Run {
  std::string provider;
  std::uint64_t generation = 0;
  process::Child child;
  harness::PiLineReader output;
  SignInHooks hooks;
};

// Acts on one event; true when it is final.
bool take_event(Run& run, const std::string& event, const nlohmann::json& data) {
  if (event == "auth_url") open_address(run.hooks, data, "url");
  if (event == "device_code") open_address(run.hooks, data, "verificationUri");
  // The expired mark is cleared and the listeners are told before the "done" event goes out, so
  // whoever reacts to that event already finds the mark gone.
  if (event == "done") {
    (void)expired_sign_ins().clear_sign_in_expired(run.provider);
    publish_completed(run.provider);
  }
  const bool final = event == "done" || event == "error";
  if (final) mark_provider_auth_stale();
  emit_provider_login(run.hooks, run.provider, event, data);
  return final;
}

void read_sign_in_output(Run& run) {
  PendingPrompt pending;
  bool final_seen = false;
  while (!final_seen) {
    auto line = run.output.next();
    if (!line || !*line || (*line)->fault != harness::LineFault::none) break;
    // The end of the output, a read error and a faulty line all end the reading; without a final
    // event they are reported below as a sign-in with no result.
    const std::string& text = (*line)->text;
    auto classified = parse_login_line(text, pending);
    if (std::holds_alternative<LoginIgnored>(classified)) {
      // A line that is no login event can still report a failed extension, which ends the run as
      // an error.
      if (auto failure = login_extension_failure(text)) {
        final_seen = take_event(run, "error", {{"message", *failure}});
      }
    } else if (auto* dismiss = std::get_if<LoginDismiss>(&classified)) {
      // A superseded run's dialog is not answered on the next run's input.
      std::lock_guard lock(running().mutex);
      if (running().input && run.generation == running().generation.load()) {
        (void)running().input->write_all(cancelled_ui_response(dismiss->id));
      }
    } else {
      auto& event = std::get<LoginEvent>(classified);
      final_seen = take_event(run, event.event, event.data);
    }
  }
  // A superseded run stays silent and leaves the slot alone, since the slot may hold its
  // successor's input. A run of generation 4 that finds 5 here skips both steps.
  if (run.generation == running().generation.load()) {
    if (!final_seen) {
      emit_provider_login(run.hooks, run.provider, "error",
                          {{"message", "the sign-in ended without a result"}});
    }
    // Closing the input comes before the wait below, which could otherwise block on a pi that is
    // still waiting for input.
    clear_input();
  }
  (void)run.child.wait();
  // Done after the child has exited and for every outcome, cancelled runs included. If the list
  // cannot be read, the stored one stays and no change is announced.
  harness::process_model_catalogue()->invalidate();
  if (auto list = list_provider_auth()) {
    store_provider_auth(*list);
    if (run.hooks.emit) run.hooks.emit(kProviderAuthChangedEvent, nullptr);
  }
}

// Runs as a task of its own because a child blocks once an unread error pipe is full.
void log_sign_in_stderr(process::PipeReader errors) {
  harness::PiLineReader reader(std::move(errors));
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) return;
    log::warn(kLoginLogTarget, "[pi login] {}", (*line)->text);
  }
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

bool is_openable_sign_in_address(std::string_view address) {
  const auto parts = http::parse_url(address);
  if (!parts || parts->host.empty()) return false;
  // https passes with any host, http only with a loopback one, and other schemes fail.
  return parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host));
}

void cancel_running_sign_in() {
  // Raised before the input closes: the closing makes pi leave, and the reading task must by then
  // see itself superseded, or it would report a sign-in that ended without a result.
  running().generation.fetch_add(1);
  clear_input();
}

Result<void> start_provider_sign_in(const std::string& provider, const std::string& kind,
                                    SignInHooks hooks) {
  // Tested before the cancel, so a wrong kind leaves a running sign-in untouched. A child that
  // fails to start does not: the former run is gone by then.
  if (kind != "oauth" && kind != "api_key") return fail("kind must be oauth or api_key");
  cancel_running_sign_in();
  const std::uint64_t generation = running().generation.load();
  auto started = QV_TRY(start_login_child({"login", provider, kind}, "couldn't start the sign-in"));
  {
    std::optional<process::PipeWriter> replaced;
    std::lock_guard lock(running().mutex);
    replaced.swap(running().input);
    running().input = std::move(started.input);
  }
  // Copied out first, because `hooks` is moved into the run before the second spawn.
  auto spawn = hooks.spawn;
  // Holding the pipe, and below the run, through shared pointers keeps the task lambdas copyable.
  auto error_pipe = std::make_shared<process::PipeReader>(std::move(started.errors));
  spawn([error_pipe] { log_sign_in_stderr(std::move(*error_pipe)); });
  auto run = std::make_shared<Run>(Run{provider, generation, std::move(started.child),
                                       harness::PiLineReader(std::move(started.output)),
                                       std::move(hooks)});
  spawn([run] { read_sign_in_output(*run); });
  return ok();
}

Result<void> answer_provider_sign_in(std::string_view id, std::string_view text) {
  // Held during the write, so the slot cannot be emptied or replaced halfway through an answer.
  // Success means only that the text was written; the outcome arrives as events.
  std::lock_guard lock(running().mutex);
  if (!running().input) return fail("no sign-in is running");
  return running().input->write_all(answer_ui_response(id, text));
}

std::shared_ptr<desktop::Opener> sign_in_opener() {
  std::lock_guard lock(running().opener_mutex);
  if (!running().opener) running().opener = desktop::system_opener();
  return running().opener;
}

void set_sign_in_opener(std::shared_ptr<desktop::Opener> opener) {
  std::lock_guard lock(running().opener_mutex);
  // Setting null makes the next `sign_in_opener` call fetch the system opener again.
  running().opener = std::move(opener);
}

void on_sign_in_completed(std::function<void(const std::string& provider)> listener) {
  std::lock_guard lock(running().listeners_mutex);
  // Listeners are never removed, so what they capture must stay valid for the life of the process.
  // They run on the task that reads pi's output.
  running().listeners.push_back(std::move(listener));
}

}  // namespace quorvel::login
