/*
 * Accepts or refuses a worktree name by its characters, length and first character, without
 * altering it.
 */
#include "session/worktree_name.h"

namespace quorvel::session {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<void> check_worktree_name(std::string_view name) {
  // The empty test must come first, because front() needs a character. "a.b" fits; "a..b" does
  // not.
  bool fits = !name.empty() && name.size() <= 64 && is_alnum(name.front()) &&
              name.find("..") == std::string_view::npos;
  for (char c : name) fits = fits && (is_alnum(c) || c == '.' || c == '_' || c == '-');
  if (!fits) return fail(std::string(kBadWorktreeName));
  return ok();
}

}  // namespace quorvel::session
