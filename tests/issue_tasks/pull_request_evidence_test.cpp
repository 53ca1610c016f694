// The comparison of a task's squashed work with its final gate's record,
// and the automation guard.
#include "issue_tasks/pull_request_evidence.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "workflow/stages/attempt_receipts.h"
#include "workflow/summaries/task_commit.h"

namespace quorvel::issue_tasks {
namespace {

// The ending shared by the refusals of compare_work_with_gate; a mismatch carries only its path.
std::string suffixed(std::string text) { return text + " " + std::string(kGateSuffix); }

// Leaves the two line-ending fields empty, since the comparison tested here needs only the path,
// the identity and the kind.
ChangedFile file(std::string path, std::optional<std::string> identity,
                 ChangedFileKind kind = ChangedFileKind::file) {
  return {std::move(path), std::move(identity), std::nullopt, false, kind};
}

// Turns the three possible results into one text, so a table can state each outcome as a string.
// The last line relies on GateMismatch being the only kind left; std::get would throw on any
// other.
std::string describe(const GateComparison& result) {
  if (std::holds_alternative<GateMatches>(result)) return "ok";
  if (const auto* refusal = std::get_if<GateRefusal>(&result)) return refusal->message;
  return "mismatch " + std::get<GateMismatch>(result).path;
}

// A path found on one side only is a refusal, while a path on both sides with different identities
// is a mismatch, which explain_gate_mismatch can then put into words.
TEST(GateComparison, WorkMustCarryExactlyWhatTheGateChecked) {
  const auto a = file_identity("a\n");
  struct Case {
    std::vector<ChangedFile> changed;
    GateFiles gate;
    std::string expected;
  };
  // The link is refused for what it is, although the empty gate record would also fit the "was not
  // checked" sentence. A deleted file has no identity, so it agrees with a gate entry of nullopt
  // and is a mismatch when the gate saw content there.
  const std::vector<Case> cases = {
      {{}, {}, "ok"},
      {{},
       {{"src/a.c", a}},
       suffixed(
           "The run's final gate checked src/a.c, which the task's fetched work does not carry.")},
      {{file("link", std::nullopt, ChangedFileKind::link_or_submodule)},
       {},
       suffixed("link is a symbolic link or a submodule, which no gate reads.")},
      {{file("src/a.c", a)},
       {},
       suffixed("src/a.c is in the task's work but was not checked by the run's final gate.")},
      {{file("src/a.c", a), file("src/b.c", a)},
       {{"src/a.c", a}},
       suffixed("src/b.c is in the task's work but was not checked by the run's final gate.")},
      {{file("src/a.c", a)},
       {{"src/a.c", a}, {"src/z.c", a}},
       suffixed(
           "The run's final gate checked src/z.c, which the task's fetched work does not carry.")},
      {{file("gone.c", std::nullopt, ChangedFileKind::deleted), file("src/a.c", a)},
       {{"gone.c", std::nullopt}, {"src/a.c", a}},
       "ok"},
      {{file("src/a.c", file_identity("b\n"))}, {{"src/a.c", a}}, "mismatch src/a.c"},
      {{file("gone.c", std::nullopt, ChangedFileKind::deleted)},
       {{"gone.c", a}},
       "mismatch gone.c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(compare_work_with_gate(c.changed, c.gate)), c.expected);
}

TEST(GateComparison, FileIdentityIsTheHashOfTheHashRecord) {
  // sha256 of {"hash":"<sha256 of empty>","kind":"file"}
  EXPECT_EQ(file_identity("").size(), 64u);
  // Even a single space changes the identity, so content is not trimmed before hashing.
  EXPECT_NE(file_identity(""), file_identity(" "));
}

TEST(AutomationGuard, CiBuildAndToolFilesCount) {
  // Covers fixed names, variants such as Dockerfile.prod and tsconfig.base.json, and names or
  // folders starting with a dot at any depth, as in src/.env and deep/.hidden/x.c.
  for (const auto* path :
       {".github/workflows/ci.yml", "Makefile", "vite.config.ts", "package.json", "Cargo.lock",
        "src/.env", "Dockerfile.prod", "tsconfig.base.json", "deep/.hidden/x.c", "CMakeLists.txt"})
    EXPECT_TRUE(is_automation_path(path)) << path;
  // Near misses that must stay ordinary work: my.conf.d has dots but does not start with one, and
  // config.h is a source file despite its name.
  for (const auto* path : {"src/main.rs", "docs/guide.md", "my.conf.d/x", "src/config.h"})
    EXPECT_FALSE(is_automation_path(path)) << path;
  // The guard goes by paths alone, so the identities can stay empty.
  const std::vector<ChangedFile> changed = {file("src/a.c", std::nullopt),
                                            file("Makefile", std::nullopt),
                                            file("package.json", std::nullopt)};
  EXPECT_EQ(automation_paths(changed), (std::vector<std::string>{"Makefile", "package.json"}));
}

// The identities the gate keeps for the files it checked (from the gate
// script's states, "mode" left out) and those the squash gives the files
// git stores must be one text, or no pull request could ever be proven.
TEST(GateComparison, TheGatesRecordAndTheSquashNameAFileAlike) {
  const std::string bytes = "int main() {}\n";
  // With no files in the baseline, src/main.c is new in the artifact and so must appear in the
  // receipt.
  const nlohmann::json baseline = {{"files", nlohmann::json::object()}};
  const nlohmann::json artifact = {
      {"hash", "tree"},
      {"files",
       {{"src/main.c", {{"kind", "file"}, {"hash", hash::sha256_hex(bytes)}, {"mode", 420}}}}}};
  // Uses the real receipt code instead of a text written by hand, so a change to how either side
  // forms an identity fails here.
  const auto record = workflow::stages::attempt_receipt(baseline, artifact, "verify-1");
  EXPECT_EQ(record["files"]["src/main.c"], file_identity(bytes));
  EXPECT_EQ(workflow::file_value_hash(bytes), file_identity(bytes));
  // Feeds the receipt's own text back in as the gate's record, so the comparison is proven on real
  // values from both sides.
  const GateFiles gate = {{"src/main.c", record["files"]["src/main.c"].get<std::string>()}};
  EXPECT_EQ(describe(compare_work_with_gate({file("src/main.c", file_identity(bytes))}, gate)),
            "ok");
}

}  // namespace
}  // namespace quorvel::issue_tasks
