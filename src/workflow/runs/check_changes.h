// What the intake classifier is asked about a verification step's change to
// the repository's checks, and how its answers come back: the project checks
// that failed before and still fail, the check scripts the change rewrote,
// the surviving mutants (with the source line each one sits on), the tests
// the change added and, for an issue's failing-test contract, the
// reproductions that failed. Items are numbered from 0 within each list;
// the answers are read back per item ("new_failure_0", "weakens_1", ...).
//
// Pure; any thread. Nothing here fails: records that cannot be read do not
// contribute.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/intake/check_change_questions.h"
#include "workflow/records/readings.h"
#include "workflow/records/workflow_run.h"

namespace quorvel::workflow {

using CheckChangeState = intake::CheckChangeReport;

inline constexpr std::size_t kMaxStateSurvivors = 12;
inline constexpr std::size_t kStateDiffChars = 6'000;

// No list holds an item.
bool nothing_to_judge(const CheckChangeState& state);

// checks, scripts and survivors.
CheckChangeState build_check_change_state(
    const std::vector<std::string>& run_sensor_commands,
    const std::vector<AnyJson>& baseline_records, const AnyJson& after_records,
    const AnyJson& advisory_records,
    const std::map<std::string, std::string>& readings_without_bodies, const AnyJson& inspection);

// tests, the survivors' source lines and the redacted diff excerpt.
void annotate_check_change_state(CheckChangeState& state, std::string_view diff,
                                 const std::vector<TextPair>& tests);

// The failing reproductions of an issue run at a contract expected to fail.
std::vector<intake::ReproRun> reproduction_checks(const WorkflowRun& run, const AnyJson& result);

SensorReadings read_check_change_answers(const CheckChangeState& state, const AnyJson& answers);

}  // namespace quorvel::workflow
