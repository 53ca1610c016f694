/*
 * Gives tests scratch folders that clean up after themselves, polling with a deadline, and file
 * helpers that can change content while the modification time stays the same. The two time-keeping
 * writers share one pattern: read the old time, write, then set it back.
 */
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorvel::testing {

TempDir::TempDir() {
  // mkdtemp fills in the X characters in place, so it needs this writable string, which afterwards
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Give back write permission first so tests that lock folders can be cleaned.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the symlink test a link could change permissions
    // outside this tree. The change comes before the iterator advances, which is when it opens the
    // folder to descend.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so even a zero deadline tests the condition once.
  return condition();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

namespace {

timespec modified_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw std::runtime_error("cannot stat " + path.string() + ": " + std::strerror(errno));
  return info.st_mtim;
}

void set_modified(const std::filesystem::path& path, timespec when) {
  // The first entry is the access time, the second the modification time; both get the same value.
  const timespec times[2] = {when, when};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + path.string());
}

}  // namespace

// Truncates and writes the same file, so its inode stays; replace_keeping_time puts a new file in
// its place.
void rewrite_keeping_time(const std::filesystem::path& path, const std::string& content) {
  const timespec kept = modified_of(path);
  write_file(path, content);
  set_modified(path, kept);
}

void replace_keeping_time(const std::filesystem::path& path, const std::string& content) {
  const timespec kept = modified_of(path);
  const std::filesystem::path next = path.string() + ".next";
  write_file(next, content);
  // Set before the rename, so the path does not show the new content with a newer time.
  set_modified(next, kept);
  std::filesystem::rename(next, path);
}

std::size_t open_descriptors_of(const std::filesystem::path& path) {
  std::error_code error;
  // The links under /proc/self/fd hold resolved absolute paths, so the wanted path is resolved
  // too. Two descriptors on one file count as two.
  const auto wanted = std::filesystem::weakly_canonical(path, error);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // A separate error code lets one unreadable entry be skipped without ending the count.
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && target == wanted) ++count;
  }
  return count;
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("QUORVEL_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace quorvel::testing
