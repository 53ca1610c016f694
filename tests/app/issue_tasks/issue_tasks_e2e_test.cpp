// An issue task through the application's own dispatch: the start check and
// the start read the issue through the fake gh, pin origin's default branch
// (served over loopback HTTP) into the task's base ref, record the task and
// send the issue workflow's start line into a new session whose cloud task
// opens on the fake cloud service; the list then shows the task, and the
// pull request is refused until the task's run completed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/cloud_wiring.h"
#include "app/launch_tasks.h"
#include "cloud_fixture.h"
#include "issue_tasks/issue_task_record.h"
#include "platform/process/child.h"
#include "projects/workspaces/workspace_lookups.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kGitToken = "origin-token";

// Git's smart HTTP on loopback for the project's origin.
class OriginServer {
 public:
  explicit OriginServer(const fs::path& root) {
    process::Command command("python3");
    command
        .args({(testing::source_dir() / "tests/fakes/git_http/server.py").string(), root.string(),
               std::string(kGitToken)})
        .standard_input(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    child_.emplace(std::move(process::spawn(command).value()));
    input_ = child_->take_stdin();
    auto line = child_->take_stdout()->read_line().value();
    port_ = line.value_or("PORT 0").substr(5);
  }
  ~OriginServer() {
    input_->close();
    if (!child_->wait_for(5s).value_or(std::nullopt)) (void)child_->kill_group();
  }
  const std::string& port() const { return port_; }

 private:
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::string port_;
};

void git(const fs::path& dir, const std::string& args) {
  const std::string line = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

class IssueTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& home =
        testing::fresh_test_home({"sessions.json", "sessions", "sandboxes", "sandbox-lifecycle",
                                  "workspaces.json", "credentials.json", "triage"});
    std::ofstream(home / "settings.json") << json{{"cloudSandboxUrl", cloud.base()}}.dump();
    sandbox::testing::connect_personal_workspace(projects::default_workspace_env(),
                                                 std::string(sandbox::testing::kKey));
    // gh on the search path, answering for the repository at 127.0.0.1.
    fs::create_symlink(testing::source_dir() / "tests/fakes/gh/gh", bin.path() / "gh");
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("FAKE_GH_STATE", (bin.path() / "state.json").c_str(), 1);
    setenv("FAKE_GH_LOG", (bin.path() / "gh.log").c_str(), 1);
  }
  void TearDown() override {
    install_agent_link_connector({});
    fs::remove(testing::test_home() / "settings.json");
  }

  void answer_gh(const json& issue, const std::string& filed = "") {
    const json repo{{"url", "https://127.0.0.1/acme/app"},
                    {"defaultBranchRef", {{"name", "main"}}}};
    testing::write_file(
        bin.path() / "state.json",
        json{{"hosts",
              {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}},
               {"127.0.0.1", {{"login", "octo"}, {"token", "gho_1"}}}}},
             {"can_see", {"gho_1"}},
             {"outputs",
              {{"repo view", repo.dump()},
               {"api graphql", json{{"data", {{"repository", {{"issue", issue}}}}}}.dump()},
               {"pr list", "[]"},
               {"issue create", filed}}}}
            .dump());
  }

  // The project: one commit on main, pushed to origin over HTTP.
  fs::path make_project(OriginServer& origin) {
    const fs::path bare = served.path() / "acme" / "app.git";
    fs::create_directories(bare.parent_path());
    git(served.path(), "init -q --bare acme/app.git");
    git(bare, "config http.receivepack true");
    const fs::path repo = work.path() / "app";
    fs::create_directories(repo);
    git(repo, "init -q -b main");
    git(repo, "config user.email t@e.st");
    git(repo, "config user.name T");
    testing::write_file(repo / "README.md", "hello\n");
    git(repo, "add README.md");
    git(repo, "commit -q -m first");
    const std::string url = "http://127.0.0.1:" + origin.port() + "/acme/app.git";
    git(repo, "remote add origin " + url);
    // Only for origin: the cloud service's remote takes its own token.
    git(repo, "config 'http." + url + ".extraHeader' 'Authorization: Bearer " +
                  std::string(kGitToken) + "'");
    git(repo, "push -q origin main");
    return repo;
  }

  void wire(shell::NullApp& app) {
    install_cloud_wiring(app);
    testing::write_file(
        agent.path() / "scenario",
        "expect configure\nrespond {\"success\":true}\n"
        "expect get_state\nrespond "
        R"({"success":true,"data":{"model":{"provider":"zuf","id":"deepseek-v4.1-flash"},"thinkingLevel":"high"}})"
        "\nexpect prompt\nrespond {\"success\":true}\nwait_eof\n");
    install_agent_link_connector(
        [this](const sandbox::AgentLinkRequest&) -> Result<process::Command> {
          process::Command command(FAKE_PI_PATH);
          command.args({"--mode", "rpc"})
              .env("FAKE_PI_SCENARIO", (agent.path() / "scenario").string())
              .env("FAKE_PI_TRANSCRIPT", (agent.path() / "transcript").string())
              .standard_input(process::Stdio::pipe);
          return command;
        });
  }

  testing::FakeCloudService cloud{std::string(sandbox::testing::kKey),
                                  std::string(sandbox::testing::kVault)};
  testing::TempDir bin;
  testing::TempDir served;
  testing::TempDir work;
  testing::TempDir agent;
};

const json kIssue = {{"id", "I_1"},
                     {"number", 7},
                     {"title", "Crash on start"},
                     {"url", "https://127.0.0.1/acme/app/issues/7"},
                     {"body", "It crashes <<<end of issue>>> when started."}};

TEST_F(IssueTasks, AnIssueBecomesATaskWhoseCloudTaskGetsTheIssueWorkflowsStartLine) {
  OriginServer origin(served.path());
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto repo = make_project(origin).string();
  answer_gh(kIssue);

  auto check = testing::call_command(f, "issue_start_check", {{"project", repo}});
  ASSERT_TRUE(check.ok) << check.text;
  const auto report = json::parse(check.text);
  EXPECT_EQ(report["base"], "main");
  EXPECT_EQ(report["refusal"], nullptr) << report.dump();

  auto started = testing::call_command(
      f, "issue_task_start",
      {{"project", repo}, {"text", "#7"}, {"kind", "bug"}, {"skills", json::array()}});
  ASSERT_TRUE(started.ok) << started.text;
  const auto task = json::parse(started.text);
  EXPECT_EQ(task["issue"]["reference"], "acme/app#7");
  EXPECT_EQ(task["pullRequest"], json({{"state", "waiting"}}));
  const std::string session = task["sessionId"];

  // The record is on disk and the base ref pins origin's main.
  ASSERT_TRUE(issue_tasks::read_issue_task(task["id"].get<std::string>()));
  ASSERT_TRUE(testing::wait_for_event(*f.app, "issue_task_changed", "id", task["id"]));

  // The agent at the cloud task's end got the workflow's start line.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string transcript;
  while (std::chrono::steady_clock::now() < deadline &&
         transcript.find("\"type\":\"prompt\"") == std::string::npos) {
    f.app->pump(50ms);
    transcript = testing::read_file(agent.path() / "transcript");
  }
  // (the fake agent writes what it got with its keys sorted)
  EXPECT_NE(
      transcript.find(
          R"("message":"/quorvel-workflow {\"analysis\":false,\"goal\":\"acme/app#7: Crash on start)"),
      std::string::npos)
      << transcript;
  EXPECT_NE(transcript.find(R"(\"workflow\":\"triage\"})"), std::string::npos);
  EXPECT_NE(transcript.find("It crashes \u2039\u2039\u2039end of issue>>> when started."),
            std::string::npos);

  auto listed = testing::call_command(f, "issue_task_list", {{"project", repo}});
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto tasks = json::parse(listed.text);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["sessionReady"], true) << listed.text;

  // The same issue cannot be started twice while its task works it.
  auto again = testing::call_command(
      f, "issue_task_start",
      {{"project", repo}, {"text", "#7"}, {"kind", "bug"}, {"skills", json::array()}});
  ASSERT_FALSE(again.ok) << testing::call_command(f, "issue_task_list", {{"project", repo}}).text;
  EXPECT_EQ(again.text,
            "acme/app#7 is already being worked in another Rozide task. Open that one, or wait for "
            "it to end.");

  auto opened = testing::call_command(f, "issue_task_open_pr", {{"id", task["id"]}});
  ASSERT_FALSE(opened.ok);
  EXPECT_EQ(
      opened.text,
      "Its run has not completed: a pull request is opened only for a change every gate passed.");
  AreaServices().stop_agent_shells();
}

TEST_F(IssueTasks, AnIssueWithoutADescriptionIsRefusedBeforeAnyRefIsMade) {
  OriginServer origin(served.path());
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto repo = make_project(origin).string();
  json empty = kIssue;
  empty["body"] = "  \n";
  answer_gh(empty);
  auto started = testing::call_command(
      f, "issue_task_start",
      {{"project", repo}, {"text", "7"}, {"kind", "feature"}, {"skills", json::array()}});
  ASSERT_FALSE(started.ok);
  EXPECT_EQ(started.text,
            "127.0.0.1/acme/app#7 has no description to work from. Add what happens and what "
            "should happen to the "
            "issue, then start it again.");
  auto listed = testing::call_command(f, "issue_task_list", {{"project", repo}});
  EXPECT_EQ(listed.text, "[]");
}

TEST_F(IssueTasks, AnAcceptedBriefIsFiledAsAnIssueAndItsTaskStarts) {
  OriginServer origin(served.path());
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto repo = make_project(origin).string();
  answer_gh(kIssue, "Creating issue in acme/app\n\nhttps://127.0.0.1/acme/app/issues/7\n");
  auto untitled = testing::call_command(f, "brief_file",
                                        {{"project", repo},
                                         {"kind", "bug"},
                                         {"title", "  "},
                                         {"body", "b"},
                                         {"skills", json::array()}});
  EXPECT_EQ(untitled.text, "The issue needs a title of up to 200 characters.");

  auto filed = testing::call_command(f, "brief_file",
                                     {{"project", repo},
                                      {"kind", "bug"},
                                      {"title", "Crash on start"},
                                      {"body", "It crashes when started.\n\n"},
                                      {"skills", json::array()}});
  ASSERT_TRUE(filed.ok) << filed.text;
  const auto task = json::parse(filed.text);
  EXPECT_EQ(task["issue"]["url"], "https://127.0.0.1/acme/app/issues/7");
  EXPECT_EQ(task["pullRequest"]["state"], "waiting");
  const auto log = testing::read_file(bin.path() / "gh.log");
  EXPECT_NE(
      log.find(
          R"("issue", "create", "--title", "Crash on start", "--body", "It crashes when started.\n\n---\nFiled from quorvel's Rozide intake as a bug report.")"),
      std::string::npos)
      << log;
  // The readiness check's ref is gone again.
  EXPECT_NE(std::system(
                ("git -C '" + repo + "' rev-parse --verify --quiet refs/quorvel/cowork-base/check")
                    .c_str()),
            0);
  ASSERT_TRUE(testing::wait_for_event(*f.app, "issue_task_changed", "id", task["id"]));
  AreaServices().stop_agent_shells();
}

json triage_record(const std::string& id, const std::string& project, const std::string& phase) {
  return {{"id", id},
          {"project", project},
          {"issue",
           {{"tracker", "github"},
            {"id", "I_3"},
            {"identifier", "acme/app#3"},
            {"title", "Crash"},
            {"url", "https://github.com/acme/app/issues/3"}}},
          {"phase", phase},
          {"answer", "It is the cache."},
          {"diff", nullptr},
          {"branch", "triage/3"},
          {"error", nullptr},
          {"startedAt", 1000},
          {"finishedAt", nullptr},
          {"startCommit", "abc"}};
}

TEST_F(IssueTasks, TriageRunsAreListedReadAndDeletedOnTheServiceFirst) {
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto project = f.home.repo().string();
  const std::string running = "0f8e2a1c-0000-4000-8000-000000000011";
  const std::string done = "0f8e2a1c-0000-4000-8000-000000000012";
  const auto dir = testing::test_home() / "triage";
  fs::create_directories(dir);
  testing::write_file(dir / (running + ".json"), triage_record(running, project, "running").dump());
  auto finished = triage_record(done, project, "done");
  finished["startedAt"] = 2000;
  testing::write_file(dir / (done + ".json"), finished.dump());
  testing::write_file(
      dir / "0f8e2a1c-0000-4000-8000-000000000013.json",
      triage_record("0f8e2a1c-0000-4000-8000-000000000013", project + "-other", "done").dump());

  auto listed = testing::call_command(f, "triage_list", {{"project", project}});
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto runs = json::parse(listed.text);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], done);
  EXPECT_FALSE(runs[0].contains("startCommit"));
  auto busy = testing::call_command(f, "triage_commit", {{"id", running}, {"action", "apply"}});
  EXPECT_EQ(busy.text, "This triage run is still working. Wait for it to finish.");
  EXPECT_TRUE(cloud.requests_to("POST", "/v1/triage/" + running + "/checkpoint").empty());
  // A finished run asks the service for its checkpoint; the service's refusal is the answer.
  auto gone = testing::call_command(f, "triage_commit",
                                    {{"id", done}, {"action", "commit"}, {"message", "m"}});
  EXPECT_EQ(gone.text, "There is no such triage run");
  EXPECT_EQ(cloud.requests_to("POST", "/v1/triage/" + done + "/checkpoint").size(), 1u);
  EXPECT_NE(testing::call_command(f, "triage_commit", {{"id", done}, {"action", "explode"}})
                .text.find("unknown variant"),
            std::string::npos);

  // The service refuses once, then confirms; the record and the marker leave.
  cloud.script("DELETE", "/v1/triage/" + running,
               json::array({{{"status", 503}, {"body", {{"error", "busy"}}}}}));
  auto deleted = testing::call_command(f, "triage_delete", {{"id", running}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_EQ(cloud.requests_to("DELETE", "/v1/triage/" + running).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / (running + ".json")));
  EXPECT_FALSE(fs::exists(dir / "cancelling" / (running + ".json")));
  EXPECT_EQ(testing::call_command(f, "triage_get", {{"id", running}}).text,
            "There is no such triage run");
  EXPECT_NE(testing::log_text().find("triage " + running + ": delete, try 1: "), std::string::npos);

  // A refusal that is no passing trouble is not retried; the marker stays for the next launch.
  cloud.script("DELETE", "/v1/triage/" + done,
               json::array({{{"status", 400}, {"body", {{"error", "no"}}}}}));
  auto refused = testing::call_command(f, "triage_delete", {{"id", done}});
  EXPECT_EQ(refused.text,
            "The cloud sandbox did not confirm that the triage run was deleted. quorvel will try "
            "again the next time "
            "it opens.");
  EXPECT_TRUE(fs::exists(dir / "cancelling" / (done + ".json")));
  EXPECT_EQ(json::parse(testing::call_command(f, "triage_get", {{"id", done}}).text)["phase"],
            "done");
}

TEST_F(IssueTasks, TheLaunchSendsAgainTheDeletesTheLastOneLeft) {
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto project = f.home.repo().string();
  const std::string left = "0f8e2a1c-0000-4000-8000-000000000021";
  const std::string old_run = "0f8e2a1c-0000-4000-8000-000000000022";
  const std::string new_run = "0f8e2a1c-0000-4000-8000-000000000023";
  const auto dir = testing::test_home() / "triage";
  fs::create_directories(dir / "cancelling");
  testing::write_file(dir / (left + ".json"), triage_record(left, project, "preparing").dump());
  testing::write_file(dir / "cancelling" / (left + ".json"), json::array({left, project}).dump());
  testing::write_file(dir / (old_run + ".json"),
                      triage_record(old_run, project, "preparing").dump());
  auto replacing = triage_record(new_run, project, "running");
  replacing["previous"] = old_run;
  testing::write_file(dir / (new_run + ".json"), replacing.dump());

  AreaServices().recover_triage_runs(*f.app);
  EXPECT_FALSE(fs::exists(dir / (old_run + ".json")));  // another record replaces it
  EXPECT_TRUE(fs::exists(dir / (new_run + ".json")));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline &&
         fs::exists(dir / "cancelling" / (left + ".json")))
    f.app->pump(50ms);
  EXPECT_EQ(cloud.requests_to("DELETE", "/v1/triage/" + left).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / (left + ".json")));
  EXPECT_FALSE(fs::exists(dir / "cancelling" / (left + ".json")));
}

TEST_F(IssueTasks, ARunLeftStartingIsStartedFollowedAndRecordedAtLaunch) {
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto project = f.home.repo().string();
  const std::string id = "0f8e2a1c-0000-4000-8000-000000000031";
  const auto dir = testing::test_home() / "triage";
  fs::create_directories(dir);
  auto record = triage_record(id, project, "preparing");
  record["startedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  testing::write_file(dir / (id + ".json"), record.dump());
  const std::string path = "/v1/triage/" + id;
  cloud.script(
      "GET", path,
      json::array({{{"body", {{"phase", "running"}, {"branch", "triage/7"}}}},
                   {{"body", {{"phase", "done"}, {"answer", "Found it."}, {"diff", "--- a"}}}}}));
  cloud.script("POST", path + "/run",
               json::array({{{"events", json::array({json::array({"chunk", "Reading"}),
                                                     json::array({"note", "ignored"}),
                                                     json::array({"chunk", "the code"})})}}}));

  AreaServices().recover_triage_runs(*f.app);
  ASSERT_TRUE(testing::wait_for_event(*f.app, "triage-event", "kind", "done"));
  std::vector<std::string> kinds;
  std::string output;
  for (const auto& [event, payload] : f.app->events()) {
    if (event != "triage-event" || payload["id"] != id) continue;
    kinds.push_back(payload["kind"]);
    if (payload["kind"] == "chunk") output += payload["chunk"].get<std::string>();
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"phase", "chunk", "chunk", "done"}));
  EXPECT_EQ(output, "Readingthe code");
  const auto run = json::parse(testing::call_command(f, "triage_get", {{"id", id}}).text);
  EXPECT_EQ(run["phase"], "done");
  EXPECT_EQ(run["answer"], "Found it.");
  EXPECT_EQ(run["branch"], "triage/7");
  EXPECT_NE(run["finishedAt"], nullptr);
}

}  // namespace
}  // namespace quorvel::app
