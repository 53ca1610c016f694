/*
 * Starts pi with the sign-in script, talks to it line by line over pipes and turns what it says
 * into one outcome or error. `run_login_helper` is the whole path: it starts the child, lets
 * `exchange` feed each line through `take_line` and `parse_login_line`, ends the child, gathers
 * the rest of its standard error and only then words the result. The classifier keeps no state of
 * its own; the caller holds the `PendingPrompt` and must pass the same one for every line of a
 * run. The only state shared between runs is the replaceable pi command, kept behind a lock.
 */
#include "login/login_run.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include "base/app_data_dir.h"
#include "base/text.h"
#include "harness/agent_files.h"
#include "harness/child_environment.h"
#include "harness/extension_bundle.h"
#include "harness/launch_inputs.h"

namespace quorvel::login {
namespace {

// Real time, not an injected clock: every deadline here bounds a poll() on
// pi's pipes or the wait for its exit.
using RealClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8'192;
// Bounds the unfinished line `exchange` holds in memory while it waits for a newline.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
constexpr std::size_t kStderrKept = 16 * 1024;

struct CommandSource {
  std::mutex mutex;
  PiCommandSource source;
};

// A function-local static is built on first use, and the language makes concurrent first calls
// wait for it.
CommandSource& command_source() {
  static CommandSource instance;
  return instance;
}

Result<process::Command> harness_pi_command() {
  return harness::pi_child_command(QV_TRY(app_data_dir()));
}

// A member of another type counts as absent, so {"message":5} gives nothing and callers fall back
// to their defaults.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The last bytes pi wrote to its standard error.
class StderrTail {
 public:
  // Drops the oldest bytes first: with 16,000 held, a chunk of 8,192 makes 24,192, and the first
  // 7,808 go to leave 16,384.
  void add(std::string_view bytes) {
    text_.append(bytes);
    if (text_.size() > kStderrKept) text_.erase(0, text_.size() - kStderrKept);
  }
  // The cut in `add` may fall inside a multi-byte character, so the text is made valid UTF-8
  // before it goes into an error.
  std::string text() const { return std::string(text::trim(text::to_valid_utf8(text_))); }

 private:
  std::string text_;
};

// Reads what is there (the descriptor polled readable); false at its end.
Result<bool> read_some(process::PipeReader& pipe, std::string& into) {
  std::array<char, kReadChunk> chunk{};
  // One read for each poll: a second could block with nothing there and outlast the caller's
  // deadline.
  const auto count = QV_TRY(pipe.read(chunk));
  if (count == 0) return false;
  into.append(chunk.data(), count);
  return true;
}

Result<bool> drain_into(process::PipeReader& pipe, StderrTail& tail) {
  std::string bytes;
  const bool more = QV_TRY(read_some(pipe, bytes));
  tail.add(bytes);
  return more;
}

// Never negative, since poll() takes a negative timeout as "wait for ever"; a deadline already
// past gives 0. The upper bound keeps the value within an int, and `exchange` simply polls again
// if more time is left.
int poll_millis(RealClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RealClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

enum class Ending { kFinal, kFailed, kEarly, kTimedOut };

// `outcome` is filled only for kFinal. `failure` must be set for kFailed, because `outcome_of`
// dereferences it unchecked.
struct Exchanged {
  Ending ending = Ending::kEarly;
  LoginOutcome outcome;
  std::optional<Error> failure;
};

// What one line does to the run; none lets it go on.
std::optional<Exchanged> take_line(std::string_view line, PendingPrompt& pending,
                                   process::PipeWriter& input) {
  if (!text::is_valid_utf8(line)) {
    return Exchanged{Ending::kFailed, {}, Error::message("stream did not contain valid UTF-8")};
  }
  auto classified = parse_login_line(line, pending);
  if (auto* dismiss = std::get_if<LoginDismiss>(&classified)) {
    if (auto written = input.write_all(cancelled_ui_response(dismiss->id)); !written) {
      return Exchanged{Ending::kFailed, {}, written.error()};
    }
  } else if (auto* event = std::get_if<LoginEvent>(&classified);
             event != nullptr && is_final_login_event(event->event)) {
    // The line is parsed a second time because the classifier hands out only the decoded body,
    // while `text` needs the message string as it stood.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    return Exchanged{Ending::kFinal,
                     {event->event, std::move(event->data),
                      parsed.is_object() ? text_member(parsed, "message").value_or("") : ""},
                     std::nullopt};
  }
  // An "extension_error" line has a type the classifier ignores, so it is looked for separately.
  if (auto failure = login_extension_failure(line)) {
    return Exchanged{Ending::kFailed, {}, Error::message(std::move(*failure))};
  }
  return std::nullopt;
}

// Reads pi's lines until a final event, a failure, the end of its output or
// the deadline, draining its standard error all along.
Exchanged exchange(process::PipeReader& output, process::PipeReader& errors,
                   process::PipeWriter& input, RealClock::time_point deadline, StderrTail& tail) {
  // Lives across lines because a prompt's description and its dialog arrive on two of them.
  PendingPrompt pending;
  std::string buffer;
  bool output_open = true;
  bool errors_open = true;
  for (;;) {
    // One read may bring several lines, and poll() knows nothing of bytes already taken into
    // `buffer`, so every complete line is handled before waiting again.
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      std::string_view line(buffer.data(), end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto ended = take_line(line, pending, input);
      // `line` points into `buffer`, so the erase has to wait until `take_line` is done with it.
      buffer.erase(0, end + 1);
      if (ended) return std::move(*ended);
    }
    if (buffer.size() > kMaxLineBytes) {
      return {Ending::kFailed, {}, Error::message("pi wrote a line longer than 16 MiB")};
    }
    // pi's last line may lack a newline. It is taken once as it stands; if it doesn't end the run,
    // the emptied buffer makes the next round report kEarly.
    if (!output_open) {
      if (buffer.empty()) return {Ending::kEarly, {}, std::nullopt};
      std::string last = std::move(buffer);
      buffer.clear();
      if (auto ended = take_line(last, pending, input)) return std::move(*ended);
      continue;
    }
    // Checked after the buffered lines, so a final event that has already arrived wins over the
    // timeout.
    if (RealClock::now() >= deadline) return {Ending::kTimedOut, {}, std::nullopt};
    std::array<pollfd, 2> watched{};
    nfds_t count = 0;
    watched[count++] = {output.fd(), POLLIN, 0};
    // A closed pipe would make poll() return at once every time and spin the loop, so it is left
    // out. Standard error, when watched, sits at index 1.
    if (errors_open) watched[count++] = {errors.fd(), POLLIN, 0};
    if (::poll(watched.data(), count, poll_millis(deadline)) < 0) {
      if (errno == EINTR) continue;
      return {Ending::kFailed, {}, Error::from_errno(errno)};
    }
    // Any flag counts, not just POLLIN: a hang-up shows as the end of the pipe when read. A failed
    // read here only stops the watching, whereas one on the output fails the run.
    if (errors_open && watched[1].revents != 0) {
      auto more = drain_into(errors, tail);
      errors_open = more && *more;
    }
    if (watched[0].revents != 0) {
      auto more = read_some(output, buffer);
      if (!more) return {Ending::kFailed, {}, more.error()};
      output_open = *more;
    }
  }
}

// Reads what is left of pi's standard error, for up to `limit`.
void collect_rest(process::PipeReader& errors, StderrTail& tail, std::chrono::milliseconds limit) {
  // A process pi started may still hold the pipe open after pi is gone, so the end may not come
  // and the time limit has to stop the wait.
  const auto deadline = RealClock::now() + limit;
  while (RealClock::now() < deadline) {
    pollfd watched{errors.fd(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, poll_millis(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    auto more = drain_into(errors, tail);
    if (!more || !*more) return;
  }
}

// Closes pi's input and sees it gone: a grace period, then SIGKILL.
std::optional<Error> end_child(process::Child& child, process::PipeWriter& input,
                               std::chrono::milliseconds grace) {
  // Closing the input first tells pi that nothing more will come and gives it the chance to leave
  // by itself.
  input.close();
  auto exited = child.wait_for(grace);
  if (exited && *exited) return std::nullopt;
  // Reached when the grace period runs out and also when the wait itself fails. The whole group is
  // killed so that processes pi started in it go too.
  if (auto killed = child.kill_group(SIGKILL); !killed) {
    return killed.error().context("Could not stop the login helper");
  }
  // Collects the exit status so no zombie stays behind. Having had to kill pi is not reported as
  // an error.
  if (auto reaped = child.wait(); !reaped) {
    return reaped.error().context("Could not confirm the login helper's exit");
  }
  return std::nullopt;
}

// Puts `what` into each sentence, so it must read as a verb phrase: "sign out" gives "pi took too
// long to sign out: ...". An "error" event ends the exchange normally but becomes a failure here,
// with its kind kept under the added context.
Result<LoginOutcome> outcome_of(Exchanged exchanged, std::string_view what,
                                const std::string& stderr_text) {
  switch (exchanged.ending) {
    case Ending::kFinal:
      if (exchanged.outcome.event == "error") {
        return fail(
            login_event_error(exchanged.outcome.data).context(fmt::format("couldn't {}", what)));
      }
      return std::move(exchanged.outcome);
    case Ending::kFailed:
      return fail(exchanged.failure->context(fmt::format("couldn't {}", what)));
    case Ending::kEarly:
      return fail(fmt::format("pi ended before it could {}: {}", what, stderr_text));
    case Ending::kTimedOut:
      break;
  }
  return fail(fmt::format("pi took too long to {}: {}", what, stderr_text));
}

}  // namespace

// For example, lending from xai gives {"command":"lend","provider":"xai"}.
std::string login_request_text(const LoginRequest& request) {
  nlohmann::json object = {{"command", request.command}};
  if (request.provider) object["provider"] = *request.provider;
  if (request.type) object["type"] = *request.type;
  return object.dump();
}

void set_login_pi_command(PiCommandSource source) {
  auto& holder = command_source();
  std::lock_guard lock(holder.mutex);
  holder.source = std::move(source);
}

Result<process::Command> login_helper_command(const LoginRequest& request) {
  PiCommandSource source;
  {
    auto& holder = command_source();
    std::lock_guard lock(holder.mutex);
    // Copied under the lock and called after it is released, so a slow source holds up nobody and
    // one that calls `set_login_pi_command` can't deadlock.
    source = holder.source;
  }
  auto command = QV_TRY(source ? source() : harness_pi_command());
  // "--extension" has to stay last here, as the script path added below is its value.
  command.args({"--mode", "rpc", "--no-session", "--no-extensions", "--no-skills",
                "--no-prompt-templates", "--no-context-files", "--extension"});
  const auto app_dir = QV_TRY(app_data_dir());
  const auto script = app_dir / harness::kExtensionFolder / kLoginScriptFile;
  // The script must be on disk before pi starts; a failed write stops the run here.
  QV_TRY(harness::write_if_changed(script, login_script()));
  command.arg(script.string());
  command.current_dir(QV_TRY(harness::pi_agent_dir(app_dir)));
  command.env(std::string(kLoginVariable), login_request_text(request));
  command.standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe);
  return command;
}

// Text that isn't JSON is ignored rather than thrown on. Example: a "notify" whose message is
// {"quorvel":"login","event":"prompt","message":"Key?"} leaves {"message":"Key?"} in `pending` and
// is itself ignored; the "input" request with id "7" that follows becomes a "prompt" event with
// {"id":"7","message":"Key?"}.
LoginLine parse_login_line(std::string_view line, PendingPrompt& pending) {
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object() || parsed.value("type", nlohmann::json()) != "extension_ui_request") {
    return LoginIgnored{};
  }
  const std::string method = text_member(parsed, "method").value_or("");
  const std::string id = text_member(parsed, "id").value_or("");
  if (method == "notify") {
    const auto message = text_member(parsed, "message");
    if (!message) return LoginIgnored{};
    auto body = nlohmann::json::parse(*message, nullptr, false);
    if (!body.is_object() || body.value("quorvel", nlohmann::json()) != "login")
      return LoginIgnored{};
    // A notification without an event name passes as "info", which doesn't end a run.
    std::string event = text_member(body, "event").value_or("info");
    body.erase("quorvel");
    body.erase("event");
    if (event == "prompt") {
      // A description still waiting is replaced, so a dialog gets the newest one.
      pending = std::move(body);
      return LoginIgnored{};
    }
    return LoginEvent{std::move(event), std::move(body)};
  }
  if (method == "select" || method == "input") {
    if (!pending) return LoginDismiss{id};
    nlohmann::json data = std::move(*pending);
    // A moved-from optional still holds a value; without the reset, the next dialog would pass as
    // described.
    pending.reset();
    if (data.is_object()) data["id"] = id;
    return LoginEvent{"prompt", std::move(data)};
  }
  // These are dismissed even when a description is waiting, and leave it for the next "select" or
  // "input".
  if (method == "editor" || method == "confirm") return LoginDismiss{id};
  return LoginIgnored{};
}

std::optional<std::string> login_extension_failure(std::string_view line) {
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object() || parsed.value("type", nlohmann::json()) != "extension_error")
    return std::nullopt;
  // "error" is preferred, and "message" is read only when it is absent or not a string.
  auto reason = text_member(parsed, "error");
  if (!reason) reason = text_member(parsed, "message");
  return fmt::format("pi's login extension failed: {}", reason.value_or("no reason given"));
}

std::string cancelled_ui_response(std::string_view id) {
  return nlohmann::json{{"cancelled", true}, {"id", id}, {"type", "extension_ui_response"}}.dump() +
         "\n";
}

// `dump` escapes line breaks inside `value`, so an answer of several lines still goes out as one
// line, ended by the newline added here. It throws on invalid UTF-8, so `value` must be valid.
std::string answer_ui_response(std::string_view id, std::string_view value) {
  return nlohmann::json{{"id", id}, {"type", "extension_ui_response"}, {"value", value}}.dump() +
         "\n";
}

bool is_final_login_event(std::string_view event) {
  return event == "list" || event == "done" || event == "lease" || event == "error";
}

Error login_event_error(const nlohmann::json& data) {
  std::string message = "no reason given";
  std::optional<std::string> code;
  if (data.is_object()) {
    message = text_member(data, "message").value_or(message);
    code = text_member(data, "code");
  }
  // An absent code never equals the text, so such errors get the plain kind.
  if (code == "sign_in_required") return Error::not_found(std::move(message));
  return Error::message(std::move(message));
}

Result<LoginChild> start_login_child(const LoginRequest& request,
                                     const std::string& start_failure) {
  const auto command = QV_TRY(login_helper_command(request));
  auto child = process::spawn(command);
  if (!child) return fail(child.error().context(start_failure));
  // The pipes are taken out of the child so that each can be closed on its own: `end_child` closes
  // the input while standard error is still to be read.
  auto input = child->take_stdin();
  if (!input) return fail("no stdin");
  auto output = child->take_stdout();
  if (!output) return fail("no stdout");
  auto errors = child->take_stderr();
  if (!errors) return fail("no stderr");
  return LoginChild{std::move(*child), std::move(*input), std::move(*output), std::move(*errors)};
}

Result<LoginOutcome> run_login_helper(const LoginRequest& request, std::string_view what,
                                      const LoginRunLimits& limits) {
  auto run = QV_TRY(start_login_child(request, fmt::format("couldn't start pi to {}", what)));
  StderrTail tail;
  // The time for the exchange counts from here, after pi has started.
  auto exchanged =
      exchange(run.output, run.errors, run.input, RealClock::now() + limits.exchange, tail);
  // pi is ended after every exchange, even a successful one, and before the rest of its standard
  // error is read, so that its last words reach the error text.
  auto cleanup = end_child(run.child, run.input, limits.exit);
  collect_rest(run.errors, tail, limits.standard_error);
  auto result = outcome_of(std::move(exchanged), what, tail.text());
  // A cleanup failure turns a good outcome into an error. If the run failed as well, its own error
  // stays beneath and the cleanup's chain is quoted in the sentence over it, so neither is lost.
  if (!cleanup) return result;
  if (result) return fail(std::move(*cleanup));
  return fail(result.error().context(
      fmt::format("Login helper cleanup also failed: {}", cleanup->chain())));
}

}  // namespace quorvel::login
