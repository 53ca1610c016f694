/*
 * Vets a relative path textually, component by component, without touching the file system.
 */
#include "sandbox/land/workspace_path.h"

#include <fmt/format.h>

#include "base/debug_quoted.h"

namespace quorvel::sandbox {
namespace {

bool is_git_folder(std::string_view component) {
  if (component.size() != 4) return false;
  constexpr std::string_view kGit = ".git";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = component[i];
    // Folds ASCII letters by hand, so ".GIT" and ".Git" match whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kGit[i]) return false;
  }
  return true;
}

bool is_safe(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // The length 3 is spelled out because the set contains a NUL, which would otherwise end the
  // string and drop out of the search.
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "a//b" gives an empty second component; "a/" gives an empty last one, since `start` then
    // equals the path's size.
    if (component.empty() || component == "." || component == ".." || is_git_folder(component))
      return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Result<std::string_view> check_workspace_path(std::string_view path) {
  if (!is_safe(path))
    return fail(fmt::format("unsafe workspace path: {}", text::debug_quoted(path)));
  return path;
}

}  // namespace quorvel::sandbox
