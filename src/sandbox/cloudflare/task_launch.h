// Opening a session's cloud task for its agent: under the sandbox
// operations lock, the task that kept working is reopened when the caller
// asks for it and that is possible, else a task is launched afresh. A
// launch ships the project (its start commit pushed to the project's
// baseline repository), carries the agent's home inline or by hash, starts
// the task with its waits, keeps the task's own credential, checks the home
// marker in the container, prepares the attachments folder and opens the
// agent link, reporting its setup phases ("session_setup") and the sandbox
// lifecycle on the way. A failed launch stops the task unless the start is
// still running on the service or the caller keeps the task.
//
// Threads: any worker; blocks for the whole launch (requests, git, waits).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/scoped_flag.h"
#include "platform/process/command.h"
#include "platform/shell/shell.h"
#include "sandbox/cloudflare/home_files.h"
#include "sandbox/cloudflare/task_credential.h"
#include "sandbox/cloudflare/task_start.h"
#include "sandbox/store/state_record.h"
#include "sandbox/workspace/setup_progress.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kRetiredLocalTask =
    "This task ran in a local VM this build no longer supports. Its files were kept.";
inline constexpr std::string_view kNoTaskToken =
    "The cloud sandbox issued no task token, so its agent cannot be reached";
inline constexpr std::string_view kNeedsGitProject =
    "The cloud sandbox needs a Git project. Initialize one, then start the task again.";
inline constexpr std::string_view kHomeMarkerPath = "/home/agent/.quorvel/home/current";
inline constexpr std::string_view kAttachmentsIgnorePath =
    "/workspace/.quorvel/attachments/.gitignore";
inline constexpr std::string_view kCarriedSkillsFile = "carried-skills.json";
inline constexpr std::string_view kSandboxRunning =
    "Cloud sandbox · the agent keeps working while this computer is away";

// What the link needs to reach the task's agent.
struct AgentLinkRequest {
  CloudTaskClient task;
  std::string token;  // never logged
  std::optional<std::uint64_t> cursor;
  // The key the link signs its notices and asks with; it never leaves this machine.
  std::string control_key{};
  // The session's last turn may have ended while no link was up.
  bool close_turn_on_replay = false;
  // The provider of the session's model, lent as soon as the link runs.
  std::optional<std::string> lend_at_start{};
};
// The local end of the link: a program whose standard input and output
// carry the agent's lines.
using AgentLinkConnector = std::function<Result<process::Command>(const AgentLinkRequest&)>;

struct CloudOpenRequest {
  std::string session_id;
  // Try the running task first (the attach path).
  bool reopen = false;
  // A failed launch leaves the task as it is.
  bool keep_task = false;
};

// The profile of a project at its start commit, for a start that names its
// home by hash: "light" or "heavy", and the project context when there is one.
struct ProjectRuntimeProfile {
  std::string profile = "heavy";
  std::optional<nlohmann::ordered_json> project_context;
};

struct CloudLaunchServices {
  shell::App* app = nullptr;  // events; none in some tests
  CloudEnv env;
  StartPolicy policy;
  HomeSources home;
  AgentLinkConnector connect_link;
  // Pauses the session's sandbox after its credential lapsed; may be empty.
  std::function<void(std::string session_id, std::string lapse)> credential_lapsed;
  // Empty: every project starts "heavy" without a context.
  std::function<ProjectRuntimeProfile(const std::string& project, const std::string& start_commit)>
      project_profile;
  // Waits of the attachments ignore file.
  std::chrono::milliseconds attachment_time_limit{std::chrono::seconds(10)};
  // Lets go of the reference that kept a record's "start_from" commit (an
  // issue task's base) once the start commit is made from it; may be empty.
  std::function<void(const std::string& project, const std::string& session_id)> release_start_from;
};

// How a start treated the home.
struct HomeDelivery {
  std::string hash;
  bool skipped = false;
  // With `skipped`: the start body with the home inline, for a second start.
  nlohmann::ordered_json full_body;
};

struct ShippedTask {
  nlohmann::ordered_json answer;
  HomeDelivery delivery;
  std::set<std::string> carried_skills;
};

nlohmann::ordered_json build_start_body(std::string_view project_key, std::string_view start_branch,
                                        std::string_view task_branch, std::string_view name,
                                        std::string_view email, nlohmann::ordered_json home,
                                        nlohmann::ordered_json env);

// Ships the project when the record has not yet, assembles the home and
// starts the task; `record` keeps the start commit, baseline and flag.
Result<ShippedTask> ship_and_start_cloud_task(Metadata& record, const CloudSandboxClient& client,
                                              SetupReporter* setup,
                                              const CloudLaunchServices& services,
                                              const std::optional<std::string>& model,
                                              const std::string& project_path,
                                              const nlohmann::ordered_json& env);

// Confirms, writes or verifies the home marker; may start the task again
// with the home attached, whose answer and credential then replace these.
Result<std::pair<nlohmann::ordered_json, CredentialEntry>> check_home_bundle(
    nlohmann::ordered_json answer, const HomeDelivery& delivery, const CloudSandboxClient& client,
    CredentialEntry credential, std::string_view session_id, const CloudLaunchServices& services);

// The local end of an opened task's link, and what is told once the link
// has opened: the task running and, for a launch, its setup ready. Nothing
// is told of a link that would not open.
struct OpenedCloudTask {
  process::Command link;
  std::function<void()> link_opened{};
  // The link goes to the task that kept working (a reopen).
  bool reopened = false;
};

Result<OpenedCloudTask> launch_cloud_task(Metadata& record, const FileTree& sandbox_file,
                                          const CloudLaunchServices& services);

Result<OpenedCloudTask> open_cloud_sandbox_session(const CloudOpenRequest& request,
                                                   const CloudLaunchServices& services);

// A reopened link that would not open: logged, before the caller launches
// the task afresh.
void reopened_link_failed(std::string_view session_id, const Error& error);

// Stops the task of a launch that failed, its runtime work cancelled and the
// stop recorded; trouble is logged. The caller holds the sandbox operations
// lock or runs where no other change of the sandbox can come.
void stop_failed_launch(std::string_view session_id, const CloudEnv& env = {});

// Task-scoped markers for the opening of a cloud task, held by the callers
// around the work on their own thread (the agent's start blocks it): the
// attach path asks for a reopen before a launch, and work that must leave
// the task as it is keeps a failed launch from stopping it.
class ReopenAttemptMarker : ScopedFlag {
 public:
  ReopenAttemptMarker();
};
class KeepTaskMarker : ScopedFlag {
 public:
  KeepTaskMarker();
};
bool reopen_attempt_marked();
bool keep_task_marked();

}  // namespace quorvel::sandbox
