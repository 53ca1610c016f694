/*
 * Stores issue tasks as JSON files, one per id, and converts records to and from text. Single
 * reads and writes get their path from issue_task_path, which checks the id and creates the
 * folder; listing scans that folder itself. Writes go through a partial file, while a listing
 * passes over records that do not decode.
 */
#include "issue_tasks/issue_task_record.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/json_codec.h"
#include "base/log.h"
#include "issue_tasks/store_files.h"
#include "sandbox/store/uuid_text.h"

namespace quorvel::issue_tasks {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPartialExtension = ".json.partial";

// An empty file gives empty text, not an error; the decoder then judges it.
Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(Error::from_errno(errno).context(path.string()));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return fail(Error::from_errno(errno).context(path.string()));
  return text.str();
}

}  // namespace

// Indexed by the variant's position, so the names must keep the order of PullRequestState's
// alternatives: Refused is index 4, "refused".
std::string_view pull_request_state_name(const PullRequestState& state) {
  static constexpr std::string_view kNames[] = {"waiting", "opening", "opened", "maybeOpened",
                                                "refused"};
  return kNames[state.index()];
}

Result<fs::path> issue_tasks_dir() {
  const auto dir = QV_TRY(app_data_dir()) / "triage" / "issues";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  return dir;
}

Result<fs::path> issue_task_path(std::string_view id) {
  // The id becomes a file name, so it must parse as a UUID before any path is built from it.
  if (auto parsed = sandbox::parse_uuid(id); !parsed)
    return fail(Error::with_cause(std::string(kNotAnIssueTask), parsed.error()));
  return QV_TRY(issue_tasks_dir()) / (std::string(id) + ".json");
}

std::string issue_task_file_text(const IssueTask& task) {
  std::string out;
  out.reserve(128);
  json::append(out, task, json::Style::kPretty);
  return out;
}

std::string issue_task_json(const IssueTask& task) { return json::write(task); }

Result<IssueTask> parse_issue_task(std::string_view bytes) { return json::read<IssueTask>(bytes); }

Result<void> write_issue_task(const IssueTask& task) {
  const auto path = QV_TRY(issue_task_path(task.id));
  auto partial = path;
  // "{id}.json" loses its extension and then gains ".json.partial"; staying in the same folder
  // lets the rename replace the record in one step.
  partial.replace_extension();
  partial += kPartialExtension;
  std::error_code error;
  // A failed earlier write may have left its temporary file behind.
  fs::remove(partial, error);
  QV_TRY_VOID(write_all_and_sync(partial, issue_task_file_text(task)));
  fs::rename(partial, path, error);
  if (error) return fail(Error::from_errno(error.value()).context(path.string()));
  return sync_parent_dir(path);
}

Result<std::vector<IssueTask>> list_issue_tasks() {
  const auto dir = QV_TRY(issue_tasks_dir());
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  std::vector<IssueTask> tasks;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    const auto path = it->path();
    if (!is_record_file_name(path)) continue;
    auto text = read_whole_file(path);
    auto task = text ? parse_issue_task(*text) : Result<IssueTask>(fail(text.error()));
    if (!task) {
      log::warn(kIssueLogTarget, "issue tasks: skipped {}, which does not read", path.string());
      continue;
    }
    tasks.push_back(std::move(*task));
  }
  // A scan that breaks off part way returns its error instead of a shortened list.
  if (error) return fail(Error::from_errno(error.value()));
  // Tasks with equal started_at keep the order the directory gave, which is unspecified.
  std::ranges::stable_sort(tasks, std::greater{}, &IssueTask::started_at);
  return tasks;
}

Result<IssueTask> read_issue_task(std::string_view id) {
  const auto path = QV_TRY(issue_task_path(id));
  return parse_issue_task(QV_TRY(read_whole_file(path)));
}

}  // namespace quorvel::issue_tasks
