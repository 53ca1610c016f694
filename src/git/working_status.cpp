#include "git/working_status.h"

#include <charconv>
#include <utility>

#include "base/text.h"
#include "git/background.h"
#include "git/local_refs.h"
#include "git/queries.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  return std::string(text::trim(*output));
}

// Calls `fn` with every line of `text`, without its line end.
template <typename Fn>
void each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

const Args kStatusArgs = {"status", "--porcelain=v2", "--branch", "--ahead-behind"};

// What one `git status --porcelain=v2 --branch --ahead-behind` tells beside
// its entries and the checked-out branch (an unborn one too: a repository
// without commits is on the branch its first commit goes to), which it
// writes into `status`.
struct BranchLines {
  std::optional<std::string> head;
  std::optional<std::string> upstream;
  // The count ahead of the upstream, which a gone upstream lacks.
  std::optional<std::uint32_t> ahead;
  bool has_counts = false;
  bool unborn = false;
};

BranchLines read_branch_status(std::string_view output, WorkStatus& status) {
  BranchLines lines;
  each_line(output, [&](std::string_view line) {
    if (!line.starts_with('#')) {
      if (!text::trim(line).empty()) ++status.dirty;
      return;
    }
    auto value = [&line](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      return text::trim(line.substr(key.size()));
    };
    if (auto oid = value("# branch.oid ")) lines.unborn = *oid == "(initial)";
    if (auto name = value("# branch.head ")) lines.head = std::string(*name);
    if (auto name = value("# branch.upstream ")) lines.upstream = std::string(*name);
    if (auto counts = value("# branch.ab ")) {
      lines.has_counts = true;
      if (counts->starts_with('+'))
        lines.ahead = parse_count(counts->substr(1, counts->find(' ') - 1));
    }
  });
  const auto& head = lines.head;
  if (head && !head->empty() && *head != "(detached)") status.branch = head;
  return lines;
}

// The references behind a status, read in-process before the status run
// ends, and what that run must print for them to hold.
struct ReadReferences {
  std::optional<std::string> upstream;  // as `git rev-parse --abbrev-ref @{u}`
  std::optional<std::string> base;      // as `default_base_branch`
  bool base_is_upstream = false;
  bool on_origin = false;  // origin has a branch of HEAD's name
  bool has_origin = false;
  // The status's own lines for the same references.
  std::optional<std::string> head_line;
  std::optional<std::string> upstream_line;
  bool upstream_exists = false;
};

ReadReferences read_references(LocalRefs& refs) {
  ReadReferences read;
  read.has_origin = refs.has_remote("origin");
  read.base = default_base_in(refs);
  const auto head = refs.head_branch();
  read.head_line = "(detached)";
  if (!head) return read;
  read.head_line.reset();
  if (head->starts_with("refs/heads/")) {
    read.head_line = head->substr(11);
    read.on_origin = refs.exists("refs/remotes/origin/" + *read.head_line);
  }
  const auto upstream = refs.upstream_of(*head);
  if (!upstream) return read;
  // The status shortens the name less strictly than rev-parse does.
  read.upstream_line = refs.shortened(*upstream, false);
  read.upstream_exists = refs.exists(*upstream);
  read.upstream = refs.abbreviated_mark(*upstream);
  read.base_is_upstream = read.upstream && read.base && *read.upstream == *read.base;
  return read;
}

// What is read beside the status run: the references (nothing where the
// checkout cannot be read in-process as git reads it) and the count ahead
// of a base other than the upstream.
struct BesideStatus {
  std::optional<ReadReferences> references;
  Result<std::optional<std::string>> base_count;
};

BesideStatus read_beside_status(const fs::path& dir) {
  BesideStatus beside;
  auto refs = LocalRefs::open(dir);
  if (!refs) return beside;
  auto read = read_references(*refs);
  if (refs->uncertain()) return beside;
  if (read.base && !read.base_is_upstream) {
    beside.base_count = run_git(dir, {"rev-list", "--count", *read.base + "..HEAD"});
  }
  beside.references = std::move(read);
  return beside;
}

// The status run agrees with what was read: the same branch and upstream,
// and counts exactly when the upstream of a born branch exists.
bool status_agrees(const BranchLines& lines, const ReadReferences& read) {
  if (!read.head_line || lines.head != read.head_line || lines.upstream != read.upstream_line)
    return false;
  return lines.unborn || !lines.upstream || lines.has_counts == read.upstream_exists;
}

}  // namespace

nlohmann::ordered_json to_json(const WorkStatus& status) {
  auto or_null = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["dirty"] = status.dirty;
  json["branch"] = or_null(status.branch);
  json["upstream"] = or_null(status.upstream);
  json["ahead"] = status.ahead;
  json["defaultBranch"] = or_null(status.default_branch);
  json["aheadOfBase"] = or_null(status.ahead_of_base);
  json["hasOrigin"] = status.has_origin;
  json["onOrigin"] = status.on_origin;
  return json;
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string shown_base_name(std::string_view base) {
  if (base.size() > 6 && base.starts_with("origin/")) base.remove_prefix(7);
  return std::string(base);
}

namespace {

// The branch and the count ahead of its upstream as git names them run by
// run, for when the status run gave nothing (a damaged index, a slow
// file-system monitor). The branch's full name, as the status names it:
// `--abbrev-ref` would write "heads/main" where a remote's HEAD makes
// "main" ambiguous. An unborn branch is named too; a detached HEAD fails.
const Args kHeadArgs = {"symbolic-ref", "--quiet", "HEAD"};
const Args kAheadArgs = {"rev-list", "--count", "@{u}..HEAD"};

// As `work_status_by_runs`, with the status run's output when it was read
// already.
Result<WorkStatus> status_by_runs(const fs::path& dir,
                                  const std::optional<std::optional<std::string>>& held) {
  auto ask = [&dir](Args args) {
    return in_background([&dir, args] { return run_git(dir, args); });
  };
  using Asked = decltype(ask(kStatusArgs));
  // One status run answers the entries, the branch and the count ahead of
  // its upstream, as plain `git status` does. Beside it: the remotes,
  // origin's branches (for the one of HEAD's name), and the names of the
  // upstream and the default base; the count ahead of the base is the
  // status's own when both name one branch (main tracking origin/main),
  // else a run of its own that starts as soon as the names are known.
  // Without the status, the branch and the count come from runs of their own.
  std::optional<Asked> porcelain;
  std::optional<Asked> head;
  std::optional<Asked> ahead_run;
  if (!held) {
    porcelain.emplace(ask(kStatusArgs));
  } else if (!*held) {
    head.emplace(ask(kHeadArgs));
    ahead_run.emplace(ask(kAheadArgs));
  }
  auto remotes = ask({"remote"});
  auto origin_branches = ask({"for-each-ref", "--format=%(refname)", "refs/remotes/origin/"});
  auto upstream = ask({"rev-parse", "--abbrev-ref", "@{u}"});
  // On this thread, so that its own three runs go out at once to the pool.
  auto base_run = default_base_branch_by_runs(dir);
  auto upstream_run = upstream.get();
  const auto upstream_name = trimmed(QV_TRY(std::move(upstream_run)));
  const auto base = QV_TRY(std::move(base_run));
  const bool has_upstream = upstream_name && !upstream_name->empty();
  const bool same = has_upstream && base && *upstream_name == *base;
  Result<std::optional<std::string>> base_count;
  if (base && !same) base_count = run_git(dir, {"rev-list", "--count", *base + "..HEAD"});

  // Every answer is awaited before the first start failure is returned.
  auto porcelain_run = porcelain ? porcelain->get() : Result<std::optional<std::string>>(*held);
  if (porcelain_run && !*porcelain_run && !head) {
    head.emplace(ask(kHeadArgs));
    ahead_run.emplace(ask(kAheadArgs));
  }
  auto head_run = head ? head->get() : Result<std::optional<std::string>>();
  auto count_run = ahead_run ? ahead_run->get() : Result<std::optional<std::string>>();
  auto remotes_run = remotes.get();
  auto origin_run = origin_branches.get();

  WorkStatus status;
  std::optional<std::uint32_t> ahead;
  if (auto output = QV_TRY(std::move(porcelain_run))) {
    ahead = read_branch_status(*output, status).ahead;
  } else {
    const auto name = trimmed(QV_TRY(std::move(head_run)));
    if (name && name->starts_with("refs/heads/") && name->size() > 11)
      status.branch = name->substr(11);
    if (auto count = QV_TRY(std::move(count_run))) ahead = parse_count(*count);
  }
  if (status.branch && has_upstream) {
    status.upstream = upstream_name;
    status.ahead = ahead.value_or(0);
  }
  if (auto output = QV_TRY(std::move(remotes_run))) {
    each_line(*output, [&status](std::string_view line) {
      status.has_origin = status.has_origin || text::trim(line) == "origin";
    });
  }
  auto origin = QV_TRY(std::move(origin_run));
  if (status.branch && !status.upstream && status.has_origin && origin) {
    const std::string wanted = "refs/remotes/origin/" + *status.branch;
    each_line(*origin, [&](std::string_view line) {
      status.on_origin = status.on_origin || text::trim(line) == wanted;
    });
  }
  if (base) {
    if (same) {
      status.ahead_of_base = ahead;
    } else if (auto count = QV_TRY(std::move(base_count))) {
      status.ahead_of_base = parse_count(*count);
    }
    status.default_branch = shown_base_name(*base);
  }
  return status;
}

}  // namespace

Result<WorkStatus> work_status_by_runs(const fs::path& dir) {
  return status_by_runs(dir, std::nullopt);
}

Result<WorkStatus> work_status(const fs::path& dir) {
  // One status run, as plain `git status`, on this thread; the references
  // and remotes are read in-process meanwhile (the library's first start in
  // a process loads the system's certificates, a few milliseconds hidden
  // behind the status), and only a count ahead of a base other than the
  // upstream (main tracking origin/main shares the status's) runs beside
  // it. Where the status disagrees with what was read, or the checkout
  // cannot be read in-process as git reads it, git answers the rest beside
  // the status already read.
  auto beside = in_background([&dir] { return read_beside_status(dir); });
  auto porcelain_run = run_git(dir, kStatusArgs);
  auto read = beside.get();
  const auto output = QV_TRY(std::move(porcelain_run));
  WorkStatus status;
  const BranchLines lines = output ? read_branch_status(*output, status) : BranchLines{};
  if (!output || !read.references || !status_agrees(lines, *read.references)) {
    return status_by_runs(dir, output);
  }
  const ReadReferences& references = *read.references;
  if (status.branch && references.upstream) {
    status.upstream = references.upstream;
    status.ahead = lines.ahead.value_or(0);
  }
  status.has_origin = references.has_origin;
  status.on_origin =
      status.branch && !status.upstream && references.has_origin && references.on_origin;
  if (references.base) {
    if (references.base_is_upstream) {
      status.ahead_of_base = lines.ahead;
    } else if (auto count = QV_TRY(std::move(read.base_count))) {
      status.ahead_of_base = parse_count(*count);
    }
    status.default_branch = shown_base_name(*references.base);
  }
  return status;
}

}  // namespace quorvel::git
