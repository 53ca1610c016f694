// The settings commands through the dispatch: what getters report for a
// missing or damaged file, what setters store and reply, their refusals, and
// setters running at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "command_harness.h"
#include "settings/analytics.h"
#include "settings/app_settings.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

// Runs getters and setters against settings.json in home_ and checks the reply, the file and, for
// two settings, a value outside the file: the keep-awake counter and the analytics flag. A setter
// reads the file, changes its own field or section and writes if something differs; a file that
// cannot be read stops it before it has any effect, whereas getters fall back to a value. The text
// here is well-formed JSON but repeats a key, which the settings reader refuses, so it serves as
// the damaged file.
constexpr const char* kDamaged = "{\"keepAwake\": true, \"keepAwake\": false}";

using SettingsCommands = CommandTest;

TEST_F(SettingsCommands, GettersReportTheReadersDefaultsOrTheFallback) {
  struct Case {
    const char* command;
    const char* without_file;
    const char* damaged_file;
  };
  // The two getters that answer true without a file, get_context_windows_enabled and
  // get_cloud_sandbox_default, answer false for a damaged one; the others give the same answer in
  // both cases. hidden_providers_get answers damage with an empty list, unlike providers_list,
  // which refuses.
  const Case cases[] = {
      {"get_delegation", R"("onRequest")", R"("onRequest")"},
      {"get_context_windows_enabled", "true", "false"},
      {"get_cloud_sandbox_default", "true", "false"},
      {"get_context_window_cap", "0", "0"},
      {"get_git_settings", R"({"deleteRemoteBranchAfterMerge":false})",
       R"({"deleteRemoteBranchAfterMerge":false})"},
      {"get_workflow_check_settings", R"({"projectChecks":true,"deepChecks":true})",
       R"({"projectChecks":true,"deepChecks":true})"},
      {"get_worktree_settings", R"({"autoCleanup":true,"maxWorktrees":25,"maxTotalGb":50})",
       R"({"autoCleanup":true,"maxWorktrees":25,"maxTotalGb":50})"},
      {"hidden_providers_get", "[]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command), c.without_file) << c.command;
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
  write_file(home_ / "settings.json", kDamaged);
  for (const auto& c : cases) EXPECT_EQ(answer(c.command), c.damaged_file) << c.command;
  // The fallbacks are only answered, not stored, so the damaged text is still there to be fixed.
  EXPECT_EQ(read_file(home_ / "settings.json"), kDamaged);
}

TEST_F(SettingsCommands, SettersStoreAndReplyWhatTheGettersThenReport) {
  struct Case {
    const char* setter;
    const char* args;
    const char* reply;
    const char* getter;  // null: the getter is not this area's
  };
  // 18446744073709551615 is the largest unsigned 64-bit number and has to come through exactly,
  // which a double could not manage. The unknown key "other" is ignored, a left-out projectChecks
  // becomes true, and maxWorktrees 0 is kept as zero rather than taken for unset.
  const Case cases[] = {
      {"set_delegation", R"({"delegation":"whenHelpful"})", R"("whenHelpful")", "get_delegation"},
      {"set_keep_awake", R"({"enabled":false})", "false", nullptr},
      {"set_context_windows_enabled", R"({"enabled":false})", "false",
       "get_context_windows_enabled"},
      {"set_cloud_sandbox_default", R"({"enabled":false})", "false", "get_cloud_sandbox_default"},
      {"set_context_window_cap", R"({"cap":18446744073709551615})", "18446744073709551615",
       "get_context_window_cap"},
      {"set_git_settings", R"({"git":{"deleteRemoteBranchAfterMerge":true}})",
       R"({"deleteRemoteBranchAfterMerge":true})", "get_git_settings"},
      {"set_workflow_check_settings", R"({"checks":{"deepChecks":false,"other":1}})",
       R"({"projectChecks":true,"deepChecks":false})", "get_workflow_check_settings"},
      {"set_worktree_settings", R"({"worktree":{"maxWorktrees":0}})",
       R"({"autoCleanup":true,"maxWorktrees":0,"maxTotalGb":50})", "get_worktree_settings"},
  };
  // The rows share one file and nothing is reset between them, so the checks after the loop see
  // the changes added up.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.setter, c.args), c.reply) << c.setter;
    if (c.getter) {
      EXPECT_EQ(answer(c.getter), c.reply) << c.getter;
    }
  }
  // Every change landed in the one file, besides the others.
  AppSettings stored = read_app_settings();
  EXPECT_EQ(stored.delegation, Delegation::kWhenHelpful);
  EXPECT_EQ(stored.keep_awake, false);
  EXPECT_EQ(stored.worktree.max_worktrees, 0u);
  EXPECT_TRUE(stored.git.delete_remote_branch_after_merge);

  // A section setter replaces the whole section: keys left out go back to
  // their defaults, not to what was stored.
  EXPECT_EQ(answer("set_worktree_settings", R"({"worktree":{}})"),
            R"({"autoCleanup":true,"maxWorktrees":25,"maxTotalGb":50})");
}

TEST_F(SettingsCommands, ValuesEqualToWhatIsStoredWriteNothing) {
  const fs::path file = home_ / "settings.json";
  // The default section on a missing file: nothing differs, no file.
  EXPECT_EQ(answer("set_worktree_settings",
                   R"({"worktree":{"autoCleanup":true,"maxWorktrees":25,"maxTotalGb":50}})"),
            R"({"autoCleanup":true,"maxWorktrees":25,"maxTotalGb":50})");
  EXPECT_FALSE(fs::exists(file));

  // An absent optional value differs from a present one, so the first
  // explicit "true" is written; the second is not, yet the power lock is
  // brought in line both times.
  const int updates = g_keep_awake_updates.load();
  EXPECT_EQ(answer("set_keep_awake", R"({"enabled":true})"), "true");
  ASSERT_TRUE(fs::exists(file));
  const std::string written = read_file(file);
  // Moved back an hour so that a rewrite shows up even where file times are coarse.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old_time);
  EXPECT_EQ(answer("set_keep_awake", R"({"enabled":true})"), "true");
  EXPECT_EQ(read_file(file), written);
  // Equal text alone would not tell a skipped write from an identical one; the unchanged time
  // does.
  EXPECT_EQ(fs::last_write_time(file), old_time);
  EXPECT_EQ(g_keep_awake_updates.load(), updates + 2);
}

TEST_F(SettingsCommands, ArgumentErrorsChangeNothing) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Columns count within the section's own text: in {"maxWorktrees":4294967296} the value starts
  // at column 17. That number is 2 to the power of 32, one more than a u32 can hold. The first
  // three entries stop after the colon, which leaves the wording of the reason open.
  const Case cases[] = {
      {"set_delegation", R"({"delegation":"sometimes"})",
       "invalid args `delegation` for command `set_delegation`: "},
      {"set_context_window_cap", R"({"cap":-1})",
       "invalid args `cap` for command `set_context_window_cap`: "},
      {"set_context_window_cap", R"({"cap":1.5})",
       "invalid args `cap` for command `set_context_window_cap`: "},
      {"set_worktree_settings", R"({"worktree":{"maxWorktrees":4294967296}})",
       "invalid args `worktree` for command `set_worktree_settings`: invalid value: integer, "
       "expected u32 at line 1 column 17"},
      {"set_worktree_settings", R"({"worktree":{"autoCleanup":null}})",
       "invalid args `worktree` for command `set_worktree_settings`: invalid type: null, "
       "expected a boolean at line 1 column 16"},
      {"set_git_settings", R"({"git":[true]})",
       "invalid args `git` for command `set_git_settings`: invalid type: sequence, expected "
       "struct GitSettings at line 1 column 1"},
      {"set_workflow_check_settings", R"({"checks":{"projectChecks":1}})",
       "invalid args `checks` for command `set_workflow_check_settings`: invalid type: integer, "
       "expected a boolean at line 1 column 18"},
      {"set_keep_awake", "{}", "command set_keep_awake missing required key enabled"},
  };
  for (const auto& c : cases) {
    const std::string text = refusal(c.command, c.args);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.command << " " << c.args << ": " << text;
  }
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

TEST_F(SettingsCommands, ContextWindowCapIsOffOrAtLeastTheMinimum) {
  // Both are well-formed numbers, so they pass argument reading and are refused by the range rule,
  // in a plain sentence without the `invalid args` prefix. 65535 lies one below the lowest cap
  // accepted; 0 is exempt and means off.
  for (const char* cap : {"1", "65535"}) {
    EXPECT_EQ(refusal("set_context_window_cap", std::string(R"({"cap":)") + cap + "}"),
              "Choose a cap of at least 65536 tokens, or Off");
  }
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
  EXPECT_EQ(answer("set_context_window_cap", R"({"cap":65536})"), "65536");
  EXPECT_EQ(answer("get_context_window_cap"), "65536");
  EXPECT_EQ(answer("set_context_window_cap", R"({"cap":0})"), "0");
  EXPECT_EQ(read_app_settings().context_window_cap, 0u);
  EXPECT_EQ(answer("get_context_window_cap"), "0");
}

TEST_F(SettingsCommands, SettersRefuseADamagedFileAndLeaveItAsItIs) {
  const fs::path file = home_ / "settings.json";
  write_file(file, kDamaged);
  // Column 21 is where the second "keepAwake" key begins, not its value.
  const std::string expected =
      file.string() +
      " was left as it is, because it could not be read (could not parse settings file: "
      "duplicate field `keepAwake` at line 1 column 21). Fix or move the file, then try again.";
  // Set to true so that the refused set_analytics_enabled with false would be noticed if it
  // touched the flag.
  analytics_enabled_flag().store(true);
  const int updates = g_keep_awake_updates.load();
  // Some of these ask for defaults, such as an empty git section or a cap of 0. They are refused
  // as well, since without a readable file a setter cannot tell that nothing would change.
  const std::pair<const char*, const char*> setters[] = {
      {"set_analytics_enabled", R"({"enabled":false})"},
      {"set_delegation", R"({"delegation":"whenHelpful"})"},
      {"set_keep_awake", R"({"enabled":true})"},
      {"set_git_settings", R"({"git":{}})"},
      {"set_context_window_cap", R"({"cap":0})"},
      {"set_context_windows_enabled", R"({"enabled":true})"},
      {"set_workflow_check_settings", R"({"checks":{}})"},
      {"set_worktree_settings", R"({"worktree":{}})"},
      {"set_cloud_sandbox_default", R"({"enabled":true})"},
      {"hidden_providers_set", R"({"provider":"p","hidden":true})"},
  };
  for (const auto& [setter, args] : setters) EXPECT_EQ(refusal(setter, args), expected) << setter;
  EXPECT_EQ(read_file(file), kDamaged);
  // No side effect after a refusal.
  EXPECT_EQ(g_keep_awake_updates.load(), updates);
  EXPECT_TRUE(analytics_enabled_flag().load());
  analytics_enabled_flag().store(false);
}

TEST_F(SettingsCommands, AFailedWriteIsShownWithItsCauses) {
  // Declared out here because the limit ends with the inner block and the text is compared after
  // it.
  std::string text;
  {
    quorvel::testing::TinyFileSizeLimit limit;
    text = refusal("set_delegation", R"({"delegation":"whenHelpful"})");
  }
  // The message runs from the outer step to the cause: the settings write, the staging of the
  // file, then the system's error 27, EFBIG. Nothing may appear under the real name after such a
  // failure.
  EXPECT_EQ(text, "could not write settings file: could not stage " +
                      (home_ / "settings.json").string() + ": File too large (os error 27)");
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));
}

TEST_F(SettingsCommands, AnalyticsChoiceIsStoredEvenWhileLockedOff) {
  // The variable locks analytics off, so if it were set from outside, the unlocked replies below
  // could not come about.
  ASSERT_EQ(std::getenv("QUORVEL_NO_ANALYTICS"), nullptr);
  analytics_enabled_flag().store(false);
  // Before the start-up task has set the flag.
  EXPECT_EQ(answer("get_settings"), R"({"analyticsEnabled":false,"analyticsLocked":false})");

  AppSettings off;
  // false is stored first, so that finding true in the file later proves the setter wrote it.
  off.analytics_enabled = false;
  write_file(home_ / "settings.json", settings_text(off));
  ::setenv("QUORVEL_NO_ANALYTICS", "", 1);
  // The choice is on but the reply says off: the lock governs what is in effect, while the file
  // keeps what was chosen.
  EXPECT_EQ(answer("set_analytics_enabled", R"({"enabled":true})"),
            R"({"analyticsEnabled":false,"analyticsLocked":true})");
  EXPECT_EQ(answer("get_settings"), R"({"analyticsEnabled":false,"analyticsLocked":true})");
  EXPECT_NE(read_file(home_ / "settings.json").find(R"("analyticsEnabled": true)"),
            std::string::npos);

  ::unsetenv("QUORVEL_NO_ANALYTICS");
  // The file already holds true from the locked call. The setter still has to turn the running
  // flag on, even though there is nothing new to store.
  EXPECT_EQ(answer("set_analytics_enabled", R"({"enabled":true})"),
            R"({"analyticsEnabled":true,"analyticsLocked":false})");
  EXPECT_EQ(answer("set_analytics_enabled", R"({"enabled":false})"),
            R"({"analyticsEnabled":false,"analyticsLocked":false})");
  EXPECT_FALSE(read_app_settings().analytics_enabled);
}

TEST_F(SettingsCommands, SettersStartedTogetherAllKeepTheirChange) {
  quorvel::testing::ReplyBox box;
  // The first eight calls each touch a field or section of their own, and the last three all edit
  // the one hidden list. Were two rounds of reading, changing and writing to overlap, the later
  // write would rest on older content and wipe out the other's change.
  const std::pair<const char*, const char*> calls[] = {
      {"set_keep_awake", R"({"enabled":false})"},
      {"set_git_settings", R"({"git":{"deleteRemoteBranchAfterMerge":true}})"},
      {"set_delegation", R"({"delegation":"whenHelpful"})"},
      {"set_context_windows_enabled", R"({"enabled":false})"},
      {"set_cloud_sandbox_default", R"({"enabled":false})"},
      {"set_context_window_cap", R"({"cap":100000})"},
      {"set_workflow_check_settings", R"({"checks":{"projectChecks":false}})"},
      {"set_worktree_settings", R"({"worktree":{"maxTotalGb":1}})"},
      {"hidden_providers_set", R"({"provider":"a","hidden":true})"},
      {"hidden_providers_set", R"({"provider":"b","hidden":true})"},
      {"hidden_providers_set", R"({"provider":"c","hidden":true})"},
  };
  for (const auto& [name, args] : calls) {
    // The assertion tells only that the table took the call; whether it succeeded arrives in the
    // box.
    ASSERT_TRUE(settings_table().dispatch(
        quorvel::testing::make_call(name, command::Json::parse(args), &app_, box.reply(name))));
  }
  // All eleven replies must be in before the file is read, or some changes could still be on their
  // way.
  ASSERT_TRUE(box.wait_for(std::size(calls)));
  for (const auto& reply : box.replies()) EXPECT_TRUE(reply.value.ok) << reply.tag;

  AppSettings stored = read_app_settings();
  EXPECT_EQ(stored.keep_awake, false);
  EXPECT_TRUE(stored.git.delete_remote_branch_after_merge);
  EXPECT_EQ(stored.delegation, Delegation::kWhenHelpful);
  // This is the field that set_context_windows_enabled writes.
  EXPECT_EQ(stored.fresh_context_windows, false);
  EXPECT_EQ(stored.cloud_sandbox_default, false);
  EXPECT_EQ(stored.context_window_cap, 100000u);
  EXPECT_FALSE(stored.workflow_checks.project_checks);
  EXPECT_EQ(stored.worktree.max_total_gb, 1u);
  // Which of the three hiding calls runs first is not fixed, so the order of the list is left out
  // of the check.
  std::sort(stored.hidden_providers.begin(), stored.hidden_providers.end());
  EXPECT_EQ(stored.hidden_providers, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace quorvel::settings
