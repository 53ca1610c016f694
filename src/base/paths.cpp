/*
 * Compares and joins paths as lists of components, and finds the user's home folder. The text
 * functions share one splitter, so they agree on which parts count. The home lookup tries the HOME
 * value first and falls back to the user database.
 */
#include "base/paths.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace quorvel::paths {
namespace {

// "/a//./b/" gives "a" and "b". The parts are views into the given text, which must outlive them;
// the leading "/" is lost, so callers check is_absolute separately.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace

bool is_within(std::string_view root, std::string_view path) {
  if (is_absolute(root) != is_absolute(path)) return false;
  const auto root_parts = components(root);
  const auto path_parts = components(path);
  // The root "/" has no components, so every absolute path lies within it.
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != path_parts[i]) return false;
  }
  return true;
}

bool is_same_path(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

Result<std::filesystem::path> join_inside(const std::filesystem::path& root,
                                          std::string_view relative) {
  // "." splits into nothing and is refused, as it would name the root itself; "a/../b" is refused
  // although it would end up inside.
  const auto parts = components(relative);
  bool leaves = relative.empty() || is_absolute(relative) ||
                relative.find('\0') != std::string_view::npos || parts.empty();
  for (std::string_view part : parts) leaves = leaves || part == "..";
  if (leaves) {
    // The text shown stops at the first NUL; without one, find gives npos and substr keeps it
    // whole.
    return fail(
        fmt::format("the path {} leaves its folder",
                    text::to_valid_utf8(std::string(relative.substr(0, relative.find('\0'))))));
  }
  std::filesystem::path joined = root;
  // No part holds a "/", so no step can replace the root, as appending an absolute path would.
  for (std::string_view part : parts) joined /= std::string(part);
  return joined;
}

bool is_single_component(std::string_view name) {
  // The length 2 is needed: a plain literal would end at its NUL and leave only "/" in the set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string_view last_component(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back() == "..") return {};
  // The view points into the caller's text, not into the local vector.
  return parts.back();
}

std::optional<std::filesystem::path> account_home_dir() {
  // sysconf gives -1 when it has no limit to report; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user with no entry gives a return of 0 and a null result, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  // pw_dir points into the local buffer; the path takes its own copy before that goes.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> user_home_dir_given(
    const std::optional<std::string>& home_variable) {
  if (home_variable && !home_variable->empty()) return std::filesystem::path(*home_variable);
  return account_home_dir();
}

std::optional<std::filesystem::path> user_home_dir() {
  const char* home = std::getenv("HOME");
  return user_home_dir_given(home ? std::optional<std::string>(home) : std::nullopt);
}

}  // namespace quorvel::paths
