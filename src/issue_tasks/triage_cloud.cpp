/*
 * Drives a triage run in the cloud sandbox through its Worker's HTTP interface: waiting for the
 * start, following the output, deleting the run and applying its work locally. A start polls until
 * the run leaves "preparing", records it as running, passes the event stream to the sink, then
 * reads the final phase, because the stream carries output and errors but no result. Deleting
 * writes a local marker before the request is sent and removes the local files only once the
 * Worker has confirmed. Calls block, and failures come back as results.
 */
#include "issue_tasks/triage_cloud.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "issue_tasks/issue_references.h"
#include "platform/http/http_client.h"
#include "sandbox/cloud/review/cloud_checkpoint.h"
#include "sandbox/cloud/task_branch_fetch.h"
#include "sandbox/cloudflare/cloud_exec.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/task_status.h"

namespace quorvel::issue_tasks {
namespace {

constexpr std::string_view kCloudflareLogTarget = "qib_lib::sandbox::cloudflare";

// The phases in which `triage_commit` refuses to touch the run's work.
bool still_working(TriagePhase phase) {
  return phase == TriagePhase::preparing || phase == TriagePhase::queued ||
         phase == TriagePhase::running;
}

// A client supplier in the services wins; the sandbox's own lookup is the fallback when none was
// handed in.
Result<sandbox::CloudSandboxClient> client_of(const IssueTaskServices& services,
                                              std::string_view project) {
  if (services.cloud_client) return services.cloud_client(project);
  return sandbox::cloud_sandbox_client_for_project(project);
}

// A missing key, a value of another type and a document that is no object all give none, so
// callers can pass unchecked replies.
std::optional<std::string> string_of(const nlohmann::ordered_json& value, const char* key) {
  if (value.is_object() && value.contains(key) && value[key].is_string())
    return value[key].get<std::string>();
  return std::nullopt;
}

// A reading that ends the wait for the start, or the failure that ends it.
Result<nlohmann::ordered_json> wait_for_triage_start(const IssueTaskServices& services,
                                                     const sandbox::CloudSandboxClient& client,
                                                     const std::string& id,
                                                     Clock::MonotonicTime deadline,
                                                     const TriageTimings& timings) {
  const std::string path = "/v1/triage/" + triage_path_segment(id);
  // Every reading, the first included, comes one poll interval after the
  // last: a reading that got no usable answer is simply read again.
  while (true) {
    // Without a `pause` service the loop would poll with no wait between readings.
    if (services.pause && !services.pause(timings.poll_interval))
      return fail("The application stopped before the triage run started.");
    // Checked after each pause, so a delete made during the wait ends it. The caller recognises
    // this error and does not send a second delete.
    if (triage_run_is_deleting(id)) return fail(Error::refused(std::string(kTriageCancelled)));
    // No answer, a status outside 2xx other than 401 and 404, and a reply without a phase are only
    // logged and read again; a single bad reading does not end the start.
    auto answer = sandbox::send_for_status(timings.reading_limit, "GET", client, path);
    if (!answer) {
      log::warn(kCloudflareLogTarget, "triage {}: reading the start: {}", id,
                answer.error().chain());
    } else if (answer->status == 401) {
      return fail("The cloud sandbox refused this workspace's zuf key");
    } else if (answer->status == 404) {
      return fail("The triage run\u2019s start was interrupted. Start the triage again.");
    } else if (answer->status < 200 || answer->status > 299) {
      log::warn(kCloudflareLogTarget, "triage {}: reading the start answered HTTP {}: {}", id,
                answer->status, answer->body.dump());
    } else if (const auto phase = string_of(answer->body, "phase"); !phase) {
      log::warn(kCloudflareLogTarget, "triage {}: a reading with no phase: {}", id,
                answer->body.dump());
    } else if (*phase == "failed") {
      const auto why = string_of(answer->body, "error")
                           .value_or("The cloud sandbox could not start the triage run.");
      // The Worker's sentence is matched by its beginning, so a change of its wording there would
      // let it through to the user unshortened.
      if (why.starts_with("No cloud sandbox is free right now")) {
        log::warn(kCloudflareLogTarget, "triage {}: the start found no sandbox free: {}", id, why);
        return fail("No cloud sandbox was free. Start the triage again.");
      }
      return fail(why);
    } else if (*phase != "preparing") {
      // Whatever is neither "failed" nor "preparing" ends the wait, including "error" and "done"
      // from a run that finished between two readings.
      return std::move(answer->body);
    }
    // Tested after the reading, so even a deadline already past gets one reading. The sentence
    // names twenty minutes whatever deadline was passed in.
    if (client.clock->monotonic_now() >= deadline)
      return fail(
          "The cloud sandbox did not start the triage run within twenty minutes. Start the triage "
          "again.");
  }
}

// Reads the run's event stream, sending its output on; the stream's last
// error text, or none.
Result<std::optional<std::string>> follow_triage_run(const sandbox::CloudSandboxClient& client,
                                                     const std::string& id,
                                                     const TriageEventSink& sink) {
  auto request = sandbox::workspace_key_request(client, "POST",
                                                "/v1/triage/" + triage_path_segment(id) + "/run");
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("accept", "text/event-stream");
  request.body = "{}";
  request.time_limit = std::chrono::milliseconds(0);  // the silence limit bounds it
  std::string buffer;
  std::string error_body;
  std::optional<std::string> stream_error;
  bool too_long = false;
  // Handles one complete event. Chunks go to the sink as they arrive; an error is kept until the
  // stream ends, and a later one replaces it. Other event names are ignored.
  const auto take_block = [&](std::string_view block) {
    const auto event = sandbox::read_event_block(block);
    if (!event) return;
    if (event->name == "chunk") {
      if (sink) sink({id, "chunk", event->data, std::nullopt});
    } else if (event->name == "error") {
      // Parsing without exceptions turns bad JSON into a discarded value, which `string_of` reads
      // as none, so the default sentence is used.
      const auto value = nlohmann::ordered_json::parse(event->data, nullptr, false);
      stream_error = string_of(value, "error").value_or("The triage agent stopped");
    }
  };
  http::StreamControl control;
  control.silence_limit = client.silence_limit.value_or(kTriageSilenceLimit);
  // Pieces are cut anywhere, even inside a separator, so they gather in `buffer` and only closed
  // events are taken out. Returning false stops the stream.
  control.on_piece = [&](const http::Response& head, std::string_view piece) {
    // A refused request answers with an ordinary body, not events; it is collected up to a limit
    // for the error sentence below.
    if (head.status < 200 || head.status > 299) {
      if (error_body.size() + piece.size() > sandbox::kCloudBodyLimit) return false;
      error_body.append(piece);
      return true;
    }
    buffer.append(piece);
    while (true) {
      const auto lf = buffer.find("\n\n");
      const auto crlf = buffer.find("\r\n\r\n");
      if (lf == std::string::npos && crlf == std::string::npos) break;
      // Takes whichever separator comes first. In "a\n\nb\r\n\r\n" they stand at 1 and 4, so "a"
      // is taken and 3 characters erased; the next round finds "b" and erases 5.
      const bool use_lf = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
      const auto at = use_lf ? lf : crlf;
      take_block(std::string_view(buffer).substr(0, at));
      buffer.erase(0, at + (use_lf ? 2 : 4));
    }
    // An event that never closes would grow without end.
    if (buffer.size() > sandbox::kLongestEvent) {
      too_long = true;
      return false;
    }
    return true;
  };
  const auto& http = client.http ? *client.http : sandbox::sandbox_http_client();
  const auto outcome = http.stream(request, control);
  // Tested before the end reason, because stopping on an overlong event would otherwise look like
  // a normal stop and return success.
  if (too_long) return fail(std::string(sandbox::kEventTooLong));
  if (outcome.head_received && (outcome.head.status < 200 || outcome.head.status > 299)) {
    const auto body = sandbox::parse_cloud_body(error_body);
    auto sentence =
        sandbox::cloud_sandbox_status_error(static_cast<std::uint16_t>(outcome.head.status), body);
    if (sentence) return fail(*sentence);
    return fail(fmt::format("The cloud sandbox answered HTTP {}", outcome.head.status));
  }
  switch (outcome.end) {
    case http::StreamEnd::kComplete:
    case http::StreamEnd::kStopped:
      return stream_error;
    case http::StreamEnd::kSilent:
      // Whole seconds, rounded down: a limit of 90500 ms is reported as 90.
      return fail(sandbox::silence_error(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(control.silence_limit).count())));
    case http::StreamEnd::kCancelled:
    case http::StreamEnd::kFailed:
      break;
  }
  const auto cause = Error::message(outcome.failure);
  // Tells apart a server that never answered from one that broke off after its head had arrived.
  if (!outcome.head_received)
    return fail(Error::with_cause(std::string(sandbox::kNoAnswer), cause));
  return fail(Error::with_cause(std::string(sandbox::kStoppedAnswering), cause));
}

}  // namespace

// Returns the failure of whichever step failed. Only a failed wait deletes the remote run; a
// failure after that is returned with the run left in place.
Result<void> start_cloud_triage(const IssueTaskServices& services,
                                const sandbox::CloudSandboxClient& client, const std::string& id,
                                Clock::MonotonicTime deadline, const TriageTimings& timings,
                                const TriageEventSink& sink) {
  auto reading = wait_for_triage_start(services, client, id, deadline, timings);
  if (!reading) {
    // A cancelled run already has a delete under way. For other failures the remote run is deleted
    // so that it does not start later with nobody following it; the result of that delete is only
    // logged, and the caller gets the original error.
    if (!is_triage_cancelled(reading.error())) {
      log::warn(kCloudflareLogTarget, "triage {}: the start failed, so deleting it: {}", id,
                reading.error().chain());
      auto deleted =
          sandbox::send_task_request(client, "DELETE", "/v1/triage/" + triage_path_segment(id));
      if (!deleted)
        log::warn(kCloudflareLogTarget, "triage {}: delete: {}", id, deleted.error().chain());
      else if (deleted->status != 404 && (deleted->status < 200 || deleted->status > 299))
        log::warn(kCloudflareLogTarget, "triage {}: delete answered HTTP {}: {}", id,
                  deleted->status, deleted->body.dump());
    }
    return fail(reading.error());
  }
  const auto phase = string_of(*reading, "phase");
  // The run has already ended, so there is no stream to follow and this reading is the final one.
  if (phase == "error" || phase == "done") return update_triage_phase(id, *reading, sink);
  // The record is read afresh, since the wait may have been long; if it is gone, the start ends
  // here before any stream is opened.
  auto run = QV_TRY(find_triage_run(id));
  run.phase = TriagePhase::running;
  if (auto branch = string_of(*reading, "branch")) {
    // The branch is later handed to git.
    if (!sandbox::cloud::is_fetchable_branch(*branch))
      return fail(std::string(sandbox::cloud::kUnsafeCloudBranch));
    run.branch = std::move(*branch);
  }
  // Written before the event goes out, so a listener that reads the record on "phase" finds it
  // running.
  QV_TRY_VOID(write_triage_run_record(run));
  if (sink) sink({id, "phase", std::nullopt, std::nullopt});
  const auto stream_error = QV_TRY(follow_triage_run(client, id, sink));
  // An error event decides the outcome even though the stream itself closed normally.
  if (stream_error) return update_triage_phase(id, *stream_error, sink);
  const auto final_reading =
      QV_TRY(sandbox::send_cloud_request(client, "GET", "/v1/triage/" + triage_path_segment(id)));
  return update_triage_phase(id, final_reading, sink);
}

// Percent-encodes each byte outside letters, digits and "-._~", so an id stays one path segment:
// "a b/c" becomes "a%20b%2Fc".
std::string triage_path_segment(std::string_view id) {
  std::string out;
  // The unsigned type matters: a negative char is undefined for `isalnum`.
  for (const unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Repeats the delete while a repeat may help, then clears the local side. Without confirmation the
// local files stay, so the delete can be tried again later.
Result<void> delete_cloud_triage_run(const IssueTaskServices& services,
                                     const sandbox::CloudSandboxClient& client, std::string_view id,
                                     const TriageTimings& timings) {
  const std::string path = "/v1/triage/" + triage_path_segment(id);
  std::optional<Error> failure;
  bool confirmed = false;
  auto pause = timings.first_pause;
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    auto answer = sandbox::send_for_status(timings.request_limit, "DELETE", client, path);
    bool repeat = true;
    // A 404 counts as confirmed: the run is already gone, perhaps through an earlier try whose
    // answer was lost.
    if (answer && ((answer->status >= 200 && answer->status < 300) || answer->status == 404)) {
      confirmed = true;
      break;
    }
    if (!answer) {
      failure = answer.error();
    } else if (answer->status == 429 || (answer->status >= 500 && answer->status < 600)) {
      failure = Error::message(
          fmt::format("the delete answered HTTP {}: {}", answer->status, answer->body.dump()));
    } else {
      // Other statuses, such as 401, would be the same on the next try, so the loop ends at once.
      repeat = false;
      auto sentence = sandbox::cloud_sandbox_status_error(answer->status, answer->body);
      failure =
          sentence
              ? *sentence
              : Error::message(fmt::format("The cloud sandbox answered HTTP {}", answer->status));
    }
    if (!repeat) break;
    log::warn(kCloudflareLogTarget, "triage {}: delete, try {}: {}", id, attempt, failure->chain());
    // Skips the pause after the last try. With 4 attempts and a first pause of 1 s, the waits are
    // 1, 2 and 4 s.
    if (attempt == timings.attempts) break;
    if (services.pause && !services.pause(pause)) break;
    pause *= 2;
  }
  if (!confirmed) {
    log::warn(kTriageLogTarget, "triage {}: the Worker did not confirm the delete: {}", id,
              failure ? failure->chain() : std::string("no answer"));
    return fail(std::string(kTriageDeleteUnconfirmed));
  }
  QV_TRY_VOID(remove_triage_run_files(id));
  return trash_triage_run(QV_TRY(check_triage_run_kind(id)));
}

Result<std::string> triage_list_json(std::string_view project) {
  auto runs = QV_TRY(list_triage_runs());
  std::erase_if(runs, [&](const TriageRun& run) { return run.project != project; });
  // Newest first; runs with equal start times keep the order in which the store listed them.
  std::ranges::stable_sort(runs, std::greater{}, &TriageRun::started_at);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& run : runs) list.push_back(triage_run_view_json(run));
  return list.dump();
}

Result<void> triage_delete(const IssueTaskServices& services, std::string_view id) {
  const auto run = QV_TRY(find_triage_run(id));
  auto client = client_of(services, run.project);
  // The marker is written even when there is no client and before any request, so the wish to
  // delete outlives a failure or a restart. The client's error is looked at only after this.
  QV_TRY_VOID(write_triage_delete_marker({run.id, run.project}));
  if (client) return delete_cloud_triage_run(services, *client, run.id);
  log::warn(kTriageLogTarget, "triage {}: no cloud sandbox to send the delete to: {}", run.id,
            client.error().chain());
  // The full stops are cut off so that the joined sentence does not read "..".
  std::string reason = client.error().text();
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return fail(reason + ". Quorvel will try again the next time it opens.");
}

// Has the Worker save the work as a branch, fetches that branch into the project, then applies it
// there with the requested action. Each step needs the one before, and the first failure ends the
// call.
Result<nlohmann::ordered_json> triage_commit(const IssueTaskServices& services, std::string_view id,
                                             sandbox::cloud::CloudCommitAction action,
                                             const std::optional<std::string>& message,
                                             const std::optional<std::string>& branch) {
  const auto run = QV_TRY(find_triage_run(id));
  if (still_working(run.phase)) return fail(std::string(kTriageStillWorking));
  const auto client = QV_TRY(client_of(services, run.project));
  const auto reply = QV_TRY(sandbox::send_cloud_request(
      client, "POST", "/v1/triage/" + triage_path_segment(id) + "/checkpoint",
      nlohmann::ordered_json::object()));
  const auto checkpoint = QV_TRY(sandbox::cloud::parse_cloud_checkpoint(reply));
  const auto fetched = QV_TRY(sandbox::cloud::fetch_cloud_branch(
      run.project, checkpoint.remote, checkpoint.token, checkpoint.branch));
  sandbox::cloud::CloudApplyRequest request;
  request.project = run.project;
  request.sandbox_branch = checkpoint.branch;
  // The fetched branch's own start commit is preferred; the one in the run's record stands in when
  // the fetch reports none.
  request.start_revision = fetched.start_commit ? fetched.start_commit : run.start_commit;
  request.action = action;
  request.message = message;
  request.branch = branch;
  const auto applied = QV_TRY(sandbox::cloud::apply_cloud_changes(services.cloud_changes, request));
  nlohmann::ordered_json view;
  view["available"] = true;
  // Adds the files that the fetch held back to the message, so the user learns what was not
  // applied.
  view["message"] =
      sandbox::cloud::describe_left_out_files(applied.message, action, fetched.held_back);
  view["phase"] = "ready";
  view["sessionId"] = nullptr;
  view["changedFiles"] = checkpoint.changed;
  view["cloud"] = true;
  view["reviewRevision"] = nullptr;
  view["landed"] = nullptr;
  // JSON null rather than an empty string when applying named no branch.
  view["branch"] =
      applied.branch.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(applied.branch);
  view["stoppedConfirmed"] = nullptr;
  return view;
}

}  // namespace quorvel::issue_tasks
