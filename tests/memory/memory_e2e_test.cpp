// The agent's workspace_memory tool through the application's own dispatch
// and the real pi: a session of a connected workspace starts with its hosted
// memory loaded, writes a workspace note and reads its personal status, and
// every request reaches the fake team service with the host's choices (the
// session's workspace, the writer named after the session); the start also
// imports the project's legacy notes into personal memory.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/launch_tasks.h"
#include "app/memory_wiring.h"
#include "fake_memory_service.h"
#include "harness/context_storage.h"
#include "harness/memory_config.h"
#include "harness/task_notes.h"
#include "testing/dispatched_app.h"
#include "testing/test_home.h"

namespace quorvel::memory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::call_command;
using testing::DispatchedApp;

class MemoryThroughTheApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path home = quorvel::testing::test_home();
    fs::create_directories(home);
    quorvel::testing::write_file(home / "settings.json",
                                 json{{"teamServiceUrl", service_.base()}}.dump());
    fs::remove(home / "workspaces.json");
  }
  // Pumps until the session log holds `text` and a finished turn.
  std::string wait_for_log(DispatchedApp& f, const std::string& id, std::string_view text) {
    const fs::path log = f.home.app() / "sessions" / (id + ".jsonl");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::string stored;
    while (std::chrono::steady_clock::now() < deadline) {
      stored = fs::exists(log) ? quorvel::testing::read_file(log) : "";
      if (stored.find(text) != std::string::npos &&
          stored.find("\"turn_completed\"") != std::string::npos)
        break;
      f.app->pump(20ms);
    }
    return stored;
  }

  projects::FakeTeamService service_;
};

void wire_memory(shell::NullApp& app) { app::install_memory_wiring(app); }

TEST_F(MemoryThroughTheApp, TheAgentsMemoryToolWritesAndReadsTheSessionsWorkspaceMemory) {
  DispatchedApp f(
      json::array({
          {{"toolCalls", json::array({{{"id", "call-1"},
                                       {"name", "workspace_memory"},
                                       {"arguments",
                                        {{"operation", "write"},
                                         {"scope", "workspace"},
                                         {"path", "topics/build.md"},
                                         {"content", "Run the tests with ctest.\n"},
                                         {"revision", "w1"}}}}})}},
          {{"toolCalls", json::array({{{"id", "call-2"},
                                       {"name", "workspace_memory"},
                                       {"arguments", {{"operation", "status"}}}}})}},
          {{"toolCalls",
            json::array({{{"id", "call-3"},
                          {"name", "workspace_memory"},
                          {"arguments", {{"operation", "read"}, {"path", "../secrets"}}}}})}},
          {{"text", "Memory answered."}},
      }),
      wire_memory);
  struct StopAgents {
    ~StopAgents() { app::AreaServices().stop_agent_shells(); }
  } stop_agents;
  script_memory(service_, {{"polls", {"approve"}}}, "/control");
  ASSERT_TRUE(call_command(f, "nimbra_connect_start", {{"workspaceId", "personal"}}).ok);
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));

  // The interface's prefetch warms the snapshot the session then starts with.
  auto prefetched = call_command(f, "prefetch_memory", {{"projectPath", f.home.repo().string()}});
  ASSERT_TRUE(prefetched.ok) << prefetched.text;
  EXPECT_EQ(prefetched.text, "null");

  // A legacy note of the project, kept here from before memory was hosted.
  ASSERT_TRUE(harness::write_note(harness::project_notes_dir(f.home.app(), f.home.repo().string()),
                                  "decisions.md", "Use RE2 for patterns.", std::nullopt));

  const std::string id = "task-memory-tool";
  ASSERT_TRUE(
      call_command(f, "send_msg", testing::new_session_args(f, id, "Remember the build.")).ok);
  const std::string stored = wait_for_log(f, id, "Memory answered.");
  ASSERT_NE(stored.find("Memory answered."), std::string::npos) << stored;

  bool wrote = false;
  bool asked_status = false;
  std::size_t snapshots = 0;
  for (const auto& r : memory_requests(service_)) {
    if (r[0] == "GET") {
      ++snapshots;
      continue;
    }
    const json& body = r[3];
    EXPECT_NE(body["arguments"].value("path", ""), "../secrets");
    if (body["operation"] == "write" && body["scope"] == "workspace") {
      wrote = true;
      EXPECT_EQ(body["arguments"]["source"], "quorvel-session:" + id);
      EXPECT_EQ(body["arguments"]["revision"], "w1");
      EXPECT_EQ(body["arguments"]["mutationId"].get<std::string>().size(), 36u);
    }
    if (body["operation"] == "status") {
      asked_status = true;
      EXPECT_EQ(body["scope"], "personal");
    }
  }
  EXPECT_TRUE(wrote) << stored;
  EXPECT_TRUE(asked_status) << stored;
  // The session started with its hosted memory loaded.
  EXPECT_GE(snapshots, 1u);
  EXPECT_NE(stored.find(R"("type":"memory_loaded","hosted":true,"available":true)"),
            std::string::npos)
      << stored;
  // The write's new revision, the personal status's import state and the
  // local refusal of a traversing path reached the agent.
  EXPECT_NE(stored.find("w2"), std::string::npos) << stored;
  EXPECT_NE(stored.find("legacyCopy"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Use a relative memory path without traversal."), std::string::npos)
      << stored;
  EXPECT_EQ(stored.find("not available in this session"), std::string::npos) << stored;

  // The session's start imported the legacy note into personal memory.
  std::optional<json> imported;
  for (int i = 0; i < 250 && !imported; ++i) {
    for (const auto& r : memory_requests(service_))
      if (r[0] == "POST" && r[3]["operation"] == "write" && r[3]["scope"] == "personal")
        imported = r[3];
    if (!imported) f.app->pump(20ms);
  }
  ASSERT_TRUE(imported);
  EXPECT_EQ((*imported)["arguments"]["path"],
            harness::legacy_memory_prefix(f.home.repo().string()) + "decisions.md");
  EXPECT_EQ((*imported)["arguments"]["content"], "Use RE2 for patterns.");
}

// A connected workspace whose memory fails to load at start: the model is
// told so, and its memory tool still asks the host, which loads it again,
// rather than answering from the local legacy copy.
TEST_F(MemoryThroughTheApp, MemoryThatDidNotLoadAtStartIsToldAndAskedForAgain) {
  DispatchedApp f(
      json::array({
          {{"toolCalls",
            json::array(
                {{{"id", "call-1"},
                  {"name", "workspace_memory"},
                  {"arguments",
                   {{"operation", "search"}, {"scope", "workspace"}, {"query", "protected"}}}}})}},
          {{"text", "Memory answered."}},
      }),
      wire_memory);
  struct StopAgents {
    ~StopAgents() { app::AreaServices().stop_agent_shells(); }
  } stop_agents;
  script_memory(service_, {{"polls", {"approve"}}}, "/control");
  ASSERT_TRUE(call_command(f, "nimbra_connect_start", {{"workspaceId", "personal"}}).ok);
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));
  ASSERT_TRUE(harness::write_note(harness::project_notes_dir(f.home.app(), f.home.repo().string()),
                                  "decisions.md", "main is protected locally.", std::nullopt));
  // The snapshot at the session's start is answered with a server error.
  script_memory(service_, {{"answers", json::array({json::array({503, "{}"})})}});

  const std::string id = "task-memory-missed";
  ASSERT_TRUE(
      call_command(f, "send_msg", testing::new_session_args(f, id, "What is protected?")).ok);
  const std::string stored = wait_for_log(f, id, "Memory answered.");
  ASSERT_NE(stored.find("Memory answered."), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("type":"memory_loaded","hosted":true,"available":false)"),
            std::string::npos)
      << stored;

  auto received = f.server->received_requests();
  ASSERT_TRUE(received) << received.error().chain();
  // The session's own requests carry the start-up snapshot (the title run's do not).
  bool told = false;
  for (const auto& request : *received) {
    const std::string text = request.dump();
    if (text.find("## Workspace memory (quorvel)") != std::string::npos)
      told = told || text.find("Loading hosted memory failed at start (") != std::string::npos;
  }
  EXPECT_TRUE(told) << received->dump().substr(0, 6000);
  bool searched = false;
  for (const auto& r : memory_requests(service_))
    searched = searched || (r[0] == "POST" && r[3]["operation"] == "search");
  EXPECT_TRUE(searched) << stored;
  EXPECT_EQ(stored.find("preserved private local legacy copy"), std::string::npos) << stored;
}

// Settings → Memory's commands: the state before and after the workspace
// is connected, its files, an edit, and an edit of a stale revision refused.
TEST_F(MemoryThroughTheApp, TheSettingsListAndEditTheWorkspacesMemory) {
  DispatchedApp f(json::array(), wire_memory);
  const json workspace{{"workspaceId", "personal"}};
  auto before = call_command(f, "memory_overview", workspace);
  ASSERT_TRUE(before.ok) << before.text;
  EXPECT_EQ(json::parse(before.text)["state"], "not_connected");

  auto added = call_command(f, "add_project",
                            {{"path", f.home.repo().string()}, {"workspaceId", "personal"}});
  ASSERT_TRUE(added.ok) << added.text;
  script_memory(service_, {{"polls", {"approve"}}}, "/control");
  ASSERT_TRUE(call_command(f, "nimbra_connect_start", workspace).ok);
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));
  auto overview = call_command(f, "memory_overview", workspace);
  ASSERT_TRUE(overview.ok) << overview.text;
  const json shown = json::parse(overview.text);
  EXPECT_EQ(shown["state"], "connected");
  ASSERT_EQ(shown["scopes"].size(), 2u) << overview.text;
  EXPECT_EQ(shown["scopes"][0]["files"][0]["path"], "MEMORY.md") << overview.text;
  ASSERT_EQ(shown["imports"].size(), 1u) << overview.text;
  EXPECT_EQ(shown["imports"][0]["projectPath"], f.home.repo().string());

  json file{{"workspaceId", "personal"}, {"scope", "personal"}, {"path", "MEMORY.md"}};
  auto read = call_command(f, "memory_read", file);
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(json::parse(read.text)["revision"], "p1");
  file["content"] = "# Personal\n- prefers squashed merges\n";
  file["revision"] = "p1";
  auto wrote = call_command(f, "memory_write", file);
  ASSERT_TRUE(wrote.ok) << wrote.text;
  EXPECT_EQ(json::parse(wrote.text)["revision"], "p2");
  auto stale = call_command(f, "memory_write", file);
  EXPECT_FALSE(stale.ok);
  EXPECT_NE(stale.text.find("changed since it was opened"), std::string::npos) << stale.text;
  file.erase("content");
  file.erase("revision");
  EXPECT_NE(call_command(f, "memory_read", file).text.find("prefers squashed merges"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::memory
