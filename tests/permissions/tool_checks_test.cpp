/*
 * Tests the checks that decide whether a tool call may go ahead, given the permission mode and the
 * call's JSON input. The checks answer with an optional sentence, where nullopt means no objection
 * and a string is the exact refusal. The context management test asks a yes or no question
 * instead. The corpus check also covers shell, file and memory tools, and its memory refusal in
 * plan mode is the same sentence the memory check gives.
 */
#include "permissions/tool_checks.h"

#include <gtest/gtest.h>

namespace quorvel::permissions {
namespace {

using enum PermissionMode;

TEST(MemoryOperation, OperationScopeModeAndReadOnly) {
  struct Case {
    PermissionMode mode;
    Json input;
    std::optional<std::string> refusal;
  };
  // A missing operation, an unknown one and an input that is not an object all get the same
  // refusal. `readOnly` counts only as the boolean true: the string "true" lets the write through,
  // and with a real true a status request still passes.
  const std::vector<Case> cases = {
      {kAuto, Json::object(), "Unknown workspace memory operation."},
      {kAuto, Json{{"operation", "forget"}}, "Unknown workspace memory operation."},
      {kAuto, Json::array(), "Unknown workspace memory operation."},
      {kAuto, Json{{"operation", "read"}, {"scope", "team"}},
       "Memory scope must be personal or workspace."},
      {kAuto, Json{{"operation", "read"}, {"scope", 7}}, std::nullopt},  // not a string: personal
      {kPlan, Json{{"operation", "search"}}, std::nullopt},
      {kPlan, Json{{"operation", "append"}},
       "Plan mode reads memory but does not save or append to it."},
      {kAuto, Json{{"operation", "write"}, {"readOnly", true}},
       "A read-only agent reads memory but does not save or append to it."},
      {kAuto, Json{{"operation", "write"}, {"readOnly", "true"}}, std::nullopt},
      {kAuto, Json{{"operation", "status"}, {"readOnly", true}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_memory_operation(c.mode, c.input), c.refusal) << c.input.dump();
  }
}

// `new_context` passes even with null input. For notes, reading passes in project scope too, while
// writing passes only for the task's own notes.
TEST(ContextManagement, ReadsAndTaskNotesOnly) {
  EXPECT_TRUE(is_context_management_op("new_context", Json(nullptr)));
  EXPECT_TRUE(is_context_management_op("notes", Json{{"op", "search"}, {"scope", "project"}}));
  EXPECT_TRUE(is_context_management_op("notes", Json{{"op", "write"}}));
  // A scope that is missing or not a string does not count as "project", so the write is taken as
  // a task note.
  EXPECT_TRUE(is_context_management_op("notes", Json{{"op", "append"}, {"scope", 1}}));
  EXPECT_TRUE(is_context_management_op("notes", Json{{"op", "write"}, {"scope", "task"}}));
  EXPECT_FALSE(is_context_management_op("notes", Json{{"op", "write"}, {"scope", "project"}}));
  EXPECT_FALSE(is_context_management_op("notes", Json{{"op", "delete"}}));
  EXPECT_FALSE(is_context_management_op("notes", Json::object()));
  // The operation name alone is not enough; the tool must be one of the context tools.
  EXPECT_FALSE(is_context_management_op("bash", Json{{"op", "read"}}));
}

// Proposing a finding is refused in plan mode and under "don't ask", each with its own reason, and
// passes in auto mode.
TEST(SeatAdmission, CorpusOperationsOfWorkflowSeats) {
  const Json finding = {{"operation", "record_context_outcome"}};
  EXPECT_EQ(check_corpus_operation(kPlan, "workspace_corpus", finding),
            "quorvel blocked workspace_corpus: plan mode reads the workspace index but proposes no "
            "findings to it.");
  EXPECT_EQ(
      check_corpus_operation(kDontAsk, "workspace_corpus", finding),
      "quorvel blocked workspace_corpus: the session runs with \"don't ask\", and proposing a "
      "finding to the workspace is always asked.");
  EXPECT_EQ(check_corpus_operation(kAuto, "workspace_corpus", finding), std::nullopt);
  // In plan mode a shell command is judged by what it runs: a pipe of two reading commands passes,
  // a deleting command does not.
  EXPECT_EQ(check_corpus_operation(kPlan, "bash", Json{{"command", "git diff | head"}}),
            std::nullopt);
  EXPECT_EQ(check_corpus_operation(kPlan, "bash", Json{{"command", "rm -rf build"}}),
            "Plan mode does not admit writing or verification commands");
  EXPECT_EQ(check_corpus_operation(kPlan, "write", Json::object()),
            "Plan mode does not admit writing or verification commands");
  EXPECT_EQ(check_corpus_operation(kPlan, "notes", Json{{"op", "read"}}), std::nullopt);
  EXPECT_EQ(check_corpus_operation(kAuto, "write", Json::object()), std::nullopt);
  EXPECT_EQ(check_corpus_operation(kPlan, "workspace_memory", Json{{"operation", "write"}}),
            "Plan mode reads memory but does not save or append to it.");
}

TEST(SeatAdmission, MemoryWritesOfReadOnlySeatsAndInnerExecutions) {
  // One run with two seats. The first may write and has an inner execution listed under it; the
  // second may not write.
  const std::vector<ActiveRun> runs = {
      {{SeatRecord{"writer", true, {"writer-inner"}}, SeatRecord{"reader", false, {}}}}};
  const std::string refusal =
      "A read-only workflow seat reads memory but does not save or append to it.";
  EXPECT_EQ(check_seat_memory_write(runs, "writer"), std::nullopt);
  EXPECT_EQ(check_seat_memory_write(runs, "reader"), refusal);
  // The inner execution is refused although the seat it belongs to may write: the permission is
  // not passed down.
  EXPECT_EQ(check_seat_memory_write(runs, "writer-inner"), refusal);
  EXPECT_EQ(check_seat_memory_write(runs, "Writer"), std::nullopt);  // byte for byte
  // An id found in no run meets no objection, so without runs even "reader" passes.
  EXPECT_EQ(check_seat_memory_write({}, "reader"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::permissions
