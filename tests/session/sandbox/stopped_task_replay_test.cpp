// The replay of a stopped cloud task's agent into its session's log, with a
// scripted exchange in place of the task's agent link.
#include "session/sandbox/stopped_task_replay.h"

#include "sandbox/store/sandbox_files.h"
#include "sandbox_session_fixture.h"

namespace quorvel::session::sandbox {
namespace {

using nlohmann::json;
using quorvel::sandbox::ReplayOutcome;
using quorvel::sandbox::SandboxBackend;

// The replay hands over raw text lines, so each event is serialised before it goes into
// ReplayOutcome::lines.
std::string line(json value) { return value.dump(); }

// A finished assistant message. The entry number is what the cursor is measured against.
json assistant_end(std::string text, std::uint64_t entry) {
  return {{"type", "message_end"},
          {"message",
           {{"role", "assistant"},
            {"content", json::array({{{"type", "text"}, {"text", text}}})},
            {"stopReason", "stop"}}},
          {"entryId", entry}};
}

// A tool's result with no assistant message after it. As the last line of a replay, it shows a
// turn that broke off before the agent replied.
json tool_result_end(std::uint64_t entry) {
  return {{"type", "message_end"},
          {"message",
           {{"role", "toolResult"},
            {"toolCallId", "call-1"},
            {"toolName", "bash"},
            {"content", json::array({{{"type", "text"}, {"text", "ok"}}})},
            {"isError", false}}},
          {"entryId", entry}};
}

// A fragment of a message that is still being written; it carries an entry number, but nothing of
// it belongs in the log.
json text_delta(std::uint64_t entry) {
  const json empty = {{"role", "assistant"}, {"content", json::array()}};
  return {{"type", "message_update"},
          {"message", empty},
          {"assistantMessageEvent", {{"type", "text_delta"}, {"contentIndex", 0}, {"delta", "Fo"}}},
          {"entryId", entry}};
}

using StoppedTaskReplay = SandboxSessionTest;

TEST_F(StoppedTaskReplay, ASessionWithALiveAgentIsLeftAlone) {
  auto send = sessions_.new_send(id_, "Begin.", sessions_.dir());
  ASSERT_TRUE(manager_->send_msg(send));
  // Waits for the turn to end, so that the log is not still growing when its lines are counted
  // below.
  ASSERT_TRUE(sessions_.recorder().wait_for("session_status", "status", "completed"));
  ASSERT_TRUE(manager_->has_agent(id_));
  // With a cloud record in place, the live agent is the only thing that holds the replay back.
  add_record(SandboxBackend::kCloud);
  const auto before = sessions_.log_lines(id_).size();
  auto row = sessions_.index().find_session_item(id_);
  // Two layers are checked: the lookup may fail, and it may succeed without finding a row.
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, **row));
  EXPECT_TRUE(cursors_.empty());
  EXPECT_EQ(sessions_.log_lines(id_).size(), before);
}

TEST_F(StoppedTaskReplay, AnOldLocalVmRecordIsAReplayFailureNotedOnlyForAnOpenTurn) {
  const auto row = add_row(store::SessionStatus::Idle);
  add_record(SandboxBackend::kRetired);
  // The failure goes to the log and not to the caller, who still gets a success. Without an open
  // turn the session's own log stays empty.
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  EXPECT_TRUE(cursors_.empty());
  EXPECT_TRUE(stored_types().empty());
  EXPECT_NE(
      testing::log_text().find("sandbox " + id_ + ": could not replay the stopped task's agent: " +
                               std::string(kLocalVmUnsupported)),
      std::string::npos);

  // The same call with a turn open also leaves a host notice, so that the unfinished turn has an
  // explanation in the session's log.
  open_turn();
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  const auto notices = stored_of("host_notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"],
            replay_failed_notice(Error::message(std::string(kLocalVmUnsupported))));
  EXPECT_NE(
      notices[0]["text"].get<std::string>().find("(" + std::string(kLocalVmUnsupported) + ")"),
      std::string::npos);
}

TEST_F(StoppedTaskReplay, CountedLinesMoveTheCursorForwardOnly) {
  const auto row = add_row(store::SessionStatus::Idle);
  add_record(SandboxBackend::kCloud);
  // A saved cursor of 6 is what the link must be asked to replay from.
  ASSERT_TRUE(quorvel::sandbox::save_agent_cursor(id_, 6));
  ReplayOutcome outcome;
  // The expected cursor is 9. Of the lines that can be read and are of a known kind, the highest
  // entry is 9; the later 7 and 8 do not pull it back. Entry 30 has an unknown type and 31 is cut
  // off in the middle of its JSON, so neither moves the cursor past lines that were not
  // understood.
  outcome.lines = {line(assistant_end("Five.", 5)),
                   line(assistant_end("Nine.", 9)),
                   line({{"type", "turn_end"}, {"entryId", 7}}),
                   line({{"type", "brand_new_kind"}, {"entryId", 30}}),
                   R"({"entryId": 31, "type": )",
                   line(text_delta(8))};
  replay_ = outcome;
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  ASSERT_EQ(cursors_, (std::vector<std::optional<std::uint64_t>>{6}));
  EXPECT_EQ(quorvel::sandbox::load_agent_cursor(id_), 9u);
  // The delta is neither stored; unknown and unreadable lines yield nothing.
  for (const auto& type : stored_types()) EXPECT_NE(type, "delta");
  EXPECT_FALSE(stored_types().empty());
  EXPECT_EQ(emitted("session_status"), 0u);  // the row was idle

  // The same lines are replayed with the cursor already at 12. Their highest entry that counts is
  // 9, so the cursor stays, and the unchanged modification time shows that the file was not even
  // rewritten.
  ASSERT_TRUE(quorvel::sandbox::save_agent_cursor(id_, 12));
  const auto dir = *quorvel::sandbox::sandbox_dir(id_);
  const auto written = std::filesystem::last_write_time(dir / "agent-cursor");
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  EXPECT_EQ(quorvel::sandbox::load_agent_cursor(id_), 12u);
  EXPECT_EQ(std::filesystem::last_write_time(dir / "agent-cursor"), written);
}

// The replay says the agent was no longer streaming, and its last line is a tool result without a
// reply, so the turn cannot end by itself. It is closed as an aborted error, with the working tree
// snapshot from the fixture's callback as its head.
TEST_F(StoppedTaskReplay, AnOpenTurnEndingOnAToolResultIsClosedAsAborted) {
  const auto row = add_row(store::SessionStatus::InProgress);
  add_record(SandboxBackend::kCloud);
  open_turn();
  ReplayOutcome outcome;
  outcome.lines = {line(assistant_end("Running it.", 1)), line(tool_result_end(2))};
  outcome.streaming = false;
  replay_ = outcome;
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  const auto completed = stored_of("turn_completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["status"], "error");
  EXPECT_EQ(completed[0]["stopReason"], "aborted");
  EXPECT_EQ(completed[0]["head"], "tree-at-end");
  // The highest of the two replayed entries, 1 and 2.
  EXPECT_EQ(quorvel::sandbox::load_agent_cursor(id_), 2u);
  EXPECT_EQ(emitted("session_status"), 1u);
}

TEST_F(StoppedTaskReplay, AStoppedWhileWorkingTurnStaysOpenWithOneNotice) {
  const auto row = add_row(store::SessionStatus::InProgress);
  add_record(SandboxBackend::kCloud);
  open_turn();
  ReplayOutcome outcome;
  outcome.lines = {line(assistant_end("Halfway.", 3))};
  // Streaming is what separates this from a turn that gets closed: the agent was still at work, so
  // the turn is left open and a notice is stored instead.
  outcome.streaming = true;
  replay_ = outcome;
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  // The second replay brings no new lines but still reports streaming. It must not add a second
  // notice.
  replay_ = ReplayOutcome{.lines = {}, .fast_refusals = {}, .streaming = true};
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  EXPECT_TRUE(stored_of("turn_completed").empty());
  const auto notices = stored_of("host_notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], kStoppedWhileWorkingNotice);
  // Nothing was saved before the first replay, so it has no cursor; the second goes on from entry
  // 3, which the first one saved.
  EXPECT_EQ(cursors_, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 3}));
}

TEST_F(StoppedTaskReplay, FastRefusalsClearTheFastFlagWithOneNotice) {
  const auto row = add_row(store::SessionStatus::Idle, true);
  add_record(SandboxBackend::kCloud);
  // Makes gpt-known an old refusal, so in the first replay only gpt-new is news: two refusals, but
  // one models_changed.
  refusals_.insert("openai/gpt-known");
  ReplayOutcome outcome;
  outcome.fast_refusals = {{"openai", "gpt-known"}, {"openai", "gpt-new"}};
  replay_ = outcome;
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  EXPECT_EQ(emitted("models_changed"), 1u);
  auto after = sessions_.index().find_session_item(id_);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE((*after)->fast);
  // Only the known pair is refused now. The row passed in is the old copy, whose fast flag is
  // still true, and yet neither a second event nor a second notice may appear.
  outcome.fast_refusals = {{"openai", "gpt-known"}};
  replay_ = outcome;
  ASSERT_TRUE(replay_stopped_task_agent(services_, id_, row));
  EXPECT_EQ(emitted("models_changed"), 1u);
  const auto notices = stored_of("host_notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], kFastUnavailableNotice);
}

}  // namespace
}  // namespace quorvel::session::sandbox
