/*
 * Answers which sign-ins a session relies on, by joining three sources: the session's model
 * string, the workflow roster and the workflow names read from the run store. The command at the
 * end loads the roster, reads the live runs and passes both to `providers_in_use`, which does the
 * joining without any file access of its own. Names pass through `sign_in_provider` before they
 * are compared or stored, so two providers sharing one sign-in collapse into one entry.
 */
#include "app/sign_in_use.h"

#include <algorithm>
#include <filesystem>

#include "app/workflow_wiring.h"
#include "base/app_data_dir.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "workflow/stages/preflight.h"
#include "workflow/store/listings.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

bool is_live(workflow::WorkflowStatus status) {
  using enum workflow::WorkflowStatus;
  // A paused, cancelling or unreconciled run counts as much as a running one; any other status
  // drops the run's workflow from the answer.
  return status == running || status == paused || status == cancelling ||
         status == needs_reconciliation;
}

// The workflow names of the session's live runs; a store that cannot be
// read counts as none, and one that was never made is not made here.
std::vector<std::string> active_workflows(const std::string& session_id) {
  // The lookup sits in its own lambda so that each early return of `QV_TRY` lands in `listed`,
  // where one warning covers them all instead of failing the caller.
  auto listed = [&]() -> Result<std::vector<workflow::store::ListedRow>> {
    const auto home = QV_TRY(app_data_dir());
    const auto database = workflow::store::workflow_database_path(home);
    std::error_code missing;
    if (!std::filesystem::exists(database, missing))
      return std::vector<workflow::store::ListedRow>{};
    auto store = QV_TRY(
        workflow::store::open_workflow_store(database, workflow::store::current_host_epoch()));
    return workflow::store::read_listed_runs(store, session_id, std::nullopt);
  }();
  if (!listed) {
    log::warn(log::kAppLogTarget, "task {}: could not read its workflow runs: {}", session_id,
              listed.error().chain());
    return {};
  }
  std::vector<std::string> names;
  for (const auto& row : *listed) {
    // Names may repeat here when a workflow has several live runs; the caller only searches the
    // list, so duplicates do no harm.
    if (row.run && is_live(row.run->status)) names.push_back(row.run->workflow);
  }
  return names;
}

void add_once(std::vector<std::string>& into, std::string provider) {
  // Mapped before the search, so with "openai" already listed, "openai-codex" adds nothing.
  provider = sign_in_provider(std::move(provider));
  if (!provider.empty() && std::ranges::find(into, provider) == into.end())
    into.push_back(std::move(provider));
}

}  // namespace

std::string sign_in_provider(std::string provider) {
  if (provider == "google-antigravity") return "google";
  if (provider == "openai-codex") return "openai";
  return provider;
}

std::vector<std::string> providers_in_use(
    const std::optional<std::string>& model,
    const std::vector<workflow::engine::WorkflowRosterEntry>& roster,
    const std::vector<std::string>& active) {
  std::vector<std::string> providers;
  const bool has_model = model && !model->empty();
  if (has_model) {
    // Without a slash `find` gives `npos` and the whole string is the provider. "openai-codex/m1"
    // yields "openai", while "/m1" yields an empty name, which is not added.
    std::string provider = model->substr(0, model->find('/'));
    provider = sign_in_provider(std::move(provider));
    if (!provider.empty()) providers.push_back(std::move(provider));
  }
  for (const auto& entry : roster) {
    const auto& root = entry.spec.root;
    // Compared with the model as given, before any sign-in mapping: a root seat of provider
    // "openai" does not match the model "openai-codex/m1", though both use one sign-in.
    const bool on_model = has_model && entry.enabled && root.provider + "/" + root.model == *model;
    // A live run keeps its workflow in the answer even when the entry is disabled or its root is
    // another model. A live name that the roster lacks adds nothing.
    if (!on_model && std::ranges::find(active, entry.spec.name) == active.end()) continue;
    for (auto& provider : workflow::stages::spec_providers(entry.spec))
      add_once(providers, std::move(provider));
  }
  return providers;
}

void add_sign_in_use_command(std::vector<command::Command>& commands) {
  commands.push_back(command::make_command(
      "sign_in_providers_in_use", command::CommandKind::kAsynchronous,
      [](const std::string& session_id,
         const std::optional<std::string>& model) -> Result<std::vector<std::string>> {
        // A roster that cannot be loaded fails the command, unlike an unreadable run store.
        const auto roster = QV_TRY(load_workflow_roster());
        return providers_in_use(model, roster, active_workflows(session_id));
      },
      command::arg::text("sessionId"), command::arg::optional_text("model")));
}

}  // namespace quorvel::app
