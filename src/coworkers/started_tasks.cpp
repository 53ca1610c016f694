#include "coworkers/started_tasks.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/time.h"
#include "coworkers/coworker_files.h"

namespace quorvel::coworkers {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStartedFile = "started.json";
constexpr std::string_view kTimesFile = "started-times.json";

// Serialises every read, change and write of the two files.
std::mutex& started_files_lock() {
  static std::mutex lock;
  return lock;
}

std::set<std::string> read_started(const std::filesystem::path& path) {
  std::set<std::string> ids;
  const auto parsed = read_coworker_file(path);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& id : *parsed) {
    if (!id.is_string()) return {};
    ids.insert(id.get<std::string>());
  }
  return ids;
}

// When each id was added; ids it lacks count as the oldest.
std::map<std::string, std::int64_t> read_times(const std::filesystem::path& folder) {
  std::map<std::string, std::int64_t> times;
  const auto parsed = read_coworker_file(folder / kTimesFile);
  if (!parsed || !parsed->is_object()) return times;
  for (const auto& [id, at] : parsed->items())
    if (at.is_number_integer()) times[id] = at.get<std::int64_t>();
  return times;
}

Result<void> write_started(const std::filesystem::path& folder, const std::set<std::string>& ids,
                           const std::map<std::string, std::int64_t>& times) {
  Json kept = Json::object();
  for (const auto& id : ids)
    if (auto found = times.find(id); found != times.end()) kept[id] = found->second;
  // The times first: a crash between the two writes leaves extra times,
  // which are dropped at the next write.
  QV_TRY_VOID(write_file_atomic(folder / kTimesFile, kept.dump()));
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(id);
  return write_file_atomic(folder / kStartedFile, list.dump());
}

std::int64_t clock_ms() { return std::max<std::int64_t>(0, now_unix_millis()); }

struct Notes {
  std::mutex mutex;
  std::map<std::string, StartFailureNote, std::less<>> notes;
};

Notes& notes() {
  static Notes all;
  return all;
}

}  // namespace

Result<std::filesystem::path> started_tasks_path() {
  return QV_TRY(coworkers_folder()) / kStartedFile;
}

std::set<std::string> load_started_tasks() {
  auto path = started_tasks_path();
  if (!path) return {};
  std::lock_guard lock(started_files_lock());
  return read_started(*path);
}

Result<void> save_started_tasks(const std::set<std::string>& ids) {
  const auto folder = QV_TRY(coworkers_folder());
  std::lock_guard lock(started_files_lock());
  return write_started(folder, ids, read_times(folder));
}

Result<void> mark_task_started(std::string_view task_id, std::optional<std::int64_t> now_ms) {
  const auto folder = QV_TRY(coworkers_folder());
  std::lock_guard lock(started_files_lock());
  auto ids = read_started(folder / kStartedFile);
  auto times = read_times(folder);
  const std::string added(task_id);
  ids.insert(added);
  times[added] = now_ms.value_or(clock_ms());
  while (ids.size() > kStartedTasksLimit) {
    // The oldest by the time it was added (the smallest id among equals),
    // never the one just added.
    auto oldest = ids.end();
    std::int64_t oldest_at = 0;
    for (auto it = ids.begin(); it != ids.end(); ++it) {
      if (*it == added) continue;
      const auto found = times.find(*it);
      const std::int64_t at = found == times.end() ? 0 : found->second;
      if (oldest == ids.end() || at < oldest_at) {
        oldest = it;
        oldest_at = at;
      }
    }
    if (oldest == ids.end()) break;
    ids.erase(oldest);
  }
  return write_started(folder, ids, times);
}

Result<void> unmark_task_started(std::string_view task_id) {
  const auto folder = QV_TRY(coworkers_folder());
  std::lock_guard lock(started_files_lock());
  auto ids = read_started(folder / kStartedFile);
  if (ids.erase(std::string(task_id)) == 0) return ok();
  return write_started(folder, ids, read_times(folder));
}

void note_start_failure(std::string_view task_id, std::string message, std::int64_t delay_ms) {
  const std::int64_t now = clock_ms();
  auto& all = notes();
  std::lock_guard lock(all.mutex);
  std::erase_if(all.notes, [now](const auto& entry) {
    return now >= entry.second.noted_at_ms + kNoteLifetimeMs;
  });
  all.notes[std::string(task_id)] = StartFailureNote{std::move(message), now, now + delay_ms};
}

void clear_start_failure(std::string_view task_id) {
  auto& all = notes();
  std::lock_guard lock(all.mutex);
  if (auto found = all.notes.find(task_id); found != all.notes.end()) all.notes.erase(found);
}

std::map<std::string, StartFailureNote, std::less<>> start_failure_notes() {
  auto& all = notes();
  std::lock_guard lock(all.mutex);
  return all.notes;
}

void forget_start_failures() {
  auto& all = notes();
  std::lock_guard lock(all.mutex);
  all.notes.clear();
}

void annotate_unstarted_tasks(std::vector<CoworkerTask>& tasks) {
  auto& all = notes();
  std::lock_guard lock(all.mutex);
  for (auto& task : tasks) {
    if (task.status != "requested" || task.answer) continue;
    if (auto found = all.notes.find(task.id); found != all.notes.end())
      task.answer = fmt::format("{}{}", kNotStartedPrefix, found->second.failure_message);
  }
}

}  // namespace quorvel::coworkers
