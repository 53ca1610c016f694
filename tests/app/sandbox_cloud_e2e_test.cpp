// A sandboxed session on the fake cloud sandbox service, through the
// application's own dispatch and cloud wiring: the checks name the
// workspace connection and read the service's health (and its failures),
// the first send prepares the copy and opens the session's task on the
// service, retiring stops the task and deletes it there, and attaching a
// session whose agent ended starts it again: on opening the session a
// fresh start that leaves the task running when it fails, after a dropped
// link the task that kept working linked to again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "app/cloud_wiring.h"
#include "app/launch_tasks.h"
#include "attachments/test_pictures.h"
#include "base/app_data_dir.h"
#include "base/clock.h"
#include "base/hash.h"
#include "harness/cloud_launch.h"
#include "platform/process/command.h"
#include "projects/workspaces/team_service_records.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/cloudflare/task_launch.h"
#include "sandbox/events/lifecycle_event.h"
#include "sandbox/store/cloud_services.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"
#include "testing/file_size_limit.h"
#include "testing/git_repo.h"
#include "testing/test_home.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

using json = shell::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DispatchedApp;

constexpr std::string_view kKey = "wk-sandbox-e2e";
constexpr std::string_view kVault = "corpus-sandbox";

using testing::call_command;
auto call(DispatchedApp& f, std::string_view command, const json& args) {
  return call_command(f, command, args);
}

class SandboxOnTheCloudService : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& home = testing::fresh_test_home({"settings.json", "sessions.json", "sessions",
                                                 "sandboxes", "sandbox-lifecycle", "projects.json",
                                                 "workspaces.json", "credentials.json"});
    std::ofstream(home / "settings.json") << json{{"cloudSandboxUrl", cloud.base()}}.dump();
    f = std::make_unique<DispatchedApp>(nlohmann::json::array(),
                                        [](shell::NullApp& app) { install_cloud_wiring(app); });
    repo = f->home.repo().string();
    auto added = call(*f, "add_project", {{"path", repo}, {"workspaceId", "personal"}});
    ASSERT_TRUE(added.ok) << added.text;
  }
  void TearDown() override {
    // The application's own exit step: agents, links and the cloud client's
    // credential refreshers end before the workers are joined.
    AreaServices().stop_agent_shells();
    f.reset();
    fs::remove(testing::test_home() / "settings.json");
  }

  // The personal workspace connected to the team service, with the key the
  // fake service takes.
  void connect_workspace() {
    const auto env = projects::resolved_workspace_env({});
    auto registry = projects::load_workspace_registry(env);
    ASSERT_TRUE(registry) << registry.error().chain();
    projects::NimbraConnection connection;
    connection.base_url = "https://team.example.test";
    connection.organization_id = "org-1";
    connection.corpus_id = std::string(kVault);
    connection.workspace_name = "Alpha";
    connection.corpus_name = "Alpha corpus";
    connection.management_url = "https://team.example.test/manage";
    registry->workspaces.front().nimbra = connection;
    ASSERT_TRUE(projects::save_workspace_registry(*projects::workspaces_json_path(env), *registry));
    projects::WorkspaceCredentials credentials;
    credentials[projects::connection_key_name(connection)] = std::string(kKey);
    ASSERT_TRUE(projects::write_workspace_credentials(*projects::credentials_path(env, "personal"),
                                                      credentials));
  }

  // Each link the application opens reaches a fake agent playing `scenario`.
  void link_to_fake_agent(const std::string& scenario) {
    quorvel::testing::write_file(f->dir / "scenario", scenario);
    install_agent_link_connector(
        [this](const sandbox::AgentLinkRequest&) -> Result<process::Command> {
          ++links;
          process::Command command(FAKE_PI_PATH);
          command.args({"--mode", "rpc"})
              .env("FAKE_PI_SCENARIO", (f->dir / "scenario").string())
              .env("FAKE_PI_TRANSCRIPT", (f->dir / "transcript").string())
              .standard_input(process::Stdio::pipe);
          return command;
        });
  }

  // A sandboxed session's first send, to an agent that takes the prompt and
  // ends, as when this machine lost it.
  void send_to_an_agent_that_ends(const std::string& id) {
    link_to_fake_agent(
        "expect configure\nrespond {\"success\":true}\n"
        "expect get_state\nrespond "
        R"({"success":true,"data":{"model":{"provider":"mock","id":"mock-model"}}})"
        "\nexpect prompt\nrespond {\"success\":true}\nsleep 200\nexit 0\n");
    json args = testing::new_session_args(*f, id, "Keep going", "bypassPermissions");
    args["harness"] = "pi_sandbox";
    auto sent = call(*f, "send_msg", args);
    ASSERT_TRUE(sent.ok) << sent.text;
    ASSERT_EQ(links, 1u);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto live = f->manager->live_session(id, true);
         live && live->agent && !live->agent->exited(); live = f->manager->live_session(id, true)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent did not end";
      f->app->pump(50ms);
    }
  }

  // The work a checkpoint brings home: the sandbox branch in the project,
  // one commit over the task's start adding a two-line file.
  void commit_task_work(const std::string& id) {
    auto record = sandbox::load_sandbox_state(id);
    ASSERT_TRUE(record && record->start_commit) << (record ? "no start" : record.error().chain());
    const fs::path work = f->dir / "task-work";
    testing::git(repo, {"worktree", "add", "-q", "-b", sandbox::sandbox_branch_name(id),
                        work.string(), *record->start_commit});
    quorvel::testing::write_file(work / "NOTES.md", "one\ntwo\n");
    testing::git(work, {"add", "-A"});
    testing::git(work, {"commit", "-q", "-m", "task work"});
  }

  // The checkpoint answer of a task with nothing new to fetch.
  json nothing_new(const std::string& id) const {
    return {{"branch", sandbox::sandbox_branch_name(id)},
            {"remote", cloud.base() + "/git/task.git"},
            {"token", "fetch-token"}};
  }

  // A workflow run of the session in its sandbox; its revision.
  std::uint64_t add_sandboxed_run(const std::string& id, const std::string& status,
                                  const std::string& step) {
    auto store = workflow::store::open_workflow_store(
        workflow::store::workflow_database_path(*app_data_dir()),
        workflow::store::current_host_epoch());
    EXPECT_TRUE(store) << store.error().chain();
    if (!store) return 0;
    auto run = workflow::serialize_workflow_run(workflow::sample_run("run-1", id, repo));
    EXPECT_TRUE(run) << run.error().chain();
    (*run)["sandbox"] = true;
    (*run)["status"] = status;
    (*run)["attempts"][0]["status"] = step;
    auto inserted = workflow::store::insert_new_run(*store, {*run, std::nullopt});
    EXPECT_TRUE(inserted) << inserted.error().chain();
    return inserted ? inserted->value("revision", std::uint64_t{0}) : 0;
  }

  testing::FakeCloudService cloud{std::string(kKey), std::string(kVault)};
  std::unique_ptr<DispatchedApp> f;
  std::atomic<std::size_t> links = 0;
  std::string repo;
};

TEST_F(SandboxOnTheCloudService, TheChecksNameTheConnectionAndReadTheServicesHealthOrItsFailure) {
  const json project = {{"project", repo}};
  const std::string connect(sandbox::kConnectWorkspace);
  EXPECT_EQ(call(*f, "cloud_sandbox_connection", project).text, connect);
  EXPECT_EQ(call(*f, "check_cloud_sandbox", project).text, connect);
  EXPECT_TRUE(cloud.requests().empty());

  connect_workspace();
  auto named = call(*f, "cloud_sandbox_connection", {{"project", nullptr}});
  ASSERT_TRUE(named.ok) << named.text;
  EXPECT_EQ(json::parse(named.text), "Personal \u00b7 Alpha/Alpha corpus");
  EXPECT_EQ(named.text.find(kKey), std::string::npos);
  EXPECT_TRUE(cloud.requests().empty());

  auto health = call(*f, "check_cloud_sandbox", project);
  ASSERT_TRUE(health.ok) << health.text;
  EXPECT_EQ(health.text, R"({"ok":true,"version":"fake-1","image":"fake-image"})");
  const auto asked = cloud.requests_to("GET", "/v1/health");
  ASSERT_EQ(asked.size(), 1U);

  cloud.script("GET", "/v1/health",
               json::array({{{"status", 200}, {"body", {{"ok", false}, {"version", "v"}}}}}));
  EXPECT_EQ(call(*f, "check_cloud_sandbox", project).text,
            "The cloud sandbox returned an unreadable health reply");
  // A member given twice is unreadable too, whichever value comes last.
  cloud.script("GET", "/v1/health",
               json::array({{{"text", R"({"ok":false,"ok":true,"version":"v","image":"i"})"}}}));
  EXPECT_EQ(call(*f, "check_cloud_sandbox", project).text,
            "The cloud sandbox returned an unreadable health reply");
  cloud.script(
      "GET", "/v1/health",
      json::array({{{"status", 503}, {"body", {{"error", "The sandbox pool is drained"}}}}}));
  EXPECT_EQ(call(*f, "check_cloud_sandbox", project).text, "The sandbox pool is drained");
}

// A first send that a sandbox cannot take is refused before the copy, the
// session or the setup line exists; one whose start then fails ends the
// setup with the failure.
TEST_F(SandboxOnTheCloudService,
       AFirstSendThatCannotStartLeavesNoSessionAndAFailedStartEndsTheSetup) {
  const std::string id = "3d4e5f6a-7b8c-4d9e-8f0a-b1c2d3e4f507";
  json args = testing::new_session_args(*f, id, "Tidy the read me", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  const struct {
    std::string model;
    bool connected;
    std::string refusal;
  } cases[] = {
      {"", true, std::string(harness::kCloudNeedsModel)},
      {"mock/mock-model", false, std::string(sandbox::kConnectWorkspace)},
  };
  for (const auto& c : cases) {
    if (c.connected)
      connect_workspace();
    else
      fs::remove(*projects::credentials_path(projects::resolved_workspace_env({}), "personal"));
    args["model"] = c.model;
    EXPECT_EQ(call(*f, "send_msg", args).text, c.refusal);
    EXPECT_EQ(call(*f, "get_session_by_id", {{"sessionId", id}}).text, "null") << c.refusal;
    EXPECT_FALSE(fs::exists(testing::test_home() / "sandboxes" / id)) << c.refusal;
    for (const auto& [event, payload] : f->app->events())
      EXPECT_NE(event, "sandbox_lifecycle") << payload.dump();
  }
  EXPECT_TRUE(cloud.requests().empty());

  connect_workspace();
  cloud.script("POST", "/v1/tasks/" + id + "/start",
               json::array({{{"status", 500}, {"body", {{"error", "No sandbox can start now"}}}}}));
  EXPECT_FALSE(call(*f, "send_msg", args).ok);
  std::optional<json> failed;
  for (const auto& [event, payload] : f->app->events())
    if (event == "sandbox_lifecycle" && payload.value("phase", "") == "error") failed = payload;
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["sessionId"], id);
  EXPECT_NE((*failed)["message"].get<std::string>().find("No sandbox can start now"),
            std::string::npos)
      << failed->dump();
}

TEST_F(SandboxOnTheCloudService, TheFirstSendOpensTheSessionsTaskOnTheServiceAndRetiringDeletesIt) {
  connect_workspace();
  const std::string id = "4e5f6a7b-8c9d-4e0f-a1b2-c3d4e5f60718";
  json args = testing::new_session_args(*f, id, "Tidy the read me", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  (void)call(*f, "send_msg", args);  // this build's agent link answers for itself

  ASSERT_TRUE(fs::exists(testing::test_home() / "sandboxes" / id / "workspace" / "README.md"));
  const auto tasks = cloud.state()["tasks"];
  ASSERT_TRUE(tasks.contains(id)) << tasks.dump();
  auto record = sandbox::load_sandbox_state(id);
  ASSERT_TRUE(record) << record.error().chain();
  EXPECT_TRUE(record->created);
  std::vector<std::string> phases;
  for (const auto& [event, payload] : f->app->events())
    if (event == "session_setup" && payload.value("sessionId", "") == id)
      phases.push_back(payload["phase"]);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "snapshotting");

  auto status = call(*f, "sandbox_status", {{"sessionId", id}});
  ASSERT_TRUE(status.ok) << status.text;
  auto retired = call(*f, "sandbox_action", {{"sessionId", id}, {"action", "retire"}});
  if (json::parse(status.text).value("phase", "") == "running") {
    EXPECT_EQ(retired.text, "Only a stopped sandbox can be moved to Trash");
    ASSERT_TRUE(call(*f, "sandbox_action", {{"sessionId", id}, {"action", "pause"}}).ok);
    retired = call(*f, "sandbox_action", {{"sessionId", id}, {"action", "retire"}});
  }
  ASSERT_TRUE(retired.ok) << retired.text;
  EXPECT_FALSE(fs::exists(testing::test_home() / "sandboxes" / id));
  EXPECT_FALSE(cloud.state()["tasks"].contains(id)) << cloud.state().dump();
}

TEST_F(SandboxOnTheCloudService,
       ALiveSandboxedSessionsAttachedFileIsWrittenIntoItsTaskAndNamedThereInThePrompt) {
  connect_workspace();
  const std::string id = "5f6a7b8c-9d0e-4f1a-b2c3-d4e5f6071829";
  const fs::path scenario = f->dir / "scenario";
  const fs::path transcript = f->dir / "transcript";
  quorvel::testing::write_file(
      scenario,
      "expect configure\nrespond {\"success\":true}\n"
      "expect get_state\nrespond "
      R"({"success":true,"data":{"model":{"provider":"mock","id":"mock-model"}}})"
      "\nexpect prompt\nrespond {\"success\":true}\n");
  install_agent_link_connector([&](const sandbox::AgentLinkRequest&) -> Result<process::Command> {
    process::Command command(FAKE_PI_PATH);
    command.args({"--mode", "rpc"})
        .env("FAKE_PI_SCENARIO", scenario.string())
        .env("FAKE_PI_TRANSCRIPT", transcript.string())
        .standard_input(process::Stdio::pipe);
    return command;
  });
  const fs::path notes = f->dir / "notes.txt";
  quorvel::testing::write_file(notes, "remember the milk\n");
  json args = testing::new_session_args(*f, id, "Read the notes", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  args["attachmentPaths"] = json::array({notes.string()});
  auto sent = call(*f, "send_msg", args);
  install_agent_link_connector({});
  ASSERT_TRUE(sent.ok) << sent.text;

  const std::string written = ".quorvel/attachments/" + id + "/notes.txt";
  const auto files = cloud.state()["tasks"][id]["files"];
  ASSERT_TRUE(files.contains("/workspace/" + written)) << files.dump();
  const std::string seen = quorvel::testing::read_file(transcript);
  EXPECT_NE(seen.find("Attached file: " + written), std::string::npos) << seen;
  EXPECT_EQ(seen.find(notes.string()), std::string::npos) << seen;
  // Left running: the exit step ends its agent and the task's refresher.
}

// What the agent was sent: the "prompt" command among the lines the fake read.
json sent_prompt(const fs::path& transcript) {
  std::istringstream lines(quorvel::testing::read_file(transcript));
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find('{');
    if (start == std::string::npos) continue;
    const json command = json::parse(line.substr(start), nullptr, false);
    if (command.is_object() && command.value("type", "") == "prompt") return command;
  }
  return json();
}

TEST_F(SandboxOnTheCloudService,
       ASandboxedPromptsPicturesShareOneBudgetAndItsMessageKeepsThemWithItsFiles) {
  connect_workspace();
  const std::string id = "8c9d0e1f-2a3b-4c4d-a5e6-f708192a3b4c";
  const fs::path transcript = f->dir / "transcript";
  link_to_fake_agent(
      "expect configure\nrespond {\"success\":true}\n"
      "expect get_state\nrespond "
      R"({"success":true,"data":{"model":{"provider":"mock","id":"mock-model"}}})"
      "\nexpect prompt\nrespond {\"success\":true}\n");
  // Three pictures of about 1.5 MB each and one the agent cannot look at.
  std::vector<std::string> paths;
  for (const char* name : {"one.png", "two.png", "three.png"}) {
    paths.push_back((f->dir / name).string());
    quorvel::testing::write_file(paths.back(), quorvel::testing::picture(700, 700, ".png", true));
  }
  paths.push_back((f->dir / "scan.tif").string());
  quorvel::testing::write_file(paths.back(), quorvel::testing::picture(900, 900, ".tif", true));
  paths.push_back((f->dir / "notes.txt").string());
  quorvel::testing::write_file(paths.back(), "remember the milk\n");
  json args = testing::new_session_args(*f, id, "Compare these", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  args["attachmentPaths"] = paths;
  auto sent = call(*f, "send_msg", args);
  install_agent_link_connector({});
  ASSERT_TRUE(sent.ok) << sent.text;

  const json prompt = sent_prompt(transcript);
  ASSERT_TRUE(prompt.is_object()) << quorvel::testing::read_file(transcript);
  ASSERT_EQ(prompt["images"].size(), 4u) << prompt.dump().substr(0, 2000);
  std::uint64_t carried = 0;
  for (const auto& image : prompt["images"]) {
    auto bytes = hash::base64_decode(image["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    carried += bytes->size();
  }
  EXPECT_LE(carried, 716'800u);
  const std::string text = prompt["message"].get<std::string>();
  EXPECT_NE(text.find("Attached image 4 of 4: scan.tif, a TIF converted to "), std::string::npos)
      << text;
  EXPECT_NE(text.find(" so it can be seen; the original is not in the workspace."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Attached file: .quorvel/attachments/" + id + "/notes.txt"),
            std::string::npos)
      << text;

  // The stored message keeps the pictures' copies and the file it named.
  const std::string log =
      quorvel::testing::read_file(testing::test_home() / "sessions" / (id + ".jsonl"));
  const auto at = log.find(R"("type":"user_message")");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 400);
  const auto line_start = log.rfind('\n', at);
  const auto begin = line_start == std::string::npos ? 0 : line_start + 1;
  const json message = json::parse(log.substr(begin, log.find('\n', at) - begin))["payload"];
  EXPECT_EQ(message["text"], "Compare these");
  ASSERT_EQ(message["images"].size(), 4u);
  for (const auto& image : message["images"])
    EXPECT_EQ(fs::path(image["path"].get<std::string>()).parent_path().filename(), id);
  EXPECT_EQ(message["files"], json::array({paths.back()}));
}

TEST_F(SandboxOnTheCloudService,
       AttachingStartsTheAgentAfreshKeepingTheTaskOrAfterADroppedLinkLinksToTheTaskAgain) {
  connect_workspace();
  const std::string id = "6a7b8c9d-0e1f-4a2b-83c4-d5e6f708192a";
  const std::string task = "/v1/tasks/" + id;
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  // A cloud workflow still runs in the sandbox.
  ASSERT_NO_FATAL_FAILURE(add_sandboxed_run(id, "running", "running"));

  // Opening the session: the run says the task works, so no status is asked
  // and the agent starts afresh; the start fails and the task is left running.
  const auto statuses = cloud.requests_to("GET", task + "/status").size();
  cloud.script(
      "POST", task + "/start",
      json::array({{{"status", 500}, {"body", {{"error", "The sandbox pool is drained"}}}}}));
  auto attached = call(*f, "attach_session", {{"sessionId", id}});
  EXPECT_FALSE(attached.ok);
  EXPECT_NE(attached.text.find("The sandbox pool is drained"), std::string::npos) << attached.text;
  EXPECT_EQ(cloud.requests_to("GET", task + "/status").size(), statuses);
  EXPECT_EQ(cloud.requests_to("POST", task + "/start").size(), 2u);
  EXPECT_TRUE(cloud.requests_to("POST", task + "/stop").empty());
  EXPECT_EQ(cloud.state()["tasks"][id]["phase"], "running");

  // The link dropped: the task that kept working is linked to again, not started.
  AreaServices().reattach_dropped_sandbox_link(*f->app, id);
  EXPECT_EQ(links, 2u);
  EXPECT_EQ(cloud.requests_to("POST", task + "/start").size(), 2u);
  const auto live = f->manager->live_session(id, true);
  ASSERT_TRUE(live && live->agent);
  EXPECT_FALSE(live->agent->exited());
  install_agent_link_connector({});
}

// A re-attach whose fresh start fails shows the start's causes on the
// setup line, not only its outermost sentence.
TEST_F(SandboxOnTheCloudService, AFailedReattachShowsEveryPlainCauseOfItsStart) {
  connect_workspace();
  const std::string id = "8d9e0f1a-2b3c-4d5e-96f7-08192a3b4c5d";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  ASSERT_NO_FATAL_FAILURE(add_sandboxed_run(id, "running", "running"));
  link_to_fake_agent("exit 14\n");
  auto attached = call(*f, "attach_session", {{"sessionId", id}});
  install_agent_link_connector({});
  ASSERT_FALSE(attached.ok);
  std::optional<std::string> shown;
  for (const auto& [event, payload] : f->app->events())
    if (event == "sandbox_lifecycle" && payload.value("sessionId", "") == id &&
        payload.value("phase", "") == "error")
      shown = payload.value("message", "");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown,
            "couldn't reach the cloud task's agent: pi exited during the handshake (exit status "
            "14): configure failed: pi connection closed");
}

TEST_F(SandboxOnTheCloudService, AWorkflowSetGoingAgainAttachesItsSessionAndStartsItsAgent) {
  connect_workspace();
  const std::string id = "7b8c9d0e-1f2a-4b3c-94d5-e6f708192a3b";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  const std::uint64_t revision = add_sandboxed_run(id, "paused", "completed");

  auto resumed =
      call(*f, "workflow_control",
           {{"sessionId", id}, {"runId", "run-1"}, {"action", "resume"}, {"revision", revision}});
  ASSERT_TRUE(resumed.ok) << resumed.text;
  // The attach runs on the side: the agent is started again for the run.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (links < 2 && std::chrono::steady_clock::now() < deadline) f->app->pump(50ms);
  EXPECT_EQ(links, 2u);
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + id + "/start").size(), 2u);
  install_agent_link_connector({});
}

// The key the session's link signs its asks with stays on this machine: no
// request to the service (the start body and its home files included) and
// nothing the task holds carries it.
TEST_F(SandboxOnTheCloudService, TheLinksControlKeyNeverReachesTheTask) {
  connect_workspace();
  std::vector<std::string> keys;
  std::mutex keys_mutex;
  install_agent_link_connector([&](const sandbox::AgentLinkRequest& link) {
    {
      std::lock_guard lock(keys_mutex);
      keys.push_back(link.control_key);
    }
    return connect_link_program(link);
  });
  const std::string id = "5f6a7b8c-9d0e-4f1a-b2c3-d4e5f6071829";
  json args = testing::new_session_args(*f, id, "Tidy the read me", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  (void)call(*f, "send_msg", args);
  install_agent_link_connector(connect_link_program);
  std::lock_guard lock(keys_mutex);
  ASSERT_FALSE(keys.empty());
  ASSERT_GE(keys.front().size(), 16u);
  const std::string requests = cloud.requests().dump();
  ASSERT_NE(requests.find("/v1/tasks"), std::string::npos);
  const std::string state = cloud.state().dump();
  ASSERT_TRUE(cloud.state()["tasks"].contains(id));
  for (const auto& key : keys) {
    EXPECT_EQ(requests.find(key), std::string::npos);
    EXPECT_EQ(state.find(key), std::string::npos);
  }
}

// The counts of the sandbox line and the Refresh action are answered by the
// services the application installs: the task's branch counted in the
// project, an explicit checkpoint asked of the service.
TEST_F(SandboxOnTheCloudService, ChangeCountsAndRefreshAreAnsweredFromTheTasksBranch) {
  connect_workspace();
  const std::string id = "8c9d0e1f-2a3b-4c4d-a5e6-f708192a3b4c";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  ASSERT_NO_FATAL_FAILURE(commit_task_work(id));

  auto counts = call(*f, "sandbox_change_counts", {{"sessionId", id}});
  ASSERT_TRUE(counts.ok) << counts.text;
  EXPECT_EQ(counts.text, R"({"added":2,"removed":0})");

  const std::string checkpoint = "/v1/tasks/" + id + "/checkpoint";
  cloud.script("POST", checkpoint, json::array({{{"status", 200}, {"body", nothing_new(id)}}}));
  auto refreshed = call(*f, "sandbox_action", {{"sessionId", id}, {"action", "refresh"}});
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  const auto asked = cloud.requests_to("POST", checkpoint);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["body"], json::object());
  EXPECT_EQ(sandbox::load_sandbox_state(id)->cloud_changed, 1u);
  EXPECT_FALSE(sandbox::load_sandbox_lifecycle(id)->export_failed_at);
}

// A finished cloud turn checkpoints a running task only once its runtime is
// ready: a runtime not ready yet is left alone (an explicit checkpoint would
// fail and count as a failed export), and the next turn's end takes it.
// Every send of the session marks its sandbox in use and its task known
// again.
TEST_F(SandboxOnTheCloudService,
       AFinishedTurnsCheckpointWaitsForTheRuntimeAndEverySendMarksTheTask) {
  connect_workspace();
  const std::string id = "9d0e1f2a-3b4c-4d5e-b6f7-08192a3b4c5d";
  std::string turn = "expect prompt\nrespond {\"success\":true}\n";
  for (
      const char* line :
      {R"({"type":"agent_start"})", R"({"type":"turn_start"})",
       R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"stopReason":"stop"}})",
       R"({"type":"agent_end","messages":[]})", R"({"type":"agent_settled"})"})
    turn += std::string("emit ") + line + "\n";
  link_to_fake_agent(
      "expect configure\nrespond {\"success\":true}\n"
      "expect get_state\nrespond "
      R"({"success":true,"data":{"model":{"provider":"mock","id":"mock-model"}}})"
      "\n" +
      turn + turn);
  const std::string checkpoint = "/v1/tasks/" + id + "/checkpoint";
  const json not_ready = {{"status", 409}, {"body", {{"code", "RUNTIME_NOT_READY"}}}};
  const json exported = {{"status", 200}, {"body", nothing_new(id)}};
  cloud.script("POST", checkpoint, json::array({not_ready, exported}));

  sandbox::unknown_cloud_tasks().mark(id);
  json args = testing::new_session_args(*f, id, "First", "bypassPermissions");
  args["harness"] = "pi_sandbox";
  auto sent = call(*f, "send_msg", args);
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_FALSE(sandbox::unknown_cloud_tasks().contains(id));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        f->app->pump(20ms);
        return !cloud.requests_to("POST", checkpoint).empty();
      },
      60s));
  f->app->pump(300ms);
  auto asked = cloud.requests_to("POST", checkpoint);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["body"], (json{{"ifReady", true}}));
  EXPECT_FALSE(sandbox::load_sandbox_lifecycle(id)->export_failed_at);
  for (const auto& [event, payload] : f->app->events())
    EXPECT_FALSE(event == "sandbox_status" && payload.value("sessionId", "") == id);

  // A follow-up to the live agent.
  const std::uint64_t before = sandbox::load_sandbox_lifecycle(id)->last_activity;
  while (sandbox::lifecycle_now(*SystemClock::instance()) <= before) f->app->pump(1ms);
  sandbox::unknown_cloud_tasks().mark(id);
  args["prompt"] = "Second";
  args["isNewSession"] = false;
  sent = call(*f, "send_msg", args);
  ASSERT_TRUE(sent.ok) << sent.text;
  EXPECT_FALSE(sandbox::unknown_cloud_tasks().contains(id));
  EXPECT_GT(sandbox::load_sandbox_lifecycle(id)->last_activity, before);
  // The second turn's end finds the runtime ready.
  ASSERT_TRUE(testing::wait_for_event(*f->app, "sandbox_status", "sessionId", id));
  asked = cloud.requests_to("POST", checkpoint);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["body"], (json{{"ifReady", true}}));
  install_agent_link_connector({});
}

// A start of the task and a count of its work at the same moment: the count
// waits for the start's last write of the record, so neither write is lost.
TEST_F(SandboxOnTheCloudService, AStartAndACountAtOnceKeepBothWritesOfTheRecord) {
  connect_workspace();
  const std::string id = "0e1f2a3b-4c5d-4e6f-87a8-192a3b4c5d6e";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  ASSERT_NO_FATAL_FAILURE(commit_task_work(id));
  // Nothing has counted the commit yet.
  ASSERT_NE(sandbox::load_sandbox_state(id)->cloud_changed, std::optional<std::uint64_t>(1));
  link_to_fake_agent(
      "expect configure\nrespond {\"success\":true}\n"
      "expect get_state\nrespond "
      R"({"success":true,"data":{"model":{"provider":"mock","id":"mock-model"}}})"
      "\n");
  const std::string start = "/v1/tasks/" + id + "/start";
  const auto starts = cloud.requests_to("POST", start).size();
  cloud.script("POST", start, json::array({{{"delayMs", 1500}, {"through", true}}}));

  auto started = f->app->invoke("sandbox_action", json{{"sessionId", id}, {"action", "start"}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (cloud.requests_to("POST", start).size() == starts) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the start was not sent";
    f->app->pump(20ms);
  }
  // The review's commit counts the task's work before it looks at the review.
  auto counted = f->app->invoke("cloud_commit", json{{"sessionId", id}, {"action", "commit"}});
  for (auto* reply : {&started, &counted}) {
    while (reply->wait_for(0s) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reply";
      f->app->pump(20ms);
    }
  }
  const auto start_reply = started.get();
  ASSERT_TRUE(start_reply.ok) << start_reply.text;
  EXPECT_FALSE(counted.get().ok);
  const auto record = sandbox::load_sandbox_state(id);
  ASSERT_TRUE(record) << record.error().chain();
  EXPECT_TRUE(record->seeded);
  EXPECT_EQ(record->cloud_changed, 1u);
  install_agent_link_connector({});
}

// A sandbox a window shows is in use: the sweep leaves it however long it
// has been stopped, and the Trash refuses it; once the window lets go the
// sweep moves it to the Trash.
TEST_F(SandboxOnTheCloudService, ASandboxAWindowShowsIsNeitherSweptNorTrashed) {
  connect_workspace();
  const std::string id = "1f2a3b4c-5d6e-4f70-98b9-2a3b4c5d6e7f";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  ASSERT_TRUE(call(*f, "sandbox_action", {{"sessionId", id}, {"action", "pause"}}).ok);
  const auto long_stopped = [&] {
    const std::uint64_t eight_days_ago =
        sandbox::lifecycle_now(*SystemClock::instance()) - 8ull * 24 * 60 * 60 * 1000;
    ASSERT_TRUE(sandbox::modify_sandbox_lifecycle(id, [&](sandbox::Record& record) {
      record.last_activity = eight_days_ago;
      record.stopped_at = eight_days_ago;
    }));
  };
  const fs::path files = testing::test_home() / "sandboxes" / id;

  auto shown = call(*f, "sandbox_view", {{"revision", 7u}, {"sessionId", id}, {"report", true}});
  ASSERT_TRUE(shown.ok) << shown.text;
  EXPECT_EQ(json::parse(shown.text)["phase"], "stopped");
  long_stopped();
  AreaServices().sandbox_sweep(*f->app);
  EXPECT_TRUE(fs::exists(files));
  EXPECT_FALSE(sandbox::load_sandbox_lifecycle(id)->retiring_at);
  EXPECT_EQ(call(*f, "sandbox_action", {{"sessionId", id}, {"action", "retire"}}).text,
            "An open sandbox cannot be moved to Trash");

  // The window leaves the session.
  auto left =
      call(*f, "sandbox_view", {{"revision", 7u}, {"sessionId", nullptr}, {"report", false}});
  ASSERT_TRUE(left.ok) << left.text;
  EXPECT_EQ(left.text, "null");
  long_stopped();
  AreaServices().sandbox_sweep(*f->app);
  EXPECT_FALSE(fs::exists(files));
  EXPECT_TRUE(sandbox::load_sandbox_lifecycle(id)->retired_at);
  EXPECT_FALSE(cloud.state()["tasks"].contains(id)) << cloud.state().dump();
}

// Deleting a sandboxed session deletes its task on the service.
TEST_F(SandboxOnTheCloudService, DeletingASandboxedSessionDeletesItsTask) {
  connect_workspace();
  const std::string id = "2a3b4c5d-6e7f-4a81-a9ca-3b4c5d6e7f80";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  ASSERT_TRUE(cloud.state()["tasks"].contains(id));
  auto deleted = call(*f, "delete_session", {{"sessionId", id}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_FALSE(cloud.state()["tasks"].contains(id)) << cloud.state().dump();
  EXPECT_EQ(cloud.requests_to("DELETE", "/v1/tasks/" + id).size(), 1u);
}

// A service that does not answer the task's deletion has 15 s, not the
// client's two minutes: the session is deleted all the same and the task
// said to be left behind.
TEST_F(SandboxOnTheCloudService, DeletingASessionWhoseServiceDoesNotAnswerGivesUpAfter15s) {
  connect_workspace();
  const std::string id = "3b4c5d6e-7f80-4a92-b0db-4c5d6e7f8091";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  cloud.script("DELETE", "/v1/tasks/" + id, {{{"delayMs", 60'000}, {"through", true}}});
  const auto began = std::chrono::steady_clock::now();
  auto deleted = call(*f, "delete_session", {{"sessionId", id}});
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(deleted.text, "true");
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 40s);
  EXPECT_NE(testing::log_text().find("sandbox " + id +
                                     ": the deleted task's cloud workspace could not be "
                                     "destroyed and may be left behind: no answer in 15 s"),
            std::string::npos);
}

// A window's view records the sandbox's activity; when that write fails the
// window is told the system's reason, and the record stays as it was.
TEST_F(SandboxOnTheCloudService, AViewWhoseActivityCannotBeWrittenSaysTheSystemsReason) {
  connect_workspace();
  const std::string id = "3b4c5d6e-7f80-4a92-8adb-4c5d6e7f8091";
  ASSERT_NO_FATAL_FAILURE(send_to_an_agent_that_ends(id));
  const fs::path records = testing::test_home() / "sandbox-lifecycle";
  const std::string before = quorvel::testing::read_file(records / (id + ".json"));
  testing::CommandReply viewed;
  {
    testing::FileSizeLimit full(4);
    viewed = call(*f, "sandbox_view", {{"revision", 1u}, {"sessionId", id}, {"report", false}});
  }
  ASSERT_FALSE(viewed.ok);
  EXPECT_EQ(viewed.text, "File too large (os error 27)");
  EXPECT_EQ(quorvel::testing::read_file(records / (id + ".json")), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace quorvel::app
