// An issue task through the application's own dispatch: the start check and
// the start read the issue through the fake gh, pin origin's default branch
// (served over loopback HTTP) into the task's base ref, record the task and
// send the issue workflow's start line into a new session whose cloud task
// opens on the fake cloud service; the list then shows the task, and the
// pull request is refused until the task's run completed. Once it has, the
// task's cloud work is checkpointed, proven against the files its final gate
// checked, pushed to origin and opened as a draft through the fake gh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/cloud_wiring.h"
#include "app/issue_wiring.h"
#include "app/launch_tasks.h"
#include "app/workflow_wiring.h"
#include "cloud_fixture.h"
#include "harness/workflow_hooks.h"
#include "issue_tasks/issue_pull_request.h"
#include "issue_tasks/issue_task_record.h"
#include "issue_tasks/pull_request_evidence.h"
#include "issue_tasks/triage_cloud.h"
#include "platform/process/child.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/store/cloud_services.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"
#include "testing/git_repo.h"
#include "testing/test_home.h"
#include "workflow/engine/issue_tasks.h"
#include "workflow/records/sample_run.h"
#include "workflow/runs/launch_registry.h"
#include "workflow/runs/run_loading.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::app {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both ends of the fake origin use this value: the server gets it as an argument, and
// make_project() puts it in the checkout's Authorization header. Change it in one place only and
// the fetches and pushes no longer match the server.
constexpr std::string_view kGitToken = "origin-token";

// Git's smart HTTP on loopback for the project's origin.
class OriginServer {
 public:
  // Starts the server and blocks until it has printed its first line, so the port is known once
  // the constructor returns. "PORT " is five characters, so "PORT 40123" gives "40123"; when the
  // output ends without a line the fallback gives "0".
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
  // Closing the server's input asks it to leave. If it has not gone within five seconds, or the
  // wait itself fails, value_or(std::nullopt) makes both cases look alike and the whole process
  // group is killed, so no server outlives its test.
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

class IssueTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& home =
        testing::fresh_test_home({"sessions.json", "sessions", "sandboxes", "sandbox-lifecycle",
                                  "workspaces.json", "credentials.json", "triage"});
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything reads it. It sends the application's cloud requests to the fake service.
    std::ofstream(home / "settings.json") << json{{"cloudSandboxUrl", cloud.base()}}.dump();
    // The key stored for the workspace is the one the fake service was constructed with, below;
    // the two have to agree for requests to be accepted.
    sandbox::testing::connect_personal_workspace(projects::default_workspace_env(),
                                                 std::string(sandbox::testing::kKey));
    // gh on the search path, answering for the repository at 127.0.0.1.
    fs::create_symlink(testing::source_dir() / "tests/fakes/gh/gh", bin.path() / "gh");
    // The test's folder goes in front, so a plain "gh" finds the fake before any installed one.
    // Each test puts its own new folder first, which also hides the folder of the test before it.
    const std::string path = bin.path().string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("FAKE_GH_STATE", (bin.path() / "state.json").c_str(), 1);
    setenv("FAKE_GH_LOG", (bin.path() / "gh.log").c_str(), 1);
  }
  // The connector and the hooks are installed for the whole process. The connector made in wire()
  // captures this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override {
    install_agent_link_connector({});
    harness::install_workflow_hooks({});
    fs::remove(testing::test_home() / "settings.json");
  }

  // Writes what the fake gh will answer. "outputs" maps a subcommand to the raw text it prints,
  // which is why the JSON answers are dumped to strings inside the outer JSON. The issue sits
  // under data.repository.issue, as a GraphQL reply nests it. Both hosts are signed in, because
  // the repository's address uses 127.0.0.1. `filed` is what "issue create" prints and matters
  // only to the test that files a brief.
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
               {"issue create", filed}}},
             {"pulls", json::array()},
             {"pull_url", "https://127.0.0.1/acme/app/pull/"}}
            .dump());
  }

  // The project: one commit on main, pushed to origin over HTTP.
  fs::path make_project(OriginServer& origin) {
    // The bare repository's place below the served folder is the path of its URL, /acme/app.git,
    // and that path also supplies the "acme/app" seen in the issue references.
    const fs::path bare = served.path() / "acme" / "app.git";
    fs::create_directories(bare.parent_path());
    testing::git(served.path(), {"init", "-q", "--bare", "acme/app.git"});
    // Git's HTTP backend turns down pushes from users the web server has not identified unless
    // this is set.
    testing::git(bare, {"config", "http.receivepack", "true"});
    const fs::path repo = work.path() / "app";
    fs::create_directories(repo);
    testing::git(repo, {"init", "-q", "-b", "main"});
    testing::git(repo, {"config", "user.email", "t@e.st"});
    testing::git(repo, {"config", "user.name", "T"});
    testing::write_file(repo / "README.md", "hello\n");
    testing::git(repo, {"add", "README.md"});
    testing::git(repo, {"commit", "-q", "-m", "first"});
    const std::string url = "http://127.0.0.1:" + origin.port() + "/acme/app.git";
    testing::git(repo, {"remote", "add", "origin", url});
    // Only for origin: the cloud service's remote takes its own token.
    testing::git(repo, {"config", "http." + url + ".extraHeader",
                        "Authorization: Bearer " + std::string(kGitToken)});
    // The push needs the header configured just above. Afterwards origin's main and the local HEAD
    // are the same commit, which the pull request test relies on when it takes HEAD as the
    // expected base.
    testing::git(repo, {"push", "-q", "origin", "main"});
    return repo;
  }

  // Handed to DispatchedApp as its set-up step. The scenario is a script for the fake agent: it
  // expects configure, get_state and prompt in that order, answers each, and then stays until its
  // input is closed.
  void wire(shell::NullApp& app) {
    install_cloud_wiring(app);
    testing::write_file(
        agent.path() / "scenario",
        "expect configure\nrespond {\"success\":true}\n"
        "expect get_state\nrespond "
        R"({"success":true,"data":{"model":{"provider":"zuf","id":"deepseek-v4.1-flash"},"thinkingLevel":"high"}})"
        "\nexpect prompt\nrespond {\"success\":true}\nwait_eof\n");
    // In place of a link to an agent in the cloud, the connector returns a command that runs the
    // fake agent locally. What that agent receives goes into the transcript file, which the tests
    // poll to learn that the prompt arrived.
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
  // bin holds the gh link with its state and log, served the bare repositories, work the
  // checkouts, and agent the scenario and transcript. Being fixture members, they outlive the
  // locals of a test, so the origin server and the application are gone before their folders are
  // removed.
  testing::TempDir bin;
  testing::TempDir served;
  testing::TempDir work;
  testing::TempDir agent;
};

// The address matches the repository that answer_gh() describes. The body contains a <<<end of
// issue>>> marker on purpose, so that the start test can see what becomes of it in the prompt.
const json kIssue = {{"id", "I_1"},
                     {"number", 7},
                     {"title", "Crash on start"},
                     {"url", "https://127.0.0.1/acme/app/issues/7"},
                     {"body", "It crashes <<<end of issue>>> when started."}};

TEST_F(IssueTasks, AnIssueBecomesATaskWhoseCloudTaskGetsTheIssueWorkflowsStartLine) {
  // Declared before the application and therefore destroyed after it, so git commands the
  // application still runs find a server to talk to.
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
  // The host is left out of the task's reference, although the issue's URL carries it.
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
    // The application's loop has to be pumped for the session to get on; sleeping here would leave
    // its queued work waiting. When 60 seconds pass without a prompt the loop simply ends, and the
    // expectations below fail and print the transcript.
    f.app->pump(50ms);
    transcript = testing::read_file(agent.path() / "transcript");
  }
  // (the fake agent writes what it got with its keys sorted)
  EXPECT_NE(
      transcript.find(
          R"("message":"/quorvel-workflow {\"analysis\":false,\"goal\":\"acme/app#7: Crash on start)"),
      std::string::npos)
      << transcript;
  // "workflow" sorts last among the keys, so the match can include the closing brace. The
  // backslashes are literally in the transcript, because the start line is JSON inside a JSON
  // string.
  EXPECT_NE(transcript.find(R"(\"workflow\":\"triage\"})"), std::string::npos);
  // Each < of the body's marker arrives as U+2039 while >>> is left alone, so issue text cannot
  // bring a literal <<< into the prompt.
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
            "acme/app#7 is already being worked in another issue task. Open that one, or wait for "
            "it to end.");

  // The fake agent has merely acknowledged the prompt, so no completed run exists for this session
  // and the request has to be refused.
  auto opened = testing::call_command(f, "issue_task_open_pr", {{"id", task["id"]}});
  ASSERT_FALSE(opened.ok);
  EXPECT_EQ(
      opened.text,
      "Its run has not completed: a pull request is opened only for a change every gate passed.");
  // The fake agent stays until its input closes, so the agents are stopped here, while the
  // application and the origin server still exist.
  AreaServices().stop_agent_shells();
}

TEST_F(IssueTasks, AnIssueWithoutADescriptionIsRefusedBeforeAnyRefIsMade) {
  OriginServer origin(served.path());
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto repo = make_project(origin).string();
  // Spaces and a line break count as no description. The issue is given as "7" here and as "#7" in
  // the start test, and both forms name the same issue.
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
  // The refused start must leave no task behind, so the project's list is still empty.
  auto listed = testing::call_command(f, "issue_task_list", {{"project", repo}});
  EXPECT_EQ(listed.text, "[]");
}

TEST_F(IssueTasks, StoreFoldersThatCannotBeListedAnswerWithTheSystemsSentence) {
  testing::DispatchedApp f(json::array());
  const auto triage = testing::test_home() / "triage";
  // A plain file takes the place of a folder, first of triage/issues and then of triage itself.
  // With the first, only the issue tasks are unreadable and triage_list must still succeed; with
  // the second, both commands must fail. remove_all() at the top of each round clears what the
  // previous one left, and the parent is made again before the file is written.
  for (const auto& blocked : {triage / "issues", triage}) {
    fs::remove_all(triage);
    fs::create_directories(blocked.parent_path());
    testing::write_file(blocked, "not a folder");
    for (const char* command : {"issue_task_list", "triage_list"}) {
      auto listed = testing::call_command(f, command, {{"project", "/p"}});
      if (blocked != triage && std::string_view(command) == "triage_list") {
        EXPECT_TRUE(listed.ok) << listed.text;
        continue;
      }
      EXPECT_FALSE(listed.ok) << command;
      // ENOTDIR is the error for listing a path that is not a folder. Its wording is taken from
      // the same error class and not spelled out here.
      EXPECT_EQ(listed.text, Error::from_errno(ENOTDIR).text()) << command << " " << blocked;
    }
  }
  fs::remove_all(triage);
}

TEST_F(IssueTasks, AnAcceptedBriefIsFiledAsAnIssueAndItsTaskStarts) {
  OriginServer origin(served.path());
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto repo = make_project(origin).string();
  // The text imitates gh, which prints a progress line and then the new issue's address. The
  // started task must carry that address, number 7 included.
  answer_gh(kIssue, "Creating issue in acme/app\n\nhttps://127.0.0.1/acme/app/issues/7\n");
  // A title of blanks only counts as missing.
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
  // The brief's trailing line breaks are trimmed before the footer is added, so exactly one blank
  // line stands before the rule. The raw string matches \n as two characters, the way the log
  // escapes it.
  EXPECT_NE(
      log.find(
          R"("issue", "create", "--title", "Crash on start", "--body", "It crashes when started.\n\n---\nFiled from Quorvel's issue intake as a bug report.")"),
      std::string::npos)
      << log;
  // The readiness check's ref is gone again.
  const auto check_ref = testing::run_git_in(
      repo, {"rev-parse", "--verify", "--quiet", "refs/quorvel/cowork-base/check"});
  // The first check says that git ran at all, the second that it found nothing: rev-parse --verify
  // --quiet exits with a failure and no message when the ref is missing.
  ASSERT_TRUE(check_ref);
  EXPECT_FALSE(check_ref->success());
  ASSERT_TRUE(testing::wait_for_event(*f.app, "issue_task_changed", "id", task["id"]));
  AreaServices().stop_agent_shells();
}

// git's trimmed output, or "" when it fails; `args` are words split at spaces.
std::string git_out(const fs::path& dir, const std::string& args) {
  // Splitting at white space means that no argument can contain a space or rely on quotes.
  // "rev-parse --verify --quiet refs/x" becomes four words.
  std::vector<std::string> words;
  std::istringstream split(args);
  for (std::string word; split >> word;) words.push_back(word);
  const auto ran = testing::run_git_in(dir, words);
  // A failed command and one that prints nothing look the same to the caller. The checks for
  // absent refs use this: a missing ref gives "" whether git fails, as rev-parse does, or succeeds
  // without output, as ls-remote does.
  if (!ran || !ran->success()) return "";
  std::string out = ran->standard_output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The newest "issue_task_changed" of `id` once its pull request is in `state`.
json wait_for_pull_request(shell::NullApp& app, const std::string& id, const std::string& state,
                           std::size_t after = 0) {
  // Searches from the newest event down to index `after`, so a caller can pass the number of
  // events seen so far and ignore older ones. With 43 events and after = 40, the indices 42, 41
  // and 40 are looked at. Running out of time gives a null json, which the callers compare with
  // nullptr.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto events = app.events();
    for (std::size_t i = events.size(); i > after; --i) {
      const auto& [event, payload] = events[i - 1];
      // The event's name is tested first, so the fields are looked up only in payloads of this
      // kind.
      if (event == "issue_task_changed" && payload["id"] == id &&
          payload["pullRequest"]["state"] == state)
        return payload;
    }
    app.pump(50ms);
  }
  return nullptr;
}

// The session's issue run as the workflow store holds it once every gate
// passed: completed, with its passed run gate and, when given, the files
// that gate verified.
class IssueRunStore {
 public:
  // Writes a finished run straight into the workflow database, so the test needs no real run of
  // the workflow. Session, workflow name, status and issue are set to describe the task's own run.
  // It has a passed run gate but no verified files yet, which is the state the first refusal
  // depends on.
  IssueRunStore(std::string session, const json& issue) : session_(std::move(session)) {
    db_ = workflow::workflow_database_path().value();
    auto store = workflow::store::open_workflow_store(db_, workflow::store::current_host_epoch());
    auto run =
        workflow::sample_run("run-" + session_.substr(0, 8), session_, "sandbox:" + session_);
    run.workflow = "triage";
    run.status = workflow::WorkflowStatus::completed;
    run.issue = workflow::TriageIssue{issue["reference"].get<std::string>(),
                                      issue["url"].get<std::string>(),
                                      issue["title"].get<std::string>(), workflow::IssueKind::bug};
    workflow::GateReceipt gate;
    // verified() names this same attempt in its "attempt" field; the two must stay equal for the
    // files to belong to this gate.
    gate.attempt_id = "verify-1";
    gate.scope = workflow::GateScope::run;
    gate.outcome = workflow::GateOutcome::passed;
    run.evidence.gates.push_back(gate);
    id_ = run.id;
    EXPECT_TRUE(workflow::store::insert_new_run(
        *store, {workflow::serialize_workflow_run(run).value(), std::nullopt}));
  }
  // Replaces the whole set of verified files, so a second call has to list the earlier files
  // again. The change is made inside transition_run: the stored value is decoded, altered and
  // encoded again, and QV_TRY leaves with the error if either conversion fails, before the new
  // value is assigned.
  void verified(const json& files) {
    auto store = workflow::store::open_workflow_store(db_, workflow::store::current_host_epoch());
    ASSERT_TRUE(store);
    auto changed = workflow::store::transition_run(
        *store, id_, session_, [&](workflow::store::Json& value) -> Result<void> {
          auto run = QV_TRY(workflow::decode_workflow_run(value));
          run.verified_files = {{"attempt", "verify-1"}, {"cut", 0}, {"files", files}};
          value = QV_TRY(workflow::serialize_workflow_run(run));
          return ok();
        });
    ASSERT_TRUE(changed) << changed.error().chain();
  }

 private:
  std::string session_;
  std::string id_;
  fs::path db_;
};

TEST_F(IssueTasks, AFinishedIssueRunIsPushedFromItsBaseAndOpenedAsADraftPullRequest) {
  OriginServer origin(served.path());
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) {
    wire(app);
    install_workflow_wiring(app);
  });
  const fs::path repo = make_project(origin);
  // The commit make_project() pushed. It is read before the local edit below, and the edit is not
  // committed, so it names origin's main throughout the test.
  const std::string base = git_out(repo, "rev-parse HEAD");
  // An edit the user has not pushed: the task starts from origin's main without it.
  testing::write_file(repo / "README.md", "hello\nlocal edit\n");
  answer_gh(kIssue);

  auto started = testing::call_command(
      f, "issue_task_start",
      {{"project", repo.string()}, {"text", "#7"}, {"kind", "bug"}, {"skills", json::array()}});
  ASSERT_TRUE(started.ok) << started.text;
  const auto task = json::parse(started.text);
  const std::string id = task["id"], session = task["sessionId"];
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         testing::read_file(agent.path() / "transcript").find("\"type\":\"prompt\"") ==
             std::string::npos)
    f.app->pump(50ms);

  // The start commit holds the pinned base's files, its local start is that
  // base, the base ref is let go, and the agent's home carries the issue
  // workflow's named agents.
  const std::string start = git_out(repo, "rev-parse refs/quorvel/start/" + session);
  ASSERT_FALSE(start.empty());
  // The user's "local edit" line must be missing. git_out() trims the final line break, hence
  // "hello" without one.
  EXPECT_EQ(git_out(repo, "show " + start + ":README.md"), "hello");
  EXPECT_EQ(git_out(repo, "rev-parse refs/quorvel/local-start/" + start), base);
  // An empty answer means that the ref no longer exists.
  EXPECT_EQ(git_out(repo, "rev-parse --verify --quiet refs/quorvel/cowork-base/" + session), "");
  const auto starts = cloud.requests_to("POST", "/v1/tasks/" + session + "/start");
  ASSERT_FALSE(starts.empty());
  const json start_body = starts[0]["body"];
  // The expected files come from the workflows in force and not from a fixed list, so a workflow
  // added later is checked as well. The assertion above it matters, since an empty list would let
  // the loop pass without checking anything.
  const auto in_force = harness::workflow_hooks()->workflows_in_force();
  ASSERT_FALSE(in_force.empty());
  for (const auto& seat : in_force)
    EXPECT_TRUE(
        start_body["home"].contains(".quorvel/orchestration/agents/" + seat.name + "-plan.md"))
        << [&] {
             std::string keys;
             for (const auto& [path, entry] : start_body["home"].items()) keys += path + " ";
             return keys;
           }();

  // The task's work in the cloud: its branch on the service's git remote.
  auto client = sandbox::cloud_sandbox_client_for_project(repo.string());
  ASSERT_TRUE(client) << client.error().chain();
  // Asks the service for its git remote and a token, as a client would, so that the test can act
  // as the agent and push work there.
  const auto baseline =
      sandbox::send_cloud_request(*client, "POST", "/v1/repos/baseline",
                                  nlohmann::ordered_json{{"project", start_body["project"]}});
  ASSERT_TRUE(baseline) << baseline.error().chain();
  const std::string remote = (*baseline)["remote"], token = (*baseline)["token"];
  const fs::path cloud_work = work.path() / "cloud-task";
  fs::create_directories(cloud_work);
  // Passed with -c to single git commands, so the token applies to this remote alone and is not
  // kept in the repository's configuration.
  const std::string header = "http.extraHeader=Authorization: Bearer " + token;
  testing::git(cloud_work, {"init", "-q", "-b", "work"});
  testing::git(cloud_work, {"config", "user.email", "agent@e.st"});
  testing::git(cloud_work, {"config", "user.name", "Agent"});
  testing::git(cloud_work,
               {"-c", header, "fetch", "-q", remote, "refs/heads/quorvel/start-" + session});
  // The work begins at the start commit that the application pushed, so its parent there is not
  // origin's base. The checks on the pushed pull request commit further down rest on this
  // difference.
  testing::git(cloud_work, {"checkout", "-q", "-B", "work", "FETCH_HEAD"});
  testing::write_file(cloud_work / "README.md", "hello\nfixed\n");
  fs::create_directories(cloud_work / "tests");
  testing::write_file(cloud_work / "tests/crash_test.sh", "test -x app\n");
  testing::git(cloud_work, {"add", "-A"});
  testing::git(cloud_work, {"commit", "-q", "-m", "fix"});
  // Uses the application's own naming function, so the branch is the one it will look for.
  const std::string branch = sandbox::sandbox_branch_name(session);
  testing::git(cloud_work, {"-c", header, "push", "-q", remote, "HEAD:refs/heads/" + branch});
  const json checkpoint = {{"commit", git_out(cloud_work, "rev-parse HEAD")},
                           {"branch", branch},
                           {"remote", remote},
                           {"token", token},
                           {"changed", 0}};
  // The same commit is scripted several times because the attempts below ask for a checkpoint
  // again. The work stays the same between them, and what changes is the recorded files, the
  // stored task and origin's branch.
  cloud.script("POST", "/v1/tasks/" + session + "/checkpoint",
               json::array({{{"body", checkpoint}},
                            {{"body", checkpoint}},
                            {{"body", checkpoint}},
                            {{"body", checkpoint}},
                            {{"body", checkpoint}},
                            {{"body", checkpoint}}}));

  // The run completes with no record of the files its final gate checked:
  // the opening the run's end starts refuses, and the task can try again.
  IssueRunStore runs(session, task["issue"]);
  AreaServices().resume_issue_tasks(*f.app);  // the launch's work, which also installs the hook
  // Tells the issue tasks that this session's run has ended. It has to follow both the insertion
  // of the run and the hook's installation: earlier, there would be nobody to hear it or no run to
  // find.
  workflow::engine::issue_task_run_changed(session, true);
  auto refused = wait_for_pull_request(*f.app, id, "refused");
  ASSERT_NE(refused, nullptr)
      << testing::call_command(f, "issue_task_list", {{"project", repo.string()}}).text
      << testing::log_text();
  EXPECT_EQ(refused["pullRequest"]["reason"], issue_tasks::kNoGateRecord);
  // Being retryable is what lets the direct calls below try again after this refusal.
  EXPECT_EQ(refused["pullRequest"]["retryable"], true);

  // The gate checked README.md only: the test file was not proven.
  const std::string readme = issue_tasks::file_identity("hello\nfixed\n");
  // The identity is computed from exactly the bytes committed in the cloud checkout, final line
  // break included. A different ending would make the file count as changed since the gate.
  runs.verified({{"README.md", readme}});
  auto unproven = testing::call_command(f, "issue_task_open_pr", {{"id", id}});
  // The command succeeds although no pull request is opened: the refusal is part of the task it
  // returns and not an error of the call.
  ASSERT_TRUE(unproven.ok) << unproven.text;
  EXPECT_EQ(json::parse(unproven.text)["pullRequest"]["reason"],
            "tests/crash_test.sh is in the task's work but was not checked by the run's final "
            "gate. Review the task and open the pull request from its Git menu.");
  // The branch joins the issue number with the first eight characters of the task's id. The empty
  // ls-remote answer below shows that the refused attempts pushed nothing.
  const std::string pr_branch = "quorvel/issue-7-" + id.substr(0, 8);
  EXPECT_EQ(git_out(repo, "ls-remote origin refs/heads/" + pr_branch), "");

  // Everything lines up: one commit on the base is pushed and the draft made.
  runs.verified({{"README.md", readme},
                 {"tests/crash_test.sh", issue_tasks::file_identity("test -x app\n")}});
  // Remembers how many events there are, so that the later wait accepts only an "opened" event
  // this attempt sent.
  const std::size_t before = f.app->events().size();
  testing::CommandReply opened;
  {
    // Work under way in the task (a launch here): the body carries no draft.
    auto launch = workflow::WorkflowLaunch::begin(session);
    ASSERT_TRUE(launch) << launch.error().text();
    // The call is made while `launch` is alive; the closing brace ends the launch. Moving the call
    // out of the block would change the pull request's body, which is compared further down.
    opened = testing::call_command(f, "issue_task_open_pr", {{"id", id}});
  }
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(json::parse(opened.text)["pullRequest"],
            json({{"state", "opened"},
                  {"branch", pr_branch},
                  {"number", 1},
                  {"url", "https://127.0.0.1/acme/app/pull/1"}}));
  EXPECT_NE(wait_for_pull_request(*f.app, id, "opened", before), nullptr);
  const fs::path bare = served.path() / "acme" / "app.git";
  // ^ names the parent: the pushed commit sits directly on the base, so neither the start commit
  // nor the agent's commits become part of origin's history.
  EXPECT_EQ(git_out(bare, "rev-parse " + pr_branch + "^"), base);
  // ^{tree} compares the contents and not the commits. The ids of the commits differ, because the
  // parents and messages do, but every file must match the agent's work.
  EXPECT_EQ(git_out(bare, "rev-parse " + pr_branch + "^{tree}"),
            git_out(cloud_work, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(git_out(bare, "log -1 --format=%B " + pr_branch),
            "acme/app#7: Crash on start\n\nFixes acme/app#7");
  const auto gh_log = testing::read_file(bin.path() / "gh.log");
  EXPECT_NE(
      gh_log.find(
          R"("pr", "create", "--draft", "--head", ")" + pr_branch +
          R"(", "--base", "main", "--title", "acme/app#7: Crash on start", "--body", "Fixes acme/app#7\n\nOpened as a draft by a Quorvel issue task.)"),
      std::string::npos)
      << gh_log;
  auto listed =
      json::parse(testing::call_command(f, "issue_task_list", {{"project", repo.string()}}).text);
  EXPECT_EQ(listed[0]["pullRequest"]["state"], "opened");

  // A task left "maybeOpened" finds its pull request again before anything
  // is checkpointed, pushed or created.
  auto record = issue_tasks::read_issue_task(id).value();
  // Writes the state of an attempt whose outcome is unknown into the stored record, as if the
  // answer from gh had been lost after the pull request was made.
  record.pull_request = issue_tasks::pull_request::MaybeOpened{pr_branch, "no answer"};
  ASSERT_TRUE(issue_tasks::write_issue_task(record));
  // Counted before the call and compared after it, which shows that the existing pull request was
  // found without asking the cloud for the work again.
  const auto checkpoints = cloud.requests_to("POST", "/v1/tasks/" + session + "/checkpoint").size();
  auto resumed = testing::call_command(f, "issue_task_open_pr", {{"id", id}});
  ASSERT_TRUE(resumed.ok) << resumed.text;
  EXPECT_EQ(json::parse(resumed.text)["pullRequest"]["number"], 1);
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + session + "/checkpoint").size(), checkpoints);
  // Counts the "pr create" entries in the fake's log. The log is read anew on each call, so the
  // totals grow over the test: 1 after the opening, 2 after the first retry, and still 2 after the
  // refused one.
  const auto creates = [&] {
    const auto text = testing::read_file(bin.path() / "gh.log");
    std::size_t count = 0;
    for (auto at = text.find(R"("pr", "create")"); at != std::string::npos;
         at = text.find(R"("pr", "create")", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(creates(), 1u);

  // Tried again from the start: origin's branch holds the same tree, so it
  // is adopted as it is and nothing is pushed; one with another tree is
  // left alone and the attempt refused.
  const std::string pushed = git_out(bare, "rev-parse " + pr_branch);
  // Puts the task back to a retryable refusal and asks again. The call has to succeed in either
  // case; whether the pull request was opened or refused is left to the caller, which reads the
  // returned state.
  const auto retry = [&] {
    auto again = issue_tasks::read_issue_task(id).value();
    again.pull_request = issue_tasks::pull_request::Refused{"tried before", true};
    EXPECT_TRUE(issue_tasks::write_issue_task(again));
    auto reply = testing::call_command(f, "issue_task_open_pr", {{"id", id}});
    EXPECT_TRUE(reply.ok) << reply.text;
    return json::parse(reply.text)["pullRequest"];
  };
  EXPECT_EQ(retry()["state"], "opened");
  // A new commit would have its own id, so the unchanged id shows that origin's branch was taken
  // as it stood.
  EXPECT_EQ(git_out(bare, "rev-parse " + pr_branch), pushed);
  EXPECT_EQ(creates(), 2u);
  {
    // The first body ends at the note; the second, with no work under way,
    // carries the run's draft after it.
    std::vector<std::string> bodies;
    std::istringstream lines(testing::read_file(bin.path() / "gh.log"));
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, a line that is not JSON gives a discarded value, which the
      // next check skips because it is not an object.
      const auto entry = json::parse(line, nullptr, false);
      if (!entry.is_object() || !entry.contains("args")) continue;
      const auto& args = entry["args"];
      if (args.size() < 2 || args[0] != "pr" || args[1] != "create") continue;
      // Stops one short of the end, so args[i + 1] exists even if "--body" were the last argument.
      for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--body") bodies.push_back(args[i + 1].get<std::string>());
    }
    EXPECT_EQ(bodies.size(), 2u);
    if (bodies.size() == 2) {
      // The first request was made during a launch, so nothing follows the note's blank line. The
      // retry ran after the launch had ended and has the draft text there.
      EXPECT_TRUE(bodies[0].ends_with("\n\n")) << bodies[0];
      EXPECT_FALSE(bodies[1].ends_with("\n\n")) << bodies[1];
    }
  }
  testing::write_file(cloud_work / "README.md", "hello\nsomething else\n");
  testing::git(cloud_work, {"commit", "-q", "-am", "other"});
  // Pushes to the bare repository by its path and not over HTTP, so no token is needed. The branch
  // now holds a tree unlike the task's work, as if someone else had written to it.
  testing::git(cloud_work,
               {"push", "-q", "--force", bare.string(), "HEAD:refs/heads/" + pr_branch});
  EXPECT_EQ(retry()["reason"], "origin already has a branch " + pr_branch +
                                   " that does not hold this change. Delete or rename it, then "
                                   "open the pull request again.");
  EXPECT_EQ(creates(), 2u);
  AreaServices().stop_agent_shells();
}

// The form in which a triage run is stored on disk. Tests change single fields afterwards;
// startedAt and finishedAt are numbers or null, and "phase" decides what may be done with the run.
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
  // Later than the helper's 1000, so this run must come first in the list, which is ordered newest
  // first.
  finished["startedAt"] = 2000;
  testing::write_file(dir / (done + ".json"), finished.dump());
  testing::write_file(
      dir / "0f8e2a1c-0000-4000-8000-000000000013.json",
      triage_record("0f8e2a1c-0000-4000-8000-000000000013", project + "-other", "done").dump());

  auto listed = testing::call_command(f, "triage_list", {{"project", project}});
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto runs = json::parse(listed.text);
  // The third record belongs to a project whose path merely begins with this one, so it also shows
  // that projects are compared whole and not by prefix.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["id"], done);
  // startCommit is in the stored record but is kept out of what the page receives.
  EXPECT_FALSE(runs[0].contains("startCommit"));
  auto busy = testing::call_command(f, "triage_commit", {{"id", running}, {"action", "apply"}});
  EXPECT_EQ(busy.text, "This triage run is still working. Wait for it to finish.");
  // A run still at work is refused locally, before any request leaves for the service.
  EXPECT_TRUE(cloud.requests_to("POST", "/v1/triage/" + running + "/checkpoint").empty());
  // A finished run asks the service for its checkpoint; the service's refusal is the answer.
  auto gone = testing::call_command(f, "triage_commit",
                                    {{"id", done}, {"action", "commit"}, {"message", "m"}});
  EXPECT_EQ(gone.text, "There is no such triage run");
  EXPECT_EQ(cloud.requests_to("POST", "/v1/triage/" + done + "/checkpoint").size(), 1u);
  // The action is checked against the known names, so an unknown word is turned down with the
  // parser's own message.
  EXPECT_NE(testing::call_command(f, "triage_commit", {{"id", done}, {"action", "explode"}})
                .text.find("unknown variant"),
            std::string::npos);

  // The service refuses once, then confirms; the record and the marker leave.
  cloud.script("DELETE", "/v1/triage/" + running,
               json::array({{{"status", 503}, {"body", {{"error", "busy"}}}}}));
  auto deleted = testing::call_command(f, "triage_delete", {{"id", running}});
  ASSERT_TRUE(deleted.ok) << deleted.text;
  // The scripted 503 answers the first request only; the second reaches the fake's ordinary
  // answer, which confirms the delete.
  EXPECT_EQ(cloud.requests_to("DELETE", "/v1/triage/" + running).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / (running + ".json")));
  // The marker in "cancelling" notes a delete that is not yet confirmed. Once the service has
  // agreed, both the marker and the record are gone.
  EXPECT_FALSE(fs::exists(dir / "cancelling" / (running + ".json")));
  EXPECT_EQ(testing::call_command(f, "triage_get", {{"id", running}}).text,
            "There is no such triage run");
  EXPECT_NE(testing::log_text().find("triage " + running + ": delete, try 1: "), std::string::npos);

  // A refusal that is no passing trouble is not retried; the marker stays for the next launch.
  cloud.script("DELETE", "/v1/triage/" + done,
               json::array({{{"status", 400}, {"body", {{"error", "no"}}}}}));
  // A 400 will not get better by asking again, so the user gets a sentence at once. The record
  // stays readable in its old phase, and the marker keeps the delete pending.
  auto refused = testing::call_command(f, "triage_delete", {{"id", done}});
  EXPECT_EQ(refused.text,
            "The cloud sandbox did not confirm that the triage run was deleted. Quorvel will try "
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
  // Three runs for two kinds of leftover: `left` has a marker for an unconfirmed delete, and
  // new_run names old_run as its "previous", which makes old_run's record superfluous.
  const std::string new_run = "0f8e2a1c-0000-4000-8000-000000000023";
  const auto dir = testing::test_home() / "triage";
  fs::create_directories(dir / "cancelling");
  testing::write_file(dir / (left + ".json"), triage_record(left, project, "preparing").dump());
  // A marker holds the run's id and its project, so the delete can be sent again from the marker's
  // own content.
  testing::write_file(dir / "cancelling" / (left + ".json"), json::array({left, project}).dump());
  testing::write_file(dir / (old_run + ".json"),
                      triage_record(old_run, project, "preparing").dump());
  auto replacing = triage_record(new_run, project, "running");
  replacing["previous"] = old_run;
  testing::write_file(dir / (new_run + ".json"), replacing.dump());

  // The replaced record must be gone as soon as this returns, as the next line checks without
  // waiting. The delete goes to the service in the background, which is why the loop below pumps
  // the application for up to 30 seconds.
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

// The application's triage services with their pauses noted instead of
// slept, and the project's client, for one run left preparing.
struct TriageStart {
  // The services are copied, so replacing `pause` affects this object only and leaves the
  // application's own services alone. The lambda keeps a pointer to this object, which therefore
  // must stay where it was constructed. It notes the delay and returns true at once, so waits of
  // several seconds cost the test no time.
  explicit TriageStart(testing::DispatchedApp& f, const std::string& run_id)
      : id(run_id), services(*issue_task_services(*f.app)) {
    services.pause = [this](std::chrono::milliseconds delay) {
      pauses.push_back(delay);
      return true;
    };
    const auto project = f.home.repo().string();
    const auto dir = testing::test_home() / "triage";
    fs::create_directories(dir);
    // The run's record has to exist before run() is called, since the start works on a run that is
    // already stored.
    testing::write_file(dir / (id + ".json"), triage_record(id, project, "preparing").dump());
    client = sandbox::cloud_sandbox_client_for_project(project).value();
  }
  // The deadline lies an hour ahead on the client's own clock, so in these tests the scripted
  // replies and the client's limits decide the outcome and not the deadline.
  Result<void> run() {
    return issue_tasks::start_cloud_triage(services, client, id,
                                           client.clock->monotonic_now() + std::chrono::hours(1),
                                           issue_tasks::kTriageCloudTimings, {});
  }
  std::string id;
  issue_tasks::IssueTaskServices services;
  // The client is held by value, and a test may shorten its limits before it calls run().
  sandbox::CloudSandboxClient client;
  std::vector<std::chrono::milliseconds> pauses;
};

// Waiting for a run's start reads it 5 s after the call and 5 s after every
// reading, whether it found the run preparing or got no usable answer.
TEST_F(IssueTasks, WaitingForATriageStartReadsEveryPollInterval) {
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  TriageStart start(f, "0f8e2a1c-0000-4000-8000-000000000041");
  const std::string path = "/v1/triage/" + start.id;
  const json failing = {{"status", 500}, {"body", {{"error", "Busy"}}}};
  const json preparing = {{"body", {{"phase", "preparing"}}}};
  // The replies are used in this order. A 500 and a body without a phase give no usable answer,
  // and "preparing" means not yet; all of them lead to another reading. The eighth reply says
  // "running" and ends the wait, and the ninth is read after the run's output has been followed.
  cloud.script("GET", path,
               json::array({failing,
                            failing,
                            {{"body", json::object()}},
                            failing,
                            failing,
                            preparing,
                            failing,
                            {{"body", {{"phase", "running"}}}},
                            {{"body", {{"phase", "done"}, {"answer", "Found it."}}}}}));
  cloud.script("POST", path + "/run",
               json::array({{{"events", json::array({json::array({"chunk", "Reading"})})}}}));
  ASSERT_TRUE(start.run());
  using std::chrono::milliseconds;
  // Eight readings up to and including "running", each after a pause of 5,000 ms, make eight equal
  // entries. The ninth reading adds none, and a delay that grew after failures would show here as
  // a different value.
  EXPECT_EQ(start.pauses, std::vector<milliseconds>(8, milliseconds(5'000)));
  EXPECT_EQ(json::parse(testing::call_command(f, "triage_get", {{"id", start.id}}).text)["phase"],
            "done");
}

// The clean-up after a failed start waits as long as the client's requests
// do, and following a run honours the client's own silence limit.
TEST_F(IssueTasks, ATriageStartUsesItsClientsLimits) {
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  TriageStart failed(f, "0f8e2a1c-0000-4000-8000-000000000042");
  // The scripted DELETE takes 1,500 ms, five times this limit, so the clean-up gives up before the
  // service answers.
  failed.client.request_time_limit = 300ms;
  const std::string failed_path = "/v1/triage/" + failed.id;
  cloud.script("GET", failed_path,
               json::array({{{"body", {{"phase", "failed"}, {"error", "Broken"}}}}}));
  cloud.script("DELETE", failed_path, json::array({{{"delayMs", 1'500}, {"through", true}}}));
  const auto broken = failed.run();
  ASSERT_FALSE(broken);
  // The caller is told why the start failed. The clean-up's own failure is only logged and must
  // not replace that reason.
  EXPECT_EQ(broken.error().text(), "Broken");
  EXPECT_NE(testing::log_text().find("triage " + failed.id +
                                     ": delete: The cloud sandbox did not answer"),
            std::string::npos);

  TriageStart silent(f, "0f8e2a1c-0000-4000-8000-000000000043");
  // The second chunk comes only after 4,000 ms, so the silence after the first one exceeds this
  // limit and following the run ends with an error.
  silent.client.silence_limit = 1s;
  const std::string silent_path = "/v1/triage/" + silent.id;
  cloud.script("GET", silent_path, json::array({{{"body", {{"phase", "running"}}}}}));
  cloud.script("POST", silent_path + "/run",
               json::array({{{"events", json::array({json::array({"chunk", "Reading"}),
                                                     json::array({"chunk", "on", 4'000})})}}}));
  const auto quiet = silent.run();
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(),
            "The cloud sandbox sent nothing for 1 minutes, so quorvel stopped waiting.");
}

TEST_F(IssueTasks, ARunLeftStartingIsStartedFollowedAndRecordedAtLaunch) {
  testing::DispatchedApp f(json::array(), [this](shell::NullApp& app) { wire(app); });
  const auto project = f.home.repo().string();
  const std::string id = "0f8e2a1c-0000-4000-8000-000000000031";
  const auto dir = testing::test_home() / "triage";
  fs::create_directories(dir);
  auto record = triage_record(id, project, "preparing");
  // The run is stamped with the present time, because the helper's fixed 1000 lies one second
  // after the epoch and would make it look decades old at launch.
  record["startedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  testing::write_file(dir / (id + ".json"), record.dump());
  const std::string path = "/v1/triage/" + id;
  // The first reading finds the run started and supplies its branch; the second, after the output
  // has ended, supplies the answer and the diff.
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
    // Other events may be in the same list, so the name and the run's id are both checked before
    // the payload is used.
    if (event != "triage-event" || payload["id"] != id) continue;
    kinds.push_back(payload["kind"]);
    if (payload["kind"] == "chunk") output += payload["chunk"].get<std::string>();
  }
  // The "note" event in the stream leaves no trace, so its kind is missing here.
  EXPECT_EQ(kinds, (std::vector<std::string>{"phase", "chunk", "chunk", "done"}));
  // Chunks are joined exactly as they came, without a space or line break between them.
  EXPECT_EQ(output, "Readingthe code");
  const auto run = json::parse(testing::call_command(f, "triage_get", {{"id", id}}).text);
  EXPECT_EQ(run["phase"], "done");
  EXPECT_EQ(run["answer"], "Found it.");
  // The final reading had no branch, so this shows that the value from the first one was kept.
  EXPECT_EQ(run["branch"], "triage/7");
  EXPECT_NE(run["finishedAt"], nullptr);
}

// A checkout whose origin is `origin_url` (none when empty), nothing pushed:
// listing issues reads origin's address and asks gh, nothing more.
fs::path listed_project(const fs::path& root, const std::string& origin_url) {
  const fs::path repo = root / "listed";
  fs::create_directories(repo);
  testing::git(repo, {"init", "-q", "-b", "main"});
  if (!origin_url.empty()) testing::git(repo, {"remote", "add", "origin", origin_url});
  return repo;
}

// Shaped like gh's own JSON: labels are objects and the author has both a login and a name. The
// state and the body are extra fields that the command does not request.
json open_issue(int number, const std::string& title, const json& labels) {
  return {{"number", number},
          {"title", title},
          {"labels", labels},
          {"author", {{"login", "mona"}, {"name", "Mona"}}},
          {"updatedAt", "2026-12-20T10:00:00Z"},
          {"url", "https://127.0.0.1/acme/app/issues/" + std::to_string(number)},
          {"state", "OPEN"},
          {"body", "not asked for"}};
}

// Starts from signed-in hosts and merges `extra` over them by top-level key. The file is written
// whole each time, so nothing from an earlier case, such as its failures, remains.
void write_gh_state(const fs::path& file, const json& extra) {
  json state{{"hosts",
              {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}},
               {"127.0.0.1", {{"login", "octo"}, {"token", "gho_1"}}}}},
             {"can_see", {"gho_1"}}};
  state.update(extra);
  testing::write_file(file, state.dump());
}

// A stored task whose pull request is already open. The session id is the same for each task, so
// tests tell the tasks apart by id, project, number and start time.
issue_tasks::IssueTask recorded_task(const std::string& id, const std::string& project, int number,
                                     std::uint64_t started_at) {
  issue_tasks::IssueTask task;
  task.id = id;
  task.project = project;
  task.number = static_cast<std::uint64_t>(number);
  task.issue = {"acme/app#" + std::to_string(number),
                "https://127.0.0.1/acme/app/issues/" + std::to_string(number), "Crash on start",
                workflow::IssueKind::bug};
  task.session_id = "5e0d9b1c-9c2a-4b48-8d69-0a1b2c3d4e5f";
  task.started_at = started_at;
  task.pull_request = issue_tasks::pull_request::Opened{"quorvel/issue-7", 31,
                                                        "https://127.0.0.1/acme/app/pull/31"};
  return task;
}

TEST_F(IssueTasks, TheOpenIssuesAreListedEachWithTheNewestTaskMadeFromIt) {
  testing::DispatchedApp f(json::array());
  const auto repo = listed_project(work.path(), "https://127.0.0.1/acme/app.git").string();
  auto closed = open_issue(5, "Fixed long ago", json::array());
  closed["state"] = "CLOSED";
  // A deleted account leaves no author.
  auto orphan = open_issue(8, "Dark mode", json::array());
  orphan["author"] = nullptr;
  write_gh_state(bin.path() / "state.json",
                 {{"issues",
                   {open_issue(7, "Crash on start", {{{"name", "bug"}, {"color", "d73a4a"}}}),
                    orphan, closed}}});
  // Two tasks of #7 here (the newer one joins) and one of #8 in another project.
  const std::string newer = "0f8e2a1c-0000-4000-8000-000000000002";
  // Both tasks belong to #7 in this project; the start times 1000 and 2000 decide that the second
  // one is shown. The task for #8 belongs to another folder, so issue 8 must come back without a
  // task.
  ASSERT_TRUE(issue_tasks::write_issue_task(
      recorded_task("0f8e2a1c-0000-4000-8000-000000000001", repo, 7, 1000)));
  ASSERT_TRUE(issue_tasks::write_issue_task(recorded_task(newer, repo, 7, 2000)));
  ASSERT_TRUE(issue_tasks::write_issue_task(
      recorded_task("0f8e2a1c-0000-4000-8000-000000000003", work.path() / "other", 8, 3000)));

  auto listed = testing::call_command(f, "issue_list_open", {{"project", repo}});
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto issues = json::parse(listed.text);
  // Three issues are in the fake's state but one is closed, so 7 and 8 remain.
  ASSERT_EQ(issues.size(), 2u) << issues.dump();
  EXPECT_EQ(issues[0]["number"], 7);
  EXPECT_EQ(issues[0]["title"], "Crash on start");
  // Of each label only the name is passed on; the colour is dropped.
  EXPECT_EQ(issues[0]["labels"], json({"bug"}));
  EXPECT_EQ(issues[0]["author"], "mona");
  EXPECT_EQ(issues[0]["updatedAt"], "2026-12-20T10:00:00Z");
  EXPECT_EQ(issues[0]["url"], "https://127.0.0.1/acme/app/issues/7");
  EXPECT_EQ(issues[0]["task"]["id"], newer);
  EXPECT_EQ(issues[0]["task"]["pullRequest"]["state"], "opened");
  // No workflow run was stored for the task's session, so there is no status to report.
  EXPECT_EQ(issues[0]["task"]["runStatus"], nullptr);
  EXPECT_EQ(issues[1]["number"], 8);
  // A missing author becomes an empty string and not null, so the page can treat the field as
  // text.
  EXPECT_EQ(issues[1]["author"], "");
  EXPECT_EQ(issues[1]["task"], nullptr);

  // gh was asked in the checkout, by argument vector, for open issues only.
  const json asked = {"issue",   "list", "--state", "open",
                      "--limit", "100",  "--json",  "number,title,labels,author,updatedAt,url"};
  std::ifstream log(bin.path() / "gh.log");
  bool found = false;
  // The whole argument list has to match, order included, so a changed limit or field list fails
  // here. Other gh calls in the log do no harm, since one matching line is enough.
  for (std::string line; std::getline(log, line);)
    found = found || json::parse(line)["args"] == asked;
  EXPECT_TRUE(found);
}

TEST_F(IssueTasks, AListThatCannotBeReadGetsOneSentence) {
  testing::DispatchedApp f(json::array());
  const auto repo = listed_project(work.path(), "https://127.0.0.1/acme/app.git").string();
  // Makes the fake print the given text for "issue list" word for word, which allows answers that
  // are not JSON at all.
  auto answered = [](const std::string& text) { return json{{"outputs", {{"issue list", text}}}}; };
  auto elsewhere = open_issue(3, "Elsewhere", json::array());
  elsewhere["url"] = "https://127.0.0.1/acme/other/issues/3";
  auto no_title = open_issue(4, "", json::array());
  // The key itself is removed, so this is a missing title and not merely an empty one.
  no_title.erase("title");
  const std::string unreadable = "gh's list of open issues could not be read: ";
  // Each case spoils the answer one step later: the command fails, the text is not JSON, it is not
  // a list, an issue lacks its title or has a number that is a string, and finally a well-formed
  // issue belongs to another repository. Each has its own sentence.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"failures", {{"issue list", "HTTP 502: Bad Gateway (https://127.0.0.1/api/graphql)\n"}}}},
       "gh could not list the open issues of acme/app: "},
      {answered("<html>rate limited</html>"), unreadable + "it is not JSON."},
      {answered(R"({"number": 1})"), unreadable + "it is not a list."},
      {answered(json::array({no_title}).dump()), unreadable + "issue #4 has no title."},
      {answered(json::array({json{{"number", "4"}}}).dump()),
       unreadable + "an issue has no number."},
      {answered(json::array({elsewhere}).dump()),
       unreadable + "issue #3 is not one of acme/app's (https://127.0.0.1/acme/other/issues/3)."},
  };
  for (const auto& [state, sentence] : cases) {
    write_gh_state(bin.path() / "state.json", state);
    auto listed = testing::call_command(f, "issue_list_open", {{"project", repo}});
    EXPECT_FALSE(listed.ok) << state.dump();
    // Only the beginning is compared, because the sentence for a failed command goes on with what
    // gh itself printed.
    EXPECT_TRUE(listed.text.starts_with(sentence)) << listed.text;
    // gh's own words follow its failure.
    if (state.contains("failures")) {
      EXPECT_NE(listed.text.find("HTTP 502: Bad Gateway"), std::string::npos) << listed.text;
    }
  }
}

TEST_F(IssueTasks, AProjectWithoutAGitHubOriginListsNoIssues) {
  testing::DispatchedApp f(json::array());
  write_gh_state(bin.path() / "state.json",
                 {{"issues", json::array({open_issue(7, "A", json::array())})}});
  // An empty address makes listed_project() skip the remote, so despite its name this is an
  // ordinary checkout without an origin.
  const auto bare = listed_project(work.path(), "").string();
  auto listed = testing::call_command(f, "issue_list_open", {{"project", bare}});
  ASSERT_FALSE(listed.ok);
  EXPECT_EQ(listed.text,
            "This checkout has no origin remote. An issue task pushes its pull request to origin, "
            "so add the GitHub repository as origin first.");
  // The same checkout now has an origin, but a local path names no GitHub repository, so the
  // refusal changes to the one that quotes the address.
  testing::git(bare, {"remote", "add", "origin", "/srv/git/app.git"});
  listed = testing::call_command(f, "issue_list_open", {{"project", bare}});
  ASSERT_FALSE(listed.ok);
  EXPECT_EQ(listed.text,
            "origin is /srv/git/app.git, which Quorvel cannot read as a GitHub repository. Tasks "
            "push their work to origin, so it must be one (an https or ssh clone URL).");
  // gh was never asked.
  EXPECT_FALSE(fs::exists(bin.path() / "gh.log"));
}

}  // namespace
}  // namespace quorvel::app
