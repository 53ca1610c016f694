// Revert instructions of a receipt, run for real: the offered lines put a
// repository's files back at the start commit, names with blanks, quotes and
// leading dashes included; names that could reach outside the repository or
// that are not shown exactly get no command.
#include "workflow/summaries/revert.h"

#include <gtest/gtest.h>

#include "workflow/records/sample_run.h"
#include "workflow/summaries/git_fixture.h"
#include "workflow/summaries/receipt_text.h"

namespace quorvel::workflow {
namespace {
using namespace testing_support;
namespace fs = std::filesystem;

// Checks when revert instructions offer a shell command and that running it really restores the
// start commit. Two builders make the inputs: one turns a list of changed paths into a gate
// receipt with matching totals, the other places such receipts in a run with a chosen baseline
// head. Tests then break one condition at a time, such as a path, a total, the base or the order
// of gates, and expect the command to disappear. The last test covers the quoting and check
// wording used for receipt text.
GateReceipt run_gate(std::string base, std::vector<ChangedPath> changed) {
  GateReceipt gate;
  gate.attempt_id = "verify-1";
  gate.scope = GateScope::run;
  gate.outcome = GateOutcome::passed;
  gate.base_head = std::move(base);
  gate.changed_total = static_cast<std::uint32_t>(changed.size());
  for (const auto& entry : changed) {
    // Modified paths have no counter of their own; they are what remains. In the first test below,
    // 7 changed less 2 added and 1 deleted leaves the 4 expected as modified_total.
    if (entry.change == PathChange::added) ++gate.added_total;
    if (entry.change == PathChange::deleted) ++gate.deleted_total;
  }
  gate.changed = std::move(changed);
  return gate;
}

WorkflowRun run_with(std::vector<GateReceipt> gates, const std::string& head) {
  WorkflowRun run = sample_run("r1", "s1", "/w");
  // The baseline head stands for the commit the run started from. Passing a value other than the
  // gate's base produces the moved HEAD case.
  run.baseline = {{"head", head}};
  run.evidence.gates = std::move(gates);
  return run;
}

TEST(RevertInstructions, OfferedLinesRestoreTheStartCommit) {
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  init_repository(repo);
  // Each name breaks a carelessly built command in its own way: a blank splits it, a quote ends
  // the quoting, a leading dash reads as an option, and the last adds a subdirectory.
  const std::vector<std::string> kept = {"a b.txt", "it's.txt", "-dash.txt", "dir/x y"};
  for (const auto& name : kept) {
    fs::create_directories((repo / name).parent_path());
    testing::write_file(repo / name, "before " + name + "\n");
  }
  // Committed before the start id is taken, so git holds a copy to bring back after the deletion
  // below.
  testing::write_file(repo / "gone file", "deleted later\n");
  const std::string start = commit_all(repo, "start");
  // These edits stay uncommitted, so HEAD remains at the start commit and a command is still
  // allowed.
  for (const auto& name : kept) testing::write_file(repo / name, "after\n");
  fs::remove(repo / "gone file");
  testing::write_file(repo / "new 'x'.txt", "added\n");
  testing::write_file(repo / "-new", "added\n");

  std::vector<ChangedPath> changed;
  for (const auto& name : kept) changed.push_back({name, PathChange::modified});
  changed.push_back({"gone file", PathChange::deleted});
  changed.push_back({"new 'x'.txt", PathChange::added});
  changed.push_back({"-new", PathChange::added});
  const auto revert = revert_instructions(run_with({run_gate(start, changed)}, start));
  ASSERT_TRUE(revert.restore);
  EXPECT_EQ(revert.modified_total, 4u);
  EXPECT_EQ(revert.restore_note,
            "A file that was not committed at the commit the run started from is not restored: "
            "git has no copy of it, and its line fails. The command also discards any edit made "
            "to these files before the run started, or since.");
  // A single quote cannot be escaped inside single quotes, so the quoting is closed, an escaped
  // quote added and the quoting reopened: it's.txt becomes 'it'\''s.txt'.
  EXPECT_NE(revert.restore->find("'it'\\''s.txt'"), std::string::npos);
  run_shell_line(repo, *revert.restore);
  // Porcelain status also lists untracked files, so empty output shows that edits were undone, the
  // deleted file is back and both added files are gone.
  EXPECT_EQ(git_output(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(testing::read_file(repo / "it's.txt"), "before it's.txt\n");
}

TEST(RevertInstructions, UnsafeOrUncertainListsGetNoCommand) {
  // A full forty-digit id, used as both base and head below, so the path is the only reason left
  // to refuse.
  const std::string base = "0123456789abcdef0123456789abcdef01234567";
  // The path is a std::string because the nul case needs its explicit length of 3; built from the
  // pointer alone it would end after "a".
  struct Case {
    const char* name;
    std::string path;
  };
  const Case unsafe[] = {
      {"absolute", "/etc/passwd"},
      {"parent", "../outside"},
      {"inner parent", "a/../../b"},
      {"dot", "./a"},
      {"empty component", "a//b"},
      {"trailing slash", "a/"},
      {"empty", ""},
      {"nul", std::string("a\0b", 3)},
      {"zero width", "a\u200Bb"},
      {"redacted", "key-[REDACTED:credential]"},
      {"cut", "long\u2026"},
      {"backslash", "a\\b"},
      {"line separator", "a\u2028b"},
      {"control", "a\x7F"},
  };
  for (const auto& c : unsafe) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(is_safe_receipt_path(c.path));
    // A harmless ok.txt sits beside each bad name: one unsafe path withholds the command for the
    // whole list, not just its own line.
    const auto revert = revert_instructions(run_with(
        {run_gate(base, {{"ok.txt", PathChange::modified}, {c.path, PathChange::added}})}, base));
    EXPECT_FALSE(revert.restore);
    // No note explains this refusal, unlike the moved HEAD and later gate cases below.
    EXPECT_FALSE(revert.restore_note);
  }
  // A leading dash does not make a path unsafe; the command has to keep it from being read as an
  // option, as the first test checks with "-dash.txt".
  EXPECT_TRUE(is_safe_receipt_path("-rf"));
  EXPECT_TRUE(is_safe_receipt_path("dir/.hidden/it's a file"));

  // A receipt that left paths out, a base that is not a commit id, a moved
  // HEAD and a later gate.
  GateReceipt partial = run_gate(base, {{"a", PathChange::modified}});
  // One path is listed but two are counted, so the list is known to be incomplete.
  partial.changed_total = 2;
  EXPECT_FALSE(revert_instructions(run_with({partial}, base)).restore);
  // Base and head are equal here, so the refusal comes from the form of the base and not from a
  // moved HEAD.
  EXPECT_FALSE(
      revert_instructions(run_with({run_gate("HEAD~1", {{"a", PathChange::modified}})}, "HEAD~1"))
          .restore);
  const auto moved =
      revert_instructions(run_with({run_gate(base, {{"a", PathChange::modified}})}, "f00"));
  EXPECT_FALSE(moved.restore);
  EXPECT_EQ(moved.restore_note,
            "HEAD moved after the run started, so these lists may name files that move changed "
            "rather than the run, and no command is offered.");
  GateReceipt later = run_gate(base, {{"b", PathChange::modified}});
  later.scope = GateScope::route;
  // Routes are stored counting from zero and worded counting from one, so 2 reads as "Route 3" in
  // the note.
  later.route = 2;
  const auto after =
      revert_instructions(run_with({run_gate(base, {{"a", PathChange::modified}}), later}, base));
  EXPECT_FALSE(after.restore);
  EXPECT_EQ(after.restore_note,
            "Route 3's gate ran after these lists were read and may have changed more, so no "
            "command is offered.");
}

TEST(RevertInstructions, ListsKeepTenOfEachAndCountTheRest) {
  std::vector<ChangedPath> changed;
  for (int i = 0; i < 25; ++i) changed.push_back({"m" + std::to_string(i), PathChange::modified});
  // A shortened id is accepted as a commit id too.
  const std::string base = "abc123";
  const auto revert = revert_instructions(run_with({run_gate(base, changed)}, base));
  EXPECT_EQ(revert.modified.size(), 10u);
  // Of 25 modified paths, 10 are listed and 25 - 10 = 15 are only counted.
  EXPECT_EQ(revert.more, 15u);
  ASSERT_TRUE(revert.restore);
  // 24 newlines separate 25 lines with none at the end, so the command covers all the files and
  // not just the ten listed.
  EXPECT_EQ(std::count(revert.restore->begin(), revert.restore->end(), '\n'), 24);
  const auto none = revert_instructions(sample_run("r", "s", "/w"));
  // The advice for after a merge is present even when there is no command, note or caution.
  EXPECT_EQ(none.after_merge, kAfterMerge);
  EXPECT_FALSE(none.restore || none.restore_note || none.caution);
}

TEST(ReceiptText, QuotingAndCheckWords) {
  EXPECT_EQ(shell_single_quote("plain"), "'plain'");
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  CheckLine line;
  line.verdict = CheckOutcome::not_run;
  line.timed_out = true;
  EXPECT_EQ(check_change_words(line), "not run");  // the verdict comes first
  // A failing check is worded by its cause: the timeout here, and the exit code once the timeout
  // flag is cleared.
  line.verdict = CheckOutcome::failing;
  EXPECT_EQ(check_change_words(line), "timed out");
  line.timed_out = false;
  line.exit = 2;
  EXPECT_EQ(check_change_words(line), "exit 2");
}

}  // namespace
}  // namespace quorvel::workflow
