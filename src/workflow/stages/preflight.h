// Model preflight: before a run starts or resumes, whether the executor can
// serve every seat the run names, and those seats adjusted to what it can serve
// (sign-ins lent to a cloud sandbox, seats moved to the included model,
// an independent judge and second judge, unusable reviewers dropped,
// thinking levels fitted to each model). Every refusal ends by saying that
// no workflow step was started.
//
// Threads: one blocking call of the request being served; the executor is
// called one request at a time. No state is kept between calls.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/attempt.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow::stages {

inline constexpr std::string_view kIncludedProvider = "zuf";
inline constexpr std::string_view kNoStepStarted = "No new workflow step was started.";
inline constexpr std::string_view kNoExecutor =
    "Cannot validate workflow models without a running executor";
inline constexpr std::string_view kCatalogueFailed =
    "Could not check workflow models; no new workflow step was started";
inline constexpr std::string_view kNoCatalogue =
    "The executor returned no model catalog; no new workflow step was started";

enum class SignInFailureKind { missing, expired, unreachable };

// One row of the application's model catalogue: "provider/model" and the
// thinking levels the model offers.
struct CatalogueRow {
  std::string key;
  std::vector<Effort> levels;
};

// What the preflight needs of the executor and of the sign-in code.
class PreflightServices {
 public:
  virtual ~PreflightServices() = default;
  // A call to the session's agent ("lend", "get_available_models").
  virtual Result<nlohmann::json> rpc_call(std::string_view method,
                                          const nlohmann::json& params) = 0;
  // The provider's sign-in lent as a lease, serialised {"credential",
  // "expires", "provider"}. Its errors must never carry the credential.
  virtual Result<nlohmann::json> lend_sign_in(std::string_view provider) = 0;
  virtual SignInFailureKind sign_in_failure_kind(const Error& error) = 0;
  virtual std::string refreshed_provider_label(std::string_view provider) = 0;
  // The display name of a known provider id, else the id.
  virtual std::string provider_display_name(std::string_view provider) = 0;
  virtual std::vector<CatalogueRow> model_catalogue() = 0;
};

// `services` is none when the session has no executor.
Result<WorkflowSpec> preflight_workflow_models(PreflightServices* services,
                                               const WorkflowSpec& spec, bool in_sandbox);

// Distinct providers of root, plan, critic, adjudicator, escalate, worker,
// workerUi, workerTerminal, retry and judge, first occurrence kept.
std::vector<std::string> spec_providers(const WorkflowSpec& spec);

// Named "triage" with every listed seat on the included provider.
bool is_builtin_triage_workflow(const WorkflowSpec& spec);

// The label of the first writer seat on the judge's model, or none.
std::optional<std::string> judge_twin_writer(const WorkflowSpec& spec);

// The engine's fast tier of a seat (provider, model, fast flag), or none.
using FastTierOf =
    std::function<std::optional<nlohmann::json>(const std::string&, const std::string&, bool)>;

// A ticket's panel branches: each branch's JSON beside its reviewer seat,
// with "fastTier" added (null without one); stops when either runs out.
std::vector<nlohmann::ordered_json> panel_branch_json(const std::vector<WorkflowBranch>& branches,
                                                      const std::vector<Seat>& reviewers,
                                                      const FastTierOf& fast_tier);

// The level a seat runs at on a model offering `offered`: itself when
// offered, else the next offered above, else the nearest below; "ultra"
// not offered goes to the highest offered level.
std::optional<Effort> clamp_thinking(Effort asked, const std::vector<Effort>& offered);

}  // namespace quorvel::workflow::stages
