// The step judge: after a seat finishes a step, one small question set
// chosen by the step's stage, for what the deterministic checks cannot read.
// A worker that stopped short is asked why (hook "triage"); a verify step
// whose commands all passed is asked whether the worker's summary claims
// more or admits unfinished work ("verify"); a judge that accepted with
// caveats is asked how much they matter ("caveats"). Every answer is logged
// under the run's id. A missing classifier, a failed batch or an unusable
// answer gives no judgement; nothing here fails the step.
//
// Threads: any; the calls block on the classifier and the judgement log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/result.h"
#include "workflow/intake/classifier_route.h"
#include "workflow/intake/judge.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::intake {

inline constexpr std::size_t kSeatTextChars = 8'000;

// Why a seat stopped: the engine's record, also what a missing tool reads as.
using StopCause = BlockKind;

struct Caveats {
  std::string level;  // "minor", "notable" or "material"
  friend bool operator==(const Caveats&, const Caveats&) = default;
};

using StepJudgement = std::variant<std::monostate, VerifyReading, Caveats, StopCause>;

// The classifier of the request, loaded only when a question is to be asked.
using ClassifierLoader = std::function<std::optional<ClassifierBackend>()>;

std::optional<StopCause> judge_stop_cause(const ClassifierBackend& classifier,
                                          std::string_view subject, std::string_view seat_output);

// The judge half of a step's result.
StepJudgement judge_step(const WorkflowRun& run, const Json& step_result,
                         const ClassifierLoader& classifier);

// "minor" below 0.75, "notable" below 1.5, else "material".
std::string caveat_level(double score);

// Both halves at once: the checkout's inspection (the artifact snapshot and
// the gate's difference text) on its own thread, the judge half here.
using StepInspection = Result<std::pair<Json, std::string>>;
std::pair<StepInspection, StepJudgement> judge_step_result(
    const std::function<StepInspection()>& inspect, const WorkflowRun& run, const Json& step_result,
    const ClassifierLoader& classifier);

}  // namespace quorvel::workflow::intake
