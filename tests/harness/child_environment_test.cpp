/*
 * Checks what a pi child process is started with: its PATH, the retry settings written for it, and
 * the finished command with its environment. The PATH tests compare plain strings built from the
 * fixed locations in located(). The retry and environment tests work on real files in a temporary
 * folder and then read back contents and folder modes. prepare_pi_child_env joins the parts, so
 * its tests look for traces of both others: the PATH prefix and the retry member in settings.json.
 */
#include "harness/child_environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The expected PATHs below follow these values: the program's folder, gh's folder, the node
// folder, then the candidates in order. cached_gh names a program and contributes its parent
// folder, while node_dir is already a folder.
ExecutableLocations located() {
  ExecutableLocations found;
  found.pi = "/opt/pi/bin/pi";
  found.cached_gh = std::filesystem::path("/opt/gh/bin/gh");
  found.node_dir = std::filesystem::path("/opt/node/bin");
  found.candidate_dirs = {"/usr/local/bin", "/home/u/.local/bin"};
  return found;
}

TEST(AgentChildPath, InheritedFirstThenEachAdditionOnce) {
  struct Case {
    const char* name;
    // An empty optional means PATH is not set at all, in which case the result must not begin with
    // a colon.
    std::optional<std::string> inherited;
    std::string program;
    std::string expected;
  };
  // Inherited entries keep their spelling and order; slashes are evened out for the comparison
  // alone. So "/opt//pi/bin/" stays as written and stops "/opt/pi/bin" from being added again. An
  // empty entry means the current folder in a PATH, so dropping it would change which programs are
  // found. "opt/node/bin" depends on the current folder and therefore does not count as
  // "/opt/node/bin".
  const Case cases[] = {
      {"additions after two entries", "/usr/bin:/bin", "/opt/pi/bin/pi",
       "/usr/bin:/bin:/opt/pi/bin:/opt/gh/bin:/opt/node/bin:/usr/local/bin:/home/u/.local/bin"},
      {"trailing and doubled slashes are one folder", "/opt//pi/bin/:/usr/local/bin/",
       "/opt/pi/bin/pi",
       "/opt//pi/bin/:/usr/local/bin/:/opt/gh/bin:/opt/node/bin:/home/u/.local/bin"},
      {"an empty entry stays in its place", "/usr/bin::/bin", "/opt/pi/bin/pi",
       "/usr/bin::/bin:/opt/pi/bin:/opt/gh/bin:/opt/node/bin:/usr/local/bin:/home/u/.local/bin"},
      {"unset PATH gives the additions alone", std::nullopt, "/opt/pi/bin/pi",
       "/opt/pi/bin:/opt/gh/bin:/opt/node/bin:/usr/local/bin:/home/u/.local/bin"},
      {"a relative program adds no folder", "/usr/bin", "pi",
       "/usr/bin:/opt/gh/bin:/opt/node/bin:/usr/local/bin:/home/u/.local/bin"},
      {"relative and absolute forms differ", "opt/node/bin", "pi",
       "opt/node/bin:/opt/gh/bin:/opt/node/bin:/usr/local/bin:/home/u/.local/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_child_path(c.program, c.inherited, located()), c.expected) << c.name;
  }
}

TEST(AgentChildPath, AColonAnywhereKeepsTheInheritedValue) {
  auto found = located();
  // A colon separates PATH entries and cannot be escaped, so this folder would be read as "/weird"
  // and "dir". One such folder discards all the additions, not just itself.
  found.candidate_dirs.push_back("/weird:dir");
  EXPECT_EQ(agent_child_path("/opt/pi/bin/pi", std::string("/usr/bin"), found), "/usr/bin");
  // With nothing inherited to fall back on, the result is an empty string.
  EXPECT_EQ(agent_child_path("/opt/pi/bin/pi", std::nullopt, found), "");
}

TEST(RetryPolicy, FillsOnlyWhatIsMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // the file afterwards
  };
  // The check goes member by member: maxRetries 3 is kept while the missing delay is added beside
  // it. A written file comes out indented by two spaces, so the cases whose compact text survives
  // byte for byte also show that nothing was rewritten.
  const Case cases[] = {
      {"no file", std::nullopt,
       "{\n  \"retry\": {\n    \"provider\": {\n      \"maxRetries\": 0,\n      "
       "\"maxRetryDelayMs\": 15000\n    }\n  }\n}"},
      {"a present member keeps its value", R"({"a":1,"retry":{"provider":{"maxRetries":3}}})",
       "{\n  \"a\": 1,\n  \"retry\": {\n    \"provider\": {\n      \"maxRetries\": 3,\n      "
       "\"maxRetryDelayMs\": 15000\n    }\n  }\n}"},
      {"retry that is not an object is left alone", R"({"retry":5})", R"({"retry":5})"},
      {"a null retry is left alone", R"({"retry":null})", R"({"retry":null})"},
      {"a null provider is left alone", R"({"retry":{"provider":null}})",
       R"({"retry":{"provider":null}})"},
      {"a provider that is a list is left alone", R"({"retry":{"provider":[]}})",
       R"({"retry":{"provider":[]}})"},
      {"nothing missing writes nothing",
       R"({"retry":{"provider":{"maxRetries":1,"maxRetryDelayMs":2}}})",
       R"({"retry":{"provider":{"maxRetries":1,"maxRetryDelayMs":2}}})"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, or "no file" and its followers could meet settings left by
    // another case.
    TempDir dir;
    if (c.before) write_file(dir / "settings.json", *c.before);
    ASSERT_TRUE(apply_retry_policy(dir.path())) << c.name;
    EXPECT_EQ(read_file(dir / "settings.json"), c.after) << c.name;
  }
}

TEST(RetryPolicy, RefusesWhatIsNotASettingsObject) {
  TempDir dir;
  write_file(dir / "settings.json", "{not json");
  auto broken = apply_retry_policy(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "pi's settings.json is not JSON");
  write_file(dir / "settings.json", "[1]");
  EXPECT_EQ(apply_retry_policy(dir.path()).error().text(), "pi's settings.json is not an object");
  // The refusal leaves the user's file as it was instead of replacing it with a valid one.
  EXPECT_EQ(read_file(dir / "settings.json"), "[1]");
}

TEST(ChildEnvironment, PointsPiAtTheAppsAgentDirAndDropsNodeVariables) {
  TempDir home;
  write_file(home / "pi-agent-placeholder", "");
  // Starts from nothing, so the variables of the process running the tests cannot affect the
  // result.
  auto base = process::Environment::empty();
  base.set("PATH", "/usr/bin")
      .set("NODE_OPTIONS", "--inspect")
      .set("NODE_PATH", "/x")
      .set("JITI_FS_CACHE", "true")
      .set("NODE_COMPILE_CACHE", "/tmp/node-compile-cache")
      .set("KEEP", "1");
  auto found = located();
  // pi, cached_pi and shipped_pi now name the same program. That makes it the shipped pi, which is
  // what brings PI_PACKAGE_DIR in.
  found.cached_pi = found.pi;
  found.shipped_pi = std::filesystem::path("/opt/pi/bin/pi");
  found.shipped_package_dir = std::filesystem::path("/opt/pi");
  auto command = prepare_pi_child_env(home.path(), found, base);
  ASSERT_TRUE(command) << command.error().chain();
  const auto& env = command->environment();
  auto agent_dir = (home.path() / "pi-agent").string();
  EXPECT_EQ(command->program(), "/opt/pi/bin/pi");
  // No shipped node is set yet, so pi is started directly and needs no argument.
  EXPECT_TRUE(command->arguments().empty());
  EXPECT_EQ(env.get("PI_CODING_AGENT_DIR"), agent_dir);
  EXPECT_EQ(env.get("QUORVEL_PI_AUTH"), agent_dir + "/auth.json");
  EXPECT_EQ(env.get("PI_SKIP_VERSION_CHECK"), "1");
  EXPECT_EQ(env.get("PI_PACKAGE_DIR"), "/opt/pi");
  EXPECT_FALSE(env.get("NODE_OPTIONS"));
  EXPECT_FALSE(env.get("NODE_PATH"));
  // This one is overridden with "false" rather than removed as NODE_OPTIONS and NODE_PATH are.
  EXPECT_EQ(env.get("JITI_FS_CACHE"), "false");
  EXPECT_EQ(env.get("KEEP"), "1");
  EXPECT_TRUE(env.get("PATH")->starts_with("/usr/bin:/opt/pi/bin:"));
  struct stat info {};
  ASSERT_EQ(::stat(agent_dir.c_str(), &info), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: the owner
  // alone may enter the folder that holds auth.json.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Shows that preparing the command also applied the retry policy to the new agent folder.
  EXPECT_NE(read_file(home / "pi-agent/settings.json").find("maxRetryDelayMs"), std::string::npos);
  // node's compile cache sits in a private folder of the app's data, not in
  // the shared temporary folder.
  const auto cache = (home.path() / "node-compile-cache").string();
  EXPECT_EQ(env.get("NODE_COMPILE_CACHE"), cache);
  EXPECT_FALSE(env.get("NODE_DISABLE_COMPILE_CACHE"));
  ASSERT_EQ(::stat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The shipped pi with its own node runs on that node, whatever PATH holds.
  found.shipped_node = std::filesystem::path("/opt/pi/node/bin/node");
  // Runs on the same home, so it also covers folders and settings that already exist.
  auto on_node = prepare_pi_child_env(home.path(), found, base);
  ASSERT_TRUE(on_node);
  EXPECT_EQ(on_node->program(), "/opt/pi/node/bin/node");
  // The program is now node, and pi's path moves into the arguments as the script to run.
  EXPECT_EQ(on_node->arguments(), std::vector<std::string>{"/opt/pi/bin/pi"});

  // An installed pi that is not the shipped one gets no package folder.
  found.cached_pi = "/usr/local/bin/pi";
  found.pi = "/usr/local/bin/pi";
  auto other = prepare_pi_child_env(home.path(), found, base);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->environment().get("PI_PACKAGE_DIR"));
}

// Without its private folder node runs with no compile cache at all, not
// with the one it would keep in the shared temporary folder.
TEST(ChildEnvironment, ACompileCacheFolderThatCannotBeMadeTurnsTheCacheOff) {
  TempDir home;
  // A plain file in the folder's place makes creation fail for any user, which permissions would
  // not do for root.
  write_file(home / "node-compile-cache", "a file where the folder should be");
  auto base = process::Environment::empty();
  base.set("NODE_COMPILE_CACHE", "/tmp/node-compile-cache");
  auto command = prepare_pi_child_env(home.path(), located(), base);
  // The cache merely speeds node up, so losing it must not stop the agent from starting.
  ASSERT_TRUE(command) << command.error().chain();
  EXPECT_EQ(command->environment().get("NODE_DISABLE_COMPILE_CACHE"), "1");
  // The inherited value has to go as well, since it names the shared folder.
  EXPECT_FALSE(command->environment().get("NODE_COMPILE_CACHE"));
}

// Unlike the compile cache, the agent folder is required: the child's settings and auth paths lie
// in it, so its failure ends the whole preparation.
TEST(ChildEnvironment, AnAgentDirThatCannotBeMadeFailsTheCommand) {
  TempDir home;
  write_file(home / "pi-agent", "a file where the folder should be");
  auto command = prepare_pi_child_env(home.path(), located(), process::Environment::empty());
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().text(), "couldn't create " + (home.path() / "pi-agent").string());
  // The text names the folder, and the cause keeps the reason beneath it.
  EXPECT_NE(command.error().cause(), nullptr);
}

}  // namespace
}  // namespace quorvel::harness
