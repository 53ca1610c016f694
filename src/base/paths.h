// Path rules shared by the areas, so that "inside", "one name" and "the
// home folder" mean the same everywhere.
//
// The text functions compare "/"-separated components without touching the
// disk: empty components (repeated or trailing separators) and "." name
// nothing, ".." is a name like any other (callers that must refuse it do, or
// pass canonical paths). All functions may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::paths {

// Whether `path` is `root` or lies below it: /a/b and /a/b/c lie within /a/b,
// /a/bc does not; an absolute path never lies within a relative one.
bool is_within(std::string_view root, std::string_view path);

// Whether `a` and `b` have the same components: "/a/b/" and "/a/./b" are the
// same path, "/a/b" and "a/b" are not.
bool is_same_path(std::string_view a, std::string_view b);

// `root` joined with `relative`, refused with "the path {relative} leaves
// its folder" when `relative` is absolute, empty, holds a NUL or has a ".."
// component.
Result<std::filesystem::path> join_inside(const std::filesystem::path& root,
                                          std::string_view relative);

// A name that is exactly one component: not empty, not "." or "..", and
// without "/" or NUL.
bool is_single_component(std::string_view name);

// The last component ("/home/ada/" gives "ada"); empty for "/", "" or a path
// whose last component is "..".
std::string_view last_component(std::string_view path);

// The user's home folder: $HOME when set and not empty, else the account's
// home from the user database; none when neither is known.
std::optional<std::filesystem::path> user_home_dir();
// The same with the value of HOME given (for callers that read their
// environment through a seam).
std::optional<std::filesystem::path> user_home_dir_given(
    const std::optional<std::string>& home_variable);
// The account's home from the user database alone.
std::optional<std::filesystem::path> account_home_dir();

}  // namespace quorvel::paths
