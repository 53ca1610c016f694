/*
 * Asks gh for a project's open issues, checks the answer field by field, and joins each issue with
 * the task made from it. The repository read from the checkout comes first, because each issue's
 * link is checked against it. The checked issues are then matched with the recorded tasks and
 * written out as one JSON text. A failure at any step ends the whole call with an error, so a
 * caller gets no partial list.
 */
#include "issue_tasks/issue_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "issue_tasks/issue_runs.h"
#include "projects/github/github_account.h"
#include "projects/github/project_activity.h"

namespace quorvel::issue_tasks {
namespace {

using Json = nlohmann::ordered_json;

// Takes each byte as unsigned char, since std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be where char is signed.
std::string ascii_lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string unreadable(std::string_view what) {
  return fmt::format("gh's list of open issues could not be read: {}.", what);
}

const Json* member(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Result<std::string> text_member(const Json& object, std::string_view key, std::uint64_t number) {
  const Json* value = member(object, key);
  if (!value || !value->is_string())
    return fail(unreadable(fmt::format("issue #{} has no {}", number, key)));
  return value->get<std::string>();
}

// Checks the number first, because the later refusals name the issue by it. Title and label names
// are made valid UTF-8, as out.dump() throws on text that is not.
Result<OpenIssue> read_issue(const Json& item, const GitHubRepo& repo) {
  if (!item.is_object()) return fail(unreadable("an entry is not an issue"));
  const Json* number = member(item, "number");
  // The JSON parser stores a whole number without a sign as unsigned, so -3, 4.0 and "7" are all
  // refused here, and 0 by the last test.
  if (!number || !number->is_number_unsigned() || number->get<std::uint64_t>() == 0)
    return fail(unreadable("an issue has no number"));
  OpenIssue issue;
  issue.number = number->get<std::uint64_t>();
  issue.title = text::to_valid_utf8(QV_TRY(text_member(item, "title", issue.number)));
  issue.updated_at = QV_TRY(text_member(item, "updatedAt", issue.number));
  issue.url = QV_TRY(text_member(item, "url", issue.number));
  // The link must be the one built from the repository and number, which catches an answer about
  // another repository. Case is ignored because GitHub treats owner and repository names that way.
  if (ascii_lower(issue.url) !=
      ascii_lower(projects::github_item_url(repo, "issues", issue.number)))
    return fail(unreadable(fmt::format("issue #{} is not one of {}/{}'s ({})", issue.number,
                                       repo.owner, repo.name, issue.url)));
  // A deleted account leaves the author out.
  if (const Json* author = member(item, "author"); author && !author->is_null()) {
    // Reached only with an author present and not null; otherwise `author` stays empty and the
    // issue is still listed.
    const Json* login = author->is_object() ? member(*author, "login") : nullptr;
    if (!login || !login->is_string())
      return fail(unreadable(fmt::format("issue #{} has an author without a login", issue.number)));
    issue.author = login->get<std::string>();
  }
  const Json* labels = member(item, "labels");
  if (!labels || !labels->is_array())
    return fail(unreadable(fmt::format("issue #{} has no labels list", issue.number)));
  for (const auto& label : *labels) {
    const Json* name = label.is_object() ? member(label, "name") : nullptr;
    if (!name || !name->is_string())
      return fail(unreadable(fmt::format("issue #{} has a label without a name", issue.number)));
    issue.labels.push_back(text::to_valid_utf8(name->get<std::string>()));
  }
  return issue;
}

}  // namespace

Result<std::vector<OpenIssue>> read_open_issues(std::string_view answer, const GitHubRepo& repo) {
  // The false argument turns parse exceptions off; bad text comes back as a discarded value,
  // tested next.
  const auto value = Json::parse(text::trim(answer), nullptr, false);
  if (value.is_discarded()) return fail(unreadable("it is not JSON"));
  if (!value.is_array()) return fail(unreadable("it is not a list"));
  std::vector<OpenIssue> issues;
  // One entry that fails its checks refuses the whole answer.
  for (const auto& item : value) issues.push_back(QV_TRY(read_issue(item, repo)));
  return issues;
}

Result<std::string> issue_list_open(const IssueTaskServices& services, const std::string& project) {
  const auto repo = QV_TRY(github_origin_of_checkout(project));
  auto answer = projects::run_gh_in_project(
      projects::resolved_workspace_env(services.github.env), services.github.tools, project,
      {"issue", "list", "--state", "open", "--limit", std::to_string(kOpenIssueLimit), "--json",
       "number,title,labels,author,updatedAt,url"});
  if (!answer)
    return fail(Error::with_cause(
        fmt::format("gh could not list the open issues of {}/{}", repo.owner, repo.name),
        answer.error()));
  const auto issues = QV_TRY(read_open_issues(*answer, repo));
  auto tasks = list_issue_tasks();
  if (!tasks) return fail(tasks.error().text());
  Json out = Json::array();
  for (const auto& issue : issues) {
    // Stays null when no task matches, so "task" is present in every entry.
    Json task = nullptr;
    // Newest first: the first of the project's tasks for the number.
    const auto made = std::ranges::find_if(*tasks, [&](const IssueTask& t) {
      // Both parts are needed, as issue numbers repeat across projects. The project is compared as
      // exact text, so two spellings of one folder do not match.
      return t.project == project && t.number == issue.number;
    });
    if (made != tasks->end())
      task = Json::parse(issue_task_json(refresh_issue_task_run_fields(services, *made)));
    out.push_back(Json{{"number", issue.number},
                       {"title", issue.title},
                       {"labels", issue.labels},
                       {"author", issue.author},
                       {"updatedAt", issue.updated_at},
                       {"url", issue.url},
                       {"task", std::move(task)}});
  }
  return out.dump();
}

}  // namespace quorvel::issue_tasks
