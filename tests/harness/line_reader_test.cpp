#include "harness/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace quorvel::harness {
namespace {

// Everything `bytes` holds, read back as lines through a real pipe.
std::vector<PiLine> read_all(std::string bytes, std::size_t cap = kMaxPiLineBytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto count =
          ::write(fd, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 5'000));
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    ::close(fd);
  });
  PiLineReader reader{process::PipeReader{process::UniqueFd{fds[0]}}, cap};
  std::vector<PiLine> lines;
  while (true) {
    auto line = reader.next();
    EXPECT_TRUE(line);
    if (!line || !*line) break;
    lines.push_back(std::move(**line));
  }
  writer.join();
  return lines;
}

TEST(LineReader, LineEndsAndALastLineWithoutOne) {
  auto lines = read_all("{\"a\":1}\r\n\n  \n{\"b\":2}\n{\"c\":3}");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "{\"a\":1}");
  EXPECT_EQ(lines[1].text, "");
  EXPECT_EQ(lines[2].text, "  ");
  EXPECT_EQ(lines[3].text, "{\"b\":2}");
  EXPECT_EQ(lines[4].text, "{\"c\":3}");
  for (const auto& line : lines) EXPECT_EQ(line.fault, LineFault::none);
}

TEST(LineReader, InvalidUtf8IsMarkedAndReadingGoesOn) {
  auto lines = read_all("{\"a\":\"\xff\xfe\"}\n{\"ok\":true}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].fault, LineFault::not_utf8);
  EXPECT_EQ(lines[1].fault, LineFault::none);
  EXPECT_EQ(lines[1].text, "{\"ok\":true}");
}

TEST(LineReader, AnOversizeLineIsCutToItsHeadAndTheNextLineIsWhole) {
  const std::size_t cap = 100'000;
  std::string big(cap + 50'000, 'x');
  auto lines = read_all(big + "\n{\"after\":1}\n" + std::string(cap + 1, 'y'), cap);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].fault, LineFault::too_long);
  EXPECT_EQ(lines[0].length, big.size());
  EXPECT_EQ(lines[0].text.size(), kOversizeLineKept);
  EXPECT_EQ(lines[1].text, "{\"after\":1}");
  EXPECT_EQ(lines[1].fault, LineFault::none);
  // Over the cap at the end of the stream, without a line feed.
  EXPECT_EQ(lines[2].fault, LineFault::too_long);
  EXPECT_EQ(lines[2].length, cap + 1);
  // A line just at the cap is still a line.
  auto at_cap = read_all(std::string(cap, 'z') + "\n", cap);
  ASSERT_EQ(at_cap.size(), 1u);
  EXPECT_EQ(at_cap[0].fault, LineFault::none);
  EXPECT_EQ(at_cap[0].text.size(), cap);
}

}  // namespace
}  // namespace quorvel::harness
