/*
 * Checks that the application's folders and logs resolve below QUORVEL_HOME, are open to their
 * owner only, and that a session name pointing out of its folder is refused.
 */
#include "events/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "events/parse_failure_log.h"
#include "events/session_log.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::events {
namespace {

namespace fs = std::filesystem;

// Yields 0 when stat fails, so a missing path fails the 0700 and 0600 checks instead of slipping
// through.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(DataDir, FoldersComeFromQuorvelHomeAndArePrivate) {
  const fs::path& home = testing::test_home();
  EXPECT_EQ(home, fs::canonical(std::getenv("QUORVEL_HOME")));
  EXPECT_EQ(app_data_dir(), home);
  EXPECT_EQ(sessions_dir(), home / "sessions");
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "sessions"), 0700u);

  EXPECT_EQ(pi_session_dir("abc"), home / "pi_sessions" / "abc.jsonl");
  // The folder must exist by now, since a missing one would read as mode 0; the call above is the
  // step that names it.
  EXPECT_EQ(mode_of(home / "pi_sessions"), 0700u);
  EXPECT_EQ(pi_session_dir("../x").error().text(), "Invalid task identity");

  AgentEvent event;
  event.payload = payload::HostNotice{"stored"};
  ASSERT_TRUE(session_logs().append_agent_event("abc", event));
  EXPECT_EQ(testing::read_file(home / "sessions" / "abc.jsonl"),
            serialize_agent_event(event) + "\n");

  parse_failure_log().record_parse_failure("abc", "parse", "not JSON", "x");
  EXPECT_EQ(mode_of(home / "parse_failures.jsonl"), 0600u);
}

}  // namespace
}  // namespace quorvel::events
