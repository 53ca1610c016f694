/*
 * Opens a session's cloud task while the sandbox operations lock is held: it joins the running
 * task if the caller asks and that works, and otherwise runs a whole launch. The launch passes one
 * mutable record through its steps and saves it after each milestone, so a later attempt can skip
 * work already recorded, such as the pushed start commit. The home travels under its hash, and a
 * locally stored copy of that hash decides whether the next start may leave the home out. The
 * order matters throughout: record before start, credential before container access, and stored
 * hash cleared before a start and saved only after the home is confirmed.
 */
#include "sandbox/cloudflare/task_launch.h"

#include <fmt/format.h>

#include <memory>

#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/cloudflare/baseline_push.h"
#include "sandbox/cloudflare/cloud_exec.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/cloudflare_services.h"
#include "sandbox/cloudflare/repository_env.h"
#include "sandbox/cloudflare/start_key.h"
#include "sandbox/cloudflare/task_status.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/land/start_commit.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_files.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/working_state.h"
#include "store/session_index.h"

namespace quorvel::sandbox {
namespace {

using Json = nlohmann::ordered_json;

// Both flags are per thread, so a marker held on one thread is not seen from another. They start
// out false.
thread_local bool reopen_marked = false;
thread_local bool keep_marked = false;

constexpr std::string_view kCopyingProject = "Copying your project into the cloud sandbox";
constexpr std::string_view kStartingSandbox = "Starting the cloud sandbox";

// A launch without an application has no reporter, so a null setup is normal here and the phase is
// simply not reported.
void advance(SetupReporter* setup, SetupPhase phase) {
  if (setup) advance_setup_phase(*setup, phase);
}

// A snapshot the record names is passed by that name, and an unnamed one is passed as an empty
// tree. A record that still holds its trees itself must therefore have them stored before this
// runs, or the empty trees would be recorded in their place.
Result<void> save_record(Metadata& record) {
  const SnapshotSource baseline =
      record.baseline.empty() ? SnapshotSource{FileTree{}} : SnapshotSource{record.baseline};
  const SnapshotSource current =
      record.current.empty() ? SnapshotSource{FileTree{}} : SnapshotSource{record.current};
  return record_cloud_sandbox_state(record, baseline, current);
}

void report_copying_project(const CloudLaunchServices& services, SetupReporter* setup,
                            std::string_view session_id) {
  if (services.app)
    emit_sandbox_lifecycle(*services.app, session_id, SandboxPhase::Preparing, kCopyingProject);
  advance(setup, SetupPhase::kBaseline);
}

// The bundle flag goes both to the caller's local, which this launch uses, and to the record,
// where it spares a relaunch the question. Nothing is saved here: the caller has to call
// save_record afterwards.
Result<BaselineRepository> ask_baseline(Metadata& record, const CloudSandboxClient& client,
                                        std::string_view project_key, bool& home_bundles) {
  auto baseline = QV_TRY(request_baseline_repository(client, project_key));
  home_bundles = baseline.home_bundles;
  record.home_bundles = baseline.home_bundles;
  return baseline;
}

// A project that belongs to no workspace gets the id "dev", so the project key can still be built.
std::string workspace_id_of(const std::string& project, const CloudEnv& env) {
  auto id = projects::workspace_for_path(projects::resolved_workspace_env(env.workspaces), project);
  return id ? *id : std::string("dev");
}

// Tries the cheap start first, with "homeBundle" naming the hash in place of the "home" files. If
// the service has no such bundle, the untouched body is sent with the files inline, and the bundle
// is then uploaded so a later start can find it. The upload comes after the successful inline
// start, so a failed start uploads nothing.
Result<Json> start_with_bundle(std::string_view id, const CloudSandboxClient& client,
                               const Json& body, const std::string& hash,
                               const std::string& project_key, const FileTree& home,
                               const CloudLaunchServices& services) {
  Json bundled = body;
  bundled.erase("home");
  bundled["homeBundle"] = hash;
  // Forgotten before the request, so a start that fails leaves no stored hash claiming that the
  // container holds a home. check_home_bundle stores it again once the home is confirmed.
  clear_home_hash(id);
  auto answer = start_cloud_task(id, client, bundled, services.policy);
  if (answer) {
    log::info(kCloudflareLogTarget, "setup bundle: cache hit ({})", hash);
    return answer;
  }
  // Only a missing bundle justifies a second start. Any other error would not be cured by sending
  // the files, so it goes back to the caller as it is.
  if (!is_bundle_missing(answer.error())) return answer;
  log::info(
      kCloudflareLogTarget,
      "setup bundle: no cached copy to start from ({}), so the start sends the home inline ({})",
      answer.error().chain(), hash);
  auto inline_answer = QV_TRY(start_cloud_task(id, client, body, services.policy));
  // The upload runs on the application's workers, so the start and the
  // session never wait for it while shutdown does (one not begun by then is
  // dropped). Without the application nothing would own it: it runs here.
  auto upload = [client, project_key, hash, home](std::stop_token stop) {
    if (!stop.stop_requested()) upload_home_bundle(client, project_key, hash, home);
  };
  if (services.app)
    (void)services.app->runtime().spawn(std::move(upload));
  else
    upload(std::stop_token());
  return inline_answer;
}

// True only when the stored text, trimmed, is exactly 64 characters and equals the hash. An
// absent, empty or cut-off entry counts as not held, which costs one full send rather than a start
// without its home.
bool holds_hash(std::string_view id, const std::string& hash) {
  const auto stored = load_home_hash(id);
  if (!stored) return false;
  const auto text = text::trim(*stored);
  return text.size() == 64 && text == hash;
}

void write_home_bundle_marker(const CloudSandboxClient& client, std::string_view id,
                              const std::string& hash) {
  // The container's marker is written first and the local hash only after it succeeded, so the
  // local side does not claim more than the container confirms. A failure is only logged: the
  // callers have cleared the local hash before the start, so the next start carries the home
  // again.
  auto written = cloud_task_fs_call(
      client, id, "write", Json{{"path", kHomeMarkerPath}, {"content", hash::base64_encode(hash)}});
  if (written) {
    save_home_hash(id, hash);
    return;
  }
  log::warn(
      kCloudflareLogTarget,
      "sandbox {}: the home bundle's marker was not written, so the next start sends it again: {}",
      id, written.error().chain());
}

// Works on a copy, so the caller's client keeps its own credential and can still be used for
// starts.
CloudSandboxClient with_credential(CloudSandboxClient client, const CredentialEntry& credential) {
  client.credential = credential;
  return client;
}

// The hook copies the callback and the id, so it depends on neither the services object nor the
// caller's string after this returns. Without a callback the hook itself is empty.
LapseHook lapse_hook(const CloudLaunchServices& services, std::string id) {
  auto lapsed = services.credential_lapsed;
  if (!lapsed) return {};
  return [lapsed, id](std::string text) { lapsed(id, std::move(text)); };
}

void write_carried_skills(std::string_view id, const std::set<std::string>& names) {
  // The inner lambda gives QV_TRY a Result to return into, so both failures, finding the folder
  // and writing the file, end in the single warning below. The launch goes on without the file.
  auto written = [&]() -> Result<void> {
    const auto dir = QV_TRY(sandbox_dir(id));
    return write_file_atomic(dir / kCarriedSkillsFile, Json(names).dump());
  }();
  if (!written)
    log::warn(kSandboxLogTarget, "sandbox {}: the names of its skills were not written: {}", id,
              written.error().chain());
}

// One limit over the whole write: every send and every wait for a free sandbox.
void write_attachments_ignore(const CloudSandboxClient& client, std::string_view id,
                              std::chrono::milliseconds limit) {
  // The answer has three outcomes: an error, a call that ran out of time (a value that tests
  // false), and a finished write. The pattern "*" makes Git ignore everything in the attachments
  // folder, this file included. Neither failure stops the launch.
  auto written = cloud_task_fs_call_within(
      limit, client, id, "write",
      Json{{"path", kAttachmentsIgnorePath}, {"content", hash::base64_encode("*\n")}});
  if (written && *written) return;
  if (written) {
    log::warn("qib_lib::sandbox::attach",
              "sandbox {}: the attachments ignore file was not written in time", id);
  } else {
    log::warn("qib_lib::sandbox::attach",
              "sandbox {}: the attachments ignore file was not written: {}", id,
              written.error().chain());
  }
}

Result<void> mark_active(std::string_view id) {
  (void)QV_TRY(modify_sandbox_lifecycle(id, [](Record& record) {
    record.last_activity = lifecycle_now(*SystemClock::instance());
    record.stopped_at.reset();
    record.unknown_to.reset();
  }));
  return ok();
}

// An error becomes an empty value. The caller compares two keys and treats a missing one as "not
// known to be equal", so a key that cannot be read does not fail the opening.
std::optional<std::string> start_key(std::string_view id, const CloudEnv& env) {
  auto key = sandbox_cloud_project_key(id, env);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Joins a task that is still running, without starting or stopping anything. Each failed check
// returns an error, which the caller takes as a cue to launch instead, so the checks run from
// cheap to costly: client, token, status request, then link.
Result<OpenedCloudTask> try_reopen(std::string_view id, const CloudLaunchServices& services) {
  auto client = cloud_client_for_sandbox(id, services.env);
  if (!client) {
    log::warn(kCloudflareLogTarget, "sandbox {}: no reopen: {}", id, client.error().chain());
    return fail(client.error());
  }
  // Read once, so the position the link resumes from and the one logged after it opened are the
  // same.
  const auto cursor = load_agent_cursor(id);
  // Looks the token up afresh at each call instead of keeping the first result, because the
  // credential may be renewed in the meantime.
  auto token_now = [&]() -> std::optional<std::string> {
    if (!client->credential) return std::nullopt;
    auto current = current_task_token(client->credential);
    if (!current || !current->token) return std::nullopt;
    return current->token->token;
  };
  // Without a token no link can be made, so the status request, which may take up to ten seconds,
  // is not even sent.
  if (!token_now()) return fail("no current task token");
  auto phase = read_cloud_task_phase(std::chrono::seconds(10), *client, id);
  if (!phase) {
    log::warn(kCloudflareLogTarget, "sandbox {}: no reopen: its status could not be read: {}", id,
              phase.error().chain());
    return fail(phase.error());
  }
  if (*phase != CloudTaskPhase::kRunning) {
    log::info(kCloudflareLogTarget, "sandbox {}: no reopen: the task is {}", id,
              *phase == CloudTaskPhase::kStopped ? "Stopped" : "Missing");
    return fail("not running");
  }
  // Asked again because the token seen before the status request may have been replaced or have
  // lapsed while that request ran.
  auto token = token_now();
  if (!token) return fail("no current task token");
  auto link = services.connect_link(
      AgentLinkRequest{CloudTaskClient{*client, std::string(id)}, *token, cursor});
  if (!link) {
    reopened_link_failed(id, link.error());
    return fail(link.error());
  }
  OpenedCloudTask opened{std::move(*link)};
  opened.reopened = true;
  // The callback runs later, once the link has opened, so it owns a copy of the id instead of the
  // view passed in here.
  opened.link_opened = [app = services.app, id = std::string(id), cursor] {
    log::info(kCloudflareLogTarget, "sandbox {}: link opened again with its token, after entry {}",
              id, cursor ? fmt::format("Some({})", *cursor) : std::string("None"));
    if (app) emit_sandbox_lifecycle(*app, id, SandboxPhase::Running, kSandboxRunning);
  };
  return opened;
}

}  // namespace

void reopened_link_failed(std::string_view session_id, const Error& error) {
  log::warn(kCloudflareLogTarget, "sandbox {}: the link would not open again: {}", session_id,
            error.chain());
}

void stop_failed_launch(std::string_view session_id, const CloudEnv& env) {
  // The task's runtime work ends with it and its stop is recorded, so the
  // sweep and the sandbox view see it stopped.
  auto stopped = stop_cloud_task(*cloudflare_sandbox_services(env), session_id);
  if (!stopped)
    log::warn(kCloudflareLogTarget, "sandbox {}: cloud stop: {}", session_id,
              stopped.error().chain());
  else if (stopped->problem)
    log::warn(kCloudflareLogTarget, "sandbox {}: cloud stop: {}", session_id,
              stopped->problem->chain());
}

Json build_start_body(std::string_view project_key, std::string_view start_branch,
                      std::string_view task_branch, std::string_view name, std::string_view email,
                      Json home, Json env) {
  return Json{{"project", project_key},  {"startRef", start_branch},
              {"branch", task_branch},   {"identity", {{"name", name}, {"email", email}}},
              {"home", std::move(home)}, {"env", std::move(env)}};
}

// The project is settled first, then the home is assembled, then one of three starts is sent: by
// bundle hash when the service supports it, with an empty home when the task is believed to hold
// it already, or with the home inline. The delivery it returns tells check_home_bundle which
// confirmation is still needed.
Result<ShippedTask> ship_and_start_cloud_task(Metadata& record, const CloudSandboxClient& client,
                                              SetupReporter* setup,
                                              const CloudLaunchServices& services,
                                              const std::optional<std::string>& model,
                                              const std::string& project_path, const Json& env) {
  const auto& id = record.id;
  const auto project_key =
      cloud_project_key(workspace_id_of(record.source, services.env), record.source);
  bool home_bundles = record.home_bundles.value_or(false);
  // Both fields are needed to skip the push. A record with a start commit but no baseline
  // repository has not been shipped yet and takes the other branch.
  if (record.start_commit && record.baseline_repo) {
    // This tests whether the flag was ever recorded, not whether it is true: a stored false counts
    // as an answer and is not asked for again.
    if (!record.home_bundles) {
      report_copying_project(services, setup, id);
      (void)QV_TRY(ask_baseline(record, client, project_key, home_bundles));
      QV_TRY_VOID(save_record(record));
    }
    log::info(kCloudflareLogTarget, "sandbox {}: relaunch keeps start commit {}", id,
              *record.start_commit);
  } else {
    report_copying_project(services, setup, id);
    const auto baseline = QV_TRY(ask_baseline(record, client, project_key, home_bundles));
    advance(setup, SetupPhase::kPushing);
    // A task given a commit to start from (an issue task's pinned base)
    // starts from that commit's files, on that commit, not the checkout's.
    const auto& from = record.start_commit ? record.start_commit : record.start_from;
    const auto commits = QV_TRY(make_start_commit(record.source, id, from));
    // An empty result without an error means there is no Git project to make a commit from, which
    // gets its own message for the user.
    if (!commits) return fail(std::string(kNeedsGitProject));
    QV_TRY_VOID(push_start_commit(record.source, id, baseline, client.base_url));
    // Set only after the push succeeded. If the push fails, the baseline repository stays unset
    // and the next launch ships again instead of relying on a commit the service may not have.
    record.start_commit = commits->start;
    record.baseline_repo = baseline.name;
    QV_TRY_VOID(save_record(record));
    // Released only after the new start commit is saved, so there is no moment when the record
    // depends on a commit whose reference has already been dropped.
    if (record.start_from && services.release_start_from)
      services.release_start_from(record.source, id);
  }
  const auto name = git_config_value(record.source, "user.name").value_or("quorvel Sandbox");
  const auto email =
      git_config_value(record.source, "user.email").value_or(std::string(kSandboxIdentityEmail));
  advance(setup, SetupPhase::kStaging);

  const auto home = QV_TRY(assemble_home_files(services.home, project_path, model));
  ShippedTask shipped;
  shipped.carried_skills = carried_skill_names(home);
  // One hash serves as the bundle's name, the text of the container's marker and the value stored
  // locally, so all three can be compared directly.
  const auto hash = home_hash(home);
  shipped.delivery.hash = hash;
  advance(setup, SetupPhase::kStarting);

  // An env that is not a JSON object is replaced by an empty one, so the start body has an object
  // there either way.
  auto env_object = Json::object();
  if (env.is_object()) env_object = env;
  auto body = build_start_body(project_key, start_branch_name(id), sandbox_branch_name(id), name,
                               email, file_map_to_json(home), env_object);
  // On this route `skipped` stays false even when the bundle was found, so check_home_bundle
  // either accepts the answer's echo of the hash or writes the marker, and does not start the task
  // again.
  if (home_bundles) {
    ProjectRuntimeProfile profile;
    // Without a callback or a start commit, the profile keeps its default, "heavy", and no project
    // context is sent.
    if (services.project_profile && record.start_commit)
      profile = services.project_profile(record.source, *record.start_commit);
    body["runtime"] = Json{{"profile", profile.profile}, {"lazy", true}};
    body["homeHash"] = hash;
    if (profile.project_context) body["projectContext"] = *profile.project_context;
    shipped.answer = QV_TRY(start_with_bundle(id, client, body, hash, project_key, home, services));
    return shipped;
  }
  // The local hash is only a belief about the container, which may have been replaced since. The
  // complete body is therefore kept in the delivery, so that check_home_bundle can start again
  // with the files if the marker disagrees.
  if (holds_hash(id, hash)) {
    log::info(kCloudflareLogTarget,
              "sandbox {}: the task holds this home bundle, so the start sends none", id);
    shipped.delivery.skipped = true;
    shipped.delivery.full_body = body;
    auto light = body;
    light["home"] = Json::object();
    shipped.answer = QV_TRY(start_cloud_task(id, client, light, services.policy));
    return shipped;
  }
  // The home differs from the stored one or none is stored. The old hash goes before the start, so
  // a failure on the way cannot leave it describing a container that has changed.
  clear_home_hash(id);
  shipped.answer = QV_TRY(start_cloud_task(id, client, body, services.policy));
  return shipped;
}

// Settles whether the container holds the home, in three ways: the answer confirms it, the home
// was just sent and the marker is written, or the home was left out and the marker is read. Only
// the last can lead to a second start, and callers must then use the returned answer and
// credential instead of those they passed in.
Result<std::pair<Json, CredentialEntry>> check_home_bundle(
    Json answer, const HomeDelivery& delivery, const CloudSandboxClient& client,
    CredentialEntry credential, std::string_view id, const CloudLaunchServices& services) {
  const auto& hash = delivery.hash;
  // The service itself confirms the home when its answer repeats the hash and describes a runtime.
  // That is enough to store the hash without a call into the container.
  if (answer.is_object() && answer.contains("homeHash") && answer["homeHash"] == hash &&
      answer.contains("runtime") && answer["runtime"].is_object()) {
    save_home_hash(id, hash);
    return std::pair{std::move(answer), std::move(credential)};
  }
  if (!delivery.skipped) {
    write_home_bundle_marker(with_credential(client, credential), id, hash);
    return std::pair{std::move(answer), std::move(credential)};
  }
  const CaptureLimits limits{
      .output_limit = 1024,
      .diagnostics_limit = 4096,
      .time_limit = std::chrono::seconds(60),
      .output_exceeded = "The home bundle's marker is longer than a hash",
      .diagnostics_exceeded = "Reading the home bundle's marker wrote too many diagnostics",
      .failed = "The home bundle's marker could not be read",
      .timed_out = "Reading the home bundle's marker timed out"};
  // The path is passed as an argument, so the shell does not parse it as code. "|| :" turns a
  // missing marker into empty output with a successful exit: it then counts as a different home,
  // while `read` fails only when the command itself could not be run or broke a limit.
  auto read = run_cloud_command(
      with_credential(client, credential), id,
      {"/bin/sh", "-c", "cat -- \"$1\" 2>/dev/null || :", "sh", std::string(kHomeMarkerPath)},
      "/workspace", Json::object(), limits);
  if (!read) {
    log::warn(kCloudflareLogTarget,
              "sandbox {}: could not read the home bundle's marker, so it is sent again: {}", id,
              read.error().chain());
  } else if (text::trim(text::to_valid_utf8(*read)) == hash) {
    return std::pair{std::move(answer), std::move(credential)};
  } else {
    log::info(kCloudflareLogTarget,
              "sandbox {}: the container does not hold this home bundle, so it is sent again", id);
  }
  // Both an unreadable and a different marker end here. The local hash is dropped first, so that
  // if the second start fails, the next launch sends the home in full.
  clear_home_hash(id);
  auto again = QV_TRY(start_cloud_task(id, client, delivery.full_body, services.policy));
  // The second start's answer brings its own credential, so the marker is written with that one
  // and not with the one from the first start.
  auto renewed = install_task_credential(id, again, client, lapse_hook(services, std::string(id)));
  write_home_bundle_marker(with_credential(client, renewed), id, hash);
  return std::pair{std::move(again), std::move(renewed)};
}

// Runs the launch in a fixed order: the record is marked created, the task is started, its
// credential is installed, the home is confirmed, the record is marked seeded, and the link is
// made. An error at any step returns at once and leaves stopping the task to the caller.
Result<OpenedCloudTask> launch_cloud_task(Metadata& record, const FileTree& sandbox_file,
                                          const CloudLaunchServices& services) {
  const std::string id = record.id;
  const std::string project = text::to_valid_utf8(record.source);
  std::optional<SetupReporter> reporter;
  if (services.app) reporter = new_setup_progress(*services.app, id);
  SetupReporter* setup = reporter ? &*reporter : nullptr;
  // A record that is already shipped begins at staging, since its baseline and push phases will
  // normally be skipped.
  advance(setup, record.start_commit && record.baseline_repo ? SetupPhase::kStaging
                                                             : SetupPhase::kBaseline);
  const auto client = QV_TRY(cloud_sandbox_client_for_project(project, services.env));
  if (services.app)
    emit_sandbox_lifecycle(*services.app, id, SandboxPhase::Starting, kStartingSandbox);
  // Saved before the first start request, so the record says a sandbox may exist even if a later
  // step fails.
  record.created = true;
  QV_TRY_VOID(save_record(record));

  std::optional<std::string> model;
  std::string project_path = project;
  // The session index only refines the defaults. Without a row, or with empty fields, the launch
  // goes on with no model and with the record's source as project path.
  if (auto row = store::session_index().find_session_item(id); row && *row) {
    if (!(*row)->model.empty()) model = (*row)->model;
    if (!(*row)->project_path.empty()) project_path = (*row)->project_path;
  }
  const auto declared = read_repository_sandbox_env(sandbox_file);
  auto env = Json::object();
  for (const auto& [name, value] : declared.accepted) env[name] = value;

  auto shipped =
      QV_TRY(ship_and_start_cloud_task(record, client, setup, services, model, project_path, env));
  write_carried_skills(id, shipped.carried_skills);
  {
    const auto& answer = shipped.answer;
    auto text_of = [&](const char* key, std::string fallback) {
      return answer.is_object() && answer.contains(key) && answer[key].is_string()
                 ? answer[key].get<std::string>()
                 : fallback;
    };
    const bool fresh = answer.is_object() && answer.contains("fresh") && answer["fresh"] == true;
    log::info(kCloudflareLogTarget, "sandbox {}: cloud fork {} on {} ({})", id,
              text_of("fork", "unknown"), text_of("branch", sandbox_branch_name(id)),
              fresh ? "cloned" : "resumed");
  }
  // Installed before the home check, because that check writes or reads the marker inside the
  // container with this credential.
  auto credential = install_task_credential(id, shipped.answer, client, lapse_hook(services, id));
  auto [answer, checked] = QV_TRY(check_home_bundle(std::move(shipped.answer), shipped.delivery,
                                                    client, std::move(credential), id, services));
  // Tested after the check and not before, since a second start may have replaced the credential.
  if (!checked) return fail(std::string(kNoTaskToken));
  record.seeded = true;
  QV_TRY_VOID(save_record(record));
  auto task = QV_TRY(cloud_client_for_task(project, id, services.env));
  log_repository_sandbox_env(id, declared);
  std::optional<bool> ready;
  if (answer.is_object() && answer.contains("runtime") && answer["runtime"].is_object()) {
    const auto& runtime = answer["runtime"];
    if (runtime.contains("ready") && runtime["ready"].is_boolean())
      ready = runtime["ready"].get<bool>();
  }
  // Three states: true, false and not stated. Only an explicit false skips the write; an empty
  // optional also differs from false, so an answer without "ready" still gets the ignore file.
  if (ready != false) write_attachments_ignore(task.client, id, services.attachment_time_limit);
  const auto token =
      QV_TRY(task_token_for_request(task.client.credential ? task.client.credential : checked));
  if (!services.connect_link) return fail("This build has no way to reach a cloud task's agent.");
  OpenedCloudTask opened{
      QV_TRY(services.connect_link(AgentLinkRequest{task, token.token, load_agent_cursor(id)}))};
  // The callback outlives this function, so the reporter moves into it. The shared pointer lets
  // copies of the callback report to the same reporter, and `setup`, which pointed at the local
  // one, must not be used from here on.
  opened.link_opened = [app = services.app, id,
                        reporter =
                            std::make_shared<std::optional<SetupReporter>>(std::move(reporter))] {
    if (app) emit_sandbox_lifecycle(*app, id, SandboxPhase::Running, kSandboxRunning);
    if (*reporter) advance_setup_phase(**reporter, SetupPhase::kReady);
  };
  return opened;
}

// Loads the record, tries a reopen if asked, and otherwise launches and notes which key the start
// was made with. The lock is held to the end, so stop_failed_launch also runs under it.
Result<OpenedCloudTask> open_cloud_sandbox_session(const CloudOpenRequest& request,
                                                   const CloudLaunchServices& services) {
  const auto& id = request.session_id;
  // The start rewrites the record several times; no other change of the
  // sandbox may come between its reading and its last write.
  auto ops = lock_sandbox_ops(id);
  std::lock_guard hold(*ops);
  auto record = QV_TRY(load_sandbox_state(id));
  // Refused before anything is changed, so the record and files of such a task stay as they were.
  if (record.backend == SandboxBackend::kRetired) return fail(std::string(kRetiredLocalTask));
  // An older record names no snapshot: it holds its trees itself.
  std::optional<State> held_trees;
  if (record.baseline.empty() || record.current.empty())
    held_trees = QV_TRY(load_sandbox_manifest(id));
  QV_TRY_VOID(mark_active(id));
  if (request.reopen) {
    // A failed reopen is not reported to the caller: its error is dropped here and the launch
    // below takes over.
    if (auto reopened = try_reopen(id, services)) return reopened;
  }
  // The launch rewrites the record by its references, so the trees are
  // stored first rather than lost.
  if (held_trees)
    QV_TRY_VOID(record_cloud_sandbox_state(record, held_trees->baseline, held_trees->current));
  // Taken before the launch so it can be compared with the key afterwards; see the comparison
  // below.
  const auto key_before = start_key(id, services.env);
  FileTree sandbox_file;
  // The launch needs just one file from the current snapshot, so only that entry is copied. With
  // no snapshot or no such file the tree stays empty.
  if (!record.current.empty()) {
    const auto dir = QV_TRY(sandbox_dir(id));
    auto tree = QV_TRY(read_snapshot_manifest(dir, record.current));
    if (auto found = tree.find(std::string(kRepositorySandboxFile)); found != tree.end())
      sandbox_file.insert(*found);
  }
  auto link = launch_cloud_task(record, sandbox_file, services);
  if (!link) {
    // A start still running on the service may yet succeed, so it is left alone, as is a task the
    // caller wants kept. Any other failure stops the task.
    if (!request.keep_task && !is_still_starting(link.error()))
      stop_failed_launch(id, services.env);
    return link;
  }
  const auto key_after = start_key(id, services.env);
  auto recorded = modify_sandbox_lifecycle(id, [&](Record& lifecycle) {
    // The key is stored only if it was readable both times and did not change. If it was K1 before
    // the launch and K2 after, nothing tells which one the start used, so the field is cleared
    // rather than guessed.
    if (key_before && key_after && *key_before == *key_after)
      lifecycle.started_with = *key_after;
    else
      lifecycle.started_with.reset();
  });
  // The task is already running with its link made, so failing to record the key is only logged
  // and the link is still returned.
  if (!recorded)
    log::warn("qib_lib::sandbox::runtime", "sandbox {}: the start's key was not recorded: {}", id,
              recorded.error().chain());
  return link;
}

ReopenAttemptMarker::ReopenAttemptMarker() : ScopedFlag(reopen_marked) {}
KeepTaskMarker::KeepTaskMarker() : ScopedFlag(keep_marked) {}
// Reports the calling thread's flag. The opening above does not consult it:
// open_cloud_sandbox_session goes by the `reopen` and `keep_task` fields of its request, so a
// marker has an effect only where a caller carries it over into them.
bool reopen_attempt_marked() { return reopen_marked; }
bool keep_task_marked() { return keep_marked; }

}  // namespace quorvel::sandbox
