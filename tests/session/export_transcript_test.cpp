// Saving a transcript: the checks of the chosen path, a long transcript with
// pictures and tool output written whole, an old file replaced only by a
// complete new one (a failed save leaves it as it was and no temporary file
// behind), and a symbolic link at the target refused rather than followed.
#include "session/export_transcript.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "testing/temp_dir.h"

namespace quorvel::session {
namespace {

namespace fs = std::filesystem;

// The tests call export_transcript on targets in a temporary folder of their own and judge it by
// the result it returns and by what is on disk afterwards. names_in lists a folder sorted, since
// directory iteration has no fixed order, so one comparison shows a leftover file as well as a
// missing one. The failed-save test also changes a limit and a signal handler of the whole process
// and puts both back before it asserts.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportTranscript, RefusesPathsThatAreNotAMarkdownFileInAnExistingFolder) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  struct Case {
    std::string path;
    std::string_view error;
  } cases[] = {
      {"", kChooseTranscriptPlace},
      {"notes/chat.md", kChooseTranscriptPlace},
      {folder + "/chat.txt", kTranscriptNotMarkdown},
      {folder + "/chat", kTranscriptNotMarkdown},
      {folder + "/.md", kTranscriptNotMarkdown},
      {folder + "/", kTranscriptNotMarkdown},
      {folder + "/..", kTranscriptNotMarkdown},
      {folder + "/chat.md.txt", kTranscriptNotMarkdown},
      {folder + "/chat.\xff", kTranscriptNotMarkdown},
      {folder + "/missing/chat.md", kTranscriptFolderMissing},
  };
  for (const auto& c : cases) {
    auto refused = export_transcript(c.path, "# Chat\n");
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().text(), c.error) << c.path;
  }
  // Checked before the first accepted save, so an entry here could only come from a refused path.
  EXPECT_TRUE(names_in(dir.path()).empty());

  // The ending is matched in either case and only the last one counts: "f.g.md" is accepted, while
  // "chat.md.txt" above is refused.
  for (std::string name : {"a.md", "b.MD", "c.Md", "d.markdown", "e.MarkDown", "f.g.md"}) {
    auto saved = export_transcript(folder + "/" + name, "# Chat\n");
    ASSERT_TRUE(saved) << name << ": " << saved.error().text();
    EXPECT_EQ(testing::read_file(dir.path() / name), "# Chat\n");
  }
}

TEST(ExportTranscript, WritesALongTranscriptWholeAndReplacesAnOldOne) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "session.md";
  testing::write_file(target, std::string(100'000, 'o'));
  ::chmod(target.c_str(), 0640);

  std::string markdown = "# Fix the parser\n\n";
  for (int turn = 0; turn < 400; ++turn) {
    markdown += "## You\n\nPlease look at `parser.cpp` again.\n\n";
    markdown += "![screenshot](data:image/png;base64," + std::string(4096, 'A') + ")\n\n";
    markdown += "```text\n$ make test\n" + std::string(2000, '.') + "\n```\n\n";
  }
  ASSERT_TRUE(export_transcript(target.string(), markdown));
  EXPECT_EQ(testing::read_file(target), markdown);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits. The replacement has to carry over the old file's 0640
  // instead of the mode a newly created file would get.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"session.md"}));
}

TEST(ExportTranscript, AFailedSaveLeavesTheOldFileAsItWas) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "session.md";
  testing::write_file(target, "the old transcript");

  // A file size limit makes the write fail half way, for root as well.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that export_transcript can return.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit goes down; lowering the hard one could not be undone without privilege.
  // The 64 KiB text passes 4096 bytes, so the write starts and then fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto refused = export_transcript(target.string(), std::string(64 * 1024, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("The transcript could not be saved: "))
      << refused.error().text();
  EXPECT_EQ(testing::read_file(target), "the old transcript");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"session.md"}));
}

TEST(ExportTranscript, RefusesASymbolicLinkAtTheTarget) {
  testing::TempDir dir;
  const fs::path elsewhere = dir.path() / "important.conf";
  testing::write_file(elsewhere, "keep me");
  fs::create_symlink(elsewhere, dir.path() / "chat.md");

  auto refused = export_transcript((dir.path() / "chat.md").string(), "# Chat\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The transcript could not be saved: " + std::string(kTranscriptTargetIsLink));
  EXPECT_EQ(testing::read_file(elsewhere), "keep me");
  // A save that renamed a new file over the link would also leave important.conf alone, so the
  // link itself is checked too.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "chat.md"));
}

}  // namespace
}  // namespace quorvel::session
