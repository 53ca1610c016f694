/*
 * Describes what a new issue task would start from and what it would leave behind in the checkout,
 * and decides whether the start is refused. issue_start_check runs git step by step and passes the
 * output to small parsers that fill one IssueStartCheck. build_notice then words that record, so
 * it must follow the counts. A git failure shortens or replaces parts of the report, since the
 * caller gets a plain record and not a Result.
 */
#include "issue_tasks/issue_start_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/text.h"
#include "issue_tasks/issue_task_record.h"
#include "sandbox/management/github_origin.h"
#include "sandbox/management/repository_lookups.h"

namespace quorvel::issue_tasks {
using namespace quorvel::text;
namespace {

constexpr std::size_t kListedChanges = 5;
constexpr std::size_t kAttributeLineLimit = 120;

// Fields are views into text, which must outlive them. A closing NUL adds no empty field: "a",
// NUL, "b", NUL gives two.
std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    fields.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool has_control(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string escaped_literal(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '"' || c == '\\')
      (out += '\\') += static_cast<char>(c);
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\u{{{:x}}}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out + "\"";
}

std::string start_sentence(std::string_view base, const std::optional<std::string>& commit) {
  if (commit) return fmt::format("A task starts from {} as it is on origin ({}).", base, *commit);
  return fmt::format("A task starts from {} as it is on origin.", base);
}

std::string plural(std::uint32_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// total covers all changes, while shown is already capped: five shown of eight end in "and 3
// more", two of two read "a and b".
std::string changes_list(const std::vector<LocalChange>& shown, std::uint32_t total) {
  std::vector<std::string> items;
  for (const auto& change : shown)
    items.push_back(fmt::format(
        "{} ({})", has_control(change.path) ? escaped_literal(change.path) : change.path,
        change.kind));
  if (total > shown.size())
    return fmt::format("{} and {} more", fmt::join(items, ", "), total - shown.size());
  if (items.size() >= 2) {
    const auto last = items.back();
    items.pop_back();
    return fmt::format("{} and {}", fmt::join(items, ", "), last);
  }
  return items.empty() ? std::string() : items.front();
}

// Three cases in order: another branch, a detached HEAD, then the base branch itself, which earns
// a note only with unpushed commits. There u = 1 gives "1 commit ... stays ... push it" and u = 2
// gives "2 commits ... stay ... push them".
std::optional<std::string> branch_note(const IssueStartCheck& check, std::string_view base) {
  const auto u = check.unpushed;
  const std::string commits = plural(u, "commit", "commits");
  const std::string_view stays = u == 1 ? "stays" : "stay";
  const std::string_view it = u == 1 ? "it" : "them";
  if (check.branch) {
    if (u == 0)
      return fmt::format("This checkout is on {}, which the task does not start from.",
                         *check.branch);
    return fmt::format("Your branch {} and its {} not on origin's {} stay on this computer.",
                       *check.branch, commits, base);
  }
  if (check.detached) {
    if (u == 0) return "This checkout's HEAD is detached, and the task does not start from it.";
    return fmt::format(
        "The {} at this checkout's detached HEAD that origin's {} does not have {} on this "
        "computer.",
        commits, base, stays);
  }
  if (u == 0) return std::nullopt;
  return fmt::format(
      "{} on {} here that origin does not have yet {} on this computer: push {} for the task to "
      "build "
      "on {}.",
      commits, base, stays, it, it);
}

// Gathers a sentence for each kind of thing left behind. The start sentence is added only when
// there is one, so a checkout with nothing to report gives no notice.
std::optional<std::string> build_notice(const IssueStartCheck& check, std::string_view base) {
  std::vector<std::string> notes;
  const auto total = check.changed + check.untracked;
  if (total > 0)
    notes.push_back(fmt::format("Your local changes stay on this computer: {}.",
                                changes_list(check.local, total)));
  if (check.hidden > 0) {
    const bool one = check.hidden == 1;
    notes.push_back(fmt::format("{} marked skip-worktree or assume-unchanged {} {} local {} here.",
                                plural(check.hidden, "file", "files"), one ? "keeps" : "keep",
                                one ? "its" : "their", one ? "version" : "versions"));
  }
  if (auto note = branch_note(check, base)) notes.push_back(std::move(*note));
  if (check.sparse)
    notes.push_back(fmt::format("This is a sparse checkout; the task gets all of {}.", base));
  if (notes.empty()) return std::nullopt;
  return fmt::format("{} {}", start_sentence(base, check.commit), fmt::join(notes, " "));
}

// Fills the local changes from `git status --porcelain=v1 -z`: changed
// files first, then untracked ones, each in status order.
void read_status(IssueStartCheck& check, std::string_view output) {
  std::vector<LocalChange> changed;
  std::vector<LocalChange> untracked;
  const auto fields = split_nul(output);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto entry = fields[i];
    // An entry is two status letters, a space and the path, so anything under four characters
    // holds no path.
    if (entry.size() < 4) continue;
    const char x = entry[0];
    const char y = entry[1];
    LocalChange change{std::string(entry.substr(3)), "modified"};
    if (x == '?' && y == '?') {
      change.kind = "untracked";
      untracked.push_back(std::move(change));
      continue;
    }
    // With -z a rename or copy is followed by its old path as a separate field, which would
    // otherwise be read as another entry: "R  new", "old" gives one change, new, renamed.
    if (x == 'C' || y == 'C' || x == 'R' || y == 'R') {
      ++i;  // the source path
      change.kind = (x == 'R' || y == 'R') ? "renamed" : "added";
    } else if (x == 'D' || y == 'D') {
      // Tested before addition, so a file staged as new and then removed ("AD") counts as deleted.
      change.kind = "deleted";
    } else if (x == 'A' || y == 'A') {
      change.kind = "added";
    }
    changed.push_back(std::move(change));
  }
  // Counted before the cap below: four changed and three untracked files list four and one, and
  // the notice adds "and 2 more".
  check.changed = static_cast<std::uint32_t>(changed.size());
  check.untracked = static_cast<std::uint32_t>(untracked.size());
  for (auto* list : {&changed, &untracked})
    for (auto& change : *list)
      if (check.local.size() < kListedChanges) check.local.push_back(std::move(change));
}

// `git ls-files -v` tags assume-unchanged files with a lowercase letter and skip-worktree ones
// with S. A sparse checkout sets S itself on files it leaves out, so there S is not counted. Tags
// H, h and S count 2, or 1 when sparse.
std::uint32_t count_hidden(std::string_view output, bool sparse) {
  std::uint32_t hidden = 0;
  for (const auto line : split_lines(output)) {
    if (line.empty()) continue;
    const char first = line.front();
    if ((first >= 'a' && first <= 'z') || (!sparse && first == 'S')) ++hidden;
  }
  return hidden;
}

// The whole text must be a number that fits 32 bits: "12" gives 12, "12x" and "" give 0. An
// unreadable count thus looks like no unpushed commits.
std::uint32_t read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return 0;
  return value;
}

std::string without_controls(std::string_view text) {
  std::string out;
  for (const unsigned char c : text)
    if (c >= 0x20 && c != 0x7f) out.push_back(static_cast<char>(c));
  return out;
}

std::optional<std::string> filter_refusal(std::string_view attributes_path, std::string_view text,
                                          std::string_view branch) {
  for (const auto raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (start < line.size()) {
      while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
      auto end = start;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      if (end > start) tokens.push_back(line.substr(start, end - start));
      start = end;
    }
    // Token 0 is the file pattern, so attributes start at 1. "*.bin filter=lfs -text" matches at
    // 1; "-filter" and "!filter" do not match.
    for (std::size_t t = 1; t < tokens.size(); ++t) {
      if (!tokens[t].starts_with("filter=")) continue;
      return fmt::format(
          "{} on origin's {} sets {} (\"{}\"), which runs a filter as git checks files out. A "
          "cloud "
          "task's git cannot run it (git-lfs leaves a file it cannot fetch as a pointer, and other "
          "drivers are not installed), so the files its checks read would not be the repository's. "
          "An issue task needs a repository without filter attributes: drop it on {} first, or "
          "work this "
          "change in an ordinary cloud task.",
          attributes_path, branch, tokens[t],
          std::string(take_chars(without_controls(line), kAttributeLineLimit)), branch);
    }
  }
  return std::nullopt;
}

}  // namespace

// Takes the full commit and shortens it to seven characters. The counts keep their zero defaults,
// so the notice alone tells that the checkout was not read.
IssueStartCheck unreadable_checkout_report(std::string base, std::optional<std::string> commit,
                                           const Error& error) {
  IssueStartCheck check;
  if (commit) commit = commit->substr(0, 7);
  check.notice = fmt::format(
      "{} What this checkout holds could not be read ({}); none of it goes with the task.",
      start_sentence(base, commit), one_line(error));
  check.base = std::move(base);
  check.commit = std::move(commit);
  return check;
}

// Reads attribute files from the commit's tree, not the working folder, so uncommitted edits to
// them play no part. The first refusal ends the search.
Result<FilterRefusal> check_filter_attributes(const std::string& project, std::string_view branch,
                                              std::string_view commit) {
  const auto tree =
      QV_TRY(run_git_timed(project, {"ls-tree", "-r", "-z", "--full-tree", std::string(commit)}));
  for (const auto entry : split_nul(tree)) {
    // An entry is "100644 blob {id}", a tab, then the path. -z leaves paths unquoted, so a path
    // may hold tabs itself and only the first one separates.
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const auto path = entry.substr(tab + 1);
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto meta = entry.substr(0, tab);
    const auto first_space = meta.find(' ');
    const auto second_space = meta.find(' ', first_space + 1);
    // Both spaces are checked here, before substr uses their positions. Comparing the last path
    // component also finds files in subfolders, such as docs/.gitattributes.
    if (name != ".gitattributes" || first_space == std::string_view::npos ||
        second_space == std::string_view::npos)
      continue;
    if (meta.substr(first_space + 1, second_space - first_space - 1) != "blob") continue;
    const auto object = std::string(meta.substr(second_space + 1));
    const auto text = QV_TRY(run_git_timed(project, {"cat-file", "blob", object}));
    if (auto refusal = filter_refusal(path, text, branch)) return refusal;
  }
  return FilterRefusal();
}

Result<void> issue_start_checks(const IssueTaskServices& services, const std::string& project,
                                const CheckoutRepo& checkout) {
  if (services.issue_workflow_blocker) {
    if (auto blocker = QV_TRY(services.issue_workflow_blocker()))
      return fail(fmt::format("The issue workflow cannot start: {}", *blocker));
  }
  const auto url = QV_TRY(run_git_text(project, {"remote", "get-url", "origin"}));
  // origin is dereferenced below without a test of its own, so this check has to come first.
  QV_TRY_VOID(sandbox::require_github_origin(url));
  const auto origin = sandbox::parse_origin_remote(url);
  // Only gh's names are lowered, so a match relies on parse_origin_remote giving lowercase parts:
  // gh's "Acme" meets origin's "acme".
  const auto lower = [](std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const auto& gh = checkout.repo;
  if (origin->host != lower(gh.host) || origin->owner != lower(gh.owner) ||
      origin->name != lower(gh.name))
    return fail(
        fmt::format("origin is {}/{} but gh opens pull requests in {}/{}: an issue task pushes to "
                    "origin and asks gh "
                    "for the pull request, so the two must be one repository.",
                    origin->owner, origin->name, gh.owner, gh.name));
  return ok();
}

IssueStartCheck issue_start_check(const IssueTaskServices& services, const std::string& project) {
  IssueStartCheck check;
  auto checkout = github_repo_for_checkout(project, services.github);
  // Without a repository there is no base branch to compare with, so the report ends with only a
  // refusal.
  if (!checkout) {
    check.refusal = with_causes(checkout.error());
    return check;
  }
  // Held until the end, so a refused start still gets the rest of its report.
  const auto blocked = issue_start_checks(services, project, *checkout);
  const std::string base = checkout->default_branch;
  std::optional<std::string> full_commit;
  // Reads the local remote-tracking ref. When it is missing, full_commit stays empty, and the
  // unpushed count and the filter check are skipped.
  if (auto commit = run_git_text(project, {"rev-parse", "--verify", "--quiet",
                                           "refs/remotes/origin/" + base + "^{commit}"});
      commit && !commit->empty())
    full_commit = *commit;
  const auto short_commit =
      full_commit ? std::optional(full_commit->substr(0, 7)) : std::optional<std::string>();
  // --no-optional-locks keeps status from locking the index to save a refresh, which could collide
  // with the user's own git command. --untracked-files=all names the files inside new folders, not
  // just the folder.
  auto status = run_git_timed(
      project, {"--no-optional-locks", "status", "--porcelain=v1", "-z", "--untracked-files=all"});
  // git fails when the key is unset, which reads as not sparse; --bool turns spellings such as
  // "yes" into "true".
  const auto sparse = run_git_text(project, {"config", "--bool", "core.sparseCheckout"});
  const bool is_sparse = sparse && *sparse == "true";
  auto listed = run_git_timed(project, {"ls-files", "-v"});
  if (!status || !listed) {
    check = unreadable_checkout_report(base, full_commit, status ? listed.error() : status.error());
  } else {
    check.base = base;
    check.commit = short_commit;
    read_status(check, *status);
    check.sparse = is_sparse;
    check.hidden = count_hidden(*listed, is_sparse);
    // symbolic-ref fails when HEAD names no branch, and that failure is what sets detached.
    auto branch = run_git_text(project, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    check.detached = !branch;
    if (branch && *branch != base) check.branch = *branch;
    if (full_commit) {
      if (auto count = run_git_text(project, {"rev-list", "--count", *full_commit + "..HEAD"}))
        check.unpushed = read_count(*count);
    }
    check.notice = build_notice(check, base);
  }
  // Needs only the commit, so it also runs when the checkout could not be read. A failure here is
  // logged and does not refuse the start.
  if (full_commit) {
    auto refusal = check_filter_attributes(project, base, *full_commit);
    if (!refusal)
      log::warn(kIssueLogTarget, "[cowork] the start commit's attributes were not read: {}",
                with_causes(refusal.error()));
    else if (*refusal)
      check.refusal = **refusal;
  }
  // Written last, so this refusal replaces one from the filter check.
  if (!blocked) check.refusal = with_causes(blocked.error());
  return check;
}

}  // namespace quorvel::issue_tasks
