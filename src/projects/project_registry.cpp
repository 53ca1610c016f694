/*
 * Keeps the project list as one JSON file that is read and written whole. Loading and saving take
 * no lock, so whoever changes the list holds `project_registry_lock()` from the load to the save;
 * `record_project_in` does this itself and must be called without it. Entries are found by their
 * resolved path, and a loaded list is sorted by latest selection. The forms ending in `_in` take
 * the data folder as an argument, and the others look it up and call them.
 */
#include "projects/project_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/file_memo.h"
#include "base/json_codec.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "base/time.h"
#include "projects/limits.h"
#include "settings/state_file.h"

namespace quorvel::projects {

std::mutex& project_registry_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

Result<std::vector<Project>> read_projects_file(const std::filesystem::path& path) {
  auto content = settings::read_state_file(path);
  if (!content) return fail(Error::with_cause("could not open projects file", content.error()));
  // No content or a blank file reads as an empty list. Text that does not parse is an error
  // instead, so a caller stops before it could save an empty list over a damaged file.
  if (!*content || settings::is_blank(**content)) return std::vector<Project>{};
  auto list = json::read<std::vector<Project>>(**content);
  if (!list) return fail(list.error());
  // Saving keeps the caller's order, so the order in the file is not relied on.
  sort_projects(*list);
  return list;
}

}  // namespace

// The list is returned by value: editing it changes nothing stored until it is saved.
Result<std::vector<Project>> load_projects_in(const std::filesystem::path& data_dir) {
  // Every send reads the projects; never destroyed, as late readers may still come.
  static auto* const memo = new FileMemo<std::vector<Project>>();
  const auto path = data_dir / kProjectsFileName;
  return memo->get(path, [&] { return read_projects_file(path); });
}

Result<std::vector<Project>> load_projects() {
  auto dir = QV_TRY(app_data_dir());
  return load_projects_in(dir);
}

std::string serialize_projects(const std::vector<Project>& list) { return json::write(list); }

Result<void> save_projects_in(const std::filesystem::path& data_dir,
                              const std::vector<Project>& list) {
  const std::string text = serialize_projects(list);
  // Checked before writing, so a list that has grown too large leaves the previous file in place.
  QV_TRY_VOID(check_state_file_size(data_dir / kProjectsFileName, text.size()));
  auto written = write_file_atomic(data_dir / kProjectsFileName, text);
  if (!written) return fail(Error::with_cause("failed to write projects", written.error()));
  return ok();
}

Result<void> save_projects(const std::vector<Project>& list) {
  auto dir = QV_TRY(app_data_dir());
  return save_projects_in(dir, list);
}

// Stamps of one ISO 8601 form and zone sort as text in time order. The stable sort keeps entries
// with equal stamps in their present order.
void sort_projects(std::vector<Project>& list) {
  std::ranges::stable_sort(
      list, [](const Project& a, const Project& b) { return a.last_selected > b.last_selected; });
}

Result<std::string> canonical_project_path(std::string_view path) {
  const std::string given(path);
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free. It accepts plain files too; callers that need a folder test for that themselves.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) {
    return fail(Error::with_cause(fmt::format("no such directory: {}", text::to_valid_utf8(given)),
                                  Error::from_errno(errno)));
  }
  return text::to_valid_utf8(resolved.get());
}

// "/srv/app/" gives "app". For "/" nothing is left once the slashes are stripped, so the path
// itself serves as the name.
std::string project_name_for(std::string_view canonical_path) {
  std::string_view rest = canonical_path;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty()) return std::string(canonical_path);
  return std::string(last);
}

// Changes the list in memory only; the caller saves it. A known project keeps its name and
// archived flag and gets a new stamp.
Result<void> note_project_selected(std::vector<Project>& list, const std::string& canonical) {
  const std::string now = now_iso8601();
  auto known = std::ranges::find(list, canonical, &Project::path);
  if (known != list.end()) {
    known->last_selected = now;
  } else {
    // Tests the count as it would be after adding, before the list is touched. A full list thus
    // refuses a new project but still lets a listed one be selected.
    QV_TRY_VOID(command::arg::check_limit(list.size() + 1, kProjectsLimit));
    list.push_back(Project{canonical, project_name_for(canonical), now, false});
  }
  sort_projects(list);
  return ok();
}

Result<std::vector<Project>> record_project_in(const std::filesystem::path& data_dir,
                                               std::string_view path) {
  const std::string canonical = QV_TRY(canonical_project_path(path));
  std::lock_guard hold(project_registry_lock());
  auto list = QV_TRY(load_projects_in(data_dir));
  QV_TRY_VOID(note_project_selected(list, canonical));
  QV_TRY_VOID(save_projects_in(data_dir, list));
  return list;
}

// Resolving first means that a bad path is reported even when the data folder cannot be found
// either.
Result<std::vector<Project>> record_project(std::string_view path) {
  // The path is resolved before anything else, as `record_project_in` does.
  const std::string canonical = QV_TRY(canonical_project_path(path));
  auto dir = QV_TRY(app_data_dir());
  return record_project_in(dir, canonical);
}

}  // namespace quorvel::projects
