/*
 * Turns the difference between a sandbox's baseline and current trees into branch commits, one
 * repository at a time. land_sandbox_changes assigns every path to its repository, groups the
 * changed ones, hands each group to write_sandbox_branch, and only then advances the baseline and
 * records where the branch went. The order matters: the stored baseline decides what the next
 * landing sees as new. Later actions read the record back through require_landed_branch, and
 * outcomes are reported as a view built by landing_source_tree from the stored state.
 */
#include "sandbox/land/landing.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "sandbox/land/handoff_branch.h"
#include "sandbox/land/sandbox_branch.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRegularFileMode = 0100644;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// `path` without the repository's prefix and its "/".
std::string below(std::string_view repository, const std::string& path) {
  // Needs a path that really lies under the repository: "libs/x" and "libs/x/src/a.c" give
  // "src/a.c", the extra 1 being the slash.
  return repository.empty() ? path : path.substr(repository.size() + 1);
}

// The part of a tree that belongs to one repository, with its prefix taken off.
FileTree repository_view(const FileTree& tree, const std::map<std::string, std::string>& owners,
                         const std::string& repository) {
  FileTree view;
  for (const auto& [path, file] : tree) {
    // A path with no known owner counts as the project's own, the same fallback the grouping in
    // land_sandbox_changes uses.
    auto owner = owners.find(path);
    const std::string& of = owner == owners.end() ? std::string() : owner->second;
    if (of == repository) view.emplace(below(repository, path), file);
  }
  return view;
}

fs::path repository_directory(const fs::path& project, const std::string& repository) {
  return repository.empty() ? project : project / repository;
}

// Merges with the earlier record instead of replacing it, so a repository landed in before stays
// listed when this landing did not touch it. After sorting, the project's "" comes first.
Result<void> write_landed_record(std::string_view session_id, std::vector<std::string> landed) {
  std::vector<std::string> record = read_landed_record(session_id);
  for (auto& path : landed)
    if (std::find(record.begin(), record.end(), path) == record.end())
      record.push_back(std::move(path));
  std::sort(record.begin(), record.end());
  const fs::path dir = QV_TRY(sandbox_dir(session_id));
  return write_file_atomically(dir / std::string(kLandedFileName), nlohmann::json(record).dump());
}

}  // namespace

std::string nested_repository_without_commit_text(std::string_view repository) {
  return fmt::format(
      "The nested repository {} has no commit to land on. Commit it first, then land again.",
      repository);
}

std::string nothing_new_to_land_text(std::string_view branch) {
  return fmt::format("Nothing new to land: {} already holds every change.", branch);
}

std::string landed_text(std::size_t files, std::string_view branch,
                        const std::vector<std::string>& nested) {
  const std::string_view word = files == 1 ? "file" : "files";
  if (nested.empty()) return fmt::format("Landed {} {} on {}.", files, word, branch);
  return fmt::format("Landed {} {} on {}, and in {}.", files, word, branch, joined(nested, ", "));
}

std::map<std::string, std::string> map_paths_to_repositories(
    const fs::path& project, const std::vector<std::string>& paths) {
  // One look per folder, however many files it holds.
  std::map<std::string, bool> holds_repository;
  const auto is_repository = [&](const std::string& folder) {
    // The entry is inserted as false and looked up on disk only when new, so later paths in the
    // same folder reuse the answer.
    auto [at, fresh] = holds_repository.try_emplace(folder, false);
    if (fresh) {
      struct stat info {};
      const fs::path entry = project / folder / ".git";
      // lstat does not follow a link, so a linked ".git" is seen as a link and rejected. A plain
      // file counts as well as a folder, which covers submodules and linked worktrees.
      at->second = ::lstat(entry.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
    }
    return at->second;
  };
  std::map<std::string, std::string> owners;
  for (const auto& path : paths) {
    std::string owner;
    // Tests each ancestor from the top down, and a later hit overwrites an earlier one. For
    // "libs/x/src/a.c" these are "libs", "libs/x" and "libs/x/src"; if the first two hold
    // repositories, "libs/x" wins. The project folder itself is not tested, so an empty owner
    // means the project.
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash);
      if (is_repository(folder)) owner = std::move(folder);
    }
    owners.emplace(path, std::move(owner));
  }
  return owners;
}

Result<SandboxView> land_sandbox_changes(std::string_view session_id,
                                         git::ChangeLock* change_lock) {
  const SandboxOpsLock ops = lock_sandbox_ops(session_id);
  // Taken before the state is loaded, so the trees compared below cannot be changed by another
  // holder of this lock before the new baseline is stored.
  std::lock_guard hold(*ops);
  State state = QV_TRY(load_sandbox_manifest(session_id));
  const std::vector<std::string> changed = diff_snapshot_trees(state.baseline, state.current);
  const std::string branch = sandbox_branch_name(session_id);
  if (changed.empty())
    return landing_source_tree(session_id, branch, nothing_new_to_land_text(branch));

  // Owners are needed for unchanged and deleted paths too, because repository_view later splits
  // both whole trees, not just the changed files.
  std::set<std::string> every;
  for (const auto& [path, file] : state.baseline) every.insert(path);
  for (const auto& [path, file] : state.current) every.insert(path);
  const fs::path project = state.source;
  const auto owners = map_paths_to_repositories(project, {every.begin(), every.end()});
  std::map<std::string, std::vector<std::string>> groups;  // the project ("") first
  for (const auto& path : changed) {
    auto owner = owners.find(path);
    const std::string repository = owner == owners.end() ? std::string() : owner->second;
    groups[repository].push_back(below(repository, path));
  }

  std::vector<std::string> landed;
  {
    // Without a change lock, writing stays empty and nothing is locked. The scope ends before the
    // state is saved, so the repository lock covers the branch writes alone.
    std::unique_lock<git::ChangeLock> writing;
    if (change_lock) writing = std::unique_lock(*change_lock);
    // An error here returns with the stored baseline unmoved, so the same difference is found
    // again by the next landing, even if an earlier group's branch was already written.
    for (const auto& [repository, paths] : groups) {
      auto written = QV_TRY(
          write_sandbox_branch(repository_directory(project, repository), session_id, state.name,
                               paths, repository.empty() ? state.base_head : std::nullopt,
                               repository_view(state.baseline, owners, repository),
                               repository_view(state.current, owners, repository)));
      if (!written)
        return fail(repository.empty() ? std::string(kLandingNeedsCommit)
                                       : nested_repository_without_commit_text(repository));
      landed.push_back(repository);
    }
  }

  // Moved only once every group is written; the checkpoint then makes it last, and the landed
  // record follows.
  state.baseline = state.current;
  QV_TRY_VOID(checkpoint_sandbox(state));
  QV_TRY_VOID(write_landed_record(session_id, std::move(landed)));
  // Read back from the merged record, so the message also names nested repositories from earlier
  // landings. The project's "" is left out, as the branch itself stands for it.
  std::vector<std::string> nested;
  for (auto& path : read_landed_record(session_id))
    if (!path.empty()) nested.push_back(std::move(path));
  // What the branch brings; snapshots hold regular files only, so the path
  // alone decides.
  std::vector<std::string> held;
  std::copy_if(
      changed.begin(), changed.end(), std::back_inserter(held), [&](const std::string& path) {
        // Deleted paths are skipped, since the branch brings no file to look over there.
        return state.current.contains(path) && held_back_on_handoff(path, kRegularFileMode);
      });
  return landing_source_tree(
      session_id, branch,
      landed_text(changed.size(), branch, nested) + held_back_changes_note(held), changed.size());
}

std::vector<std::string> read_landed_record(std::string_view session_id) {
  auto dir = sandbox_dir(session_id);
  if (!dir) return {};
  std::ifstream file(*dir / std::string(kLandedFileName), std::ios::binary);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  // With exceptions turned off, broken JSON yields a discarded value, which is not an array and so
  // ends as an empty list.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& item : parsed) {
    // One item that is not a string voids the whole record; no partial list is returned.
    if (!item.is_string()) return {};
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

Result<std::vector<LandedRepository>> require_landed_branch(const State& state,
                                                            std::string_view branch) {
  std::vector<LandedRepository> kept;
  for (auto& path : read_landed_record(state.id)) {
    fs::path directory = repository_directory(state.source, path);
    auto exists = local_branch_exists(directory, branch);
    // A failed lookup drops the repository just as a missing branch does, so one that was removed
    // since does not block the others.
    if (exists && *exists) kept.push_back({std::move(path), std::move(directory)});
  }
  if (kept.empty()) return fail(std::string(kNothingLandedYet));
  return kept;
}

Result<SandboxView> landing_source_tree(std::string_view session_id, std::string_view branch,
                                        std::string message, std::uint64_t landed) {
  // Loaded afresh, so after a landing the view shows what the checkpoint stored.
  const Metadata record = QV_TRY(load_sandbox_state(session_id));
  SandboxView view;
  view.available = true;
  view.message = std::move(message);
  view.phase = SandboxPhase::Ready;
  view.session_id = std::string(session_id);
  view.changed_files = record.changed_files;
  view.landed = landed;
  view.branch = std::string(branch);
  if (record.backend == SandboxBackend::kRetired) {
    view.cloud = false;
    view.review_revision = record.baseline + ":" + record.current;
  } else {
    view.cloud = true;
    // When the branch is missing or cannot be looked up, the review revision keeps its default and
    // the view is still returned.
    auto exists = local_branch_exists(record.source, branch);
    if (exists && *exists) view.review_revision = sandbox_branch_tree(record);
  }
  return view;
}

}  // namespace quorvel::sandbox
