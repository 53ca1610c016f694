// What the first worker step takes into the run from the untouched
// checkout: the project's own check commands (those the contracts do not
// already run) and the recorded bodies of those checks.
//
// Pure; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

std::vector<std::string> collect_project_check_commands(const AnyJson& state,
                                                        const std::vector<Contract>& contracts);
std::map<std::string, std::string> collect_sensor_bodies(const std::vector<std::string>& commands,
                                                         const AnyJson& state);

}  // namespace quorvel::workflow::engine
