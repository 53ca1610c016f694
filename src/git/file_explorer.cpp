#include "git/file_explorer.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "git/library/libgit2.h"
#include "git/runner.h"

namespace quorvel::git {
namespace {

namespace fs = std::filesystem;

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

// The nearest folder at or above `dir` that holds ".git" (a folder, or the
// file of a worktree).
std::optional<fs::path> repository_above(const fs::path& dir) {
  fs::path at = fs::absolute(dir).lexically_normal();
  while (true) {
    struct stat info {};
    if (::stat((at / ".git").c_str(), &info) == 0) return at;
    if (!at.has_relative_path()) return std::nullopt;
    fs::path parent = at.parent_path();
    if (parent == at) return std::nullopt;
    at = std::move(parent);
  }
}

std::string lowered(std::string_view name) {
  gchar* low = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
  std::string out = low ? low : std::string(name);
  g_free(low);
  return out;
}

// Whether the repository's rules (its .gitignore files up to the root,
// info/exclude and the user's global excludes) leave `path` out. A folder is
// asked with a trailing "/", as rules such as "build/" need.
bool is_ignored(git_repository* repository, const fs::path& root, const fs::path& path, bool dir) {
  std::string relative =
      fs::absolute(path).lexically_normal().lexically_relative(root).generic_string();
  if (relative.empty() || relative == "." || relative.starts_with("..")) return false;
  if (dir) relative += '/';
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, repository, relative.c_str()) < 0) return false;
  return ignored == 1;
}

// git's own answer for one path (a link, which git never follows).
bool git_ignores(const fs::path& root, const fs::path& path) {
  const std::string relative =
      fs::absolute(path).lexically_normal().lexically_relative(root).generic_string();
  auto checked = run_git(root, {"check-ignore", "-q", "--", relative});
  return checked && checked->has_value();
}

}  // namespace

std::string_view path_kind(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  return S_ISDIR(info.st_mode) ? "dir" : "file";
}

Result<std::vector<ExplorerEntry>> list_dir_with_ignores(const fs::path& dir) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return fail(os_error_text(error.value()));

  library::Repository repository;
  fs::path root;
  if (auto found = repository_above(dir)) {
    library::init_library();
    git_repository* opened = nullptr;
    if (git_repository_open_ext(&opened, found->c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) ==
        0) {
      repository.reset(opened);
      root = *found;
    }
  }

  std::vector<ExplorerEntry> out;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const fs::path& path = entries->path();
    const std::string name = path.filename().string();
    if (!text::is_valid_utf8(name) || name == ".git") continue;
    std::error_code type_error;
    const fs::file_status own = entries->symlink_status(type_error);
    if (type_error) continue;
    bool is_dir = own.type() == fs::file_type::directory;
    if (!is_dir && own.type() == fs::file_type::symlink) {
      struct stat target {};
      is_dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    bool ignored = repository && is_ignored(repository.get(), root, path, is_dir);
    // A link is no folder to git, but libgit2 follows it: a folder-only rule
    // such as "out/" leaves a link to a folder alone, as git check-ignore says.
    if (ignored && own.type() == fs::file_type::symlink) ignored = git_ignores(root, path);
    out.push_back({name, is_dir, ignored});
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(lowered(out[i].name), i);
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (out[a].dir != out[b].dir) return out[a].dir;
    return keys[a].first < keys[b].first;
  });
  std::vector<ExplorerEntry> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

void add_file_explorer_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  commands.push_back(command::make_command(
      "list_dir", command::CommandKind::kAsynchronous,
      [](std::string path) { return list_dir_with_ignores(path); }, arg::text("path")));
  commands.push_back(command::make_command(
      "path_kind", command::CommandKind::kAsynchronous,
      [](std::string path) { return std::string(path_kind(path)); }, arg::text("path")));
}

}  // namespace quorvel::git
