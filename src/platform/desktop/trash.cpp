#include "platform/desktop/trash.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cerrno>
#include <system_error>

#include "platform/desktop/gio_error.h"

namespace quorvel::desktop {
namespace {

bool exists_without_following(const std::filesystem::path& path, std::error_code& error) {
  auto status = std::filesystem::symlink_status(path, error);
  return !error && std::filesystem::exists(status);
}

}  // namespace

Result<void> move_to_trash(const std::filesystem::path& given) {
  std::error_code error;
  auto path = std::filesystem::absolute(given, error);
  if (error) path = given;
  if (!exists_without_following(path, error)) {
    if (error && error != std::errc::no_such_file_or_directory) {
      return fail(Error::with_cause(fmt::format("could not move {} to the Trash", path.string()),
                                    Error::from_errno(error.value())));
    }
    return fail(Error::with_cause(
        fmt::format("could not move {} to the Trash because it does not exist", path.string()),
        Error::from_errno(ENOENT)));
  }

  GFile* file = g_file_new_for_path(path.c_str());
  GError* trash_error = nullptr;
  bool moved = g_file_trash(file, nullptr, &trash_error) != FALSE;
  g_object_unref(file);
  if (!moved) {
    return fail(take_gerror(fmt::format("could not move {} to the Trash", path.string()),
                            trash_error, "the Trash gave no reason"));
  }
  if (exists_without_following(path, error)) return fail(std::string(kTrashLeftItemError));
  return ok();
}

}  // namespace quorvel::desktop
