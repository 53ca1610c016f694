/*
 * Tests the bounded channel that passes values between threads: what sending and receiving report
 * when it is full, empty, closed, timed out or stopped. Closing refuses new values but leaves the
 * queued ones to be received, and receivers see `closed` only after those are gone. Blocking calls
 * are run on threads of their own, so that a test can watch them wait and then release them.
 */
#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

TEST(Channel, CloseWakesABlockedSenderAndReceiversDrainWhatWasSent) {
  Channel<std::string> channel(2);
  EXPECT_EQ(channel.send("one"), SendStatus::sent);
  EXPECT_EQ(channel.send("two"), SendStatus::sent);
  std::string third = "three";
  EXPECT_EQ(channel.try_send(third), SendStatus::full);
  EXPECT_EQ(third, "three");  // kept for the caller when not sent

  std::atomic<bool> sender_returned = false;
  // Starts as `sent` so that `closed` can only come from the blocked call. It needs no lock, being
  // read after the join.
  SendStatus blocked_status = SendStatus::sent;
  std::thread sender([&] {
    blocked_status = channel.send("blocked");
    sender_returned = true;
  });
  // The wait is meant to run out: after 50 ms the third value still has no room, as the channel
  // holds two.
  EXPECT_FALSE(wait_until([&] { return sender_returned.load(); }, 50ms));
  channel.close();
  sender.join();
  EXPECT_EQ(blocked_status, SendStatus::closed);

  EXPECT_EQ(channel.send("late"), SendStatus::closed);
  EXPECT_EQ(channel.receive().value(), "one");
  EXPECT_EQ(channel.try_receive().value(), "two");
  EXPECT_EQ(channel.receive().error(), ReceiveError::closed);
  EXPECT_EQ(channel.try_receive().error(), ReceiveError::closed);
  // The hour is never waited for: a closed and drained channel answers at once.
  EXPECT_EQ(channel.receive_for(1h).error(), ReceiveError::closed);
}

TEST(Channel, BlockingReceiveEndsAtItsDeadlineOrStopToken) {
  Channel<int> channel;
  EXPECT_EQ(channel.try_receive().error(), ReceiveError::empty);
  EXPECT_EQ(channel.receive_for(20ms).error(), ReceiveError::timed_out);

  std::stop_source stop;
  std::atomic<bool> returned = false;
  // Starts at a value the test does not expect, so `stopped` must come from the call.
  ReceiveError error = ReceiveError::closed;
  std::thread receiver([&] {
    error = channel.receive(stop.get_token()).error();
    returned = true;
  });
  EXPECT_FALSE(wait_until([&] { return returned.load(); }, 50ms));
  stop.request_stop();
  receiver.join();
  EXPECT_EQ(error, ReceiveError::stopped);

  // A receiver waiting when a value arrives gets it.
  std::thread late_sender([&] { channel.send(7); });
  EXPECT_EQ(channel.receive_for(10s).value(), 7);
  late_sender.join();
}

TEST(Channel, ManySendersAndReceiversPassEveryValueOnce) {
  Channel<int> channel(8);
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Gives each value a number of its own: sender 3 ends with 3 * 2000 + 1999 = 7999, the last
      // index of `seen`.
      for (int i = 0; i < kPerSender; ++i) channel.send(s * kPerSender + i);
    });
  }
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      while (auto value = channel.receive()) ++seen[*value];
    });
  }
  // The order matters. Closing before the senders are done would turn away their remaining values,
  // and joining the receivers before closing would wait for ever, since only `closed` ends their
  // loops.
  for (auto& sender : senders) sender.join();
  channel.close();
  for (auto& receiver : receivers) receiver.join();
  for (const auto& count : seen) ASSERT_EQ(count.load(), 1);
}

}  // namespace
}  // namespace quorvel::runtime
