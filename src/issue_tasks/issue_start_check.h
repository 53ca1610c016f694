// Before an issue task starts: what it would start from (origin's default
// branch), what of the checkout stays behind, and the checks that refuse a
// start (the issue workflow, origin against gh's repository, filter
// attributes at the base commit). The report never fails as a command.
//
// Threads: any worker; blocks on git and gh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "issue_tasks/issue_task_services.h"

namespace quorvel::issue_tasks {

struct LocalChange {
  std::string path;
  std::string kind;  // "modified", "added", "deleted", "renamed", "untracked"
  friend bool operator==(const LocalChange&, const LocalChange&) = default;
};
constexpr auto json_schema(json::For<LocalChange>) {
  return json::record<LocalChange>("LocalChange", json::required("path", &LocalChange::path),
                                   json::required("kind", &LocalChange::kind));
}

struct IssueStartCheck {
  std::optional<std::string> base;
  std::optional<std::string> commit;
  std::vector<LocalChange> local;
  std::uint32_t changed = 0;
  std::uint32_t untracked = 0;
  std::uint32_t hidden = 0;
  bool sparse = false;
  std::optional<std::string> branch;
  bool detached = false;
  std::uint32_t unpushed = 0;
  std::optional<std::string> notice;
  std::optional<std::string> refusal;
  friend bool operator==(const IssueStartCheck&, const IssueStartCheck&) = default;
};
constexpr auto json_schema(json::For<IssueStartCheck>) {
  using T = IssueStartCheck;
  return json::record<T>(
      "IssueStartCheck", json::optional("base", &T::base), json::optional("commit", &T::commit),
      json::required("local", &T::local), json::required("changed", &T::changed),
      json::required("untracked", &T::untracked), json::required("hidden", &T::hidden),
      json::required("sparse", &T::sparse), json::optional("branch", &T::branch),
      json::required("detached", &T::detached), json::required("unpushed", &T::unpushed),
      json::optional("notice", &T::notice), json::optional("refusal", &T::refusal));
}

IssueStartCheck issue_start_check(const IssueTaskServices& services, const std::string& project);

Result<void> issue_start_checks(const IssueTaskServices& services, const std::string& project,
                                const CheckoutRepo& checkout);

// A refusal sentence when a .gitattributes of `commit` sets a filter; an
// error when git could not be read.
using FilterRefusal = std::optional<std::string>;
Result<FilterRefusal> check_filter_attributes(const std::string& project, std::string_view branch,
                                              std::string_view commit);

IssueStartCheck unreadable_checkout_report(std::string base, std::optional<std::string> commit,
                                           const Error& error);

}  // namespace quorvel::issue_tasks
