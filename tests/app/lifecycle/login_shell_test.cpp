// The login-shell stage of the executable search, with fake shells written
// into a temporary tree.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "harness/locate_executables.h"
#include "locator_tree.h"

namespace quorvel::harness {
namespace {

using testing::LocatorTree;
using testing::make_file;
using testing::read_file;
using testing::wait_until;
namespace fs = std::filesystem;

// Holds a script that stands in for the user's shell. The script writes the arguments file before
// its body runs, so that file shows both what the shell was asked and whether it ran at all.
class LoginShell : public LocatorTree {
 protected:
  // A fake shell: records its arguments, one per line, then runs `body`.
  void use_shell(const std::string& body) {
    auto shell = make_file(
        root / "fake-shell", 0755,
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + arguments_file().string() + "'\n" + body + "\n");
    env["SHELL"] = shell.string();
  }
  fs::path arguments_file() const { return root.path() / "arguments"; }
};

TEST_F(LoginShell, AsksForTheQuotedNameAndTakesTheTrimmedAnswer) {
  auto gh = make_file(root / "tools/gh");
  // The answer is a line of two spaces, then the path, then an empty line, so a match shows that
  // white space is cut off on both sides.
  use_shell("printf '  \\n%s\\n\\n' '" + gh.string() + "'");
  EXPECT_EQ(locator()->find_with_login_shell("gh"), gh);
  // Three lines mean three arguments: the whole command, with the name in single quotes, travels
  // as one argument after -c.
  EXPECT_EQ(read_file(arguments_file()), "-l\n-c\ncommand -v 'gh'\n");
}

TEST_F(LoginShell, AnswersThatAreNotOneExecutablePathAreNotFound) {
  auto gh = make_file(root / "tools/gh");
  // With a gh in the current folder, the relative answer names a file that exists, so it must be
  // turned down for being relative and not for being missing.
  make_file(root / "cwd/gh");
  auto previous = fs::current_path();
  fs::current_path(root / "cwd");
  struct Case {
    const char* name;
    std::string body;
  };
  // Apart from the greeting, the bad status and the stray byte, the gh path in these answers is
  // good, so one flaw is tested at a time. The "not executable" answer names the arguments file,
  // which the script has just created by redirection and so without execute permission. The octal
  // 377 is the byte 0xFF, which cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"greeting first", "echo 'Welcome back'; echo '" + gh.string() + "'"},
      {"non-zero status", "echo '" + gh.string() + "'; exit 1"},
      {"not executable", "echo '" + (root / "arguments").string() + "'"},
      {"relative answer", "echo gh"},
      {"invalid UTF-8", "printf '" + gh.string() + "\\377\\n'"},
      {"nothing", "exit 0"},
  };
  for (const auto& c : cases) {
    use_shell(c.body);
    EXPECT_EQ(locator()->find_with_login_shell("gh"), std::nullopt) << c.name;
  }
  // The current folder belongs to the whole process. The checks above are EXPECTs, so a failed
  // case still gets here and later tests start in the old folder.
  fs::current_path(previous);
}

TEST_F(LoginShell, NamesThatAreNotProgramNamesNeverReachTheShell) {
  // This shell would answer with a real executable, so a name that slipped through would give a
  // result as well as an arguments file.
  use_shell("echo /bin/sh");
  for (const char* name : {"gh'; touch x; '", "$(id)", "a b", ""}) {
    EXPECT_EQ(locator()->find_with_login_shell(name), std::nullopt) << name;
    EXPECT_FALSE(fs::exists(arguments_file())) << name;
  }
}

TEST_F(LoginShell, UnsetShellRunsBinShAsALoginShellAndAnEmptyOneRunsNothing) {
  // /bin/sh -l reads the profile in HOME: only it knows the tool's folder.
  auto tool = make_file(root / "profile-bin/only-in-profile");
  testing::write_file(home() / ".profile",
                      "PATH=\"" + (root / "profile-bin").string() + ":$PATH\"\n");
  env.erase("SHELL");
  EXPECT_EQ(locator()->find_with_login_shell("only-in-profile"), tool);
  // The profile still leads to the tool, so finding nothing here shows that an empty SHELL is not
  // treated like an unset one.
  env["SHELL"] = "";
  EXPECT_EQ(locator()->find_with_login_shell("only-in-profile"), std::nullopt);
}

TEST_F(LoginShell, AHangingShellIsAbandonedAtTheLimitWithItsWholeProcessGroup) {
  auto child_pid_file = root / "child-pid";
  // The script notes the process id of its background sleep and then hangs itself. Killing the
  // shell alone would leave that child running.
  use_shell("sleep 300 & echo $! > '" + child_pid_file.string() + "'\nsleep 300");
  login_shell_limit = std::chrono::milliseconds(500);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(locator()->find_with_login_shell("gh"), std::nullopt);
  // Five seconds leave a slow machine plenty of room above the 500 ms limit, yet stay far below
  // the 300 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  pid_t child = std::stoi(read_file(child_pid_file));
  // Gone, or a zombie waiting for a reaper: either way no longer running.
  EXPECT_TRUE(wait_until([&] {
    // In a /proc stat line the state letter follows the command name in brackets, so ") Z " marks
    // a zombie.
    std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the shell's background child still runs";
}

TEST_F(LoginShell, ASearchInProgressIsNoResultForThePeeks) {
  auto started = root / "started", release = root / "release";
  auto pi = make_file(root / "tools/pi");
  // The script reports that it has started and then polls for the release file, which keeps the
  // search open while the test looks at the cache.
  use_shell("touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
            "' ]; do sleep 0.02; done\necho '" + pi.string() + "'");
  auto finder = locator();
  std::string resolved;
  std::thread search([&] { resolved = finder->resolve_pi_binary(); });
  ASSERT_TRUE(wait_until([&] { return fs::exists(started); }));
  // This peek must return without waiting for the search: the release file is written after it, so
  // a blocking peek would never end.
  EXPECT_EQ(finder->cached_pi(), std::nullopt);
  testing::write_file(release, "");
  search.join();
  EXPECT_EQ(resolved, pi.string());
  EXPECT_EQ(finder->cached_pi(), pi.string());
}

}  // namespace
}  // namespace quorvel::harness
