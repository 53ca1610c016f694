#include "platform/desktop/trash.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/app_data_dir.h"
#include "base/paths.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

// Parents whose children are system or mount folders, never user items.
constexpr std::array<std::string_view, 6> kBroadRoots = {"/",     "/var",   "/usr",
                                                         "/home", "/media", "/mnt"};

// The components of an absolute path as spelled, read the platform's way:
// empty ones and "." name nothing; ".." is kept.
std::vector<std::string> spelled_components(const std::string& text) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(std::move(component));
    start = end + 1;
  }
  return components;
}

// None when the path is relative, empty or has "..".
std::optional<std::vector<std::string>> absolute_components(const std::string& text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  auto components = spelled_components(text);
  for (const auto& component : components) {
    if (component == "..") return std::nullopt;
  }
  return components;
}

fs::path joined(const std::vector<std::string>& components, std::size_t count) {
  fs::path path("/");
  for (std::size_t i = 0; i < count; ++i) path /= components[i];
  return path;
}

std::vector<fs::path> protected_directories() {
  std::vector<fs::path> found;
  if (auto home = user_home_dir()) found.push_back(*home);
  std::error_code error;
  if (auto cwd = fs::current_path(error); !error) found.push_back(cwd);
  const char* tmpdir = std::getenv("TMPDIR");
  found.emplace_back(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp");
  found.push_back(app_data_path());
  return found;
}

// The lexical ancestors of `directory` as spelled, itself first: "/a/b/../c"
// gives "/a/b/../c", "/a/b/..", "/a/b" and "/a". Those that still hold ".."
// are left to `normalize_trash_path` to refuse.
std::vector<fs::path> spelled_ancestors(const std::string& directory) {
  std::vector<fs::path> ancestors;
  if (directory.empty() || directory.front() != '/') return ancestors;
  const auto components = spelled_components(directory);
  for (std::size_t count = components.size(); count > 0; --count) {
    ancestors.push_back(joined(components, count));
  }
  return ancestors;
}

// Whether `path` (normalised) is a protected directory, names one through
// the ancestors of its own spelling, or holds its real location. A directory
// that does not exist is resolved as far as it does, so a ".." in its
// spelling still names the folder it lands in.
bool guards(const fs::path& directory, const fs::path& path) {
  for (const auto& ancestor : spelled_ancestors(directory.native())) {
    auto normalized = normalize_trash_path(ancestor);
    if (normalized && paths::is_same_path(normalized->native(), path.native())) return true;
  }
  std::error_code error;
  fs::path real = fs::canonical(directory, error);
  if (error) real = fs::weakly_canonical(directory, error);
  if (error) real = directory;
  return paths::is_within(path.native(), real.native());
}

// Present, absent, or the error of a metadata read that does not follow a
// final link.
Result<bool> exists_without_following(const fs::path& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return fail(Error::from_errno(error.value()));
  return true;
}

Result<void> move_with_gio(const fs::path& path) {
  if (!g_utf8_validate(path.c_str(), -1, nullptr)) return fail(std::string(kTrashPathNotUtf8));
  GFile* file = g_file_new_for_path(path.c_str());
  GError* trash_error = nullptr;
  bool moved = g_file_trash(file, nullptr, &trash_error) != FALSE;
  g_object_unref(file);
  if (moved) return ok();
  std::string reason =
      trash_error && trash_error->message ? trash_error->message : "the Trash gave no reason";
  g_clear_error(&trash_error);
  return fail(fmt::format("could not move {} to Trash: {}", path.string(), reason));
}

}  // namespace

Result<fs::path> normalize_trash_path(const fs::path& path) {
  auto components = absolute_components(path.native());
  if (!components) return fail(std::string(kTrashNeedsNormalizedPath));
  if (components->empty()) return fail(std::string(kTrashRefusesRoot));
  std::error_code error;
  fs::path parent = fs::canonical(joined(*components, components->size() - 1), error);
  if (error) return fail(Error::from_errno(error.value()));
  return parent / components->back();
}

Result<void> move_to_trash(const fs::path& given) {
  fs::path path = QV_TRY(normalize_trash_path(given));
  const std::string parent = path.parent_path().native();
  for (std::string_view root : kBroadRoots) {
    if (paths::is_same_path(parent, root)) return fail(std::string(kTrashRefusesBroadRoot));
  }
  for (const auto& directory : protected_directories()) {
    if (guards(directory, path)) return fail(std::string(kTrashRefusesProtected));
  }
  if (!QV_TRY(exists_without_following(path))) return fail(Error::from_errno(ENOENT));
  QV_TRY_VOID(move_with_gio(path));
  auto still_there = exists_without_following(path);
  if (!still_there || *still_there) return fail(std::string(kTrashLeftItemError));
  return ok();
}

}  // namespace quorvel::desktop
