#include "harness/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quorvel::harness {
namespace {

// Everything `bytes` holds, read back as lines through a real pipe, written
// in pieces of the given sizes (taken in turn).
std::vector<PiLine> read_all(std::string bytes, std::size_t cap = kMaxPiLineBytes,
                             std::vector<std::size_t> pieces = {5'000},
                             std::chrono::microseconds pause = {}) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1], bytes = std::move(bytes), pieces = std::move(pieces)] {
    std::size_t done = 0;
    for (std::size_t piece = 0; done < bytes.size(); ++piece) {
      auto count = ::write(fd, bytes.data() + done,
                           std::min(bytes.size() - done, pieces[piece % pieces.size()]));
      if (count <= 0) break;
      done += static_cast<std::size_t>(count);
    }
    ::close(fd);
  });
  PiLineReader reader{process::PipeReader{process::UniqueFd{fds[0]}}, cap, pause};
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

// A long stream of lines as pi prints them, with blank, CRLF and long lines
// (one longer than a read), written in pieces from one byte to more than a
// read, so that lines and line ends fall on every kind of boundary, read
// with and without the stream pause: the lines are those of a plain split
// of the bytes at each line feed.
TEST(LineReader, AStreamReadsAsAPlainSplitWhereverItsPiecesEnd) {
  std::string bytes;
  std::vector<std::string> expected;
  for (int i = 0; i < 4'000; ++i) {
    std::string line =
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":")" +
        std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)) + "\"}}";
    if (i % 500 == 7) line = std::string(kPiReadBufferBytes + 1'000 + i, 'x');
    if (i % 211 == 3) line.clear();
    expected.push_back(line);
    bytes += line + (i % 13 == 5 ? "\r\n" : "\n");
  }
  expected.push_back("{\"last\":true}");
  bytes += expected.back();
  struct Case {
    std::vector<std::size_t> pieces;
    std::chrono::microseconds pause;
  };
  for (const auto& [pieces, pause] :
       std::vector<Case>{{{1, 7, 300}, {}},
                         {{4'096}, {}},
                         {{kPiReadBufferBytes - 1, 3}, {}},
                         {{kPiReadBufferBytes * 2 + 5}, {}},
                         {{1, 7, 300}, kPiStreamReadPause},
                         {{kPiReadBufferBytes - 1, 3}, kPiStreamReadPause}}) {
    SCOPED_TRACE(::testing::Message()
                 << pieces.front() << " bytes a piece, pause " << pause.count());
    auto lines = read_all(bytes, kMaxPiLineBytes, pieces, pause);
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i].text, expected[i]) << "line " << i;
      EXPECT_EQ(lines[i].fault, LineFault::none);
      EXPECT_EQ(lines[i].length, expected[i].size() + (i % 13 == 5 ? 1 : 0)) << "line " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::harness
