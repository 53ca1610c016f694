/*
 * Runs `gh` in a project's directory and turns its printed output into a JSON value.
 */
#include "sandbox/management/github_origin.h"

#include "base/json_codec.h"
#include "base/text.h"

namespace quorvel::sandbox {

Result<nlohmann::ordered_json> run_gh_json(const std::string& directory,
                                           const std::vector<std::string>& arguments,
                                           const projects::WorkspaceEnv& env,
                                           const projects::GithubTools& tools) {
  const std::string output = QV_TRY(projects::run_gh_in_project(
      projects::resolved_workspace_env(env), tools, directory, arguments));
  auto answer = json::read<nlohmann::ordered_json>(text::trim(output));
  // Unlike a failed run, which goes up untouched, a parse failure is reduced to its text; empty
  // output ends here too, as it is no JSON value.
  if (!answer) return fail(answer.error().text());
  return std::move(*answer);
}

}  // namespace quorvel::sandbox
