// The chat search's log cache: its memory bound, what leaves it, and its
// release after ten idle minutes.
#include "chat_search/chat_search_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quorvel::chat_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CachedLog entry_of(std::uint64_t bytes) {
  CachedLog entry;
  entry.bytes = bytes;
  return entry;
}

TEST(ChatSearchCache, StaysWithinItsLimitsDroppingTheLeastRecentlyStored) {
  ChatSearchCache cache;
  const fs::path sessions = "/data/sessions";
  for (int i = 0; i < 257; ++i)
    cache.store(chat_log_path(sessions, "s" + std::to_string(i)), entry_of(256));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.take("/data/sessions/s0.jsonl"));
  ASSERT_TRUE(cache.take("/data/sessions/s1.jsonl"));
  const auto key_bytes = std::string("/data/sessions/s10.jsonl").size();
  auto before = cache.total();
  ASSERT_TRUE(cache.take("/data/sessions/s10.jsonl"));
  EXPECT_EQ(before - cache.total(), 256 + 2 * key_bytes + 128);

  // Storing over 32 MiB evicts until the total is within it again, oldest
  // first; the newest stays.
  ChatSearchCache big;
  for (int i = 0; i < 8; ++i)
    big.store("/s/" + std::to_string(i) + ".jsonl", entry_of(kEntryByteLimit));
  EXPECT_EQ(big.size(), 7u);
  EXPECT_LE(big.total(), kCacheByteLimit);
  EXPECT_FALSE(big.take("/s/0.jsonl"));
  EXPECT_TRUE(big.take("/s/7.jsonl"));

  // A second store of one path replaces its entry without charging it twice.
  ChatSearchCache again;
  again.store("/s/a.jsonl", entry_of(1000));
  again.store("/s/a.jsonl", entry_of(1000));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again.total(), 1000 + 2 * std::string("/s/a.jsonl").size() + 128);
}

TEST(ChatSearchCache, PruningKeepsOnlyLiveLogsComparedByComponent) {
  ChatSearchCache cache;
  for (const char* path : {"/d/sessions/a.jsonl", "/d/sessions/b.jsonl", "/d/other/a.jsonl"})
    cache.store(path, entry_of(256));
  cache.prune({"/d//sessions/a.jsonl"});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.take("/d/sessions/a.jsonl"));
  EXPECT_EQ(cache.total(), 0u);
}

// The process's cache: filled, released only when idle and not held, and
// a deleted session's entry gone at once. Runs before the poisoning test.
TEST(ProcessChatSearchCache, ReleasedTenIdleMinutesAfterTheLastSearchAndNeverWhileHeld) {
  const fs::path sessions = "/data/sessions";
  const auto start = SteadyTime() + 100h;
  EXPECT_FALSE(release_idle_chat_search_cache(start));  // no search yet
  {
    auto hold = lock_chat_search_cache();
    ASSERT_TRUE(hold);
    (*hold)->store(chat_log_path(sessions, "kept"), entry_of(256));
    (*hold)->store(chat_log_path(sessions, "deleted"), entry_of(256));
    note_search_finished(start);
  }
  forget_chat_log(sessions, "deleted");
  {
    auto hold = lock_chat_search_cache();
    ASSERT_TRUE(hold);
    EXPECT_EQ((*hold)->size(), 1u);
  }
  EXPECT_FALSE(release_idle_chat_search_cache(start + 599s));
  EXPECT_FALSE(release_idle_chat_search_cache(start - 1s));
  {
    // A search holding the cache keeps it; the release does not wait.
    auto hold = lock_chat_search_cache();
    bool released = true;
    std::thread other([&] { released = release_idle_chat_search_cache(start + 600s); });
    other.join();
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(release_idle_chat_search_cache(start + 600s));
  EXPECT_FALSE(release_idle_chat_search_cache(start + 1200s));  // the instant went too
  auto hold = lock_chat_search_cache();
  ASSERT_TRUE(hold);
  EXPECT_EQ((*hold)->size(), 0u);
  EXPECT_EQ((*hold)->total(), 0u);
}

TEST(ProcessChatSearchCache, ASearchEndingByAnExceptionLeavesTheCacheUnusable) {
  try {
    auto hold = lock_chat_search_cache();
    ASSERT_TRUE(hold);
    (*hold)->store("/s/half.jsonl", entry_of(256));
    throw std::runtime_error("search failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock_chat_search_cache());
  note_search_finished(SteadyTime());
  EXPECT_FALSE(release_idle_chat_search_cache(SteadyTime() + 1h));
  forget_chat_log("/s", "half");  // does nothing, and does not hang
}

}  // namespace
}  // namespace quorvel::chat_search
