#include "login/expired_sign_ins.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quorvel::login {
namespace {

using quorvel::testing::read_file;
using quorvel::testing::write_file;

class ExpiredSignInsTest : public ::testing::Test {
 protected:
  ExpiredSignIns store() {
    return ExpiredSignIns([this]() -> Result<std::filesystem::path> { return file_; });
  }
  quorvel::testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / "expired-sign-ins.json";
};

TEST_F(ExpiredSignInsTest, OnlyAChangeWritesAndTheFileIsCompactSortedAndPrivate) {
  auto signs = store();
  EXPECT_TRUE(signs.mark_sign_in_expired("openai"));
  EXPECT_TRUE(signs.mark_sign_in_expired("anthropic"));
  EXPECT_EQ(read_file(file_), R"(["anthropic","openai"])");
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Unchanged sets write nothing: a removed file stays removed.
  std::filesystem::remove(file_);
  EXPECT_FALSE(signs.mark_sign_in_expired("openai"));
  EXPECT_FALSE(signs.clear_sign_in_expired("google"));
  EXPECT_FALSE(std::filesystem::exists(file_));

  EXPECT_TRUE(signs.clear_sign_in_expired("openai"));
  EXPECT_EQ(read_file(file_), R"(["anthropic"])");
  EXPECT_TRUE(signs.clear_sign_in_expired("anthropic"));
  EXPECT_EQ(read_file(file_), "[]");
  // Nothing but the file is left in the folder (no temporary sibling).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(ExpiredSignInsTest, TheFileIsReadOnceAndAnythingButAnArrayOfStringsIsEmpty) {
  struct Case {
    std::string content;
    std::set<std::string> read;
  } cases[] = {
      {R"(["b","a","a"])", {"a", "b"}},
      {R"({"a":true})", {}},
      {R"(["a",1])", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write_file(file_, c.content);
    auto signs = store();
    EXPECT_EQ(signs.providers(), c.read) << c.content;
    // Read once: a later change of the file is not seen by this store.
    write_file(file_, R"(["z"])");
    EXPECT_EQ(signs.providers(), c.read) << c.content;
  }

  // A bad file is replaced whole by the first change.
  write_file(file_, "{oops");
  auto signs = store();
  EXPECT_TRUE(signs.mark_sign_in_expired("acme"));
  EXPECT_EQ(read_file(file_), R"(["acme"])");
  // A new store (the next start) reads what the last one wrote.
  EXPECT_EQ(store().providers(), std::set<std::string>{"acme"});
}

TEST_F(ExpiredSignInsTest, AWriteThatFailsKeepsTheChangeInMemory) {
  file_ = dir_ / "missing-folder" / "expired-sign-ins.json";
  auto signs = store();
  EXPECT_TRUE(signs.mark_sign_in_expired("acme"));
  EXPECT_FALSE(signs.mark_sign_in_expired("acme"));
  EXPECT_EQ(signs.providers(), std::set<std::string>{"acme"});

  auto no_home = ExpiredSignIns([]() -> Result<std::filesystem::path> { return fail("no home"); });
  EXPECT_TRUE(no_home.mark_sign_in_expired("acme"));
  EXPECT_TRUE(no_home.clear_sign_in_expired("acme"));
}

}  // namespace
}  // namespace quorvel::login
