/*
 * Checks the timestamp formatter, the UUID generators and the session id rule. Timestamps are
 * compared with fixed examples and with the standard library's calendar, and their text order with
 * time order. UUIDs are tested for form, for order and uniqueness within and across threads, and
 * for separate randomness after a fork. The session id test walks the limits of length and
 * characters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "base/ids.h"
#include "base/time.h"

namespace quorvel {
namespace {

using std::chrono::system_clock;

// The clock's own tick may be coarser than a nanosecond, so the sum is cast to it explicitly.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

TEST(Timestamp, FormatsUtcWithTruncatedMilliseconds) {
  struct Case {
    system_clock::time_point time;
    const char* expected;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00.000Z"},
      {at(-1), "1970-01-01T00:00:00.000Z"},  // before 1970 counts as the epoch
      {at(-86400 * 400, 5), "1970-01-01T00:00:00.000Z"},
      {at(1709251199, 999'600'000), "2024-02-29T23:59:59.999Z"},  // leap day, not rounded up
      {at(951782400), "2000-02-29T00:00:00.000Z"},
      {at(4107542399, 1'000'000), "2100-02-28T23:59:59.001Z"},  // 2100 is no leap year
      {at(7258118399), "2199-12-31T23:59:59.000Z"},
      {at(9214646399, 999'999'999), "2261-12-31T23:59:59.999Z"},  // near the clock's end
  };
  // Milliseconds are cut, not rounded: 999.6 ms prints as .999, where rounding would carry into
  // the next day.
  for (const auto& c : cases) EXPECT_EQ(format_iso8601(c.time), c.expected);
}

// The digit writer against the calendar of the standard library, over
// times spread across the years the clock holds.
TEST(Timestamp, AgreesWithTheStandardCalendar) {
  using namespace std::chrono;
  // The seed is fixed, so each run tries the same times. The unsigned product wraps at 2^64, which
  // is well defined.
  std::uint64_t state = 88;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of such a generator repeat quickly, so the lowest 11 are dropped; the 53 left
    // still cover the range. Its limit is the first millisecond of 2262, short of where a signed
    // 64-bit count of nanoseconds runs out.
    const auto millis = static_cast<std::int64_t>((state >> 11) % 9214646400000ULL);
    const system_clock::time_point time{milliseconds(millis)};
    // Flooring to the day splits the time in two: the day gives the date, and the remainder the
    // time of day.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<milliseconds>(time - day)};
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    ASSERT_EQ(format_iso8601(time), expected) << millis;
  }
}

TEST(Timestamp, ByteOrderIsTimeOrder) {
  std::vector<std::string> stamps;
  for (std::int64_t s : {5LL, 60LL, 3599LL, 86400LL, 31536000LL, 1700000000LL})
    stamps.push_back(format_iso8601(at(s)));
  // Fields of fixed width, largest unit first, make comparing the text the same as comparing the
  // times.
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(now_iso8601().size(), 24u);
  // One second and 2.5 ms is 1002, again cut to the whole millisecond.
  EXPECT_EQ(unix_millis(at(1, 2'500'000)), 1002);
}

// Accepts lower case hex digits with dashes at the four fixed places. The version is the character
// at index 14.
bool is_uuid_form(const std::string& id, char version) {
  // The length is tested first, because the reads at fixed indexes rely on it.
  if (id.size() != 36 || id[14] != version) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    // The cast matters, since passing a negative char to isxdigit or isupper is undefined.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  // The variant's top two bits are 10, which leaves the digits 8 (1000) to b (1011).
  return id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b';
}

TEST(Uuid, VersionFourAndSevenHaveTheirForms) {
  // The digits are random, so one id could have the right form by chance; 200 of each make that
  // unlikely.
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(is_uuid_form(uuid_v4(), '4'));
    EXPECT_TRUE(is_uuid_form(uuid_v7(), '7'));
  }
  // 2024-01-01T00:00:00Z = 0x018cc251f400 ms.
  EXPECT_EQ(uuid_v7_at(1704067200000).substr(0, 13), "018cc251-f400");
}

TEST(Uuid, VersionSevenSortsInCreationOrderAcrossThreads) {
  std::vector<std::string> ids;
  // Many of these ids fall in the same millisecond, so the timestamp alone does not put them in
  // order.
  for (int i = 0; i < 20000; ++i) ids.push_back(uuid_v7());
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // Sorted order allows equal neighbours, so the set is what shows that no id came twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  // Each thread writes to its own vector, all created before the threads start, so no lock is
  // needed and the references stay valid. The joins come before the reading.
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  for (auto& out : per_thread)
    threads.emplace_back([&out] {
      for (int i = 0; i < 5000; ++i) out.push_back(uuid_v7());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& out : per_thread) {
    // Order is asked for within each thread only; across the threads the ids must just be
    // distinct, 4 * 5000 = 20000 in all.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 20000u);
}

// Ids draw their random bytes a block at a time: a child of fork must not
// hand out the bytes its parent hands out next.
TEST(Uuid, AForkedChildDrawsRandomBytesOfItsOwn) {
  (void)uuid_v7();  // the parent's block in place before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its ids through the pipe and leaves by _exit, so it runs none of the test
  // program's exit handlers and flushes no output it inherited.
  if (child == 0) {
    std::string ids;
    // From index 19 on, an id has 17 characters past the timestamp and the version group, so eight
    // ids make 136 bytes.
    for (int i = 0; i < 8; ++i) ids += uuid_v7().substr(19);
    [[maybe_unused]] auto written = ::write(fds[1], ids.data(), ids.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent draws after the fork, so a block shared with the child would show up here as equal
  // text. Its writing end is closed by now; were the child to end without writing, the read below
  // would return instead of waiting for ever.
  std::string parent;
  for (int i = 0; i < 8; ++i) parent += uuid_v7().substr(19);
  std::string theirs(parent.size(), '\0');
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  // The last 17 characters of each id: random apart from the variant.
  for (int i = 0; i < 8; ++i) EXPECT_NE(theirs.substr(17 * i, 17), parent.substr(17 * i, 17)) << i;
}

TEST(SessionId, AcceptsOnlyTheFileNameSafeForm) {
  EXPECT_TRUE(check_session_id("abc-DEF_123"));
  EXPECT_TRUE(check_session_id(std::string(128, 'a')));
  // 128 characters pass and 129 do not. The dot is refused anywhere, which also rules out "..",
  // and the NUL case needs its explicit length.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a/b"),
                          std::string(".."), std::string("a.b"), std::string("a b"),
                          std::string("caf\xC3\xA9"), std::string("a\0b", 3)}) {
    auto result = check_session_id(bad);
    ASSERT_FALSE(result) << bad;
    // Each refusal carries the same text, whatever rule was broken.
    EXPECT_EQ(result.error().text(), "Invalid task identity");
  }
}

}  // namespace
}  // namespace quorvel
