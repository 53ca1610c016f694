/*
 * Turns what a user types for an issue into a repository and number, ties it to the checkout's own
 * GitHub repository, and supplies the git calls that publishing relies on. parse_issue_reference
 * sends text to the URL parser or the short form parser and then rejects issues of other
 * repositories. The checkout side comes from github_repo_for_checkout, which checks origin before
 * it asks gh. run_git_timed gives each git call a time limit and makes a failed start, a timeout
 * and a nonzero exit into errors.
 */
#include "issue_tasks/issue_references.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/text.h"
#include "git/runner.h"
#include "platform/http/url.h"
#include "platform/process/run.h"
#include "sandbox/management/github_origin.h"
#include "sandbox/management/repository_lookups.h"

namespace quorvel::issue_tasks {
using namespace quorvel::text;
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// Keeps empty parts, so "a//b" gives "a", "" and "b", and empty text gives one empty part. Callers
// rely on that to reject doubled slashes by their segment count. The parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    // At the last part `at` is npos, and substr cuts the huge count down to what is left.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string_view strip(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

std::string url_shape_error() {
  return fmt::format("A GitHub issue URL looks like https://github.com/owner/repo/issues/123. {}",
                     kReferenceHelp);
}

Result<IssueLocator> parse_issue_url(std::string_view text) {
  const auto url = http::parse_url(text);
  if (!url) return fail(std::string(kReferenceHelp));
  const auto segments = split(strip(url->path, '/'), '/');
  if (url->scheme != "https" || url->has_user || url->has_password || url->port ||
      segments.size() != 4 || segments[2] != "issues")
    return fail(url_shape_error());
  IssueLocator locator{{url->host, ascii_lower(segments[0]), ascii_lower(segments[1])}, 0};
  // Called only for its failure: an owner or name it rejects ends the parsing here.
  QV_TRY_VOID(projects::github_repo_identity(locator.repo));
  locator.number = QV_TRY(parse_issue_number(segments[3]));
  return locator;
}

// Accepts "123", "#123", "owner/repo#123" and "host/owner/repo#123"; what the text leaves out is
// taken from the checkout. The number is parsed first, so plain words are reported as not being an
// issue number.
Result<IssueLocator> parse_short_reference(std::string_view text, const CheckoutRepo& checkout) {
  const auto hash = text.find('#');
  const std::string_view prefix = hash == std::string_view::npos ? "" : text.substr(0, hash);
  const std::string_view number_text =
      hash == std::string_view::npos ? text : text.substr(hash + 1);
  IssueLocator locator{checkout.repo, QV_TRY(parse_issue_number(number_text))};
  if (prefix.empty()) return locator;
  std::string_view trimmed = prefix;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // Slashes before the "#" are already gone, so "owner/repo/#12" still has two segments. A prefix
  // of slashes alone leaves one empty segment and is refused.
  const auto segments = split(trimmed, '/');
  if (segments.size() == 2) {
    locator.repo = {checkout.repo.host, ascii_lower(segments[0]), ascii_lower(segments[1])};
  } else if (segments.size() == 3) {
    locator.repo = {ascii_lower(segments[0]), ascii_lower(segments[1]), ascii_lower(segments[2])};
  } else {
    return fail(std::string(kReferenceHelp));
  }
  QV_TRY_VOID(projects::github_repo_identity(locator.repo));
  return locator;
}

// Finds the git subcommand for error messages: the first argument without a leading dash. An empty
// argument ends the search.
std::string run_name(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.empty()) break;
    if (!arg.starts_with('-')) return arg;
  }
  return {};
}

}  // namespace

std::string with_causes(const Error& error) { return error.chain(); }

// Whitespace is only remembered, and written as one space when another character follows. "a\n
// b\n" thus becomes "a b", with nothing at either end.
std::string one_line(const Error& error) {
  std::string out;
  bool space = false;
  for (const char c : error.chain()) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Surrounding whitespace and one leading plus are allowed: " +12 " gives 12. "-3", "12a" and
// "99999999999999999999", which does not fit in 64 bits, get the same error; 0 has its own.
Result<std::uint64_t> parse_issue_number(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  // Checked before from_chars, which stops at the first other character and would read "12a" as
  // 12.
  const bool all_digits = !digits.empty() && std::ranges::all_of(digits, [](unsigned char c) {
    return std::isdigit(c);
  });
  const auto parsed = all_digits
                          ? std::from_chars(digits.data(), digits.data() + digits.size(), value)
                          : std::from_chars_result{nullptr, std::errc::invalid_argument};
  if (!all_digits || parsed.ec != std::errc())
    return fail(fmt::format("`{}` is not an issue number. {}", trimmed, kReferenceHelp));
  if (value == 0) return fail(fmt::format("There is no issue 0. {}", kReferenceHelp));
  return value;
}

Result<IssueLocator> parse_issue_reference(std::string_view text, const CheckoutRepo& checkout) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fail(std::string(kReferenceHelp));
  // "://" cannot be part of a valid short form, so its presence decides which parser's error the
  // user sees.
  auto locator = trimmed.find("://") != std::string_view::npos
                     ? QV_TRY(parse_issue_url(trimmed))
                     : QV_TRY(parse_short_reference(trimmed, checkout));
  const auto& own = checkout.repo;
  // Owner and name are compared without case, as GitHub treats them, because the checkout's
  // spelling may have capitals while the parsed one is lowered. The host must match exactly.
  if (locator.repo.host != own.host || !equal_ignoring_case(locator.repo.owner, own.owner) ||
      !equal_ignoring_case(locator.repo.name, own.name))
    return fail(
        fmt::format("That issue is in {}/{}, and this project is {}/{}: an issue task opens its "
                    "pull request in the "
                    "project's own repository.",
                    locator.repo.owner, locator.repo.name, own.owner, own.name));
  return locator;
}

// Includes the host, as in "github.com/owner/repo#12"; issue_task_reference gives the shorter
// "owner/repo#12".
std::string issue_reference_text(const GitHubRepo& repo, std::uint64_t number) {
  return fmt::format("{}/{}/{}#{}", repo.host, repo.owner, repo.name, number);
}

std::string issue_task_reference(const GitHubRepo& repo, std::uint64_t number) {
  return fmt::format("{}/{}#{}", repo.owner, repo.name, number);
}

Result<GitHubRepo> github_origin_of_checkout(const std::string& dir) {
  auto url = run_git_text(dir, {"remote", "get-url", "origin"});
  if (!url) {
    // Recognises a missing origin by git's own message, which run_git_timed copies from standard
    // error into its error. Other failures are passed on unchanged.
    if (url.error().chain().find("No such remote") != std::string::npos)
      return fail(
          "This checkout has no origin remote. An issue task pushes its pull request to origin, so "
          "add "
          "the GitHub repository as origin first.");
    return fail(url.error());
  }
  // Must come before the parse below, whose result is dereferenced without a test.
  QV_TRY_VOID(sandbox::require_github_origin(*url));
  return *sandbox::parse_origin_remote(*url);
}

// Origin is checked first, so a checkout without a GitHub origin fails before gh is run. The
// repository returned is the one in gh's answer, not the one in the remote URL.
Result<CheckoutRepo> github_repo_for_checkout(const std::string& dir, const GithubPlace& place) {
  (void)QV_TRY(github_origin_of_checkout(dir));
  const auto answer = QV_TRY(sandbox::run_gh_json(
      dir, {"repo", "view", "--json", "url,defaultBranchRef"}, place.env, place.tools));
  std::string repo_url;
  if (answer.is_object() && answer.contains("url") && answer["url"].is_string())
    repo_url = answer["url"].get<std::string>();
  auto repo = QV_TRY(projects::parse_github_repo_url(repo_url));
  auto branch = QV_TRY(
      sandbox::default_branch_from_json(answer, fmt::format("{}/{}", repo.owner, repo.name)));
  return CheckoutRepo{std::move(repo), std::move(branch)};
}

// Returns standard output untrimmed, and any nonzero exit is an error. That lets callers use
// commands that answer by exit status, such as `merge-base --is-ancestor`, through has_value
// alone.
Result<std::string> run_git_timed(const std::string& dir, const std::vector<std::string>& args,
                                  std::optional<std::chrono::seconds> given_limit) {
  const std::string name = run_name(args);
  // Looks only at the first argument, so the subcommand must come first to get the longer limit of
  // 120 s; other calls get 30 s. A given limit replaces either.
  const bool network =
      !args.empty() && (args[0] == "push" || args[0] == "fetch" || args[0] == "ls-remote");
  const std::chrono::seconds limit = given_limit.value_or(std::chrono::seconds(network ? 120 : 30));
  // Fetches, pushes and update-ref write refs: a run given up has to take
  // its ref locks with it, or the user's next fetch or push fails on them.
  auto output = git::run_git_command(git::new_git_command(dir, args), {.time_limit = limit}, dir);
  if (!output) return fail(Error::with_cause(fmt::format("git {}", name), output.error()));
  // Tested before the exit status, so a run that was stopped is reported as a timeout and not as a
  // git failure.
  if (output->timed_out)
    return fail(fmt::format("git {} did not finish in {} s", name, limit.count()));
  if (!output->status.success())
    return fail(
        fmt::format("git {}: {}", name, std::string(trim(to_valid_utf8(output->standard_error)))));
  return to_valid_utf8(output->standard_output);
}

// For single values such as an object id or a URL, where git's final newline would spoil
// comparisons and arguments built from them.
Result<std::string> run_git_text(const std::string& dir, const std::vector<std::string>& args) {
  return std::string(trim(QV_TRY(run_git_timed(dir, args))));
}

}  // namespace quorvel::issue_tasks
