/*
 * Checks that a repository opened through libgit2 sees the configuration the git command sees, or
 * is not opened. Two tests take smaller pieces alone: parsing the text of GIT_CONFIG_PARAMETERS,
 * and deciding whether ceiling paths end the upward search for a repository. The others set
 * environment variables, call open_as_git_reads and compare the entries libgit2 iterates over with
 * what "git config --list" prints. Order counts in that comparison, because a later entry
 * overrides an earlier one.
 */
#include "git/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "git_fixture.h"

namespace quorvel::git {
namespace {
namespace fs = std::filesystem;
using quorvel::testing::write_file;
using Variables = std::vector<std::pair<std::string, std::string>>;

TEST(ConfigurationParameters, ReadsWhatGitWritesAndRefusesWhatItRefuses) {
  using Parameters = std::vector<ConfigParameter>;
  // Section and variable names are lowered while the part between the first and last dot keeps its
  // case, as the url row shows. A pair may be quoted in two pieces or as one; the single piece
  // splits at its first "=", so ' core.filemode = x=y' gives the value " x=y" with its leading
  // space. A missing value is nullopt, not an empty string.
  const struct {
    std::string text;
    std::optional<Parameters> expected;
  } cases[] = {
      {"", Parameters{}},
      {"'core.autocrlf'='true'", Parameters{{"core.autocrlf", "true"}}},
      {"'Core.AutoCRLF'='true'  'user.name'='It'\\''s me!'",
       Parameters{{"core.autocrlf", "true"}, {"user.name", "It's me!"}}},
      {"'url.Https://Example.com/.insteadOf'='x'",
       Parameters{{"url.Https://Example.com/.insteadof", "x"}}},
      {"'core.bare'=", Parameters{{"core.bare", std::nullopt}}},
      {"'core.bare'", Parameters{{"core.bare", std::nullopt}}},
      {"'core.autocrlf=input' ' core.filemode = x=y'",
       Parameters{{"core.autocrlf", "input"}, {"core.filemode", " x=y"}}},
      {"'a.b'='it'\\!'s'", Parameters{{"a.b", "it!s"}}},
      // What git refuses.
      {"core.autocrlf=true", std::nullopt},
      {"'core.autocrlf'='true", std::nullopt},
      {"'core.autocrlf'=true", std::nullopt},
      {"'core.autocrlf'='true'x", std::nullopt},
      {"'core.autocrlf'x", std::nullopt},
      {"'autocrlf'='true'", std::nullopt},
      {"'core.'='true'", std::nullopt},
      {"'.autocrlf'='true'", std::nullopt},
      {"'core.1st'='true'", std::nullopt},
      {"'co re.autocrlf'='true'", std::nullopt},
      {"''='true'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_config_parameters(c.text), c.expected);
  }
}

// A ceiling stops the search when it lies strictly above start and the found folder is that
// ceiling or higher. From repo/inside/deep, the ceiling repo/inside hides a repository at repo,
// but root does not, since the search meets repo first.
TEST(ConfigurationCeilings, StopTheSearchOnlyAboveTheStartAndAtOrAboveTheCheckout) {
  quorvel::testing::TempDir temp;
  // Resolved up front because the temporary folder may itself be reached through a link, and
  // entries after an empty one are compared without resolving links.
  const fs::path root = fs::canonical(temp.path());
  const fs::path repo = root / "repo";
  const fs::path start = repo / "inside" / "deep";
  fs::create_directories(start);
  fs::create_directory_symlink(repo, root / "link");
  // Entries are split at ":" and relative ones have no effect. Matching goes by whole path
  // components, so "insid" is no ceiling for "inside", and a trailing slash changes nothing.
  const struct {
    std::string ceilings;
    fs::path found;
    bool stops;
  } cases[] = {
      {root.string(), repo, false},
      {repo.string(), repo, true},
      {(repo / "inside").string(), repo, true},
      {(repo / "inside").string(), repo / "inside", true},
      {(repo / "inside").string(), start, false},
      {start.string(), repo, false},  // the start itself is always looked in
      {(repo / "insid").string(), repo, false},
      {"inside:relative", repo, false},
      {"/nowhere:" + root.string() + "/", repo, false},
      {repo.string() + "/", repo, true},
      // A link is resolved, except after an empty entry.
      {(root / "link").string(), repo, true},
      {":" + (root / "link").string(), repo, false},
      {":" + repo.string() + "/./", repo, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ceilings + " from " + c.found.string());
    EXPECT_EQ(ceiling_stops_search(c.ceilings, start, c.found), c.stops);
  }
}

// A name and a value as git lists them ("git config --list -z").
using Entry = std::pair<std::string, std::optional<std::string>>;

std::vector<Entry> listed_by_git(const fs::path& repo, const std::string& no_system) {
  const quorvel::testing::GitOptions options{.env = {{"GIT_CONFIG_NOSYSTEM", no_system}}};
  const auto listed = quorvel::testing::run_git_in(repo, {"config", "--list", "-z"}, options);
  EXPECT_TRUE(listed && listed->success());
  std::vector<Entry> entries;
  std::string_view rest = listed ? std::string_view(listed->standard_output) : "";
  while (!rest.empty()) {
    const std::string_view item = rest.substr(0, rest.find('\0'));
    // The last item may lack its NUL, and removing more than the view holds is undefined, hence
    // the min.
    rest.remove_prefix(std::min(rest.size(), item.size() + 1));
    // With -z the first newline parts name from value. "global.only\nyes" gives "yes",
    // "global.bare" without a newline gives nullopt, and a newline with nothing after it gives an
    // empty value.
    const auto newline = item.find('\n');
    entries.emplace_back(std::string(item.substr(0, newline)),
                         newline == std::string_view::npos
                             ? std::nullopt
                             : std::optional<std::string>(item.substr(newline + 1)));
  }
  return entries;
}

std::vector<Entry> read_by_the_library(git_repository* repository) {
  git_config* config = nullptr;
  EXPECT_EQ(git_repository_config_snapshot(&config, repository), 0);
  git_config_iterator* iterator = nullptr;
  EXPECT_EQ(git_config_iterator_new(&iterator, config), 0);
  std::vector<std::pair<int, Entry>> read;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iterator) == 0) {
    // Name and value are copied at once, since libgit2 may reuse the entry on the next step.
    read.push_back(
        {entry->level,
         {entry->name, entry->value ? std::optional<std::string>(entry->value) : std::nullopt}});
  }
  git_config_iterator_free(iterator);
  git_config_free(config);
  // Ascending level puts system before the user's files and those before the repository's, the
  // order git lists them in. The sort must be stable so that entries of one level keep their
  // order.
  std::ranges::stable_sort(read, {}, [](const auto& item) { return item.first; });
  std::vector<Entry> entries;
  for (auto& [level, item] : read) entries.push_back(std::move(item));
  return entries;
}

// Each environment is set, and the library is given every entry git lists
// there, in git's order; or, where it cannot be told what git reads, the
// repository is not opened at all.
TEST(ConfigurationAsGitReads, TheLibraryReadsWhatGitListsOrNothing) {
  quorvel::testing::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  testing::init_repository(repo);
  // Opening starts from this subfolder, so the cases also cover the search up to repo.
  fs::create_directories(repo / "below");
  const fs::path files = temp.path() / "files";
  fs::create_directories(files / "home" / ".config" / "git");
  write_file(files / "system", "[core]\n\tautocrlf = true\n[sys]\n\tname = system\n");
  // The include path is relative and resolves against the folder of the file naming it, so it
  // reaches home/more.config.
  write_file(files / "home" / ".gitconfig",
             "[user]\n\tname = Home\n[include]\n\tpath = more.config\n");
  write_file(files / "home" / "more.config", "[alias]\n\tst = status\n");
  write_file(files / "home" / ".config" / "git" / "config", "[xdg]\n\tname = xdg\n");
  write_file(files / "global", "[global]\n\tonly = yes\n\tbare\n");
  write_file(files / "by-url", "[core]\n\tautocrlf = input\n");
  // Points both readers at the temporary home, so the settings of whoever runs the test cannot
  // leak into the comparison.
  const Variables home = {{"HOME", (files / "home").string()},
                          {"XDG_CONFIG_HOME", (files / "home" / ".config").string()}};
  const Variables system = {{"GIT_CONFIG_SYSTEM", (files / "system").string()}};
  const auto with = [](Variables a, const Variables& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Rows run in order and share the files above. In the "entries over every file" row the count
  // "+2" is accepted, and the numbered pairs come before those of GIT_CONFIG_PARAMETERS; "1x"
  // further down is refused.
  const struct {
    const char* name;
    Variables variables;
    bool opened;
    std::function<void()> ready = nullptr;
  } cases[] = {
      {"the system file, the user's two and an include", with(home, system), true},
      {"no system file", with(with(home, system), {{"GIT_CONFIG_NOSYSTEM", "yes"}}), true},
      {"a global file in place of the user's",
       with(with(home, system), {{"GIT_CONFIG_GLOBAL", (files / "global").string()}}), true},
      {"an empty global file name", with(home, {{"GIT_CONFIG_GLOBAL", ""}}), true},
      {"entries over every file",
       with(with(home, system),
            {{"GIT_CONFIG_COUNT", "+2"},
             {"GIT_CONFIG_KEY_0", "Core.AutoCRLF"},
             {"GIT_CONFIG_VALUE_0", "false"},
             {"GIT_CONFIG_KEY_1", "sys.Sub.Name"},
             {"GIT_CONFIG_VALUE_1", ""},
             {"GIT_CONFIG_PARAMETERS", "'user.name'='Given' 'core.bare'= 'sys.name=last'"}}),
       true},
      // What git reads that the library cannot be told.
      {"a relative global file", with(home, {{"GIT_CONFIG_GLOBAL", "global"}}), false},
      {"a relative system file", with(home, {{"GIT_CONFIG_SYSTEM", "system"}}), false},
      {"a system switch git does not read", with(home, {{"GIT_CONFIG_NOSYSTEM", "maybe"}}), false},
      {"a missing numbered key", with(home, {{"GIT_CONFIG_COUNT", "1"}}), false},
      {"a count git does not read", with(home, {{"GIT_CONFIG_COUNT", "1x"}}), false},
      {"parameters git does not read", with(home, {{"GIT_CONFIG_PARAMETERS", "core.bare"}}), false},
      {"an include given in the environment",
       with(home,
            {{"GIT_CONFIG_PARAMETERS", "'include.path'='" + (files / "by-url").string() + "'"}}),
       false},
      {"GIT_CONFIG", with(home, {{"GIT_CONFIG", (files / "global").string()}}), false},
      {"an include decided by a remote's URL", home, false,
       [&] {
         // Overwrites the shared .gitconfig and nothing restores it, so a row that needs the
         // original must come before this one.
         write_file(files / "home" / ".gitconfig",
                    "[includeIf \"hasconfig:remote.*.url:https://example.com/**\"]\n\tpath = " +
                        (files / "by-url").string() + "\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ready) c.ready();
    // The default "0" goes first, so a case's own GIT_CONFIG_NOSYSTEM follows it. It also keeps
    // the getenv below from returning null, which std::string cannot take.
    const Variables variables = with({{"GIT_CONFIG_NOSYSTEM", "0"}}, c.variables);
    // Has to live until the end of the iteration, because opening the repository and git's own
    // listing must see the same variables.
    const testing::ScopedVariables environment(variables);
    const auto repository = open_as_git_reads(repo / "below", false);
    ASSERT_EQ(repository == nullptr, !c.opened);
    if (!repository) continue;
    const std::string no_system = std::getenv("GIT_CONFIG_NOSYSTEM");
    EXPECT_EQ(read_by_the_library(repository.get()), listed_by_git(repo, no_system));
  }
}

// A sandbox's git reads the repository's own file alone, whatever the
// environment says.
TEST(ConfigurationAsGitReads, ASandboxedCheckoutReadsOnlyItsOwnFile) {
  quorvel::testing::TempDir temp;
  const fs::path repo = temp.path() / "repo";
  testing::init_repository(repo);
  // Taken before the environment is changed, so the reference is the repository's own file as git
  // prints it.
  const auto listed = quorvel::testing::run_git_in(repo, {"config", "--list", "--local"});
  ASSERT_TRUE(listed && listed->success());
  write_file(temp.path() / "global", "[global]\n\tonly = yes\n");
  // Each of these would add entries or prevent opening in the unsandboxed test above; with true as
  // the second argument they must have no effect.
  const testing::ScopedVariables environment(
      {{"GIT_CONFIG_GLOBAL", (temp.path() / "global").string()},
       {"GIT_CONFIG_PARAMETERS", "'a.b'='c'"},
       {"GIT_CONFIG", "/nowhere"}});
  const auto repository = open_as_git_reads(repo, true);
  ASSERT_TRUE(repository);
  // Rebuilds git's "name=value" lines. This works while each key in the repository's file has a
  // value, as git prints a bare key without the "=".
  std::string read;
  for (const auto& [name, value] : read_by_the_library(repository.get()))
    read += name + "=" + value.value_or("") + "\n";
  EXPECT_EQ(read, listed->standard_output);
}

}  // namespace
}  // namespace quorvel::git
