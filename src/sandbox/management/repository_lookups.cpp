/*
 * Finds the branch a task starts from and tests the origin it would push to. The `gh` call is kept
 * apart from the reading of its answer, so the reading works on any JSON value without running a
 * process.
 */
#include "sandbox/management/repository_lookups.h"

#include <fmt/format.h>

#include "base/text.h"
#include "sandbox/management/github_origin.h"

namespace quorvel::sandbox {

Result<std::string> github_default_branch(const std::string& project_directory,
                                          const projects::WorkspaceEnv& env,
                                          const projects::GithubTools& tools) {
  const auto answer = QV_TRY(run_gh_json(
      project_directory, {"repo", "view", "--json", "nameWithOwner,defaultBranchRef"}, env, tools));
  // The fallback name stands unless the answer carries a string "nameWithOwner"; it is used only
  // in the refusal, so a missing name never fails the lookup.
  std::string label(kThisRepository);
  if (answer.is_object()) {
    if (auto found = answer.find("nameWithOwner"); found != answer.end() && found->is_string()) {
      label = found->get<std::string>();
    }
  }
  return default_branch_from_json(answer, label);
}

// Each type is checked before the next step because `get_ref` throws on a value that is not a
// string. A name of " main " gives "main", while "  " trims to nothing and falls through to the
// refusal.
Result<std::string> default_branch_from_json(const nlohmann::ordered_json& value,
                                             std::string_view repository_label) {
  if (value.is_object()) {
    const auto reference = value.find("defaultBranchRef");
    if (reference != value.end() && reference->is_object()) {
      const auto name = reference->find("name");
      if (name != reference->end() && name->is_string()) {
        const std::string_view trimmed = text::trim(name->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return fail(fmt::format(
      "GitHub names no default branch for {}, so a task has no branch to start from. Push one "
      "and make it the default on GitHub first.",
      repository_label));
}

// Only whether the URL parses counts; the parsed identity is discarded.
Result<void> require_github_origin(std::string_view origin_url) {
  if (parse_origin_remote(origin_url)) return ok();
  return fail(
      fmt::format("origin is {}, which Quorvel cannot read as a GitHub repository. Tasks push "
                  "their work to origin, "
                  "so it must be one (an https or ssh clone URL).",
                  text::trim(origin_url)));
}

}  // namespace quorvel::sandbox
