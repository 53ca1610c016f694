// What the issue tasks need of the rest of the application, handed in by
// src/app: the session's workflow runs, the session index, the issue
// workflow's start check, the session manager's send, the user's skills
// folder, the window's events and the worker pool.
//
// Threads: every member may be called from any worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "issue_tasks/issue_references.h"
#include "sandbox/cloud/review/cloud_changes.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "workflow/records/words.h"

namespace quorvel::issue_tasks {

// One workflow run of a session, as far as the issue tasks read it.
struct SessionRun {
  std::string workflow;
  workflow::WorkflowStatus status = workflow::WorkflowStatus::running;
  std::optional<std::string> reason;
  std::uint64_t created_at = 0;
};

// The first message of a task's session, which runs in a cloud task.
struct SessionSend {
  std::string session_id;
  std::string project;
  std::string prompt;
  std::string model;
  std::string base_commit;
};

struct IssueTaskServices {
  GithubPlace github;
  // The session's runs in the store's order; a failure counts as none.
  std::function<std::vector<SessionRun>(std::string_view session_id)> session_runs;
  // Whether the session index holds the session; a failure counts as no.
  std::function<bool(std::string_view session_id)> session_present;
  // Why the issue workflow ("triage") cannot start now, or none.
  std::function<Result<std::optional<std::string>>()> issue_workflow_blocker;
  std::function<Result<void>(const SessionSend& send)> send;
  std::function<std::optional<std::filesystem::path>()> skills_dir;
  // Emit failures are dropped by the caller.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<void(std::function<void()> work)> spawn;
  // Waits, or answers false at once when the application is stopping.
  std::function<bool(std::chrono::milliseconds delay)> pause;
  // The project's cloud sandbox client (its sentence when there is none).
  std::function<Result<sandbox::CloudSandboxClient>(std::string_view project)> cloud_client;
  // What applying a cloud task's work needs: gh and the change lock.
  sandbox::cloud::CloudChangeServices cloud_changes;
};

using SharedIssueTaskServices = std::shared_ptr<const IssueTaskServices>;

}  // namespace quorvel::issue_tasks
