// The pull-request draft of a session's finished work: the newest
// completed run of the checkout whose run gate passed, its checkout
// compared with what that gate verified, the commits the branch carries
// from before the run counted, and the title and Markdown body written from
// its gate evidence. Reads only: the store, and read-only git in the run's
// checkout.
//
// Threads: blocking; call on the worker pool.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "workflow/summaries/receipt_comparison.h"

namespace quorvel::workflow {

struct PullRequestDraft {
  std::string run_id;
  std::string run_title;
  std::string body;
  bool stale = false;
  bool compared = false;
  Tier tier = Tier::medium;
};

// `workspace_key` is the key of the checkout the user shows (the caller
// resolves it, and answers no draft while the session has active work), or
// "sandbox:{session}" for a session whose work lives in its sandbox.
Result<std::optional<PullRequestDraft>> draft_workflow_pull_request(
    const std::filesystem::path& database_path, const std::string& session_id,
    const std::string& workspace_key, const std::vector<std::string>& paths,
    const CheckoutStatesReader& states);

// Commits on the branch from before the run: from the merge base with the
// default base branch to the run gate's start commit.
std::optional<std::uint32_t> count_earlier_commits(const WorkflowRun& run);

// {"runId","runTitle","body","stale","compared","tier"}
nlohmann::ordered_json pull_request_draft_json(const PullRequestDraft& draft);

}  // namespace quorvel::workflow
