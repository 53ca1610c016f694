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
  auto head = ask({"rev-parse", "--abbrev-ref", "HEAD"});
  auto upstream = ask({"rev-parse", "--abbrev-ref", "@{u}"});
  auto ahead = ask({"rev-list", "--count", "@{u}..HEAD"});
  auto porcelain = ask({"status", "--porcelain"});
  auto remotes = ask({"remote"});
  // The count against the base needs only the base's name: it starts as soon
  // as that is known, beside the status, instead of after every answer.
  using BaseAndCount = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto base_future = in_background([&dir]() -> Result<BaseAndCount> {
    BaseAndCount base_and_count;
    base_and_count.first = QV_TRY(default_base_branch(dir));
    if (base_and_count.first) {
      base_and_count.second =
          QV_TRY(run_git(dir, {"rev-list", "--count", *base_and_count.first + "..HEAD"}));
    }
    return base_and_count;
  });

  // Every answer is awaited before the first start failure is returned.
  auto head_run = head.get();
  auto upstream_run = upstream.get();
  auto ahead_run = ahead.get();
  auto porcelain_run = porcelain.get();
  auto remotes_run = remotes.get();
  auto base_run = base_future.get();

  WorkStatus status;
  auto branch = trimmed(QV_TRY(std::move(head_run)));
  auto upstream_name = trimmed(QV_TRY(std::move(upstream_run)));
  auto ahead_count = QV_TRY(std::move(ahead_run));
  if (branch && !branch->empty() && *branch != "HEAD") {
    status.branch = branch;
    if (upstream_name && !upstream_name->empty()) {
      status.upstream = upstream_name;
      if (ahead_count) status.ahead = parse_count(*ahead_count).value_or(0);
    }
  }
  if (auto output = QV_TRY(std::move(porcelain_run))) status.dirty = count_nonblank_lines(*output);
  if (auto output = QV_TRY(std::move(remotes_run))) {
    std::string_view rest = *output;
    while (!rest.empty() && !status.has_origin) {
      const auto end = rest.find('\n');
      status.has_origin = text::trim(rest.substr(0, end)) == "origin";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }

  if (status.branch && !status.upstream && status.has_origin) {
    auto found = QV_TRY(run_git(
        dir, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + *status.branch}));
    status.on_origin = found && !text::trim(*found).empty();
  }
  if (auto [base, count] = QV_TRY(std::move(base_run)); base) {
    if (count) status.ahead_of_base = parse_count(*count);
    status.default_branch = shown_base_name(*base);
  }
  return status;
}

}  // namespace quorvel::git
