// The queue file of a session's follow-ups: what is written reads back in
// order, an empty queue leaves no file, a damaged file is refused and kept,
// and the start-up scan finds the sessions that have one.
#include "session/queued_sends.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;

TEST(QueuedSendsFile, KeepsTheQueueInOrderPrivatelyAndGoesWhenItIsEmpty) {
  testing::TempDir dir;
  auto path = queued_sends_path(dir.path(), "task-1");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "context" / "task-1" / "queued.json");
  // An id holding "../" would lead out of the context folder, so the path function gives no path
  // at all instead of a cleaned-up one.
  EXPECT_FALSE(queued_sends_path(dir.path(), "../escape"));

  // The quotes and the line break must survive JSON escaping, and the two entries cover a
  // follow-up without attachments and one with two.
  const std::vector<QueuedSend> sends = {
      {"0190a1b2-0000-7000-8000-000000000001", "task-1", "First, with \"quotes\"\nand a line.", {}},
      {"0190a1b2-0000-7000-8000-000000000002", "task-1", "Second.", {"/tmp/a.png", "/tmp/b.txt"}},
  };
  ASSERT_TRUE(write_queued_sends(*path, sends));
  EXPECT_EQ(testing::file_mode(*path), 0600u);
  EXPECT_EQ(testing::file_mode(path->parent_path()), 0700u);
  auto read = read_queued_sends(*path);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, sends);
  EXPECT_EQ(sessions_with_queued_sends(dir.path()), std::vector<std::string>{"task-1"});

  // Writing an empty queue removes the file instead of storing "[]". A missing file then reads
  // back as an empty queue, not as an error, so callers need no existence check first.
  ASSERT_TRUE(write_queued_sends(*path, {}));
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(read_queued_sends(*path).value().empty());
  EXPECT_TRUE(sessions_with_queued_sends(dir.path()).empty());
  EXPECT_TRUE(write_queued_sends(*path, {})) << "removing a file that is gone already";
}

TEST(QueuedSendsFile, ADamagedFileIsRefusedWithItsPositionAndLeftAsItIs) {
  testing::TempDir dir;
  auto path = *queued_sends_path(dir.path(), "task-2");
  fs::create_directories(path.parent_path());
  // The three texts fail at different depths: one ends inside a string, one is whole JSON whose
  // entry lacks its text, and one is an object where a list belongs. All three must still report a
  // line and column, so the position cannot come from syntax errors alone.
  for (const std::string& damaged :
       {std::string(R"([{"id":"a","sessionId":"task-2","text":"cut)"),
        std::string(R"([{"id":"a","sessionId":"task-2"}])"), std::string(R"({"id":"a"})")}) {
    testing::write_file(path, damaged);
    auto read = read_queued_sends(path);
    ASSERT_FALSE(read) << damaged;
    EXPECT_NE(read.error().chain().find("line 1 column"), std::string::npos)
        << read.error().chain();
    EXPECT_EQ(testing::read_file(path), damaged);
  }
}

TEST(QueuedSendsFile, TheScanSkipsWhatIsNotASessionsQueueAndSweepsStaleTemporaries) {
  testing::TempDir dir;
  auto context = dir.path() / "context";
  fs::create_directories(context / "projects" / "notes");
  fs::create_directories(context / "task-3");
  testing::write_file(context / "task-3" / "notes.md", "not a queue");
  fs::create_directories(context / "task-4");
  // An empty list still gets its session listed: the scan goes by the file being there, not by how
  // many follow-ups it holds. The queued.json written straight into the context folder belongs to
  // no session and is skipped.
  testing::write_file(context / "task-4" / "queued.json", "[]");
  const auto stale = context / "task-4" / ".queued.json.0190a1b2-0000-4000-8000-000000000001.tmp";
  testing::write_file(stale, "half");
  testing::write_file(context / "queued.json", "[]");
  EXPECT_EQ(sessions_with_queued_sends(dir.path()), std::vector<std::string>{"task-4"});
  // The scan deletes as well as lists, so this check has to come after the call above. The queue
  // file beside the temporary stays.
  EXPECT_FALSE(fs::exists(stale));
}

TEST(QueuedSendsFile, TheNoticeCountsWhatWaits) {
  EXPECT_EQ(restored_follow_ups_notice(1),
            "1 follow-up queued before Quorvel stopped is waiting; send or remove it.");
  EXPECT_EQ(restored_follow_ups_notice(3),
            "3 follow-ups queued before Quorvel stopped are waiting; send or remove them.");
}

}  // namespace
}  // namespace quorvel::session
