/*
 * Makes launch folders whose names identify the process that owns them, and sweeps those whose
 * owner has ended. `launch_folder_name` writes the identity that `owner_of` later parses for the
 * sweep, so the two must change together.
 */
#include "harness/launch_folders.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "base/ids.h"
#include "base/log.h"
#include "harness/launch_arguments.h"
#include "harness/log_targets.h"
#include "harness/private_folder.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

// Read each time: one small /proc read per launch, and right in a forked child.
Result<ProcessIdentity> this_process() {
  auto found = QV_TRY(inspect_process(::getpid()));
  if (!found) return fail("this process is not in /proc");
  return *found;
}

// Cuts one number off the front of `text`; `last` says whether a dot must follow or must not. From
// "812.1700.25" it takes 812 and leaves "1700.25". Signs, stray characters and overflow are
// refused, leaving `text` as it was.
bool read_number(std::string_view& text, std::uint64_t& number, bool last) {
  auto end = text.find('.');
  if (last != (end == std::string_view::npos)) return false;
  std::string_view digits = text.substr(0, end);
  if (digits.empty()) return false;
  auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || at != digits.data() + digits.size()) return false;
  text.remove_prefix(last ? text.size() : end + 1);
  return true;
}

// The owner a folder's name gives: none for an earlier build's name; an
// unreadable owner part is not one of ours (`ours` false).
std::optional<ProcessIdentity> owner_of(std::string_view name, bool& ours) {
  ours = true;
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(dot + 1);
  std::uint64_t pid = 0;
  ProcessIdentity owner;
  // The pid limit is the largest signed 32-bit value, so the cast below cannot turn it negative.
  if (!read_number(rest, pid, false) || !read_number(rest, owner.started_sec, false) ||
      !read_number(rest, owner.started_usec, true) || pid == 0 || pid > 0x7fffffff) {
    ours = false;
    return std::nullopt;
  }
  owner.pid = static_cast<pid_t>(pid);
  return owner;
}

}  // namespace

// The prefix must not contain a dot: `owner_of` starts reading after the first one, and the sweep
// would then skip the folder.
std::string launch_folder_name(std::string_view prefix, const ProcessIdentity& owner) {
  return fmt::format("{}-{}.{}.{}.{}", prefix, uuid_v4(), owner.pid, owner.started_sec,
                     owner.started_usec);
}

Result<fs::path> new_launch_folder(const fs::path& app_dir, std::string_view prefix) {
  auto owner = QV_TRY(this_process());
  auto folder = app_dir / kLaunchFolder / launch_folder_name(prefix, owner);
  QV_TRY_VOID(create_private_folder(folder));
  return folder;
}

std::size_t sweep_stale_launch_folders(const fs::path& app_dir) {
  std::size_t removed = 0;
  std::error_code error;
  // A missing or unreadable parent folder sets `error` and ends the loop with nothing removed.
  for (fs::directory_iterator it(app_dir / kLaunchFolder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code kind;
    // Looks at the entry itself, so a symbolic link to a directory is skipped.
    if (it->symlink_status(kind).type() != fs::file_type::directory) continue;
    const auto name = it->path().filename().string();
    bool ours = true;
    auto owner = owner_of(name, ours);
    if (!ours) continue;
    if (!owner) {
      // An earlier build's folder names no owner: only an empty one goes.
      if (::rmdir(it->path().c_str()) == 0) ++removed;
      continue;
    }
    auto alive = is_alive_as(owner->pid, owner->started_sec, owner->started_usec);
    // A failed check counts as still in use.
    if (!alive || *alive) continue;
    std::error_code gone;
    // On failure `remove_all` returns the largest value of its type, so the count alone would look
    // like success.
    if (fs::remove_all(it->path(), gone) > 0 && !gone) ++removed;
  }
  if (removed > 0)
    log::info(kPiLogTarget, "[pi] removed {} launch folders of agent runs that ended unfinished",
              removed);
  return removed;
}

}  // namespace quorvel::harness
