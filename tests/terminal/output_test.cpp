/*
 * Checks the flow control between a terminal's reader, which appends bytes, and its flusher, which
 * takes them as chunks to send. Each chunk taken records a boundary, the total sent so far, and
 * the page acknowledges by naming such a total. Unacknowledged chunks hold back the flusher, and
 * too many buffered bytes hold back the reader. Blocking calls run on a second thread, where a
 * short timeout shows that they wait and a ready future that they were woken.
 */
#include "terminal/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace quorvel::terminal {
namespace {

using namespace std::chrono_literals;

// Appends and sends `size` bytes as one chunk.
void send_chunk(TerminalOutput& output, std::size_t size) {
  ASSERT_TRUE(output.append(std::string(size, 'x')));
  auto chunk = output.take_chunk();
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), size);
}

TEST(TerminalOutputTest, AcknowledgementsLandOnBoundaries) {
  TerminalOutput output;
  send_chunk(output, 100);
  send_chunk(output, 150);  // boundaries 100, 250
  EXPECT_EQ(output.snapshot().boundaries, (std::deque<std::uint64_t>{100, 250}));

  // 120 lies between the boundaries 100 and 250, so it is refused and both boundaries stay.
  auto between = output.acknowledge(120);
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error().text(), kInvalidBoundaryError);
  EXPECT_EQ(output.snapshot().boundaries.size(), 2u);

  ASSERT_TRUE(output.acknowledge(100));
  EXPECT_EQ(output.snapshot().boundaries, (std::deque<std::uint64_t>{250}));
  // The total goes on from 250, not from the acknowledged 100, so this chunk ends at 400.
  send_chunk(output, 150);               // 250, 400
  ASSERT_TRUE(output.acknowledge(400));  // both at once
  auto state = output.snapshot();
  EXPECT_TRUE(state.boundaries.empty());
  EXPECT_EQ(state.acknowledged, 400u);
  // Repeats and older counts change nothing.
  EXPECT_TRUE(output.acknowledge(0));
  // 250 is no longer a recorded boundary, but it is below the acknowledged 400 and so counts as a
  // repeat, not an error.
  EXPECT_TRUE(output.acknowledge(250));
  EXPECT_EQ(output.snapshot().acknowledged, 400u);
  // A count past what was sent is no boundary.
  EXPECT_FALSE(output.acknowledge(500));
}

TEST(TerminalOutputTest, AThirdChunkWaitsForAnAcknowledgement) {
  TerminalOutput output;
  send_chunk(output, 10);
  send_chunk(output, 10);
  ASSERT_TRUE(output.append("more"));
  // The async policy matters: a deferred call would never start by itself, and `wait_for` would
  // report it as deferred, not as timed out.
  auto third = std::async(std::launch::async, [&] { return output.take_chunk(); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(output.acknowledge(10));
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(*third.get(), "more");
}

TEST(TerminalOutputTest, TheReaderWaitsAtTheLimitUntilAcknowledged) {
  TerminalOutput output;
  // Bytes sent but unacknowledged count towards the limit together with pending ones: limit - 1000
  // sent plus 1000 pending fills it, so a single byte more blocks.
  send_chunk(output, kMaxBufferedBytes - 1000);
  ASSERT_TRUE(output.append(std::string(1000, 'y')));  // exactly at the limit
  auto blocked = std::async(std::launch::async, [&] { return output.append("z"); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(output.acknowledge(kMaxBufferedBytes - 1000));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  // The 1000 bytes that were waiting plus the one just let in.
  EXPECT_EQ(output.snapshot().pending, 1001u);
}

TEST(TerminalOutputTest, ClosingWakesEveryWaiterAndDropsPending) {
  TerminalOutput output;
  // The full limit is in flight, so the reader blocks, while the flusher blocks because nothing is
  // pending.
  send_chunk(output, kMaxBufferedBytes);
  auto reader = std::async(std::launch::async, [&] { return output.append("x"); });
  auto flusher = std::async(std::launch::async, [&] { return output.wait_for_pending(); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  output.close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  ASSERT_EQ(flusher.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(flusher.get());
  EXPECT_EQ(output.snapshot().pending, 0u);
  EXPECT_FALSE(output.take_chunk());
}

TEST(TerminalOutputTest, TheFlusherEndsOnlyOnceEverythingIsAcknowledged) {
  TerminalOutput output;
  send_chunk(output, 5);
  // The reader is done and nothing is pending, yet five bytes are still unacknowledged, so the
  // flusher has to wait.
  output.finish_reader(false);
  auto flusher = std::async(std::launch::async, [&] { return output.wait_for_pending(); });
  EXPECT_EQ(flusher.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(output.acknowledge(5));
  ASSERT_EQ(flusher.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(flusher.get());
}

TEST(TerminalOutputTest, TheDrainDeadlineClosesWithoutProgressAndRestartsWithIt) {
  auto clock = std::make_shared<ManualClock>();
  TerminalOutput output(clock);
  send_chunk(output, 5);
  output.start_drain(300ms);
  auto first = std::async(std::launch::async, [&] { return output.wait_for_pending(); });
  // The clock is moved only once the flusher sleeps on it; otherwise the time could pass before
  // its wait has begun.
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  clock->advance(200ms);
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  ASSERT_TRUE(output.acknowledge(5));  // progress
  ASSERT_TRUE(output.append("tail"));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  // The number of pending bytes, here the four of "tail".
  EXPECT_EQ(first.get(), 4u);
  // A chunk sent while none was unacknowledged restarts the deadline too.
  ASSERT_TRUE(output.take_chunk());
  output.finish_reader(false);
  auto last = std::async(std::launch::async, [&] { return output.wait_for_pending(); });
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  // The clock now reads 350 ms. The chunk taken at 200 ms moved the deadline from 300 to 500 ms,
  // which the next advance reaches exactly.
  clock->advance(150ms);  // past the first deadline, not the restarted one
  ASSERT_TRUE(clock->await_sleepers(1, 5s));
  EXPECT_EQ(last.wait_for(0ms), std::future_status::timeout);
  EXPECT_FALSE(output.snapshot().closed);
  clock->advance(150ms);
  ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(last.get());
  auto state = output.snapshot();
  EXPECT_TRUE(state.closed);
  EXPECT_TRUE(state.drain_timed_out);
}

}  // namespace
}  // namespace quorvel::terminal
