/*
 * Fits a workflow spec to the models an executor can serve, or refuses with a sentence for the
 * user. preflight_workflow_models drives it: it takes a copy of the spec, fetches the executor's
 * catalogue once, and passes both through helpers that edit the copy in place. Their order
 * matters, because writer seats settle before a judge is compared with them, the judge settles
 * before the second judge, and thinking levels are fitted once the seats' models are final. Seats
 * are compared throughout by the "provider/model" key, so thinking level and fast flag play no
 * part in whether two seats are the same.
 */
#include "workflow/stages/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "workflow/log_targets.h"
#include "workflow/records/words.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

struct Candidate {
  std::string_view provider;
  std::string_view model;
};
// In order of preference: both judge searches take the first entry that fits, so reordering
// changes who judges.
constexpr std::array<Candidate, 4> kJudgeCandidates{{
    {"openai", "gpt-6.1-sol"},
    {"anthropic", "claude-sonnet-5-5"},
    {"openai", "gpt-6-sol"},
    {"anthropic", "claude-fable-5-1"},
}};
// Must stay in rising order, since clamp_thinking takes the last match as the highest. kUltra is
// left out and is handled there by name.
constexpr std::array<Effort, 5> kLadder{Effort::kLow, Effort::kMedium, Effort::kHigh,
                                        Effort::kXhigh, Effort::kMax};

std::string key_of(const Seat& seat) { return seat.provider + "/" + seat.model; }

// Needs an exact match on both provider and id. Malformed entries are skipped, and the is_string
// tests come first because get_ref throws on another type.
bool offers(const Json& catalogue, const Seat& seat) {
  for (const Json& entry : catalogue) {
    if (!entry.is_object()) continue;
    const auto provider = entry.find("provider");
    const auto id = entry.find("id");
    if (provider != entry.end() && provider->is_string() && id != entry.end() && id->is_string() &&
        provider->get_ref<const std::string&>() == seat.provider &&
        id->get_ref<const std::string&>() == seat.model) {
      return true;
    }
  }
  return false;
}

// Decides only the wording of a refusal: whether the provider lacks this model or is absent
// altogether.
bool catalogue_has_provider(const Json& catalogue, std::string_view provider) {
  for (const Json& entry : catalogue) {
    if (entry.is_object() && entry.contains("provider") && entry["provider"].is_string() &&
        entry["provider"].get_ref<const std::string&>() == provider) {
      return true;
    }
  }
  return false;
}

std::string_view kind_name(SignInFailureKind kind) {
  switch (kind) {
    case SignInFailureKind::missing:
      return "Missing";
    case SignInFailureKind::expired:
      return "Expired";
    case SignInFailureKind::unreachable:
      return "Unreachable";
  }
  return "Unreachable";
}

std::string lend_refusal(SignInFailureKind kind, const std::string& label) {
  std::string sentence;
  switch (kind) {
    case SignInFailureKind::missing:
      sentence = fmt::format(
          "{} is not signed in on this computer. Sign in to {} in quorvel Settings \xE2\x86\x92 "
          "Model providers, then retry the workflow.",
          label, label);
      break;
    case SignInFailureKind::expired:
      sentence = fmt::format(
          "Your {} sign-in on this computer has expired. Sign in again in quorvel Settings "
          "\xE2\x86\x92 Model providers, then retry the workflow.",
          label);
      break;
    case SignInFailureKind::unreachable:
      sentence = fmt::format(
          "quorvel could not lend your {} sign-in to this cloud task. Retry the workflow; if it "
          "fails again, "
          "check {} in quorvel Settings \xE2\x86\x92 Model providers.",
          label, label);
      break;
  }
  return fmt::format("{} {}", sentence, kNoStepStarted);
}

// Stops at the first provider that cannot be lent, leaving earlier loans in place. Reviewers and
// the second judge add no provider here, because spec_providers does not visit them.
Result<void> lend_sign_ins(PreflightServices& services, const WorkflowSpec& spec) {
  for (const std::string& provider : spec_providers(spec)) {
    if (provider == kIncludedProvider) continue;
    auto lease = services.lend_sign_in(provider);
    // A failed lease is carried over as the result of the call, so both kinds of failure take the
    // same path below.
    Result<Json> lent = lease ? services.rpc_call("lend", Json{{"lease", *lease}})
                              : Result<Json>(std::unexpected(lease.error()));
    if (lent) continue;
    const SignInFailureKind kind = services.sign_in_failure_kind(lent.error());
    // A missing sign-in is tolerated when the root is on the included provider, since
    // move_to_substitute can then reseat what the catalogue lacks. An expired or unreachable
    // sign-in still refuses the run.
    if (spec.root.provider == kIncludedProvider && kind == SignInFailureKind::missing) {
      log::info(kPreflightLogTarget,
                "[workflow] preflight has no {} sign-in; checking the included model's stand-in",
                provider);
      continue;
    }
    // A loan error could carry the lease it failed on; the log never gets it.
    log::warn(kPreflightLogTarget, "[workflow] preflight could not lend {} ({}): {}", provider,
              kind_name(kind), redact_credentials(lent.error().chain()));
    return fail(lend_refusal(kind, services.refreshed_provider_label(provider)));
  }
  return ok();
}

// Does nothing unless the root itself is on the included provider and offered. The judge is not
// moved here: on the root's model it could match a writer just moved there, so
// choose_independent_judge looks for another first.
void move_to_substitute(WorkflowSpec& spec, const Json& catalogue) {
  if (spec.root.provider != kIncludedProvider || !offers(catalogue, spec.root)) return;
  const Seat substitute = spec.root;
  const auto move = [&](Seat& seat) {
    if (offers(catalogue, seat)) return;
    log::info(kPreflightLogTarget, "[workflow] preflight runs {} on {} until its sign-in exists",
              key_of(seat), key_of(substitute));
    seat.provider = substitute.provider;
    seat.model = substitute.model;
    // The fast flag belonged to the old model. The thinking level stays and is fitted to the new
    // model by clamp_seat_thinking.
    seat.fast = false;
  };
  move(spec.plan);
  move(spec.worker);
  move(spec.retry);
  for (std::optional<Seat>* seat :
       {&spec.critic, &spec.adjudicator, &spec.escalate, &spec.worker_ui, &spec.worker_terminal}) {
    if (*seat) move(**seat);
  }
}

// Takes over the thinking level of the seat it replaces, which the new model may not offer until
// clamp_seat_thinking has run.
Seat candidate_seat(const Candidate& candidate, const Seat& like) {
  Seat seat;
  seat.provider = std::string(candidate.provider);
  seat.model = std::string(candidate.model);
  seat.thinking = like.thinking;
  seat.fast = false;
  return seat;
}

// Seats the candidate in a copy, so that judge_twin_writer compares it with the real writers
// without touching the spec.
bool judge_fits(const WorkflowSpec& spec, const Seat& judge, const Json& catalogue) {
  if (!offers(catalogue, judge)) return false;
  WorkflowSpec trial = spec;
  trial.judge = judge;
  return !judge_twin_writer(trial);
}

// Keeps a judge that is offered and shares no writer's model. With judge and worker both on
// openai/gpt-6.1-sol, the first candidate fails as a twin and the second is taken if it is offered
// and no writer uses it. When none fits, the judge stays as it was, and the caller deals with one
// that is not offered.
void choose_independent_judge(WorkflowSpec& spec, const Json& catalogue) {
  if (offers(catalogue, spec.judge) && !judge_twin_writer(spec)) return;
  for (const Candidate& candidate : kJudgeCandidates) {
    const Seat judge = candidate_seat(candidate, spec.judge);
    if (!judge_fits(spec, judge, catalogue)) continue;
    log::info(kPreflightLogTarget, "[workflow] preflight seats {} as judge in place of {}",
              key_of(judge), key_of(spec.judge));
    spec.judge = judge;
    return;
  }
  log::warn(kPreflightLogTarget,
            "[workflow] preflight found no judge independent of the writers; {} judges",
            key_of(spec.judge));
}

void choose_second_judge(WorkflowSpec& spec, const Json& catalogue) {
  if (is_builtin_triage_workflow(spec)) {
    spec.second_judge.reset();
    return;
  }
  // Reads spec.judge, so the first judge must be final by now. The same model at another thinking
  // level does not count as a second judge.
  const auto fits = [&](const Seat& seat) {
    return judge_fits(spec, seat, catalogue) && key_of(seat) != key_of(spec.judge);
  };
  if (spec.second_judge && fits(*spec.second_judge)) return;
  for (const Candidate& candidate : kJudgeCandidates) {
    const Seat seat = candidate_seat(candidate, spec.judge);
    if (fits(seat)) {
      spec.second_judge = seat;
      return;
    }
  }
  // A second judge is optional: finding none clears the seat and does not refuse the run.
  spec.second_judge.reset();
}

// Gathers every unavailable seat before refusing, so the user sees them all in one message.
// Reviewers and the second judge are not checked, because other steps drop them when unusable. The
// list holds pointers into spec.
Result<void> check_unavailable_seats(PreflightServices& services, const WorkflowSpec& spec,
                                     const Json& catalogue, bool in_sandbox) {
  std::vector<std::pair<std::string, const Seat*>> seats{{"root", &spec.root},
                                                         {"plan", &spec.plan}};
  const auto add = [&](const char* label, const std::optional<Seat>& seat) {
    if (seat) seats.emplace_back(label, &*seat);
  };
  add("critic", spec.critic);
  add("adjudicator", spec.adjudicator);
  add("escalate", spec.escalate);
  seats.emplace_back("worker", &spec.worker);
  add("worker (ui)", spec.worker_ui);
  add("worker (terminal)", spec.worker_terminal);
  seats.emplace_back("retry", &spec.retry);
  seats.emplace_back("judge", &spec.judge);
  std::vector<std::string> lines;
  for (const auto& [label, seat] : seats) {
    if (offers(catalogue, *seat)) continue;
    // Gives, for example, "judge: openai/gpt-6-sol (openai does not offer it here)" when the
    // catalogue has other openai models, and a request to sign in when it has none.
    const std::string reason =
        catalogue_has_provider(catalogue, seat->provider)
            ? fmt::format("{} does not offer it here", seat->provider)
            : fmt::format("sign in to {}", services.provider_display_name(seat->provider));
    lines.push_back(fmt::format("{}: {} ({})", label, key_of(*seat), reason));
  }
  if (lines.empty()) return ok();
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "; ") + line;
  return fail(
      fmt::format("Workflow cannot run: these assigned models are unavailable in {}: {}. Sign in "
                  "to the provider in quorvel "
                  "Settings or choose available models in the workflow settings.{} {}",
                  in_sandbox ? "this sandbox" : "this task", joined,
                  in_sandbox ? " Then stop and restart the sandbox to refresh its model access."
                             : " Then start a new task to refresh its model access.",
                  kNoStepStarted));
}

// A sandbox loses its whole panel. Elsewhere, three reviewers with one not offered leave two,
// while two with one not offered leave none.
void drop_reviewers(WorkflowSpec& spec, const Json& catalogue, bool in_sandbox) {
  const std::size_t before = spec.reviewers.size();
  if (in_sandbox) {
    spec.reviewers.clear();
  } else {
    std::erase_if(spec.reviewers, [&](const Seat& seat) { return !offers(catalogue, seat); });
    // A panel of one is no panel.
    if (spec.reviewers.size() == 1) spec.reviewers.clear();
  }
  if (spec.reviewers.size() < before) {
    log::info(kPreflightLogTarget,
              "[workflow] preflight dropped {} reviewer(s) this executor cannot use",
              before - spec.reviewers.size());
  }
}

// Leaves a seat alone when it names no level, when its model has no row, or when clamp_thinking
// finds no level to give. Row keys must have the form key_of builds, or the lookup misses.
void clamp_seat_thinking(WorkflowSpec& spec, const std::vector<CatalogueRow>& rows) {
  const auto clamp = [&](Seat& seat) {
    if (!seat.thinking) return;
    const std::string key = key_of(seat);
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](const CatalogueRow& r) { return r.key == key; });
    if (row == rows.end()) return;
    const std::optional<Effort> chosen = clamp_thinking(*seat.thinking, row->levels);
    if (!chosen || *chosen == *seat.thinking) return;
    log::info(kPreflightLogTarget, "[workflow] {} does not offer {}; the seat runs at {}", key,
              effort_word(*seat.thinking), effort_word(*chosen));
    seat.thinking = chosen;
  };
  for (Seat* seat : {&spec.root, &spec.plan, &spec.worker, &spec.retry, &spec.judge}) clamp(*seat);
  for (std::optional<Seat>* seat : {&spec.critic, &spec.adjudicator, &spec.escalate,
                                    &spec.worker_ui, &spec.worker_terminal, &spec.second_judge}) {
    if (*seat) clamp(**seat);
  }
  for (Seat& reviewer : spec.reviewers) clamp(reviewer);
}

}  // namespace

// Pairing is by position alone, so both lists must share one order: branch k gets the tier of
// reviewer k.
std::vector<nlohmann::ordered_json> panel_branch_json(const std::vector<WorkflowBranch>& branches,
                                                      const std::vector<Seat>& reviewers,
                                                      const FastTierOf& fast_tier) {
  std::vector<nlohmann::ordered_json> out;
  for (std::size_t k = 0; k < branches.size() && k < reviewers.size(); ++k) {
    auto value = json::to_tree(branches[k]);
    const std::optional<Json> tier =
        fast_tier(reviewers[k].provider, reviewers[k].model, reviewers[k].fast);
    value["fastTier"] = tier ? nlohmann::ordered_json(*tier) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(value));
  }
  return out;
}

// With low and high offered, medium finds high as the first step above it, while max finds nothing
// above and falls back to high.
std::optional<Effort> clamp_thinking(Effort asked, const std::vector<Effort>& offered) {
  if (std::find(offered.begin(), offered.end(), asked) != offered.end()) return asked;
  std::vector<Effort> ladder;
  // Walking kLadder and not the offered list sorts the levels, whatever order the model gives them
  // in.
  for (Effort step : kLadder) {
    if (std::find(offered.begin(), offered.end(), step) != offered.end()) ladder.push_back(step);
  }
  if (ladder.empty()) return std::nullopt;
  // Ultra is the highest effort: the highest level the model offers.
  if (asked == Effort::kUltra) return ladder.back();
  // Compares the enumerators' numeric values, so Effort has to be declared from lowest to highest.
  const auto asked_step = static_cast<int>(asked);
  for (Effort step : ladder) {
    if (static_cast<int>(step) > asked_step) return step;
  }
  // Nothing offered lies above the level asked for, so the last rung is the nearest below.
  return ladder.back();
}

// The order of first occurrence is also the order in which lend_sign_ins lends, and so decides
// which failure is reported first.
std::vector<std::string> spec_providers(const WorkflowSpec& spec) {
  std::vector<std::string> providers;
  const auto add = [&](const Seat& seat) {
    if (std::find(providers.begin(), providers.end(), seat.provider) == providers.end()) {
      providers.push_back(seat.provider);
    }
  };
  add(spec.root);
  add(spec.plan);
  for (const std::optional<Seat>* seat : {&spec.critic, &spec.adjudicator, &spec.escalate}) {
    if (*seat) add(**seat);
  }
  add(spec.worker);
  if (spec.worker_ui) add(*spec.worker_ui);
  if (spec.worker_terminal) add(*spec.worker_terminal);
  add(spec.retry);
  add(spec.judge);
  return providers;
}

// Such a workflow may have its judge on a writer's model and gets no second judge. Moving one
// listed seat to another provider ends both exceptions.
bool is_builtin_triage_workflow(const WorkflowSpec& spec) {
  if (spec.name != "triage") return false;
  for (const LabelledSeat& seat : list_workflow_seats(spec)) {
    if (seat.seat->provider != kIncludedProvider) return false;
  }
  return true;
}

std::optional<std::string> judge_twin_writer(const WorkflowSpec& spec) {
  if (is_builtin_triage_workflow(spec)) return std::nullopt;
  const std::string judge = key_of(spec.judge);
  // Listed in order of report: if plan and worker both share the judge's model, the answer is
  // "Architect". Absent optional seats are null and skipped below.
  const std::vector<std::pair<const char*, const Seat*>> writers{
      {"Architect", &spec.plan},
      {"worker", &spec.worker},
      {"UI worker", spec.worker_ui ? &*spec.worker_ui : nullptr},
      {"terminal worker", spec.worker_terminal ? &*spec.worker_terminal : nullptr},
      {"retry", &spec.retry},
  };
  for (const auto& [label, seat] : writers) {
    if (seat != nullptr && key_of(*seat) == judge) return std::string(label);
  }
  return std::nullopt;
}

Result<WorkflowSpec> preflight_workflow_models(PreflightServices* services,
                                               const WorkflowSpec& spec, bool in_sandbox) {
  if (services == nullptr) return fail(std::string(kNoExecutor));
  // Lending precedes the catalogue call, so a refusal here ends the preflight before any model is
  // looked up.
  if (in_sandbox) QV_TRY_VOID(lend_sign_ins(*services, spec));
  auto reply = services->rpc_call("get_available_models", nullptr);
  if (!reply) return fail(Error::with_cause(std::string(kCatalogueFailed), reply.error()));
  // An empty models array passes this test; each seat then shows up as unavailable further down.
  if (!reply->is_object() || !reply->contains("models") || !(*reply)["models"].is_array()) {
    return fail(std::string(kNoCatalogue));
  }
  // Refers into reply, which must stay alive and unmoved until the function returns.
  const Json& catalogue = (*reply)["models"];
  WorkflowSpec adjusted = spec;
  move_to_substitute(adjusted, catalogue);
  choose_independent_judge(adjusted, catalogue);
  // Last resort when the chosen judge is still not offered: the root's model judges, even if
  // writers use it too. With only the root's model in the catalogue, plan, worker, retry and judge
  // all end up on it and the second judge is cleared.
  if (!offers(catalogue, adjusted.judge) && adjusted.root.provider == kIncludedProvider &&
      offers(catalogue, adjusted.root)) {
    log::warn(kPreflightLogTarget,
              "[workflow] preflight found no independent judge for {}; {} judges until another "
              "vendor's sign-in exists",
              key_of(adjusted.judge), key_of(adjusted.root));
    adjusted.judge.provider = adjusted.root.provider;
    adjusted.judge.model = adjusted.root.model;
    adjusted.judge.fast = false;
  }
  choose_second_judge(adjusted, catalogue);
  QV_TRY_VOID(check_unavailable_seats(*services, adjusted, catalogue, in_sandbox));
  drop_reviewers(adjusted, catalogue, in_sandbox);
  // Runs last because the steps above change models while keeping the old thinking levels.
  clamp_seat_thinking(adjusted, services->model_catalogue());
  return adjusted;
}

}  // namespace quorvel::workflow::stages
