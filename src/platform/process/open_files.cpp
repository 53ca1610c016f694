/*
 * Walks the numeric directories of /proc and looks at the descriptors under each one. Listing
 * written files narrows by process group, then by open mode, then by whether the path still leads
 * to the open file; the held-open check compares device and inode alone. Read errors are not
 * reported, so an empty list or a false may also mean that /proc could not be read. The results
 * are a snapshot, which `still_there` compares with the disk again later.
 */
#include "platform/process/open_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvel::process {
namespace fs = std::filesystem;
namespace {

// The whole text must be the number: "12a", an empty text, a leading space and a value too large
// for the type all give nothing.
template <typename Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The process group field of /proc/<pid>/stat; the command name before it
// may hold spaces and parentheses, so the fields are counted from the last ")".
std::optional<pid_t> group_of(const fs::path& process) {
  std::ifstream file(process / "stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 40 ..." this leaves " S 1 40 ...", so the third field read is the group,
  // 40.
  std::istringstream fields(line.substr(close + 1));
  std::string state, parent, group;
  if (!(fields >> state >> parent >> group)) return std::nullopt;
  return parse_number<pid_t>(group);
}

// The "flags:" line of /proc/<pid>/fdinfo/<fd>, in octal.
bool opened_for_writing(const fs::path& fdinfo) {
  std::ifstream file(fdinfo);
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view kFlags = "flags:";
    if (!line.starts_with(kFlags)) continue;
    std::string_view value(line);
    value.remove_prefix(kFlags.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // In octal, "0100001" masked with O_ACCMODE leaves 1, O_WRONLY. A value that does not parse
    // counts as not writing.
    const auto flags = parse_number<unsigned>(value, 8);
    return flags && (*flags & O_ACCMODE) != O_RDONLY;
  }
  return false;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void add_written_files(const fs::path& process, std::vector<OpenFile>& out) {
  // A process may end while it is read: every step takes an error code.
  std::error_code error;
  for (fs::directory_iterator it(process / "fd", error), end; !error && it != end;
       it.increment(error)) {
    const auto& entry = *it;
    if (!opened_for_writing(process / "fdinfo" / entry.path().filename())) continue;
    std::error_code link_error;
    const fs::path target = fs::read_symlink(entry.path(), link_error);
    if (link_error || !target.is_absolute()) continue;  // pipes, sockets
    struct stat through_fd {};
    struct stat at_path {};
    // The descriptor's file must still be the one its path names.
    if (::stat(entry.path().c_str(), &through_fd) != 0 || !S_ISREG(through_fd.st_mode)) continue;
    // lstat, so that a symbolic link since put at the path is not followed to the file.
    if (::lstat(target.c_str(), &at_path) != 0) continue;
    if (at_path.st_dev != through_fd.st_dev || at_path.st_ino != through_fd.st_ino) continue;
    // There is no merging: a file open through two descriptors is listed twice.
    out.push_back({target, at_path.st_dev, at_path.st_ino, at_path.st_ctim});
  }
}

}  // namespace

bool OpenFile::still_there() const {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return false;
  // The change time tells apart a new file that was given a freed inode number, but it also moves
  // on a write or chmod, so a file touched since then answers false.
  return now.st_dev == device && now.st_ino == inode && same_time(now.st_ctim, changed);
}

std::vector<OpenFile> files_written_by_group(pid_t group) {
  std::vector<OpenFile> files;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!parse_number<pid_t>(name)) continue;
    // A process whose group could not be read gives an empty optional, which equals no group.
    if (group_of(entry.path()) != group) continue;
    add_written_files(entry.path(), files);
  }
  return files;
}

bool held_open(const fs::path& file) {
  struct stat wanted {};
  if (::stat(file.c_str(), &wanted) != 0) return false;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    if (!parse_number<pid_t>(it->path().filename().native())) continue;
    // A process may end while it is read, or not let us look: skipped.
    std::error_code fd_error;
    // With its own error code, an unreadable process ends only this inner loop, not the scan.
    for (fs::directory_iterator fd(it->path() / "fd", fd_error), fd_end; !fd_error && fd != fd_end;
         fd.increment(fd_error)) {
      struct stat through_fd {};
      // stat goes through the descriptor to the open file, so a rename does not hide it;
      // descriptors open only for reading count too.
      if (::stat(fd->path().c_str(), &through_fd) == 0 && through_fd.st_dev == wanted.st_dev &&
          through_fd.st_ino == wanted.st_ino)
        return true;
    }
  }
  return false;
}

}  // namespace quorvel::process
