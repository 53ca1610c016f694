// A cloud agent's start-up phases: saved prompt edits replayed once each,
// with receipts, and the recovery of the session's workflow runs.
#include "harness/cloud_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness/cloud_tools.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;
using testing::TempDir;

// Keeps a session log, an app folder for the receipts and a scripted requester that notes what it
// was sent. Tests save edits, replay them against a state and then look at the requests and the
// receipts.
class PromptEdits : public ::testing::Test {
 protected:
  // Relies on dir_ being declared before logs_, so the folder exists when the log is given its
  // path.
  PromptEdits() : logs_(dir_ / "sessions") {}

  // Each edit takes the next event number and always targets occurrence 2; text and client id are
  // optional.
  void save_edit(std::string request_id, std::optional<std::string> text = std::nullopt,
                 std::optional<std::string> client_id = std::nullopt) {
    events::AgentEvent event;
    event.id = fmt::format("e{}", seq_);
    event.session_id = "cloud-1";
    event.seq = seq_++;
    event.payload = events::payload::SandboxRewindRequested{
        std::move(request_id), std::move(client_id), std::move(text), 2};
    ASSERT_TRUE(logs_.append_agent_event("cloud-1", event));
  }

  Result<std::optional<json>> replay(const json& state) {
    return replay_saved_prompt_edits("cloud-1", state, logs_, dir_ / "app", requester_);
  }

  // A receipt is a file named after the request id, with that same id as its content.
  std::filesystem::path receipt(const std::string& id) {
    return dir_ / "app" / "context" / "cloud-1" / "rewinds" / "applied" / (id + ".json");
  }

  TempDir dir_;
  events::SessionLogs logs_;
  std::uint64_t seq_ = 0;
  std::vector<std::pair<std::string, json>> sent_;
  std::string refuse_;
  // Notes the request before deciding whether to refuse it, so refused requests appear in sent_ as
  // well. "again" appears only in this state, which lets a test tell the refetched state from the
  // one it passed in.
  StartRequester requester_ = [this](std::string_view type, const json& params,
                                     std::chrono::milliseconds) -> Result<json> {
    sent_.emplace_back(std::string(type), params);
    if (type == refuse_) return fail(fmt::format("{} failed: no", type));
    if (type == "get_state") return json{{"rewindUserTurns", true}, {"again", true}};
    return json(nullptr);
  };
};

const json kCanRewind = {{"rewindUserTurns", true}};

TEST_F(PromptEdits, OnlyEditsWithoutAReceiptAreSentAndThenRecorded) {
  // With no saved edits the agent need not support rewinding, and an empty optional says the
  // caller's state still holds.
  auto none = replay(json::object());
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(sent_.empty());

  save_edit("r1", "first");
  save_edit("r2");
  save_edit("r3", "third", "c3");
  std::filesystem::create_directories(receipt("r1").parent_path());
  // A complete receipt, so r1 is passed over. That leaves r2 and r3 to be sent, plus one
  // get_state: three requests.
  testing::write_file(receipt("r1"), "r1");
  testing::write_file(receipt("r2"), "r");  // cut short: does not count
  auto state = replay(kCanRewind);
  ASSERT_TRUE(state) << state.error().chain();
  ASSERT_TRUE(*state);
  EXPECT_EQ((**state)["again"], true);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0].first, "rewind_user_turn");
  // A missing text or client id is left out of the request and not sent as null.
  EXPECT_EQ(sent_[0].second, json::parse(R"({"requestId":"r2","occurrence":2})"));
  EXPECT_EQ(
      sent_[1].second,
      json::parse(R"({"requestId":"r3","clientMessageId":"c3","text":"third","occurrence":2})"));
  // Asked for once, after the last edit, because the rewinds have changed what the earlier state
  // described.
  EXPECT_EQ(sent_[2].first, "get_state");
  EXPECT_EQ(testing::read_file(receipt("r2")), "r2");
  struct stat info {};
  ASSERT_EQ(::stat(receipt("r3").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  sent_.clear();
  // All three edits now have receipts, so nothing is sent and no new state comes back.
  auto again = replay(kCanRewind);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(PromptEdits, RefusalsEndTheStartBeforeAPromptCanFollow) {
  save_edit("r1");
  // An edit is waiting but the state does not offer rewinding. The start has to fail, or the next
  // prompt would build on the unedited conversation.
  auto old_runtime = replay(json::object());
  ASSERT_FALSE(old_runtime);
  EXPECT_EQ(old_runtime.error().text(), kPromptEditFailed);
  EXPECT_EQ(old_runtime.error().cause()->text(), kNoRewindRuntime);
  EXPECT_TRUE(sent_.empty());

  refuse_ = "rewind_user_turn";
  auto refused = replay(kCanRewind);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause()->text(), "rewind_user_turn failed: no");
  // No receipt after a refusal, so the next start tries the edit again.
  EXPECT_FALSE(std::filesystem::exists(receipt("r1")));

  // The id becomes part of a file name, so one that is too long or holds a dot or slash is refused
  // before anything is sent; "a/b" would otherwise point into another folder.
  for (std::string bad : {std::string(129, 'a'), std::string("a.b"), std::string("a/b")}) {
    // Uses its own log, because the fixture's still holds the valid r1, which would be sent first.
    TempDir dir;
    events::SessionLogs logs(dir / "sessions");
    events::AgentEvent event;
    event.id = "e";
    event.session_id = "cloud-1";
    event.payload = events::payload::SandboxRewindRequested{bad, std::nullopt, std::nullopt, 1};
    ASSERT_TRUE(logs.append_agent_event("cloud-1", event));
    sent_.clear();
    auto invalid = replay_saved_prompt_edits("cloud-1", kCanRewind, logs, dir / "app", requester_);
    ASSERT_FALSE(invalid) << bad;
    EXPECT_EQ(invalid.error().cause()->text(), "Invalid task identity") << bad;
    EXPECT_TRUE(sent_.empty()) << bad;
  }
}

TEST(WorkflowRecovery, HandsOverTheReportedDriversAndAlwaysSaysWorkflowsChanged) {
  std::vector<std::string> drivers;
  int changed = 0;
  // Fails on purpose: the change must be announced even when the recovery did not work.
  auto recover = [&](std::string_view, const std::vector<std::string>& reported) -> Result<void> {
    drivers = reported;
    return fail("the store is locked");
  };
  recover_workflow_runs("s", json::parse(R"({"workflowDrivers":["a",1,"b",null]})"), recover,
                        [&](std::string_view) { ++changed; });
  // Entries that are not strings are skipped, and the rest keep their order.
  EXPECT_EQ(drivers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(changed, 1);
  recover_workflow_runs("s", json::object(), recover, [&](std::string_view) { ++changed; });
  // The list held "a" and "b" before, so its being empty proves the callback ran again, with no
  // drivers, when the state reports none.
  EXPECT_TRUE(drivers.empty());
  EXPECT_EQ(changed, 2);
}

TEST(CloudTools, TheQuestionToolThenTheCorpusToolWithTheirSchemas) {
  auto tools = agent_tool_definitions();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "ask_user_question");
  EXPECT_EQ(tools[1]["name"], "workspace_corpus");
  const auto& questions = tools[0]["parameters"]["properties"]["questions"];
  EXPECT_EQ(questions["minItems"], 1);
  EXPECT_EQ(questions["maxItems"], 4);
  // JSON numbers 1 and 1.0 compare equal, so the kind is checked separately to keep the schema's
  // limit an integer.
  EXPECT_TRUE(questions["minItems"].is_number_integer());
  EXPECT_EQ(questions["items"]["required"], nlohmann::ordered_json::array({"question"}));
  EXPECT_EQ(questions["items"]["properties"]["options"]["items"]["required"],
            nlohmann::ordered_json::array({"label"}));
  const auto& corpus = tools[1]["parameters"];
  // The outer object accepts no unknown members, while "arguments" accepts any, since its shape is
  // left open here.
  EXPECT_EQ(corpus["additionalProperties"], false);
  EXPECT_EQ(corpus["properties"]["arguments"]["additionalProperties"], true);
  EXPECT_EQ(corpus["properties"]["operation"]["enum"].size(), 8u);
  EXPECT_EQ(corpus["required"], nlohmann::ordered_json::array({"operation"}));
}

}  // namespace
}  // namespace quorvel::harness
