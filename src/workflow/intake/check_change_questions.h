// Yes/no questions about what a workflow step did to the repository's
// checks, one per item of evidence: a failure new in a check's output, a
// check script that checks less, a surviving mutant that touches the goal,
// an added test that asserts nothing, a reproduction that failed for the
// wrong reason. Built here, asked by the host under the hook "sensors".
//
// Pure; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "workflow/intake/judge.h"
#include "workflow/records/readings.h"

namespace quorvel::workflow::intake {

struct CheckComparison {
  std::string command;
  std::string before;
  std::string after;
};

struct AddedTest {
  std::string file;
  std::string added;
};

struct ReproRun {
  std::string command;
  std::string output;
};

struct CheckChangeReport {
  std::vector<CheckComparison> checks;
  std::vector<CheckComparison> scripts;
  std::vector<Survivor> survivors;
  std::vector<AddedTest> tests;
  std::vector<ReproRun> repros;
  std::string diff;
};

// (state, questions)
std::pair<Json, Json> judge_check_changes(std::string_view goal,
                                          const std::vector<std::string>& user_turns,
                                          const CheckChangeReport& report);

}  // namespace quorvel::workflow::intake
