/*
 * Runs a table of names through check_worktree_name and checks which are taken, and that each
 * refused one gives the same error text, kInvalidWorktreeName.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/worktree_names.h"

namespace quorvel::session {

// A send's requested worktree name goes through the store's one rule.
using store::check_worktree_name;
using store::kInvalidWorktreeName;
namespace {

TEST(WorktreeName, OnlyOnePlainComponentIsTaken) {
  struct Case {
    std::string name;
    bool taken;
  };
  // The limit is 64 characters. The name with a zero byte is built with its length, 3, because a
  // plain literal would end at "a" and be taken.
  const Case cases[] = {
      {"fix-login", true},
      {"v1.2_rc", true},
      {"a", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"/srv/x", false},
      {"a/b", false},
      {"..", false},
      {"a..b", false},
      {".hidden", false},
      {"-flag", false},
      {"_x", true},
      {"with space", false},
      {std::string("a\0b", 3), false},
      {"tab\t", false},
      {"ends.", false},
      {"x.lock", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    auto checked = check_worktree_name(c.name);
    EXPECT_EQ(bool(checked), c.taken) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().text(), kInvalidWorktreeName);
    }
  }
}

}  // namespace
}  // namespace quorvel::session
