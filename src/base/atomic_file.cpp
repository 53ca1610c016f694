#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/ids.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A path's parent and last name, with the component rules of the usual path
// libraries: trailing separators and "." components do not count, the root
// and the empty path have no parent, and ".." is not a name.
struct SplitPath {
  bool has_parent = false;
  fs::path parent;
  bool has_name = false;
  std::string name;
};

SplitPath split(const fs::path& target) {
  std::string text = target.native();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      if (text.empty()) text = "/";
      continue;
    }
    break;
  }
  SplitPath out;
  if (text.empty() || text == "/" || text == ".") {
    // "." alone has the empty path as parent but no name.
    out.has_parent = text == ".";
    return out;
  }
  const std::size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  out.has_parent = true;
  if (slash == std::string::npos) {
    out.parent = fs::path();
  } else if (slash == 0) {
    out.parent = fs::path("/");
  } else {
    out.parent = fs::path(text.substr(0, slash));
  }
  if (last != ".." && last != ".") {
    out.has_name = true;
    out.name = std::move(last);
  }
  return out;
}

// Repeated while a signal interrupts it, so a stray signal never reports a
// durable write as failed.
Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail_errno(errno);
  }
  return ok();
}

}  // namespace

Result<void> write_all_and_sync(const fs::path& path, std::string_view content) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.valid()) return fail_errno(errno);
  // The mode given to open is masked by the umask; make sure it is exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return fail_errno(errno);
  QV_TRY_VOID(file.write_all(content));
  QV_TRY_VOID(sync_fd(file.get()));
  return file.close();
}

Result<void> sync_parent_dir(const fs::path& path) {
  SplitPath parts = split(path);
  fs::path dir = parts.has_parent && !parts.parent.empty() ? parts.parent : fs::path(".");
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail_errno(errno);
  return sync_fd(folder.get());
}

Result<void> write_file_atomic(const fs::path& target, std::string_view content) {
  SplitPath parts = split(target);
  if (!parts.has_parent) return fail("file has no parent");
  if (!parts.has_name) return fail("file has no name");
  const std::string temp_name =
      fmt::format(".{}.{}.tmp", text::to_valid_utf8(parts.name), uuid_v4());
  const fs::path temp = parts.parent.empty() ? fs::path(temp_name) : parts.parent / temp_name;
  const std::string shown = text::to_valid_utf8(target.native());

  if (auto staged = write_all_and_sync(temp, content); !staged) {
    // A staged file that failed half way is removed, so failures leave no litter.
    ::unlink(temp.c_str());
    return fail(Error::with_cause(fmt::format("could not stage {}", shown), staged.error()));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error cause = Error::from_errno(errno);
    ::unlink(temp.c_str());
    return fail(Error::with_cause(fmt::format("could not replace {}", shown), cause));
  }
  return sync_parent_dir(target);
}

namespace {

// ".settings.json.<uuid>.tmp", or "workspaces.<uuid>.tmp" / "credentials.<uuid>.tmp".
bool is_temporary_sibling(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (!name.ends_with(kSuffix) || name.size() < kUuid + kSuffix.size() + 2) return false;
  name.remove_suffix(kSuffix.size());
  if (!is_uuid_text(name.substr(name.size() - kUuid))) return false;
  name.remove_suffix(kUuid);
  if (!name.ends_with('.')) return false;
  name.remove_suffix(1);
  if (name == "workspaces" || name == "credentials") return true;
  return name.size() > 1 && name.front() == '.';
}

}  // namespace

std::size_t remove_stale_temporary_files(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (!is_temporary_sibling(it->path().filename().native())) continue;
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() == fs::file_type::directory) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return ok();
  std::error_code error;
  if (fs::is_directory(dir, error)) return ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    QV_TRY_VOID(create_private_dirs(dir.parent_path()));
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return ok();
  int err = errno;
  // EEXIST is success only when what exists is a folder (another writer may
  // have made it meanwhile); a file or a dangling link in its place is not.
  if (err == EEXIST) {
    if (fs::is_directory(dir, error)) return ok();
    err = ENOTDIR;
  }
  return fail(Error::with_cause(
      fmt::format("could not create the folder {}", text::to_valid_utf8(dir.native())),
      Error::from_errno(err)));
}

}  // namespace quorvel
