/*
 * Builds `git log`, `rev-list` and `reflog` command lines and turns their output into commit rows
 * and JSON. The logs share one format and one parser: git writes NUL-ended records, the parser
 * cuts them into fields, and the row builder splits the parents. Paged history takes its ids from
 * an order kept between calls, checked against the current state of the refs, and reads just the
 * records of the page; where that order cannot serve, git walks for the page. A failed git read is
 * passed up as an error, while a history with nothing to show is an empty list.
 */
#include "git/commit_logs.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "git/background.h"
#include "git/history_order.h"
#include "git/queries.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr char kUnitSeparator = '\x1f';

// A limit of 0 asks for one commit and 1000 for `kMaxCommitPage`, so git is not given an empty or
// unbounded page.
std::string page_count(std::uint32_t limit) {
  return fmt::format("{}", std::clamp<std::uint32_t>(limit, 1, kMaxCommitPage));
}

std::string skip_argument(std::uint32_t skip) { return fmt::format("--skip={}", skip); }

// The words of git's parents field, cut at any Unicode White_Space.
std::vector<std::string> words(std::string_view text) {
  // `start` is npos between words. `pos` moves by the decoded length, so a space of several bytes
  // is passed over whole and a word is not cut inside a character.
  std::vector<std::string> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode(text, pos, c);
    if (text::is_whitespace(c)) {
      if (start != std::string_view::npos) out.emplace_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) out.emplace_back(text.substr(start));
  return out;
}

std::vector<CommitEntry> parsed(const std::optional<std::string>& output) {
  return output ? parse_commit_log(*output) : std::vector<CommitEntry>{};
}

// For a detached HEAD: everything reachable from it, less what any branch, remote-tracking branch
// or tag reaches. The count is complete, while the list stops at `kBranchComparisonCommits`; with
// 25 such commits `unheld` is 25 and ten are listed.
Result<void> read_unheld_commits(const fs::path& dir, BranchComparison& comparison) {
  const Args held_elsewhere{"HEAD", "--not", "--branches", "--remotes", "--tags", "--"};
  Args count{"rev-list", "--count"};
  count.insert(count.end(), held_elsewhere.begin(), held_elsewhere.end());
  if (auto counted = QV_TRY(run_git(dir, count)))
    comparison.unheld = parse_unsigned_count(text::trim(*counted)).value_or(0);
  if (comparison.unheld == 0) return ok();
  Args log{"log", "-z", std::string(kCommitLogFormat), "-n",
           fmt::format("{}", kBranchComparisonCommits)};
  log.insert(log.end(), held_elsewhere.begin(), held_elsewhere.end());
  comparison.unheld_commits = parsed(QV_TRY(run_git(dir, log)));
  return ok();
}

// The records of the commits `ids` names, in that order.
Result<std::vector<CommitEntry>> commits_named(const fs::path& dir,
                                               const std::vector<std::string>& ids) {
  // Without ids `git log` would fall back to HEAD and list a commit nobody asked for.
  if (ids.empty()) return std::vector<CommitEntry>{};
  // `unsorted` keeps the order of the arguments, which is the order of the page; a plain
  // `--no-walk` sorts by commit time.
  Args args{"log", "--no-walk=unsorted", "-z", std::string(kCommitLogFormat)};
  args.insert(args.end(), ids.begin(), ids.end());
  args.push_back("--");
  return parsed(QV_TRY(read_history(dir, args)));
}

bool is_hex_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// What git's ref names allow, less the forms that turn a name into a range,
// a revision expression or an option.
bool is_branch_name(std::string_view name) {
  // Refuses "-d", "a..b" and "main@{1}", while "fix/a" passes. Bytes above 0x7f pass, so names in
  // UTF-8 work; the cast keeps them from comparing as negative where char is signed.
  if (name.empty() || name.starts_with('-') || name.find("..") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos) {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '~' || c == '^' || c == ':' ||
           c == '?' || c == '*' || c == '[' || c == '\\' || c == 0x7f;
  });
}

}  // namespace

CommitEntry commit_entry_from_log_fields(CommitLogFields fields) {
  CommitEntry entry;
  entry.sha = std::move(fields.sha);
  entry.parents = words(fields.parents_text);
  if (!entry.parents.empty()) entry.parent = entry.parents.front();
  entry.subject = std::move(fields.subject);
  entry.body = std::move(fields.body);
  entry.author = std::move(fields.author);
  entry.author_email = std::move(fields.author_email);
  entry.authored_at = std::move(fields.authored_at);
  return entry;
}

nlohmann::ordered_json to_json(const CommitEntry& entry) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["sha"] = entry.sha;
  json["parent"] = entry.parent ? nlohmann::ordered_json(*entry.parent) : nullptr;
  json["parents"] = entry.parents;
  json["subject"] = entry.subject;
  json["body"] = entry.body;
  json["author"] = entry.author;
  json["authorEmail"] = entry.author_email;
  json["authoredAt"] = entry.authored_at;
  return json;
}

nlohmann::ordered_json to_json(const std::vector<CommitEntry>& entries) {
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const auto& entry : entries) json.push_back(to_json(entry));
  return json;
}

std::vector<CommitEntry> parse_commit_log(std::string_view text) {
  std::vector<CommitEntry> entries;
  std::size_t pos = 0;
  // At the end of the text `end` becomes the size and `pos` one more, which ends the loop. A last
  // record needs no NUL, and the empty piece after a final NUL is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (text::trim(piece).empty()) continue;
    piece = text::trim_start(piece);

    std::vector<std::string_view> fields;
    std::size_t from = 0;
    // Six cuts give seven fields. A body that itself holds the separator stays whole, since
    // nothing is cut after the sixth.
    while (fields.size() < 6) {
      std::size_t cut = piece.find(kUnitSeparator, from);
      if (cut == std::string_view::npos) break;
      fields.push_back(piece.substr(from, cut - from));
      from = cut + 1;
    }
    fields.push_back(piece.substr(from));  // the last field keeps further separators
    if (fields.size() < 6) continue;

    CommitLogFields record;
    record.sha = std::string(text::trim(fields[0]));
    if (record.sha.empty()) continue;
    record.parents_text = fields[1];
    record.author = std::string(fields[2]);
    record.author_email = std::string(text::trim(fields[3]));
    record.authored_at = std::string(text::trim(fields[4]));
    record.subject = std::string(fields[5]);
    if (fields.size() > 6) record.body = std::string(text::trim(fields[6]));
    entries.push_back(commit_entry_from_log_fields(std::move(record)));
  }
  return entries;
}

// Expects the newest entry first, as `git reflog show` prints. With "commit: x" for ab12 and then
// "branch: Created from main" for cd34, the first line is passed over and "cd34" returned.
std::optional<std::string> reflog_branch_base(std::string_view reflog) {
  std::size_t pos = 0;
  while (pos < reflog.size()) {
    std::size_t end = reflog.find('\n', pos);
    if (end == std::string_view::npos) end = reflog.size();
    std::string_view line = reflog.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view what = line.substr(tab + 1);
    if (!what.starts_with("branch: Created from ") && !what.starts_with("branch: Reset to ")) {
      continue;
    }
    // The newest such entry decides, even when its id is unusable.
    std::string_view id = text::trim(line.substr(0, tab));
    if (!is_hex_id(id)) return std::nullopt;
    return std::string(id);
  }
  return std::nullopt;
}

Result<std::vector<CommitEntry>> log_commits_walking(const fs::path& dir, std::uint32_t limit,
                                                     std::uint32_t skip, bool all_branches) {
  Args args{"log", "--topo-order", "-z", std::string(kCommitLogFormat), "-n", page_count(limit)};
  args.push_back(skip_argument(skip));
  for (auto& tip : history_tips(all_branches ? HistoryScope::all_refs : HistoryScope::head)) {
    args.push_back(std::move(tip));
  }
  args.push_back("--");
  return parsed(QV_TRY(read_history(dir, args)));
}

Result<std::vector<CommitEntry>> log_commits(const fs::path& dir, std::uint32_t limit,
                                             std::uint32_t skip, bool all_branches) {
  return log_commits(history_orders(), dir, limit, skip, all_branches);
}

// Three ways to one page: the kept order when the refs have not moved, git's own paging when there
// is a commit-graph, or a walk done now. `limit` is clamped here as in `page_count`, so the ways
// agree on the page size.
Result<std::vector<CommitEntry>> log_commits(HistoryOrders& orders, const fs::path& dir,
                                             std::uint32_t limit, std::uint32_t skip,
                                             bool all_branches) {
  const HistoryScope scope = all_branches ? HistoryScope::all_refs : HistoryScope::head;
  const std::size_t count = std::clamp<std::uint32_t>(limit, 1, kMaxCommitPage);
  // The page of the walk kept last is read while the refs are checked: when
  // they have not moved, as between two pages of a scroll, it is the answer.
  const auto kept = orders.last(dir, scope);
  // A cut order stops before the history does. With 200 ids kept, skip 180 and count 50 need 230,
  // so a cut one does not cover the page; an uncut one does, as its end is the history's end. The
  // sum is done in size_t.
  const bool kept_covers = kept && (!kept->cut || skip + count <= kept->size());
  std::optional<runtime::JoinedFuture<Result<std::vector<CommitEntry>>>> early;
  if (kept_covers) {
    // The task refers to `kept`, `dir`, `skip` and `count` by reference, so it must be over before
    // this frame is left; `early` stands after `kept` and is destroyed before it.
    early.emplace(in_background([&] { return commits_named(dir, kept->slice(skip, count)); }));
  }
  const auto state = QV_TRY(HistoryOrders::state(dir, scope));
  if (!state) return std::vector<CommitEntry>{};
  // Equal states prove that the page read early is current; otherwise its result is dropped and
  // the page is made anew.
  if (early && kept->state == *state) return early->get();

  // With a commit-graph git pages its order without a whole walk: this page
  // is git's own while the walk for the next ones runs beside it.
  if (HistoryOrders::has_commit_graph(dir, *state)) {
    orders.walk_in_background(dir, scope, *state);
    return log_commits_walking(dir, limit, skip, all_branches);
  }
  const auto walk = QV_TRY(orders.walk(dir, scope, *state));
  if (!walk) return std::vector<CommitEntry>{};
  // Past the end of a cut order, git walks for the page itself.
  if (walk->cut && skip + count > walk->size()) {
    return log_commits_walking(dir, limit, skip, all_branches);
  }
  return commits_named(dir, walk->slice(skip, count));
}

// Lists what HEAD has beyond a base: the id from the branch's own reflog, or else the default base
// branch. A detached HEAD has no branch reflog to ask and goes straight to the default.
Result<std::vector<CommitEntry>> log_branch_commits(const fs::path& dir, std::uint32_t limit,
                                                    std::uint32_t skip) {
  std::optional<std::string> base;
  if (auto branch = QV_TRY(git_current_branch(dir))) {
    if (auto reflog = QV_TRY(
            run_git(dir, {"reflog", "show", "--format=%H%x09%gs", "refs/heads/" + *branch}))) {
      base = reflog_branch_base(*reflog);
    }
  }
  if (!base) base = QV_TRY(default_base_branch(dir));
  // The base may name a commit that is gone or a ref that does not exist; git would fail on it, so
  // it is resolved first.
  if (!base || !QV_TRY(resolve_commit(dir, *base))) return std::vector<CommitEntry>{};
  // `--first-parent` follows the branch's own line, so a merge shows as one row without the
  // commits it brought in.
  return parsed(QV_TRY(
      read_history(dir, {"log", "-z", std::string(kCommitLogFormat), "--first-parent", "-n",
                         page_count(limit), skip_argument(skip), "HEAD", "--not", *base, "--"})));
}

nlohmann::ordered_json to_json(const BranchComparison& comparison) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["branch"] = comparison.branch;
  json["against"] = comparison.against ? nlohmann::ordered_json(*comparison.against) : nullptr;
  json["ahead"] = comparison.ahead;
  json["behind"] = comparison.behind;
  json["aheadCommits"] = to_json(comparison.ahead_commits);
  json["behindCommits"] = to_json(comparison.behind_commits);
  json["unheld"] = comparison.unheld;
  json["unheldCommits"] = to_json(comparison.unheld_commits);
  return json;
}

Result<BranchComparison> compare_branch(const fs::path& dir, const std::string& branch) {
  // Only a local branch's full ref reaches git, so a name such as "--all" or
  // "HEAD~3" names nothing.
  const std::string ref = "refs/heads/" + branch;
  if (!is_branch_name(branch) || !QV_TRY(resolve_commit(dir, ref))) {
    return fail(fmt::format("There is no branch “{}” here.", branch));
  }
  BranchComparison comparison;
  comparison.branch = branch;
  comparison.against = QV_TRY(git_current_branch(dir));
  // Without a commit at HEAD there is nothing to compare; `branch` and `against` are already
  // filled, the counts stay 0.
  if (!QV_TRY(resolve_commit(dir, "HEAD"))) return comparison;
  // Left of "HEAD...ref" is what only HEAD has, right what only the branch has.
  if (auto counts =
          QV_TRY(run_git(dir, {"rev-list", "--left-right", "--count", "HEAD..." + ref, "--"}))) {
    // An output of 2, a tab and 5 means behind 2 and ahead 5.
    const std::string_view text = *counts;
    const std::size_t tab = text.find('\t');
    if (tab != std::string_view::npos) {
      comparison.behind = parse_unsigned_count(text.substr(0, tab)).value_or(0);
      comparison.ahead = parse_unsigned_count(text.substr(tab + 1)).value_or(0);
    }
  }
  const auto commits = [&](const std::string& range) -> Result<std::vector<CommitEntry>> {
    return parsed(QV_TRY(run_git(dir, {"log", "-z", std::string(kCommitLogFormat), "-n",
                                       fmt::format("{}", kBranchComparisonCommits), range, "--"})));
  };
  if (comparison.ahead > 0) comparison.ahead_commits = QV_TRY(commits("HEAD.." + ref));
  if (comparison.behind > 0) comparison.behind_commits = QV_TRY(commits(ref + "..HEAD"));
  if (!comparison.against) QV_TRY_VOID(read_unheld_commits(dir, comparison));
  return comparison;
}

}  // namespace quorvel::git
