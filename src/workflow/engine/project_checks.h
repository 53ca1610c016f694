// What the first worker step takes into the run from the untouched
// checkout: the project's own check commands (those the contracts do not
// already run), the recorded bodies of those checks, the checks the project
// skips, and the repository's review file as the driver read it.
//
// Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

std::vector<std::string> collect_project_check_commands(const AnyJson& state,
                                                        const std::vector<Contract>& contracts);
std::map<std::string, std::string> collect_sensor_bodies(const std::vector<std::string>& commands,
                                                         const AnyJson& state);
// The request's REVIEW.md reading, redacted and bounded; none without a
// "review" object.
std::optional<ReviewPolicy> read_review_file(const AnyJson& state);
// The first 20 usable {check, why} records the project skips, redacted.
std::vector<SkippedCheck> collect_skipped_checks(const AnyJson& state);

}  // namespace quorvel::workflow::engine
