// run_git_in alone, without the test framework, so that benchmarks can
// share the fixtures that use it.
#include "testing/git_repo.h"

namespace quorvel::testing {

Result<process::Output> run_git_in(const std::filesystem::path& dir,
                                   const std::vector<std::string>& args,
                                   const GitOptions& options) {
  process::Command command("/usr/bin/git");
  command.current_dir(dir).args(args).env("GIT_CONFIG_NOSYSTEM", "1");
  if (options.identity) {
    command.env("GIT_AUTHOR_NAME", options.identity->name)
        .env("GIT_AUTHOR_EMAIL", options.identity->email)
        .env("GIT_COMMITTER_NAME", options.identity->name)
        .env("GIT_COMMITTER_EMAIL", options.identity->email);
  }
  for (const auto& [name, value] : options.env) command.env(name, value);
  process::RunOptions run;
  if (!options.input.empty()) run.input = options.input;
  return process::run(std::move(command), run);
}

}  // namespace quorvel::testing
