#include "issue_tasks/brief_file.h"

#include <fmt/format.h>

#include "base/text.h"
#include "issue_tasks/issue_preparation.h"

namespace quorvel::issue_tasks {

std::string brief_issue_body(std::string_view body, IssueKind kind) {
  return fmt::format("{}\n\n---\nFiled from Quorvel's issue intake as {}.", text::trim_end(body),
                     kind == IssueKind::bug ? "a bug report" : "a feature request");
}

Result<std::string> filed_issue_url(std::string_view output) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    auto line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->find("/issues/") != std::string_view::npos) return std::string(text::trim(*it));
  return fail("gh created the issue but named no address for it");
}

Result<IssueTask> brief_file(const SharedIssueTaskServices& shared, const BriefFiling& filing) {
  const auto& services = *shared;
  (void)QV_TRY(validate_short_names(filing.skills));
  const std::string title(text::trim(filing.title));
  const auto length = text::count_chars(title);
  if (length == 0 || length > 200) return fail("The issue needs a title of up to 200 characters.");
  if (text::trim(filing.body).empty())
    return fail("The brief is empty: ask what is missing, or write it, before filing.");
  const auto checkout = QV_TRY(github_repo_for_checkout(filing.project, services.github));
  const std::string check_id(kBriefCheckId);
  auto ready =
      prepare_issue_base(services, filing.project, checkout.default_branch, check_id, checkout);
  release_cowork_base_ref(filing.project, check_id);
  if (!ready) return fail(ready.error());
  const auto output = QV_TRY(projects::run_gh_change_in_project(
      services.github.env, services.github.tools, filing.project,
      {"issue", "create", "--title", title, "--body", brief_issue_body(filing.body, filing.kind)}));
  const auto url = QV_TRY(filed_issue_url(output));
  return prepare_issue_task(shared, {filing.project, url, filing.kind, filing.skills});
}

}  // namespace quorvel::issue_tasks
