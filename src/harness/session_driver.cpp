/*
 * Takes a started agent through its opening conversation and decides whether the session may
 * begin. `drive_pi_session` runs `converse` and retires the agent if that fails. `converse` reads
 * the state, checks model and context schema against the request, settles the fresh-window policy,
 * and then records notices and the restored window. The steps share one state object that cloud
 * replay may replace and extension features may complete, so their order matters. The remaining
 * functions are the separate decisions and the wording of failures.
 */
#include "harness/session_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ids.h"
#include "base/json_codec.h"
#include "base/json_members.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "harness/cloud_start.h"
#include "harness/log_targets.h"
#include "harness/workflow_hooks.h"
#include "platform/http/http_client.h"

namespace quorvel::harness {
namespace {

// A negative number, a fraction or a numeric string gives nullopt just like a missing member, so
// callers choose one default for all of them.
std::optional<std::uint64_t> unsigned_member(const pi::JsonValue& object, std::string_view key) {
  auto* value = json::find_member(object, key);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<bool> bool_member(const pi::JsonValue& object, std::string_view key) {
  auto* value = json::find_member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// A failure is logged: the memory notice never fails the start.
void note_memory_loaded(LocalAgent& agent, const SessionStart& start) {
  if (!start.memory_loaded || !start.record_event) return;
  if (auto noted = start.record_event(*start.memory_loaded); !noted) {
    log::warn(kPiLogTarget, "task {}: could not say what memory it loaded: {}", agent.session_id(),
              noted.error().chain());
  }
}

Result<void> restore_context_window(const pi::JsonValue& state, const SessionStart& start) {
  auto* window = json::find_member(state, "contextWindowState");
  // A null window means nothing was saved. Without an event recorder there is nowhere to put the
  // restored window, so the log is not read either.
  if (!window || window->is_null() || !start.record_event) return ok();
  auto restore = [&]() -> Result<void> {
    events::SessionSummary summary;
    if (start.log_summary) summary = QV_TRY(start.log_summary());
    auto restored = QV_TRY(restored_context_window(state, summary));
    if (restored) QV_TRY_VOID(start.record_event(std::move(*restored)));
    return ok();
  };
  // Unlike the memory notice, a failure here fails the start. The lambda gathers the early returns
  // so that they all get the same outer message.
  if (auto done = restore(); !done) {
    return fail(Error::with_cause(std::string(kRestoreFailed), done.error()));
  }
  return ok();
}

// "configure" has to be answered before "get_state" is sent, so the state read back is that of the
// configured agent. A failed configure returns at once and no state is asked for.
Result<pi::JsonValue> handshake(LocalAgent& agent, const SessionStart& start) {
  if (start.cloud) {
    log::info(kPiLogTarget, "task {}: configuring the cloud agent", agent.session_id());
    QV_TRY(agent.request("configure", start.cloud->configure, start.command_limit));
    log::info(kPiLogTarget, "task {}: the cloud agent took its configure", agent.session_id());
  }
  return agent.request("get_state", nullptr, start.command_limit);
}

// Replays the saved prompt edits and recovers the workflow runs; the
// state read again after a replay replaces the handshake's.
Result<void> cloud_phases(LocalAgent& agent, const SessionStart& start, pi::JsonValue& state) {
  const auto& cloud = *start.cloud;
  auto* logs = cloud.logs ? cloud.logs : &events::session_logs();
  StartRequester request = [&agent](std::string_view type, const pi::JsonValue& params,
                                    std::chrono::milliseconds limit) {
    return agent.request(type, params, limit);
  };
  auto replayed = QV_TRY(replay_saved_prompt_edits(agent.session_id(), state, *logs, cloud.app_dir,
                                                   request, start.command_limit));
  // `state` is replaced only by an object; no replay, or an answer of another type, leaves the
  // handshake's state in place.
  if (replayed && replayed->is_object()) state = std::move(*replayed);
  // What the start does not bring comes from the installed workflow hooks.
  const auto hooks = workflow_hooks();
  // A callback brought by the start wins over the installed hook. If neither exists, the empty
  // function is passed on.
  auto recover = cloud.recover_workflow_runs;
  if (!recover && hooks->recover_workflow_runs) {
    recover = [hooks](std::string_view id, const std::vector<std::string>& drivers) {
      return hooks->recover_workflow_runs(std::string(id), drivers);
    };
  }
  auto changed = cloud.workflow_changed;
  if (!changed && hooks->workflow_changed) {
    changed = [hooks](std::string_view id) { hooks->workflow_changed(std::string(id)); };
  }
  recover_workflow_runs(agent.session_id(), state, recover, changed);
  return ok();
}

// The extension's own command stands in for "set_context_windows"; pi
// answers "handled" once the command has run.
Result<void> set_extension_context_windows(LocalAgent& agent, bool enabled,
                                           std::chrono::milliseconds limit) {
  // Builds a prompt line of the command name and compact JSON, ending for example in
  // {"enabled":true}.
  std::string command = fmt::format("/{} {}", kContextWindowsCommand,
                                    json::write_compact(pi::JsonValue{{"enabled", enabled}}));
  auto answer = QV_TRY(agent.request("prompt", pi::build_prompt_message(command), limit));
  // The request succeeding is not enough: a missing "disposition", or any value but "handled",
  // means the policy was not applied.
  if (json::text_member(answer, "disposition") != std::optional<std::string>("handled")) {
    return fail(fmt::format("the extension did not take the policy (pi answered {})",
                            json::write_compact(answer)));
  }
  return ok();
}

// Each check returns before the later steps run, so a refused start records no notice and restores
// no window. The steps from the handshake to the schema check depend on their order; moving one
// can make it read a state that is not yet complete.
Result<StartState> converse(LocalAgent& agent, const SessionStart& start) {
  auto data = handshake(agent, start);
  if (!data) {
    // Tried before the general handshake error, since it gives the user something to act on; the
    // full chain goes to the log instead.
    if (auto text = cloud_model_unavailable_text(data.error(), start.model)) {
      log::warn(kPiLogTarget, "task {}: {}", agent.session_id(), data.error().chain());
      return fail(std::move(*text));
    }
    auto exited = agent.exited();
    // The output ends a moment before the process does.
    if (!exited && agent.connection()->input_closed()) {
      // Waits at most one second. If the wait fails or runs out, `exited` stays empty and the
      // error says the handshake got no answer rather than naming an exit status.
      if (auto waited = agent.child()->wait_for(std::chrono::milliseconds(1'000));
          waited && *waited) {
        exited = **waited;
      }
    }
    return fail(handshake_error(data.error(), exited));
  }
  StartState result;
  if (data->is_object()) result.state = std::move(*data);
  result.client_message_ids = bool_member(result.state, "clientMessageIds").value_or(false);
  agent.connection()->client_message_ids().store(result.client_message_ids);

  // Runs on the handshake's own state, before the cloud phases, so a wrong model stops the start
  // before any saved prompt edit is replayed.
  QV_TRY_VOID(check_model(result.state, start.model, start.thinking));
  if (start.cloud) QV_TRY_VOID(cloud_phases(agent, start, result.state));
  // Must follow the cloud phases: a replay can replace the whole state, and members merged earlier
  // would be lost with it. It must precede the schema check, which reads "nativeContextWindows"
  // and the saved window, both of which the extension may supply.
  const bool extension_policy =
      merge_extension_context(result.state, agent.connection()->extension_context());
  QV_TRY_VOID(check_context_schema(result.state, start.required_context_version));

  result.fresh_windows = decide_fresh_windows(result.state, start.fresh_windows_wanted);
  // Sent for false as well as true, so a runtime with a configurable policy is told explicitly
  // when fresh windows are off.
  if (bool_member(result.state, "contextPolicyConfigurable").value_or(false)) {
    Result<void> set = ok();
    // True when the configurable flag came from the extension, not from pi's state; then the
    // extension's command is the one that sets the policy.
    if (extension_policy) {
      set = set_extension_context_windows(agent, result.fresh_windows, start.command_limit);
    } else if (auto native = agent.request("set_context_windows",
                                           pi::JsonValue{{"enabled", result.fresh_windows}},
                                           start.command_limit);
               !native) {
      set = fail(std::move(native.error()));
    }
    if (!set) return fail(Error::with_cause(std::string(kPolicyFailed), set.error()));
  }
  if (start.fresh_windows_wanted && !result.fresh_windows) {
    log::warn(kPiLogTarget,
              "task {}: fresh windows are unavailable; keeping the runtime's summary policy",
              agent.session_id());
    std::string text(fresh_windows_off_text(result.state));
    Result<void> noted = ok();
    // The start's own notice channel is preferred to the event recorder, and with neither the
    // warning in the log is all there is. A notice that cannot be delivered fails the start.
    if (start.host_notice) {
      noted = start.host_notice(std::move(text));
    } else if (start.record_event) {
      noted = start.record_event(events::payload::HostNotice{std::move(text)});
    }
    if (!noted) return fail(Error::with_cause(std::string(kNoticeFailed), noted.error()));
  }
  if (start.cloud) {
    note_mcp_servers_left_out(agent.session_id(), start.cloud->mcp_servers_left_out,
                              start.log_summary, start.record_event);
  }
  note_memory_loaded(agent, start);
  if (auto* model = json::find_member(result.state, "model")) {
    result.context_window = unsigned_member(*model, "contextWindow").value_or(0);
  }
  // Zero stands for an unknown size and is not stored, so it cannot overwrite a value the agent
  // already holds.
  if (result.context_window > 0) agent.context_window()->store(result.context_window);
  // Comes last, so that the window is recorded as restored only after the checks have passed and
  // the policy is set.
  QV_TRY_VOID(restore_context_window(result.state, start));
  return result;
}

}  // namespace

Result<void> check_model(const pi::JsonValue& state, const std::optional<ModelChoice>& model,
                         const std::optional<std::string>& thinking) {
  // Stands in for a missing "model", so that a requested model then fails as a mismatch instead of
  // needing a case of its own.
  const pi::JsonValue empty = pi::JsonValue::object();
  const pi::JsonValue* selected = json::find_member(state, "model");
  if (!selected) selected = &empty;
  // A choice without a provider is not compared. Otherwise the provider and `arg` must both match
  // what pi reports; the message names the choice by its `id`.
  if (model && !model->provider.empty()) {
    if (json::text_member(*selected, "provider") != model->provider ||
        json::text_member(*selected, "id") != model->arg) {
      return fail(
          fmt::format("pi did not select the requested model {}. No prompt was sent.", model->id));
    }
  }
  if (thinking) {
    auto level = json::text_member(state, "thinkingLevel");
    // A missing level differs from any requested one, so it fails too and is shown as "unknown".
    if (level != *thinking) {
      return fail(fmt::format(
          "{}: requested thinking {}, but pi selected {}. No prompt was sent. Update the model's "
          "effort settings or choose a supported level.",
          model ? model->id : "pi's selected model", *thinking, level.value_or("unknown")));
    }
  }
  return ok();
}

// Compares what the runtime supports with the higher of what the task asks for and what the saved
// window was written with. For a required version of 2 and a saved window of version 3, a runtime
// reporting 2 is refused and one reporting 3 passes. With no saved window and nothing required, a
// runtime that reports no support passes as 0.
Result<void> check_context_schema(const pi::JsonValue& state, std::uint64_t required_version) {
  std::uint64_t saved = 0;
  if (auto* window = json::find_member(state, "contextWindowState"); window && !window->is_null()) {
    // The array form holds the version second, after the window id.
    std::optional<std::uint64_t> version;
    if (window->is_array()) {
      if (window->size() > 1 && (*window)[1].is_number_unsigned())
        version = (*window)[1].get<std::uint64_t>();
    } else {
      version = unsigned_member(*window, "contextVersion");
    }
    // A saved window whose version cannot be read still counts as version 1, so a runtime without
    // any support is refused.
    saved = version.value_or(1);
  }
  std::uint64_t required = std::max(required_version, saved);
  std::uint64_t supported = unsigned_member(state, "nativeContextWindows").value_or(0);
  if (supported < required) {
    return fail(fmt::format(
        "This task requires native context schema {}, but the selected pi runtime supports {}. Use "
        "quorvel's compatible bundled worker; if QUORVEL_PI is set, update or unset that override. "
        "No prompt was sent.",
        required, supported));
  }
  return ok();
}

// Requires all of these at once: schema 2 or later, four named tools active, exactly one context
// policy, and that policy configurable. A missing member counts as not met, so the answer falls to
// false and `converse` reports it when fresh windows were wanted.
bool decide_fresh_windows(const pi::JsonValue& state, bool wanted) {
  if (!wanted || unsigned_member(state, "nativeContextWindows").value_or(0) < 2) return false;
  auto* tools = json::find_member(state, "activeTools");
  if (!tools || !tools->is_array()) return false;
  for (std::string_view needed : {"new_context", "get_context_remaining", "notes", "history"}) {
    bool found = std::any_of(tools->begin(), tools->end(), [&](const pi::JsonValue& tool) {
      return tool.is_string() && tool == needed;
    });
    if (!found) return false;
  }
  // Two policies rule fresh windows out just as none does; `fresh_windows_off_text` then tells the
  // two cases apart.
  if (unsigned_member(state, "contextPolicyCount") != 1u) return false;
  return bool_member(state, "contextPolicyConfigurable").value_or(false);
}

bool merge_extension_context(pi::JsonValue& state, const pi::JsonValue& features) {
  if (!state.is_object() || !features.is_object()) return false;
  bool policy = false;
  for (std::string_view key : {"nativeContextWindows", "activeTools", "contextPolicyCount",
                               "contextPolicyConfigurable", "contextWindowState"}) {
    auto* value = json::find_member(features, key);
    // What pi itself reports wins; the extension just fills members the state lacks.
    if (!value || json::find_member(state, key)) continue;
    state[std::string(key)] = *value;
    // The result reports this one key and not whether anything was merged. If pi already has
    // "contextPolicyConfigurable", the result is false and the native command is used.
    policy = policy || key == "contextPolicyConfigurable";
  }
  return policy;
}

std::string_view fresh_windows_off_text(const pi::JsonValue& state) {
  auto count = unsigned_member(state, "contextPolicyCount");
  // With a count of 2 or more the text is the one for another policy. A count of 0 or 1, or none
  // at all, gets the one about the runtime.
  return count && *count >= 2 ? kFreshWindowsOffOther : kFreshWindowsOffRuntime;
}

Result<events::payload::ContextWindowStarted> read_saved_context_window(
    const pi::JsonValue& window) {
  auto read = [&]() -> Result<events::payload::ContextWindowStarted> {
    if (!window.is_object() && !window.is_array()) {
      return fail("the saved window is neither an object nor an array");
    }
    // Only the window's own eleven values are read.
    pi::JsonValue own = window;
    if (own.is_object()) {
      // `restored_context_window` works these two out afresh, so saved values are dropped before
      // parsing.
      own.erase("model");
      own.erase("restored");
    } else if (own.size() > 11) {
      // The array form is positional, so the first eleven elements are kept and later ones cut. A
      // shorter array goes to the reader as it is.
      own.erase(own.begin() + 11, own.end());
    }
    return json::read<events::payload::ContextWindowStarted>(own.dump());
  };
  auto read_window = read();
  if (!read_window) {
    return fail(Error::with_cause(std::string(kInvalidSavedWindow), read_window.error()));
  }
  return read_window;
}

Result<std::optional<events::payload::ContextWindowStarted>> restored_context_window(
    const pi::JsonValue& state, const events::SessionSummary& summary) {
  auto* window = json::find_member(state, "contextWindowState");
  if (!window || window->is_null()) return std::optional<events::payload::ContextWindowStarted>();
  auto restored = QV_TRY(read_saved_context_window(*window));
  // True when the session's log already knows this window id. With the empty summary used when
  // there is no log reader, it is false.
  restored.restored = summary.context_window_ids.contains(restored.window_id);
  if (auto* model = json::find_member(state, "model")) {
    auto provider = json::text_member(*model, "provider");
    auto id = json::text_member(*model, "id");
    // Written as "provider/id", and only when both are present; half a name is never recorded.
    if (provider && id) restored.model = fmt::format("{}/{}", *provider, *id);
  }
  return std::optional(std::move(restored));
}

std::string mcp_left_out_text(std::size_t count) {
  if (count == 1) {
    return fmt::format("{} The one set up in quorvel was left out of this task.",
                       events::kCloudMcpNotePrefix);
  }
  return fmt::format("{} The {} set up in quorvel were left out of this task.",
                     events::kCloudMcpNotePrefix, count);
}

void note_mcp_servers_left_out(
    std::string_view session_id, std::size_t count,
    const std::function<Result<events::SessionSummary>()>& log_summary,
    const std::function<Result<void>(events::AgentEventPayload)>& record) {
  // Nothing left out means nothing to say, and without a recorder the note has nowhere to go.
  if (count == 0 || !record) return;
  auto note = [&]() -> Result<void> {
    if (log_summary) {
      auto summary = QV_TRY(log_summary());
      // The log already holds the note, so a later start of the same session does not repeat it.
      // If the summary cannot be read, the note is skipped and a warning logged; the start goes on
      // either way.
      if (summary.cloud_mcp_note) return ok();
    }
    return record(events::payload::HostNotice{mcp_left_out_text(count)});
  };
  if (auto noted = note(); !noted) {
    log::warn(kPiLogTarget, "task {}: could not say that its MCP servers were left out: {}",
              session_id, noted.error().chain());
  }
}

namespace {

// A run of exactly 36 characters of hexadecimal digits and "-" that reads
// as a UUID.
bool holds_uuid(std::string_view text) {
  // The cast is required: `isxdigit` is undefined for negative values, which a plain char can hold
  // in non-ASCII text.
  auto uuid_char = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; };
  std::size_t start = 0;
  while (start < text.size()) {
    if (!uuid_char(text[start])) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < text.size() && uuid_char(text[end])) ++end;
    // The run is judged whole: a UUID directly followed by "-a" makes a run of 38 characters and
    // does not match.
    if (end - start == 36 && is_uuid_text(text.substr(start, 36))) return true;
    start = end;
  }
  return false;
}

// Marks messages with a web address or an identifier in them, which `first_plain_error_messages`
// keeps out of the text shown to the user.
bool carries_transport_detail(std::string_view text) {
  for (std::string_view scheme : {"http://", "https://", "ws://", "wss://"})
    if (text.find(scheme) != std::string_view::npos) return true;
  return holds_uuid(text);
}

}  // namespace

// Walks from the outermost message inwards and stops at the first transport detail, dropping
// everything beneath it too. For "Could not start" over a message with a URL over "timed out", the
// result is just "Could not start". Blank messages are left out without ending the walk.
std::vector<std::string> first_plain_error_messages(const Error& error) {
  std::vector<std::string> plain;
  for (const Error* cause = &error; cause; cause = cause->cause()) {
    if (http::is_transfer_error(*cause) || carries_transport_detail(cause->text())) break;
    if (!text::trim(cause->text()).empty()) plain.push_back(cause->text());
  }
  return plain;
}

std::string cloud_start_failure_text(const Error& error) {
  auto plain = first_plain_error_messages(error);
  // Happens when the outermost error is itself a transport detail, or when the messages before one
  // are all blank.
  if (plain.empty()) return std::string(kCloudStartFallback);
  std::string text;
  // Outermost first: "A" caused by "B" reads "A: B".
  for (const auto& message : plain) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

// The exit status, when known, explains the silence better than the request's own error, which is
// kept as the cause in both cases.
Error handshake_error(Error error, const std::optional<process::ExitStatus>& exited) {
  if (exited) {
    return Error::with_cause(fmt::format("pi exited during the handshake ({})", exited->describe()),
                             std::move(error));
  }
  return Error::with_cause(std::string(kHandshakeSilent), std::move(error));
}

std::optional<std::string> cloud_model_unavailable_text(const Error& error,
                                                        const std::optional<ModelChoice>& model) {
  // Searches the whole chain, since the marker may sit below wrapping messages. nullopt tells
  // `converse` to go on to the general handshake error.
  if (error.chain().find(kCloudHasNoModel) == std::string::npos) return std::nullopt;
  std::string_view name =
      model && !model->name.empty() ? std::string_view(model->name) : "This model";
  return fmt::format(
      "{} isn't available in cloud tasks yet. Pick another model for this task, or start it on "
      "your computer.",
      name);
}

Result<StartState> drive_pi_session(const std::shared_ptr<LocalAgent>& agent,
                                    const SessionStart& start) {
  auto result = converse(*agent, start);
  if (result) return result;
  log::error(kPiLogTarget, "task {}: start failed: {}", agent->session_id(),
             result.error().chain());
  // Retiring falls to the start's own function when it has one, else the agent is stopped here. A
  // failure to retire is logged, and the caller still gets the error that ended the start.
  if (auto retired = start.retire ? start.retire(agent) : agent->stop(); !retired) {
    log::warn(kPiLogTarget, "task {}: could not retire the failed start: {}", agent->session_id(),
              retired.error().chain());
  }
  return result;
}

}  // namespace quorvel::harness
