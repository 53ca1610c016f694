// The start of a cloud task's agent: what its configure message tells the
// agent, the model definitions taken from the local model files, and the
// whole start over a fake sandbox client whose link is the scripted fake pi.
#include "harness/cloud_launch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "harness/child_environment.h"
#include "harness/cloud_tools.h"
#include "testing/fake_cloud.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TempDir;

// The bench owns everything a launch needs. The references below it are short names for its
// members, so a change made through sources_ or client_ is seen by the next launch.
class CloudLaunchTest : public ::testing::Test {
 protected:
  fs::path app() const { return bench_.app(); }
  CloudLaunchRequest request() const { return bench_.request(); }

  // Declared first because the references after it bind to its members as they are initialized.
  testing::CloudStartBench bench_{FAKE_PI_PATH};
  TempDir& dir_ = bench_.dir;
  events::SessionLogs& logs_ = bench_.logs;
  testing::FakeCloudClient& client_ = bench_.client;
  CloudLaunchSources& sources_ = bench_.sources;
};

// Goes through one launch after another on the same bench: no model, the plain request, plan mode,
// a continued session, and finally the failures. The order matters, because the log entry and the
// changes to the client carry over to later launches.
TEST_F(CloudLaunchTest, TheConfigureMessageSaysWhatTheCloudAgentRunsWith) {
  auto missing = request();
  missing.inputs.model.reset();
  missing.is_new_session = false;
  auto refused = prepare_cloud_launch(missing, sources_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kCloudNeedsModel);
  // The missing model is found before a link is opened, so a refused launch leaves nothing to
  // close.
  EXPECT_TRUE(client_.opened.empty());

  auto launch = prepare_cloud_launch(request(), sources_);
  ASSERT_TRUE(launch) << launch.error().chain();
  const auto& configure = launch->configure;
  EXPECT_EQ(configure["model"], json({{"modelId", "m1"}, {"provider", "mock"}}));
  // An unset choice is sent as null instead of being left out, so the message keeps the same
  // members whatever the user picked.
  EXPECT_EQ(configure["thinkingLevel"], nullptr);
  EXPECT_EQ(configure["fastTier"], nullptr);
  EXPECT_EQ(configure["memoryReadOnly"], false);
  EXPECT_EQ(configure["models"], json::array());
  EXPECT_EQ(configure["tools"], agent_tool_definitions());
  std::vector<std::string> keys;
  for (const auto& [key, value] : configure.items()) keys.push_back(key);
  // Comparing the whole list of keys catches a member that was added as well as one that is gone.
  EXPECT_EQ(keys, (std::vector<std::string>{"fastTier", "instructions", "memoryReadOnly", "model",
                                            "models", "thinkingLevel", "tools"}));
  const std::string instructions = configure["instructions"];
  // Pins the length of the fixed text, so any edit that changes its size has to be made here too.
  EXPECT_EQ(kCloudInstructions.size(), 1015u);
  const std::string model_line = "\n\nquorvel session model: mock/m1, thinking default\n\n";
  // The model line follows the fixed text directly; the blank lines around it belong to the
  // expected string.
  ASSERT_TRUE(instructions.starts_with(std::string(kCloudInstructions) + model_line));
  EXPECT_NE(instructions.find("(" + std::string(kSandboxIndexSkill) + ")"), std::string::npos);
  // The log holds no events for this session yet, so numbering starts at 0.
  EXPECT_EQ(launch->next_event_seq, 0u);
  EXPECT_TRUE(launch->permission_context->cloud);
  ASSERT_EQ(client_.opened.size(), 1u);
  EXPECT_EQ(client_.opened[0].provider, "mock");
  EXPECT_EQ(client_.opened[0].bridge_key, "key");
  EXPECT_FALSE(client_.opened[0].open_turn);

  // Plan mode reads memory only; an empty provider is sent empty and the
  // link is opened without one; an effort is the thinking level.
  auto plan = request();
  plan.permission_mode = "plan";
  // An empty provider is still a string in the configure message but becomes no provider at all on
  // the link. Both sides are checked below.
  plan.inputs.model->provider = "";
  plan.inputs.thinking = "high";
  auto planned = prepare_cloud_launch(plan, sources_);
  ASSERT_TRUE(planned) << planned.error().chain();
  EXPECT_EQ(planned->configure["memoryReadOnly"], true);
  EXPECT_EQ(planned->configure["model"]["provider"], "");
  EXPECT_EQ(planned->configure["thinkingLevel"], "high");
  EXPECT_FALSE(client_.opened.back().provider);

  // A continued task whose log ends inside a turn opens its link saying so,
  // and resumes its event numbers.
  events::AgentEvent started;
  // A turn start with no end after it is what makes the log end inside a turn. Its number is 4, so
  // the continued launch goes on at 5.
  started.id = "e0";
  started.session_id = "cloud-1";
  started.seq = 4;
  started.payload = events::payload::TurnStarted{};
  ASSERT_TRUE(logs_.append_agent_event("cloud-1", started));
  auto continued = request();
  continued.is_new_session = false;
  auto resumed = prepare_cloud_launch(continued, sources_);
  ASSERT_TRUE(resumed) << resumed.error().chain();
  EXPECT_EQ(resumed->next_event_seq, 5u);
  EXPECT_TRUE(client_.opened.back().open_turn);

  // Whatever the client reports reaches the caller unchanged.
  client_.refuse = "the sandbox is gone";
  auto gone = prepare_cloud_launch(request(), sources_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the sandbox is gone");
  // Last, since the launches above need a client. Its absence is answered with its own error,
  // before the refusal still set on the fake could matter.
  sources_.client = nullptr;
  auto without = prepare_cloud_launch(request(), sources_);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().text(), kNoCloudClient);
}

TEST_F(CloudLaunchTest, CustomModelsAreAllSentAndStoredOnesOnlyWhenNeededAndOnce) {
  struct Case {
    std::string name;
    json model;
    std::optional<json> entry;
  } cases[] = {
      {"numeric id", {{"id", 7}}, std::nullopt},
      {"not an object", json::array({"m"}), std::nullopt},
      {"nulls left out",
       {{"id", "m"}, {"name", nullptr}, {"maxTokens", 8192}, {"other", 1}},
       json({{"provider", "p"}, {"id", "m"}, {"maxTokens", 8192}})},
  };
  for (const auto& c : cases) {
    auto made = custom_model_entry("p", c.model);
    ASSERT_EQ(made.has_value(), c.entry.has_value()) << c.name;
    if (made) {
      EXPECT_EQ(json(*made), *c.entry) << c.name;
    }
  }

  const auto agent = dir_ / "agent";
  fs::create_directories(agent);
  // Neither model file exists yet, which counts as no definitions and is not an error.
  EXPECT_EQ(cloud_model_definitions({{"mock", "m1"}}, agent), json::array());
  // This file lists providers under "providers", while the store below has them at its top level.
  // mock/m1 stands in both under different names, to show which one is taken.
  testing::write_file(
      agent / "models.json",
      R"({"providers":{"local":{"models":[{"id":"a"},{"id":3}]},"mock":{"models":[{"id":"m1","name":"Own"}]}}})");
  testing::write_file(
      agent / "models-store.json",
      R"({"mock":{"models":[{"id":"m1","name":"Stored"},{"id":"m2"}]},"other":{"models":[{"id":"x"}]}})");
  // local/a is sent although nobody asked for it, because it comes from models.json; its neighbour
  // with the id 3 is skipped. mock/m1 is sent once, with the name from models.json. From the store
  // comes other/x, which was asked for, but not mock/m2, which was not.
  auto models = cloud_model_definitions({{"mock", "m1"}, {"other", "x"}}, agent);
  std::vector<std::string> sent;
  for (const auto& model : models)
    sent.push_back(model["provider"].get<std::string>() + "/" + model["id"].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{"local/a", "mock/m1", "other/x"}));
  EXPECT_EQ(models[1]["name"], "Own");
  // With no agent folder there is nothing to read, and the list is empty.
  EXPECT_EQ(cloud_model_definitions({}, std::nullopt), json::array());

  // An unreadable models file counts as none and is logged with its cause; one of
  // white space only is none, and logs nothing.
  const auto unread = dir_ / "unread";
  fs::create_directories(unread);
  // Cut off after the colon, so it fails to parse, unlike the white space in the store file.
  testing::write_file(unread / "models.json", "{\"providers\":");
  testing::write_file(unread / "models-store.json", " \n ");
  ASSERT_TRUE(log::init_logging(dir_ / "logs"));
  EXPECT_EQ(cloud_model_definitions({{"mock", "m1"}}, unread), json::array());
  // Flushed before the file is read, or the warning might not have reached it yet.
  log::flush();
  const auto logged = testing::read_file(log::log_file_path());
  // Logging is global to the process, so it is shut down before the checks, where a failure could
  // not leave it running.
  log::shutdown();
  EXPECT_NE(logged.find("[qib_lib::harness::pi::child][WARN] [pi] " +
                        (unread / "models.json").string() + " was not read for the cloud: " +
                        (unread / "models.json").string() + " does not parse: "),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("models-store.json"), std::string::npos) << logged;

  // The launch asks for the session's model and every seat of the workflows,
  // not only their roots.
  auto agent_dir = pi_agent_dir(app());
  ASSERT_TRUE(agent_dir) << agent_dir.error().chain();
  // The store alone is copied, without models.json. Each definition in this launch is therefore
  // there because something needed it.
  fs::copy_file(agent / "models-store.json", *agent_dir / "models-store.json");
  // The seat's root is other/x and its nested seat is mock/m2. With the session's own mock/m1 that
  // makes three needed models, all of them in the store.
  sources_.cloud_workflow_seats = []() -> Result<std::vector<WorkflowSeat>> {
    return std::vector<WorkflowSeat>{{"review", "Review", "other", "x", {{"mock", "m2"}}}};
  };
  auto launch = prepare_cloud_launch(request(), sources_);
  ASSERT_TRUE(launch) << launch.error().chain();
  std::vector<std::string> needed;
  for (const auto& model : launch->configure["models"])
    needed.push_back(model["provider"].get<std::string>() + "/" + model["id"].get<std::string>());
  EXPECT_EQ(needed.size(), 3u) << launch->configure["models"].dump();
  EXPECT_NE(std::find(needed.begin(), needed.end(), "mock/m2"), needed.end());
  // The launch records the root model of each workflow; the nested seat shows up in the
  // definitions but not here.
  EXPECT_EQ(launch->seats,
            (std::vector<std::pair<std::string, std::string>>{{"review", "other/x"}}));
}

// A start goes on to its cloud phases only once the agent took its
// configure: then it replays the saved edit, recovers the runs against the
// reported drivers and notes the MCP servers left out.
TEST_F(CloudLaunchTest, TheStartConfiguresThenReplaysEditsRecoversRunsAndNotes) {
  // One configured server, which is why the notice at the end is compared with the text for 1.
  testing::write_file(app() / "mcp.json", R"({"mcpServers":{"tool":{"command":"run"}}})");
  events::AgentEvent edit;
  edit.id = "e0";
  edit.session_id = "cloud-1";
  // Takes number 0 in the log, so the started session must go on at 1.
  edit.seq = 0;
  edit.payload = events::payload::SandboxRewindRequested{"edit-1", std::nullopt, "better words", 1};
  ASSERT_TRUE(logs_.append_agent_event("cloud-1", edit));
  // Answers both get_state requests of the second case. rewindUserTurns says the agent can replay
  // edits, and "d1" is the driver that must reach the recovery.
  const std::string state =
      R"({"success":true,"data":{"model":{"provider":"mock","id":"m1"},"rewindUserTurns":true,"workflowDrivers":["d1"]}})";
  // Each scenario is a script for the fake pi: the request it expects, then its reply. The refused
  // case ends after configure, which shows that no later phase runs and that the agent's own error
  // is reworded for the user.
  struct Case {
    const char* what;
    std::string scenario;
    std::vector<std::string> sent;
    std::optional<std::string> error;
  } cases[] = {
      {"the agent lacks the model",
       "expect configure\n"
       R"(respond {"success":false,"error":"The cloud agent has no model mock/m1"})"
       "\n",
       {"configure"},
       "Mock One isn't available in cloud tasks yet. Pick another model for this task, or start "
       "it on your computer."},
      {"the agent has it",
       "expect configure\nrespond {\"success\":true}\n"
       "expect get_state\nrespond " +
           state +
           "\n"
           "expect rewind_user_turn\nrespond {\"success\":true}\n"
           "expect get_state\nrespond " +
           state + "\n",
       {"configure", "get_state", "rewind_user_turn", "get_state"},
       std::nullopt},
  };
  // The edit is saved once for both cases. The refused start ends before the replay, so the edit
  // is still waiting when the second case runs. A further successful case would need an edit of
  // its own, as replayed ones leave a receipt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps one case's transcript out of the next. When there is none, fs::remove returns false
    // and does not throw.
    fs::remove(dir_ / "transcript");
    testing::write_file(dir_ / "scenario", c.scenario);
    auto start = bench_.session_start();
    std::vector<events::AgentEventPayload> recorded;
    // Collects the events the start records, so that the notice about left-out servers can be
    // compared below.
    start.record_event = [&](events::AgentEventPayload payload) -> Result<void> {
      recorded.push_back(std::move(payload));
      return ok();
    };
    start.log_summary = [] { return Result<events::SessionSummary>(events::SessionSummary{}); };
    std::vector<std::string> recovered;
    start.cloud.emplace();
    // Both callbacks append to the same list, so the comparison below also proves their order: the
    // runs are recovered first, then the change is announced. The first adds "cloud-1:d1", the
    // second plain "cloud-1".
    start.cloud->recover_workflow_runs = [&](std::string_view id,
                                             const std::vector<std::string>& drivers) {
      recovered.push_back(std::string(id) + ":" + drivers.at(0));
      return Result<void>(ok());
    };
    start.cloud->workflow_changed = [&](std::string_view id) {
      recovered.push_back(std::string(id));
    };
    // A continued session, as the saved edit belongs to a task that already exists.
    auto continued = request();
    continued.is_new_session = false;
    auto started = bench_.start(continued, std::move(start));
    EXPECT_EQ(bench_.sent_types(), c.sent);
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), *c.error);
      // A refused configure must leave the workflow runs alone.
      EXPECT_TRUE(recovered.empty());
      continue;
    }
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(started->started.next_event_seq, 1u);
    EXPECT_EQ(client_.opened.back().bridge_key.size(), 72u);  // a fresh key, not the request's
    EXPECT_EQ(recovered, (std::vector<std::string>{"cloud-1:d1", "cloud-1"}));
    ASSERT_EQ(recorded.size(), 1u);
    // Gives null when the payload is of another kind, so the next check fails cleanly before the
    // text is read.
    auto* notice = std::get_if<events::payload::HostNotice>(&recorded[0]);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, mcp_left_out_text(1));
    // Stops the agent inside the loop, while the locals that the callbacks capture by reference
    // are still alive.
    EXPECT_TRUE(started->started.agent->stop());
  }
}

}  // namespace
}  // namespace quorvel::harness
