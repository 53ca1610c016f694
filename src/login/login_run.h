// A sign-in run of the agent: a bare `pi` in RPC mode with the sign-in
// script ("login.ts", carried by the executable and written to
// "<data dir>/pi/login.ts") as its only extension, handed a request in
// QUORVEL_LOGIN. The script answers with notifications whose text is JSON
// ({"quorvel":"login","event":...}); dialogs it raises come after a
// "prompt" notification that describes them. This file holds the request,
// the command, the classifier of output lines, the lines written back, and
// the one-shot runner that lists providers, signs out and lends a
// credential.
//
// Threads: everything may be called from any thread; `run_login_helper`
// blocks its caller for up to about 55 seconds (call it from a worker). The
// pi command source is process-wide and replaced only by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "login/log_targets.h"
#include "platform/process/child.h"
#include "platform/process/command.h"

namespace quorvel::login {

inline constexpr std::string_view kLoginVariable = "QUORVEL_LOGIN";
inline constexpr std::string_view kLoginScriptFile = "login.ts";

// What the script is asked to do: "list", "login", "logout" or "lend".
struct LoginRequest {
  std::string command;
  std::optional<std::string> provider;
  std::optional<std::string> type;  // "oauth" or "api_key", for "login"
};
// Compact JSON, keys in alphabetical order, absent members left out.
std::string login_request_text(const LoginRequest& request);

// The sign-in script as the executable carries it.
std::string_view login_script();

// The `pi` command every sign-in run starts from: the located `pi` with the
// agent children's environment. Tests replace it (an empty function puts
// the harness's back).
using PiCommandSource = std::function<Result<process::Command>()>;
void set_login_pi_command(PiCommandSource source);

// The command of a run, not yet started: pi with the sign-in flags and the
// script (rewritten when it differs from the carried one), working in pi's
// agent directory, the request in QUORVEL_LOGIN, three pipes.
Result<process::Command> login_helper_command(const LoginRequest& request);

// A started sign-in run: its process and its three pipes.
struct LoginChild {
  process::Child child;
  process::PipeWriter input;
  process::PipeReader output;
  process::PipeReader errors;
};
// Builds the command and starts it. Fails with the command's error,
// `start_failure` over the spawn error, "no stdin", "no stdout" or
// "no stderr".
Result<LoginChild> start_login_child(const LoginRequest& request, const std::string& start_failure);

// One line of pi's output, classified.
struct LoginIgnored {
  bool operator==(const LoginIgnored&) const = default;
};
struct LoginDismiss {
  std::string id;  // a dialog the host cannot answer: cancel it
  bool operator==(const LoginDismiss&) const = default;
};
struct LoginEvent {
  std::string event;
  nlohmann::json data;
  bool operator==(const LoginEvent&) const = default;
};
using LoginLine = std::variant<LoginIgnored, LoginDismiss, LoginEvent>;

// The "prompt" notification waiting for the dialog it describes.
using PendingPrompt = std::optional<nlohmann::json>;
LoginLine parse_login_line(std::string_view line, PendingPrompt& pending);

// "pi's login extension failed: {}" for an "extension_error" line.
std::optional<std::string> login_extension_failure(std::string_view line);

// The lines written to pi's input, each with its newline.
std::string cancelled_ui_response(std::string_view id);
std::string answer_ui_response(std::string_view id, std::string_view value);

// "list", "done", "lease" and "error" end a run.
bool is_final_login_event(std::string_view event);

// The error of an "error" event: its message (else "no reason given"), of
// the kind `ErrorKind::kNotFound` when its code is "sign_in_required" (the
// provider holds no sign-in here); wrapping keeps the kind, so callers find
// it under the runner's and the lender's sentences.
Error login_event_error(const nlohmann::json& data);

struct LoginOutcome {
  std::string event;
  nlohmann::json data;
  // The final event's message as pi wrote it, for readers that must see a
  // key given twice (`data`, a parsed value, keeps only its last copy).
  std::string text;
};

struct LoginRunLimits {
  std::chrono::milliseconds exchange{45'000};
  std::chrono::milliseconds exit{5'000};
  std::chrono::milliseconds standard_error{5'000};
};

// Runs pi once and answers its first final event other than "error".
// Failures: "couldn't start pi to {what}", "couldn't {what}" over the
// script's error or a read, write or extension failure, "pi ended before it
// could {what}: {stderr}", "pi took too long to {what}: {stderr}". pi's
// standard error is drained while it runs; its last 16 KiB are kept.
Result<LoginOutcome> run_login_helper(const LoginRequest& request, std::string_view what,
                                      const LoginRunLimits& limits = {});

}  // namespace quorvel::login
