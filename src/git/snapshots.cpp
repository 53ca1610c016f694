#include "git/snapshots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/bounded_cache.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "git/queries.h"
#include "git/shared_runs.h"
#include "store/delete_session.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "qib_lib::git";
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// dir -> (stamp, index)
using IndexPathCache = BoundedCache<std::pair<std::string, fs::path>>;

IndexPathCache& index_path_cache() {
  static IndexPathCache cache;
  return cache;
}

std::string joined(const Args& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Another process may hold the lock, and nothing tells us when it lets go,
// so this polls it.
bool take_lock(int fd, const Clock& clock) {
  const auto deadline = clock.monotonic_now() + kScratchLockWait;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || clock.monotonic_now() >= deadline) return false;
    sleep_through(clock, kLockPoll);
  }
}

}  // namespace

fs::path scratch_folder_name(const fs::path& canonical_repository) {
  return fs::path("scratch") / "git-index" / hash::sha256_hex(canonical_repository.native());
}

std::optional<ScratchIndex> lock_scratch_index(const fs::path& dir, const Clock& clock) {
  std::error_code error;
  const fs::path canonical = fs::canonical(dir, error);
  if (error) return std::nullopt;
  auto data_dir = app_data_dir();
  if (!data_dir) return std::nullopt;
  auto folder = store::resolve_inside_root(*data_dir, scratch_folder_name(canonical).native());
  if (!folder) return std::nullopt;
  fs::create_directories(*folder, error);
  if (error) return std::nullopt;
  const fs::path index = *folder / "index";
  if (fs::is_symlink(fs::symlink_status(index, error))) return std::nullopt;
  const fs::path lock_path = *folder / "owner.lock";
  process::UniqueFd lock(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return std::nullopt;
  if (!take_lock(lock.get(), clock)) return std::nullopt;
  return ScratchIndex{index, std::move(lock)};
}

std::optional<std::string> run_git_with_index(const fs::path& dir, const fs::path& index,
                                              const Args& args) {
  process::Command command = new_git_command(dir, args);
  command.env("GIT_INDEX_FILE", index.string());
  // Run here rather than through run_timed, so that a time-out, whose
  // sentence names the command already, is told apart by the output.
  process::RunOptions options;
  options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kScratchRunLimit);
  auto output = process::run(std::move(command), options);
  if (!output) {
    log::warn(kLogTarget, "[snapshot err] git {}: {}", joined(args), output.error().text());
    return std::nullopt;
  }
  if (output->timed_out) {
    log::warn(kLogTarget, "[snapshot err] {}", timed_out_text(run_label(args), kScratchRunLimit));
    return std::nullopt;
  }
  if (!output->success()) {
    log::warn(kLogTarget, "[snapshot err] git {}: {}", joined(args),
              text::trim(text::to_valid_utf8(output->standard_error)));
    return std::nullopt;
  }
  return text::to_valid_utf8(output->standard_output);
}

std::optional<std::string> write_scratch_tree(const fs::path& dir, const fs::path& index) {
  auto output = run_git_with_index(dir, index, {"write-tree"});
  if (!output) return std::nullopt;
  std::string id(text::trim(*output));
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::pair<fs::path, bool>> repository_index_path(const std::string& dir) {
  const auto stamp = checkout_stamp(dir);
  IndexPathCache& cache = index_path_cache();
  if (stamp) {
    if (auto found = cache.get(dir); found && found->first == *stamp) {
      return std::pair(found->second, true);
    }
  }
  const auto run = run_git(dir, {"rev-parse", "--git-path", "index"});
  if (!run) log::warn(kLogTarget, "[snapshot err] {}", run.error().chain());
  const auto output = run ? *run : std::nullopt;
  if (!output) return std::nullopt;
  fs::path path(std::string(text::trim(*output)));
  if (!path.is_absolute()) path = fs::path(dir) / path;
  if (stamp) {
    cache.put(dir, std::pair(*stamp, path));
  }
  return std::pair(path, false);
}

void forget_repository_index_path(const std::string& dir) {
  IndexPathCache& cache = index_path_cache();
  cache.erase(dir);
}

bool seed_scratch_index(const fs::path& dir, const fs::path& index) {
  if (!text::is_valid_utf8(index.native())) return false;
  while (true) {
    const auto source = repository_index_path(dir.string());
    if (!source) return false;
    std::error_code error;
    fs::copy_file(source->first, index, fs::copy_options::overwrite_existing, error);
    if (!error) return true;
    if (error != std::errc::no_such_file_or_directory) return false;
    std::error_code ignored;
    if (fs::exists(source->first, ignored)) return false;  // the scratch side failed
    if (source->second) {
      forget_repository_index_path(dir.string());
      continue;
    }
    // A repository whose index was never written.
    return run_git_with_index(dir, index, {"read-tree", "--empty"}).has_value();
  }
}

namespace {

std::optional<std::string> take_snapshot(const fs::path& dir) {
  auto scratch = lock_scratch_index(dir);
  if (!scratch) return std::nullopt;
  if (!seed_scratch_index(dir, scratch->index)) return std::nullopt;
  if (!text::is_valid_utf8(scratch->index.native())) return std::nullopt;
  if (!run_git_with_index(dir, scratch->index, {"add", "-A"})) return std::nullopt;
  return write_scratch_tree(dir, scratch->index);
}

}  // namespace

std::optional<std::string> snapshot_working_tree(const fs::path& dir) {
  // Sends to many sessions of one checkout at once share the snapshots
  // taken after they came instead of queueing one each on the owner lock.
  static SharedRuns runs;
  std::error_code error;
  const fs::path canonical = fs::canonical(dir, error);
  if (error) return std::nullopt;
  return runs.run(canonical.native(), [&] { return take_snapshot(dir); });
}

std::optional<std::string> scratch_index_tree(const fs::path& dir) {
  auto scratch = lock_scratch_index(dir);
  if (!scratch) return std::nullopt;
  if (!seed_scratch_index(dir, scratch->index)) return std::nullopt;
  if (!text::is_valid_utf8(scratch->index.native())) return std::nullopt;
  return write_scratch_tree(dir, scratch->index);
}

}  // namespace quorvel::git
