#include "git/working_status.h"

#include <charconv>
#include <utility>

#include "base/text.h"
#include "git/background.h"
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

// What one `git status --porcelain=v2 --branch --ahead-behind` tells: its
// entries, the checked-out branch (an unborn one counts as none) and the
// count ahead of the upstream, which a gone upstream lacks.
std::optional<std::uint32_t> read_branch_status(std::string_view output, WorkStatus& status) {
  std::optional<std::string> head;
  std::optional<std::uint32_t> ahead;
  bool unborn = false;
  each_line(output, [&](std::string_view line) {
    if (!line.starts_with('#')) {
      if (!text::trim(line).empty()) ++status.dirty;
      return;
    }
    auto value = [&line](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      return text::trim(line.substr(key.size()));
    };
    if (auto oid = value("# branch.oid ")) unborn = *oid == "(initial)";
    if (auto name = value("# branch.head ")) head = std::string(*name);
    if (auto counts = value("# branch.ab "); counts && counts->starts_with('+')) {
      ahead = parse_count(counts->substr(1, counts->find(' ') - 1));
    }
  });
  if (!unborn && head && !head->empty() && *head != "(detached)") status.branch = head;
  return ahead;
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

Result<WorkStatus> work_status(const fs::path& dir) {
  auto ask = [&dir](Args args) {
    return in_background([&dir, args] { return run_git(dir, args); });
  };
  // One status run answers the entries, the branch and the count ahead of
  // its upstream, as plain `git status` does. Beside it: the remotes,
  // origin's branches (for the one of HEAD's name), and the names of the
  // upstream and the default base; the count ahead of the base is the
  // status's own when both name one branch (main tracking origin/main),
  // else a run of its own that starts as soon as the names are known.
  auto porcelain = ask({"status", "--porcelain=v2", "--branch", "--ahead-behind"});
  auto remotes = ask({"remote"});
  auto origin_branches = ask({"for-each-ref", "--format=%(refname)", "refs/remotes/origin/"});
  auto upstream = ask({"rev-parse", "--abbrev-ref", "@{u}"});
  // On this thread, so that its own three runs go out at once to the pool.
  auto base_run = default_base_branch(dir);
  auto upstream_run = upstream.get();
  const auto upstream_name = trimmed(QV_TRY(std::move(upstream_run)));
  const auto base = QV_TRY(std::move(base_run));
  const bool has_upstream = upstream_name && !upstream_name->empty();
  const bool same = has_upstream && base && *upstream_name == *base;
  Result<std::optional<std::string>> base_count;
  if (base && !same) base_count = run_git(dir, {"rev-list", "--count", *base + "..HEAD"});

  // Every answer is awaited before the first start failure is returned.
  auto porcelain_run = porcelain.get();
  auto remotes_run = remotes.get();
  auto origin_run = origin_branches.get();

  WorkStatus status;
  std::optional<std::uint32_t> ahead;
  if (auto output = QV_TRY(std::move(porcelain_run))) ahead = read_branch_status(*output, status);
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

}  // namespace quorvel::git
