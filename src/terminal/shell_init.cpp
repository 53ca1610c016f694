/*
 * Puts the shell scripts built into the program on disk and gives back the path a shell is started
 * with. Each prepare function creates its folder first and then hands its scripts to
 * `write_integration_file`, which compares, writes a temporary sibling and renames it over the
 * target. The forms without a folder argument look up the root or the home folder and call the
 * forms that take one. Failures travel up as `Result` values, and the first one ends the sequence.
 */
#include "terminal/shell_init.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/app_data_dir.h"

namespace quorvel::terminal {
namespace {

namespace fs = std::filesystem;

#include "terminal/shell_scripts.inc"

constexpr std::array<IntegrationScript, 4> kZshScripts = {{
    {".zshenv", kZshEnvScript},
    {".zprofile", kZshProfileScript},
    {".zshrc", kZshRcScript},
    {".zlogin", kZshLoginScript},
}};

// An existing folder is no error for `create_directories`, so this can run before each write.
Result<fs::path> create_folder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) {
    return fail(
        fmt::format("create {}: {}", path.string(), Error::from_errno(error.value()).text()));
  }
  return path;
}

// A file that cannot be read counts as different (and a folder in its place
// then fails the rename).
bool has_contents(const fs::path& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string existing;
  char buffer[8192];
  bool failed = false;
  // `<=` forces one more read when the sizes are equal, which tells the end of the file from extra
  // bytes. With 8192 expected bytes and a 9000-byte file, the first read matches in full and only
  // the second shows the difference. A much longer file is not read to its end.
  while (existing.size() <= contents.size()) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) failed = true;
    if (count <= 0) break;
    existing.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  // Without `failed`, an error on the last read could pass for the end of an equal file.
  return !failed && existing == contents;
}

// For "bashrc", process 42 and clock value 7 this gives "bashrc.42-7.tmp". It stays in the
// target's folder because a rename cannot cross file systems.
std::string temporary_name(const fs::path& path) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}.{}-{}.tmp", path.string(), ::getpid(), nanos < 0 ? 0 : nanos);
}

Result<void> write_whole(const std::string& path, std::string_view contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail_errno(errno);
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no `errno`, so it is reported as `EIO` instead of being retried
    // forever.
    if (written <= 0) {
      int error = written < 0 ? errno : EIO;
      ::close(fd);
      return fail_errno(error);
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at the close.
  if (::close(fd) != 0) return fail_errno(errno);
  return ok();
}

}  // namespace

std::span<const IntegrationScript> zsh_scripts() { return kZshScripts; }
std::string_view bash_script() { return kBashRcScript; }
std::string_view fish_script() { return kFishScript; }

Result<fs::path> shell_integration_dir() {
  return create_folder(app_data_path() / kIntegrationFolderName);
}

Result<void> write_integration_file(const fs::path& path, std::string_view contents) {
  if (has_contents(path, contents)) return ok();
  const std::string tmp = temporary_name(path);
  if (auto written = write_whole(tmp, contents); !written) {
    return fail(fmt::format("write {}: {}", tmp, written.error().text()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before `unlink`, which may overwrite `errno`.
    auto error = Error::from_errno(errno);
    ::unlink(tmp.c_str());
    return fail(fmt::format("rename {} -> {}: {}", tmp, path.string(), error.text()));
  }
  return ok();
}

Result<fs::path> prepare_zsh_integration(const fs::path& integration_dir) {
  auto folder = QV_TRY(create_folder(integration_dir / "zsh"));
  for (const auto& script : kZshScripts) {
    QV_TRY_VOID(write_integration_file(folder / script.file_name, script.contents));
  }
  return folder;
}

Result<fs::path> prepare_bash_integration(const fs::path& integration_dir) {
  auto folder = QV_TRY(create_folder(integration_dir / "bash"));
  auto rc_file = folder / kBashRcFileName;
  QV_TRY_VOID(write_integration_file(rc_file, kBashRcScript));
  return rc_file;
}

Result<void> prepare_fish_integration(const fs::path& home) {
  auto folder = QV_TRY(create_folder(home / ".config" / "fish" / "conf.d"));
  return write_integration_file(folder / kFishFileName, kFishScript);
}

Result<fs::path> prepare_zsh_integration() {
  auto root = QV_TRY(shell_integration_dir());
  return prepare_zsh_integration(root);
}

Result<fs::path> prepare_bash_integration() {
  auto root = QV_TRY(shell_integration_dir());
  return prepare_bash_integration(root);
}

Result<void> prepare_fish_integration() {
  auto home = user_home_dir();
  if (!home) return fail(std::string(kNoHomeError));
  return prepare_fish_integration(*home);
}

}  // namespace quorvel::terminal
