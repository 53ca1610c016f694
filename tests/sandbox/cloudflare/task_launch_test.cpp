// Opening a session's cloud task against the fake cloud service: the first
// launch ships the project and its home and opens the link, a relaunch
// keeps its start commit and the home the task holds, the home travels as a
// setup bundle where the service keeps them, and failed launches say why
// and stop the task.
#include "sandbox/cloudflare/task_launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/lifecycle/log_capture.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud_fixture.h"
#include "platform/process/run.h"
#include "platform/shell/null/null_app.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/cloudflare/artifact_inspection.h"
#include "sandbox/cloudflare/baseline_push.h"
#include "sandbox/cloudflare/start_key.h"
#include "sandbox/cloudflare/task_status.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/sandbox_files.h"
#include "sandbox/store/working_state.h"
#include "testing/fake_cloud_service.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class TaskLaunch : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    quorvel::testing::fresh_test_home({"sandboxes", "sandbox-lifecycle"});
    git_in(repo.path(), {"init", "-q"});
    git_in(repo.path(), {"config", "user.name", "Ada Lovelace"});
    git_in(repo.path(), {"config", "user.email", "ada@example.test"});
    std::ofstream(repo / "README") << "hello\n";
    git_in(repo.path(), {"add", "README"});
    git_in(repo.path(), {"commit", "-q", "-m", "first"});
    services.app = &app;
    services.env = env;
    services.env.endpoint = cloud.base();
    services.policy.wait_schedule = {20ms, 40ms};
    services.policy.poll_interval = 20ms;
    services.policy.poll_limit = 200ms;
    services.policy.wait_limit = 2s;
    services.home.gate_script = "print('gate')\n";
    services.home.workspace_index_skill = "---\nname: workspace-index\n---\nThe index.\n";
    services.connect_link = [this](const AgentLinkRequest& request) -> Result<process::Command> {
      links.push_back(request);
      return process::Command("true");
    };
    write_record();
  }

  void write_record() {
    const auto dir = sandbox_dir(kTask);
    ASSERT_TRUE(dir) << dir.error().chain();
    std::filesystem::create_directories(*dir);
    Metadata record;
    record.id = std::string(kTask);
    record.name = sandbox_name(kTask);
    record.source = repo.path().string();
    record.backend = SandboxBackend::kCloud;
    const FileTree declared{
        {".quorvel/sandbox.json",
         File{hash::base64_encode(R"({"env":{"FOO":"bar","API_KEY":"x"}})"), false}}};
    ASSERT_TRUE(record_cloud_sandbox_state(record, FileTree{}, declared));
  }

  Metadata record() const { return load_sandbox_state(kTask).value(); }

  // A launch whose link then opens.
  Result<OpenedCloudTask> open() {
    auto opened = open_cloud_sandbox_session({std::string(kTask)}, services);
    if (opened) opened->link_opened();
    return opened;
  }

  std::vector<std::string> events_named(const std::string& name, const std::string& key) const {
    std::vector<std::string> values;
    for (const auto& [event, payload] : app.events())
      if (event == name) values.push_back(payload.value(key, std::string()));
    return values;
  }

  Json starts() const {
    return cloud.requests_to("POST", "/v1/tasks/" + std::string(kTask) + "/start");
  }

  quorvel::testing::FakeCloudService cloud{std::string(kKey), std::string(kVault)};
  quorvel::testing::TempDir repo;
  shell::NullApp app{shell::ShellSettings{}};
  CloudLaunchServices services;
  std::vector<AgentLinkRequest> links;
};

TEST_F(TaskLaunch, TheFirstLaunchShipsTheProjectStartsTheTaskAndOpensItsLink) {
  auto link = open_cloud_sandbox_session({std::string(kTask)}, services);
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_FALSE(link->reopened);
  // Running and ready wait for the link to open.
  EXPECT_EQ(events_named("session_setup", "phase"),
            (std::vector<std::string>{"baseline", "pushing", "staging", "starting"}));
  EXPECT_EQ(events_named("sandbox_lifecycle", "phase"),
            (std::vector<std::string>{"starting", "preparing"}));
  link->link_opened();

  EXPECT_EQ(events_named("session_setup", "phase"),
            (std::vector<std::string>{"baseline", "pushing", "staging", "starting", "ready"}));
  EXPECT_EQ(events_named("sandbox_lifecycle", "phase"),
            (std::vector<std::string>{"starting", "preparing", "running"}));
  ASSERT_EQ(starts().size(), 1u);
  const auto body = starts()[0]["body"];
  EXPECT_EQ(body["startRef"], "quorvel/start-" + std::string(kTask));
  EXPECT_EQ(body["branch"], sandbox_branch_name(kTask));
  EXPECT_EQ(body["identity"], (Json{{"name", "Ada Lovelace"}, {"email", "ada@example.test"}}));
  EXPECT_EQ(body["env"], (Json{{"FOO", "bar"}}));
  EXPECT_TRUE(body["home"].contains(".quorvel/orchestration/gate.py"));
  EXPECT_TRUE(body["home"].contains(".agents/skills/workspace-index/SKILL.md"));
  EXPECT_FALSE(body.contains("homeHash"));
  EXPECT_EQ(starts()[0]["headers"]["authorization"], "Bearer " + std::string(kKey));

  const auto state = record();
  EXPECT_TRUE(state.created);
  EXPECT_TRUE(state.seeded);
  ASSERT_TRUE(state.start_commit && state.baseline_repo);
  EXPECT_EQ(*state.baseline_repo, body["project"]);
  EXPECT_EQ(state.home_bundles, false);

  // The task holds the project and the home, and got its marker and ignore file.
  const auto task = cloud.state()["tasks"][std::string(kTask)];
  EXPECT_EQ(task["phase"], "running");
  const auto marker =
      hash::base64_decode(task["files"]["/home/agent/.quorvel/home/current"].get<std::string>());
  EXPECT_EQ(marker, load_home_hash(kTask));
  EXPECT_EQ(marker->size(), 64u);
  EXPECT_EQ(hash::base64_decode(
                task["files"]["/workspace/.quorvel/attachments/.gitignore"].get<std::string>()),
            "*\n");

  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].token, task["token"]);
  EXPECT_EQ(links[0].task.task_id, kTask);
  const auto lifecycle = load_sandbox_lifecycle(kTask).value();
  EXPECT_EQ(lifecycle.started_with, start_key_of(kVault, kKey));
  EXPECT_FALSE(lifecycle.stopped_at);
  EXPECT_EQ(load_carried_skills(kTask), (std::set<std::string>{"workspace-index"}));
}

TEST_F(TaskLaunch, ARelaunchKeepsItsStartCommitAndSendsNoHomeTheTaskHolds) {
  ASSERT_TRUE(open());
  const auto first = record();
  ASSERT_TRUE(open());
  EXPECT_EQ(cloud.requests_to("POST", "/v1/repos/baseline").size(), 1u);
  EXPECT_EQ(record().start_commit, first.start_commit);
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_EQ(starts()[1]["body"]["home"], Json::object());
  // The marker was read back and matched, so no third start.
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + std::string(kTask) + "/exec").size(), 1u);
  const auto phases = events_named("session_setup", "phase");
  EXPECT_EQ(std::vector<std::string>(phases.begin() + 5, phases.end()),
            (std::vector<std::string>{"staging", "starting", "ready"}));
}

TEST_F(TaskLaunch, AHomeTheContainerLostIsSentAgainWithASecondStart) {
  quorvel::testing::LogCapture log;
  ASSERT_TRUE(open());
  // The container no longer holds the marker: the read prints nothing.
  cloud.script("POST", "/v1/tasks/" + std::string(kTask) + "/exec",
               {{{"events", Json::array({Json::array({"exit", {{"exitCode", 0}}})})}}});
  ASSERT_TRUE(open());
  EXPECT_TRUE(log.contains("sandbox " + std::string(kTask) +
                           ": the container does not hold this home bundle, so it is sent again"))
      << log.text();
  ASSERT_EQ(starts().size(), 3u);
  EXPECT_EQ(starts()[1]["body"]["home"], Json::object());
  EXPECT_TRUE(starts()[2]["body"]["home"].contains(".quorvel/orchestration/gate.py"));
  EXPECT_EQ(load_home_hash(kTask)->size(), 64u);
}

TEST_F(TaskLaunch, WhereTheServiceKeepsBundlesTheHomeIsNamedByHashAndUploadedOnce) {
  cloud.configure({{"homeBundles", true}});
  std::vector<std::string> profiled;
  services.project_profile = [&](const std::string&, const std::string& commit) {
    profiled.push_back(commit);
    return ProjectRuntimeProfile{
        "light", nlohmann::ordered_json{{"file", "AGENTS.md"}, {"text", "Be brief."}}};
  };
  ASSERT_TRUE(open());
  ASSERT_EQ(starts().size(), 2u);
  const auto hash = starts()[0]["body"]["homeBundle"];
  EXPECT_FALSE(starts()[0]["body"].contains("home"));
  EXPECT_EQ(starts()[1]["body"]["homeHash"], hash);
  EXPECT_EQ(starts()[1]["body"]["runtime"], (Json{{"profile", "light"}, {"lazy", true}}));
  EXPECT_EQ(starts()[1]["body"]["projectContext"]["file"], "AGENTS.md");
  EXPECT_EQ(profiled, std::vector<std::string>{*record().start_commit});
  // The upload runs on its own.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (cloud.state()["bundles"].empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(cloud.state()["bundles"], Json::array({hash}));
  EXPECT_EQ(load_home_hash(kTask), hash.get<std::string>());
  // The next launch names the bundle and the service starts from it.
  ASSERT_TRUE(open());
  ASSERT_EQ(starts().size(), 3u);
  EXPECT_EQ(starts()[2]["body"]["homeBundle"], hash);
}

// A refused upload names its status, with the reason phrase only where the
// status has one; the task starts with its home inline all the same.
TEST_F(TaskLaunch, ARefusedBundleUploadIsLoggedWithItsStatus) {
  quorvel::testing::LogCapture log;
  cloud.configure({{"homeBundles", true}});
  const auto home = assemble_home_files(services.home, repo.path().string(), std::nullopt);
  ASSERT_TRUE(home) << home.error().chain();
  const auto workspace = projects::workspace_for_path(
      projects::resolved_workspace_env(services.env.workspaces), repo.path().string());
  const auto key = cloud_project_key(workspace ? *workspace : "dev", repo.path().string());
  cloud.script("PUT", "/v1/projects/" + key + "/home-bundles/" + home_hash(*home),
               {{{"status", 418}},
                {{"status", 413}},
                // An error page longer than any answer the client reads whole.
                {{"status", 502}, {"text", std::string(2 << 20, 'x')}}});
  const std::string refused = "setup bundle: The cloud setup bundle could not be uploaded (";
  for (const char* status : {"418", "413 Payload Too Large", "502 Bad Gateway"}) {
    SCOPED_TRACE(status);
    if (!starts().empty()) {
      ASSERT_TRUE(request_cloud_task_stop(kTask, services.env));
    }
    ASSERT_TRUE(open());
    const std::string line = refused + status + "); later starts send the home inline";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!log.contains(line) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.contains(line)) << log.text();
  }
  EXPECT_TRUE(cloud.state()["bundles"].empty());
}

TEST_F(TaskLaunch, FailedLaunchesSayWhyAndStopTheTask) {
  const std::string start = "/v1/tasks/" + std::string(kTask) + "/start";
  cloud.script("POST", start, {{{"status", 400}, {"body", {{"error", "That project is closed"}}}}});
  auto refused = open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "That project is closed");
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + std::string(kTask) + "/stop").size(), 1u);
  EXPECT_TRUE(record().created);
  EXPECT_FALSE(record().seeded);

  cloud.configure({{"issueTaskToken", false}});
  auto tokenless = open();
  ASSERT_FALSE(tokenless);
  EXPECT_EQ(tokenless.error().text(), kNoTaskToken);
  EXPECT_FALSE(record().seeded);

  // Two busy answers are waited out.
  cloud.configure({{"issueTaskToken", true}});
  const Json busy{{"status", 503},
                  {"body", {{"error", "No cloud sandbox is free right now, try later"}}}};
  cloud.script("POST", start, {busy, busy});
  ASSERT_TRUE(open());
  EXPECT_TRUE(record().seeded);
}

TEST_F(TaskLaunch, AStartWithoutAnswerAsksTheStatusAndKeepsAStillStartingTask) {
  const std::string start = "/v1/tasks/" + std::string(kTask) + "/start";
  const std::string status = "/v1/tasks/" + std::string(kTask) + "/status";
  // Twice: the HTTP layer sends a request once more by itself when a reused
  // connection drops before any answer.
  const Json dropped = Json::array({{{"close", true}}, {{"close", true}}});
  cloud.script("POST", start, dropped);
  Json starting = Json::array();
  for (int i = 0; i < 40; ++i)
    starting.push_back({{"body", {{"phase", "missing"}, {"starting", true}}}});
  cloud.script("GET", status, starting);
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), kStillStarting);
  EXPECT_TRUE(is_still_starting(opened.error()));
  EXPECT_TRUE(cloud.requests_to("POST", "/v1/tasks/" + std::string(kTask) + "/stop").empty());

  // A start that went through while unanswered is sent again to resume.
  cloud.script("POST", start, dropped);
  cloud.script("GET", status, {{{"body", {{"phase", "running"}}}}}, true);
  auto resumed = open();
  ASSERT_TRUE(resumed) << resumed.error().chain();
  // Two dropped starts each time (the second the HTTP layer's own), then the resend.
  EXPECT_EQ(starts().size(), 5u);
}

TEST_F(TaskLaunch, ArtifactsAreInspectedInTheTasksWorkspaceWithStandardInputSentAsAFile) {
  ASSERT_TRUE(open());
  services.env.endpoint = cloud.base();
  const std::string exec = "/v1/tasks/" + std::string(kTask) + "/exec";
  const auto sent_before = cloud.requests_to("POST", exec).size();
  auto read = inspect_sandbox_artifacts(std::nullopt, kTask, {"cat", "README"}, services.env);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, "hello\n");
  EXPECT_EQ(cloud.requests_to("POST", exec).size(), sent_before + 1);

  // 100,000 bytes travel as 133,336 base64 characters in two pieces.
  const std::string input(100'000, 'x');
  auto counted = inspect_sandbox_artifacts(input, kTask, {"wc", "-c"}, services.env);
  ASSERT_TRUE(counted) << counted.error().chain();
  EXPECT_EQ(text::trim(*counted), "100000");
  const auto sent = cloud.requests_to("POST", exec);
  ASSERT_EQ(sent.size(), sent_before + 4);
  EXPECT_EQ(sent[sent_before + 2]["body"]["timeoutMs"], 120000);
  auto empty = inspect_sandbox_artifacts(std::string(), kTask, {"wc", "-c"}, services.env);
  ASSERT_TRUE(empty) << empty.error().chain();
  EXPECT_EQ(text::trim(*empty), "0");

  auto failed = inspect_sandbox_artifacts(
      std::nullopt, kTask, {"/bin/sh", "-c", "echo broken >&2; exit 2"}, services.env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Artifact inspection failed: broken\n");
}

TEST_F(TaskLaunch, AReopenFindsTheRunningTaskAndOpensItsLinkAgainWithoutAStart) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(save_agent_cursor(kTask, 7));
  const auto events_before = app.events().size();
  auto reopened = open_cloud_sandbox_session({std::string(kTask), true}, services);
  ASSERT_TRUE(reopened) << reopened.error().chain();
  EXPECT_TRUE(reopened->reopened);
  EXPECT_EQ(starts().size(), 1u);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1].cursor, 7u);
  EXPECT_EQ(app.events().size(), events_before);
  reopened->link_opened();
  const auto events = app.events();
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back().first, "sandbox_lifecycle");
  EXPECT_EQ(events.back().second["phase"], "running");

  // A stopped task is launched again, and a launch that fails while the
  // caller keeps the task does not stop it.
  ASSERT_TRUE(request_cloud_task_stop(kTask, services.env));
  cloud.script("POST", "/v1/tasks/" + std::string(kTask) + "/start",
               {{{"status", 400}, {"body", {{"error", "Not today"}}}}});
  auto kept = open_cloud_sandbox_session({std::string(kTask), true, true}, services);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), "Not today");
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + std::string(kTask) + "/stop").size(), 1u);
}

// The ignore file's write is bounded: one that outlives its limit is logged
// as late, one the task refuses with the task's reason, and the launch goes
// on either way.
TEST_F(TaskLaunch, AnIgnoreFileNotWrittenIsLoggedAndTheLaunchGoesOn) {
  quorvel::testing::LogCapture log;
  services.attachment_time_limit = 300ms;
  const std::string write = "/v1/tasks/" + std::string(kTask) + "/fs/write";
  // The home marker's write passes; the ignore file's answers too late.
  cloud.script("POST", write, {{{"through", true}}, {{"delayMs", 2000}, {"through", true}}});
  ASSERT_TRUE(open());
  EXPECT_TRUE(log.contains("sandbox " + std::string(kTask) +
                           ": the attachments ignore file was not written in time"))
      << log.text();

  ASSERT_TRUE(request_cloud_task_stop(kTask, services.env));
  const Json refused = {{"status", 500}, {"body", {{"error", "read-only workspace"}}}};
  cloud.script("POST", write, {refused, refused}, true);
  ASSERT_TRUE(open());
  const std::string text = log.text();
  EXPECT_NE(text.find("sandbox " + std::string(kTask) +
                      ": the attachments ignore file was not written: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("read-only workspace"), std::string::npos) << text;
}

// The write has one limit over every send and every wait while no sandbox is
// free: a send after a wait gets only what is left, and a wait that would
// pass the limit ends the write; either way the write is late, not refused.
TEST_F(TaskLaunch, AnIgnoreFileWaitingForAFreeSandboxIsLateWithinOneLimit) {
  quorvel::testing::LogCapture log;
  const std::string write = "/v1/tasks/" + std::string(kTask) + "/fs/write";
  const std::string late = "sandbox " + std::string(kTask) + ": the attachments ignore file was ";
  const Json busy_body{{"error", "No cloud sandbox is free right now, try later"}};
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    Json answers;
  } cases[] = {
      // 0.4 s, a wait of 1 s, then a send that would answer at 2.4 s.
      {"a send after a wait", 1500ms,
       Json::array({{{"through", true}},
                    {{"status", 503},
                     {"delayMs", 400},
                     {"headers", {{"retry-after", "1"}}},
                     {"body", busy_body}},
                    {{"delayMs", 1000}, {"through", true}}})},
      // A relaunch (its home marker matches, so the ignore file is the only
      // write): the first wait of the schedule, 5 s, is longer than the limit.
      {"a wait past the limit", 300ms,
       Json::array(
           {{{"status", 503}, {"body", busy_body}}, {{"status", 503}, {"body", busy_body}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.attachment_time_limit = c.limit;
    if (!starts().empty()) {
      ASSERT_TRUE(request_cloud_task_stop(kTask, services.env));
    }
    cloud.script("POST", write, c.answers, true);
    const auto logged_before = log.text().size();
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(open());
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.limit + 800ms);
    const std::string text = log.text().substr(logged_before);
    EXPECT_NE(text.find(late + "not written in time"), std::string::npos) << text;
    EXPECT_EQ(text.find(late + "not written: "), std::string::npos) << text;
  }
}

// A reopen whose client cannot be built says so before the launch is tried.
TEST_F(TaskLaunch, AReopenWithoutAClientIsLoggedBeforeTheLaunch) {
  quorvel::testing::LogCapture log;
  services.env.endpoint = "ftp://127.0.0.1:1";
  auto opened = open_cloud_sandbox_session({std::string(kTask), true}, services);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(log.contains("sandbox " + std::string(kTask) + ": no reopen: ")) << log.text();
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(TaskLaunch, AnOlderRecordKeepsTheTreesItHoldsAndItsDeclaredVariables) {
  // The first schema held both trees in the record itself.
  State older;
  older.schema = kStateSchema;
  older.id = std::string(kTask);
  older.name = sandbox_name(kTask);
  older.source = repo.path().string();
  older.backend = SandboxBackend::kCloud;
  older.baseline = {{"README", File{hash::base64_encode("hello\n"), false}}};
  older.current = older.baseline;
  older.current.emplace(".quorvel/sandbox.json",
                        File{hash::base64_encode(R"({"env":{"FOO":"bar"}})"), false});
  const auto dir = sandbox_dir(kTask).value();
  std::ofstream(dir / std::string(kStateFileName), std::ios::trunc) << json::write(older);

  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().chain();
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0]["body"]["env"], (Json{{"FOO", "bar"}}));
  const auto state = load_sandbox_manifest(kTask);
  ASSERT_TRUE(state) << state.error().chain();
  EXPECT_EQ(state->baseline, older.baseline);
  EXPECT_EQ(state->current, older.current);
  EXPECT_TRUE(state->seeded);
}

TEST_F(TaskLaunch, ARetiredLocalTaskIsNotOpened) {
  Metadata retired = record();
  retired.backend = SandboxBackend::kRetired;
  ASSERT_TRUE(record_cloud_sandbox_state(retired, retired.baseline, retired.current));
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), kRetiredLocalTask);
  EXPECT_EQ(inspect_sandbox_artifacts(std::nullopt, kTask, {"true"}, services.env).error().text(),
            kRetiredLocalTask);
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace quorvel::sandbox::testing
