#include "git/commit_logs.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "git/queries.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr char kUnitSeparator = '\x1f';

std::string page_count(std::uint32_t limit) {
  return fmt::format("{}", std::clamp<std::uint32_t>(limit, 1, kMaxCommitPage));
}

std::string skip_argument(std::uint32_t skip) { return fmt::format("--skip={}", skip); }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = text.find_first_not_of(" \t\r\n\f\v", i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

std::vector<CommitEntry> parsed(const std::optional<std::string>& output) {
  return output ? parse_commit_log(*output) : std::vector<CommitEntry>{};
}

bool is_hex_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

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
  while (pos <= text.size()) {
    std::size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (text::trim(piece).empty()) continue;
    piece = text::trim_start(piece);

    std::vector<std::string_view> fields;
    std::size_t from = 0;
    while (fields.size() < 6) {
      std::size_t cut = piece.find(kUnitSeparator, from);
      if (cut == std::string_view::npos) break;
      fields.push_back(piece.substr(from, cut - from));
      from = cut + 1;
    }
    fields.push_back(piece.substr(from));  // the last field keeps further separators
    if (fields.size() < 6) continue;

    CommitEntry entry;
    entry.sha = std::string(text::trim(fields[0]));
    if (entry.sha.empty()) continue;
    entry.parents = words(fields[1]);
    if (!entry.parents.empty()) entry.parent = entry.parents.front();
    entry.author = std::string(fields[2]);
    entry.author_email = std::string(text::trim(fields[3]));
    entry.authored_at = std::string(text::trim(fields[4]));
    entry.subject = std::string(fields[5]);
    if (fields.size() > 6) entry.body = std::string(text::trim(fields[6]));
    entries.push_back(std::move(entry));
  }
  return entries;
}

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

Result<std::vector<CommitEntry>> log_commits(const fs::path& dir, std::uint32_t limit,
                                             std::uint32_t skip) {
  return parsed(QV_TRY(run_git(dir, {"log", "--topo-order", "-z", std::string(kCommitLogFormat),
                                     "-n", page_count(limit), skip_argument(skip), "HEAD", "--"})));
}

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
  if (!base || !QV_TRY(resolve_commit(dir, *base))) return std::vector<CommitEntry>{};
  return parsed(
      QV_TRY(run_git(dir, {"log", "-z", std::string(kCommitLogFormat), "--first-parent", "-n",
                           page_count(limit), skip_argument(skip), "HEAD", "--not", *base, "--"})));
}

}  // namespace quorvel::git
