#include "harness/process_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace quorvel::harness {
namespace {

// proc(5): pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
// majflt cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...
std::string stat_line(std::string comm, char state, long start_ticks) {
  return "4242 (" + comm + ") " + state + " 17 4242 4242 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 " +
         std::to_string(start_ticks) + " 1000 200 18446744073709551615\n";
}

TEST(ProcStat, ReadsIdentityAndStartTime) {
  auto identity = parse_proc_stat(stat_line("sleep", 'S', 12345), 100);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, 4242);
  EXPECT_EQ(identity->ppid, 17);
  EXPECT_EQ(identity->pgid, 4242);
  EXPECT_EQ(identity->started_sec, 123u);
  EXPECT_EQ(identity->started_usec, 450'000u);
  EXPECT_FALSE(identity->zombie);
}

TEST(ProcStat, CommandNamesWithParenthesesAndSpacesAndZombies) {
  auto identity = parse_proc_stat(stat_line("a) b (c", 'Z', 7), 100);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->ppid, 17);
  EXPECT_TRUE(identity->zombie);
  EXPECT_FALSE(parse_proc_stat("4242 (x) S 1 2", 100));
  EXPECT_FALSE(parse_proc_stat("", 100));
  EXPECT_FALSE(parse_proc_stat("abc (x) " + std::string(200, ' '), 100));
}

TEST(ProcessIdentity, OwnProcessIsAliveAndAVanishedOneIsNot) {
  auto self = inspect_process(::getpid());
  ASSERT_TRUE(self && *self);
  EXPECT_EQ((*self)->pid, ::getpid());
  EXPECT_TRUE(*is_alive_as(::getpid(), (*self)->started_sec, (*self)->started_usec));
  // Another start time: not the same process, and never signalled.
  EXPECT_FALSE(*is_alive_as(::getpid(), (*self)->started_sec + 1, (*self)->started_usec));
  EXPECT_TRUE(kill_if_same_process(::getpid(), (*self)->started_sec + 1, 0));
  auto gone = inspect_process(0x3fffffff);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace quorvel::harness
