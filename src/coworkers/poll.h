// The background coworker poll: one pass walks the projects, asks the
// service for each project's coworkers and their tasks, keeps the lent
// sign-ins fresh and starts each waiting task that was not started here.
// Only coworkers this user consented to lend to on this computer are lent to and
// have their tasks started (see lending.h); tasks written after outside
// text, and every task of a coworker that read outside text, wait for the
// user. It reports through the log only.
//
// Threads: one pass at a time (a pass that finds another running returns);
// it blocks on the service, `gh`, `git` and the session starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "coworkers/commands.h"
#include "projects/project_registry.h"

namespace quorvel::coworkers {

struct PollServices {
  std::function<Result<std::vector<projects::Project>>()> projects = [] {
    return projects::load_projects();
  };
  CoworkerEnv env;
  LocalStartServices start;
  SignInLender lender;
};

// How many tasks the pass started.
std::size_t run_coworker_poll(const PollServices& services);

}  // namespace quorvel::coworkers
