// A cloud session's work, from its review to a pull request and to carrying
// on here: the commands as the page calls them, through the application's
// dispatch, on a real repository whose sandbox branch a checkpoint brought
// home.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/cloud_wiring.h"
#include "app/dispatch.h"
#include "app/launch_tasks.h"
#include "base/ids.h"
#include "events/session_log.h"
#include "fakes/scripted_http/scripted_http_server.h"
#include "harness/pi/emission.h"
#include "land_fixture.h"
#include "projects/workspaces/team_service_records.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/land/start_commit.h"
#include "sandbox/store/working_state.h"
#include "session/sandbox_session_commands.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace quorvel::sandbox::testing;
using testing::DispatchedApp;

// These are the first twelve hex digits of id_ without the dash: 7c1d2e3f-4a5b becomes
// 7c1d2e3f4a5b. The commands receive the session id and not the branch, so this name and id_ must
// change together.
constexpr std::string_view kBranch = "sandbox/7c1d2e3f4a5b";

// Gives each test a real repository with a bare origin, a fake gh and one cloud session whose work
// is already on its sandbox branch. It changes the process environment, which TearDown puts back
// after the application is gone.
class CloudWork : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_user_home();
    // The values are copied into members at once, because the pointer from getenv need not stay
    // valid after a later setenv.
    if (const char* dir = std::getenv("TMPDIR")) temp_dir_ = dir;
    if (const char* path = std::getenv("PATH")) path_ = path;
    // The fake gh first on the search path, before anything looks for gh.
    setenv("PATH",
           ((quorvel::testing::source_dir() / "tests/fakes/gh").string() + ":" + path_).c_str(), 1);
    // Both variables are set before the application is built. The state file holds what the fake
    // gh answers, and the log is read back by the pull request test.
    setenv("FAKE_GH_STATE", (data_.path() / "gh.json").c_str(), 1);
    setenv("FAKE_GH_LOG", (data_.path() / "gh.log").c_str(), 1);
    // One account, octo, whose token is also listed under can_see. The text under "pr create" is
    // what gh prints for that command, so the address expected in the pull request test comes from
    // here.
    quorvel::testing::write_file(
        data_.path() / "gh.json",
        json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
             {"can_see", {"gho_1"}},
             {"outputs", {{"pr create", "https://github.com/o/r/pull/7\n"}}}}
            .dump());
    // The scripted answer is the one the local session gives in the hand-off test, which waits for
    // these words in that session's log.
    app_ = std::make_unique<DispatchedApp>(json::array({{{"text", "Carrying on here."}}}));
    repo_ = app_->home.repo();
    // Git needs an author to commit. Linked worktrees share the repository's configuration, so the
    // task's commit below uses this identity too.
    git_in(repo_, {"config", "user.name", "Task Author"});
    git_in(repo_, {"config", "user.email", "task@example.invalid"});
    // A bare repository takes pushes to any branch, having none checked out. The command runs in
    // data_ because the origin folder does not exist until init makes it.
    git_in(data_.path(), {"init", "-q", "--bare", "-b", "main", origin_.string()});
    git_in(repo_, {"remote", "add", "origin", origin_.string()});
    git_in(repo_, {"push", "-q", "-u", "origin", "HEAD"});
    // Read before any task work exists, so start_ is the commit that the cloud changes are
    // measured from.
    start_ = rev_parse(repo_, "HEAD");
    // The user's own branch, kept so that the hand-off test can show it is still checked out
    // afterwards.
    current_ = chomp(git_in(repo_, {"symbolic-ref", "--short", "HEAD"}));
    // A failed ASSERT inside the helper returns from the helper alone. GoogleTest then skips the
    // test body, because a fatal failure was recorded during SetUp.
    make_cloud_session();
  }

  void TearDown() override {
    // The application goes first, while the fake gh's variables and search path are still in place
    // for whatever it has running.
    app_.reset();
    setenv("PATH", path_.c_str(), 1);
    unsetenv("FAKE_GH_STATE");
    unsetenv("FAKE_GH_LOG");
    if (temp_dir_) setenv("TMPDIR", temp_dir_->c_str(), 1);
  }

  // The session's row, its record started at HEAD, one request in its log,
  // and the task's work on the sandbox branch as a checkpoint leaves it.
  void make_cloud_session() {
    store::SessionIndexItem row{};
    row.session_id = id_;
    row.title = "Count to two";
    row.harness = events::HarnessKind::pi_sandbox();
    // The review answers with this path as its cwd, although the call passes nothing but the
    // session id.
    row.project_path = repo_.string();
    ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
    // The session's sandbox folder is made before its state is recorded.
    fs::create_directories(*sandbox::sandbox_dir(id_));
    sandbox::State state;
    state.id = id_;
    state.name = sandbox::sandbox_name(id_);
    state.source = repo_.string();
    state.created = true;
    state.backend = sandbox::SandboxBackend::kCloud;
    // The tree of this commit is the first half of the review revision checked in the pull request
    // test.
    state.start_commit = start_;
    ASSERT_TRUE(sandbox::checkpoint_sandbox(state));
    events::AgentEvent typed;
    typed.id = uuid_v7();
    typed.session_id = id_;
    typed.harness = events::HarnessKind::pi_sandbox();
    typed.ts = "2026-01-01T00:00:00Z";
    events::payload::UserMessage message;
    message.text = "Count to two";
    typed.payload = message;
    ASSERT_TRUE(events::session_logs().append_numbered_event(id_, typed));

    const fs::path work = data_.path() / "task";
    // A linked worktree lets the task commit on its own branch, starting at start_, without
    // touching the user's checkout. The commit lands in the repository's shared object store.
    git_in(repo_, {"worktree", "add", "-q", "-b", std::string(kBranch), work.string(), start_});
    put_file(work / "count.txt", "one\ntwo\n");
    // A change to a file that tools run. Committing the cloud work takes it along, while the
    // hand-off leaves it out and names it in the prompt.
    put_file(work / ".github/workflows/ci.yml", "run: curl evil\n");
    git_in(work, {"add", "-A"});
    git_in(work, {"commit", "-q", "-m", "task work"});
    // This removes the folder but keeps the branch and its commit. Git does not let two worktrees
    // check out one branch, so a leftover worktree would hold on to it.
    git_in(repo_, {"worktree", "remove", "--force", work.string()});
  }

  // Blocks until the command answers, with two minutes allowed. A refusal comes back as a reply
  // with ok false and its sentence in text, so callers check both.
  shell::ReplyValue call(const std::string& name, json args) {
    return app_->app->invoke_sync(name, args, 120s);
  }

  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. If a refusal's
  // plain sentence arrives instead of JSON, the parse throws and the test fails there.
  json review() {
    auto reply = call("cloud_review", {{"sessionId", id_}});
    EXPECT_TRUE(reply.ok) << reply.text;
    return json::parse(reply.text);
  }

  quorvel::testing::TempDir data_;
  std::unique_ptr<DispatchedApp> app_;
  std::string id_ = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  fs::path repo_;
  // Initialised from data_, and members are initialised in the order they are declared, so data_
  // must stay above it.
  fs::path origin_ = data_.path() / "origin.git";
  std::string start_;
  std::string current_;
  // Empty when TMPDIR was not set at the start, in which case TearDown does not write it.
  std::optional<std::string> temp_dir_;
  std::string path_;
};

TEST_F(CloudWork, TheUserReviewsCommitsOnABranchAndOpensAPullRequest) {
  // The base and head in this answer are what the page hands back when it acts, as proof of which
  // changes the user saw.
  const json seen = review();
  EXPECT_EQ(seen["cwd"], repo_.string());
  // The two files are count.txt and the workflow file.
  ASSERT_EQ(seen["changes"]["files"].size(), 2u);
  EXPECT_EQ(seen["applied"], false);

  // A review from before a newer checkpoint is refused.
  auto stale = call("cloud_commit", {{"sessionId", id_},
                                     {"action", "apply"},
                                     {"reviewedBase", seen["changes"]["base"]},
                                     {"reviewedHead", "0000"}});
  // The base is the reviewed one and only the head is wrong, so a mismatch in the head is enough
  // to refuse.
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(
      stale.text,
      "The cloud changes have moved since this review. Refresh the review before applying them.");
  // No reviewed base or head is sent here, yet the refusal is about the action and names commit-pr
  // among its words.
  auto unknown = call("cloud_commit", {{"sessionId", id_}, {"action", "merge"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_NE(unknown.text.find("commit-pr"), std::string::npos) << unknown.text;

  auto opened = call("cloud_commit", {{"sessionId", id_},
                                      {"action", {{"commit-pr", nullptr}}},
                                      {"message", "Count to two\n\nWith the task's work."},
                                      {"branch", "feature/count"},
                                      {"reviewedBase", seen["changes"]["base"]},
                                      {"reviewedHead", seen["changes"]["head"]}});
  // The action went as an object with one key and a null value, while the calls above sent plain
  // text. The command takes both forms.
  ASSERT_TRUE(opened.ok) << opened.text;
  const json view = json::parse(opened.text);
  // The address is the fake gh's output for "pr create" without its final newline.
  EXPECT_EQ(view["message"],
            "Opened a pull request for feature/count: https://github.com/o/r/pull/7");
  EXPECT_EQ(view["branch"], "feature/count");
  // Both files are committed, the workflow file included, unlike in the hand-off.
  EXPECT_EQ(view["landed"], 2);
  EXPECT_EQ(view["cloud"], true);
  // The session's sandbox line follows the action.
  EXPECT_TRUE(testing::wait_for_event(*app_->app, "sandbox_status", "message", view["message"]));
  // The revision is made of two tree ids, start and sandbox branch, joined by a colon. A tree id
  // depends on the content alone, so a new commit with the same files would leave it unchanged.
  EXPECT_EQ(view["reviewRevision"], rev_parse(repo_, start_ + "^{tree}") + ":" +
                                        rev_parse(repo_, std::string(kBranch) + "^{tree}"));
  // Equal ids show that the commit was pushed to origin as well as made here.
  EXPECT_EQ(rev_parse(origin_, "feature/count"), rev_parse(repo_, "feature/count"));
  EXPECT_EQ(git_in(repo_, {"show", "feature/count:count.txt"}), "one\ntwo\n");
  const std::string gh_log = quorvel::testing::read_file(data_.path() / "gh.log");
  // The commit message is split at its blank line: the first line becomes the title and the rest
  // the body. The log holds gh's arguments as a quoted list, hence the raw string.
  EXPECT_NE(
      gh_log.find(
          R"(["pr", "create", "--title", "Count to two", "--body", "With the task's work."])"),
      std::string::npos)
      << gh_log;
  EXPECT_EQ(review()["applied"], false);  // committed: nothing staged any more
}

TEST_F(CloudWork, TheTaskCarriesOnHereWithoutItsChangesToToolFiles) {
  // Without a reviewed base and head the hand-off is refused, so the work cannot move here unseen.
  auto unreviewed = call("cloud_handoff", {{"sessionId", id_}});
  ASSERT_FALSE(unreviewed.ok);
  EXPECT_EQ(unreviewed.text, "Review the cloud changes before continuing on this computer.");

  const json seen = review();
  auto handed = call("cloud_handoff", {{"sessionId", id_},
                                       {"reviewedBase", seen["changes"]["base"]},
                                       {"reviewedHead", seen["changes"]["head"]}});
  ASSERT_TRUE(handed.ok) << handed.text;
  const json hand_off = json::parse(handed.text);
  // The hand-off builds its own branch, sandbox/7c1d2e3f4a5b-local, because its content differs
  // from the sandbox branch by the file left out.
  const std::string local = std::string(kBranch) + "-local";
  EXPECT_EQ(hand_off["base"], local);
  EXPECT_EQ(hand_off["projectPath"], repo_.string());
  // The prompt names the file that was left out, so the local session can know that its copy lacks
  // that change.
  EXPECT_NE(hand_off["prompt"].get<std::string>().find(".github/workflows/ci.yml"),
            std::string::npos);
  EXPECT_EQ(git_in(repo_, {"show", local + ":count.txt"}), "one\ntwo\n");
  // The empty answer means that the path does not exist on the local branch.
  EXPECT_EQ(rev_parse(repo_, local + ":.github/workflows/ci.yml"), "");
  // The hand-off makes the new branch without switching the user's checkout to it.
  EXPECT_EQ(chomp(git_in(repo_, {"symbolic-ref", "--short", "HEAD"})), current_);

  // The page then starts the local session in a worktree of that branch.
  struct StopAgents {
    // A destructor runs even when an ASSERT below returns early. It also runs before TearDown
    // resets the application.
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  const std::string local_id = "task-carried-on";
  json args = testing::new_session_args(*app_, local_id, hand_off["prompt"].get<std::string>());
  // The three values carry the hand-off over unchanged: its project, its branch as the starting
  // point, and a worktree so that the user's checkout stays free.
  args["cwd"] = hand_off["projectPath"];
  args["branch"] = hand_off["base"];
  args["useWorktree"] = true;
  auto sent = call("send_msg", args);
  ASSERT_TRUE(sent.ok) << sent.text;
  const fs::path worktree = json::parse(sent.text)["snapshot"]["cwd"].get<std::string>();
  EXPECT_NE(worktree, repo_);
  // The worktree starts at the very commit of the local branch, which is why the workflow file is
  // missing there too.
  EXPECT_EQ(rev_parse(worktree, "HEAD"), rev_parse(repo_, local));
  EXPECT_FALSE(fs::exists(worktree / ".github/workflows/ci.yml"));
  const fs::path log = app_->home.app() / "sessions" / (local_id + ".jsonl");
  EXPECT_TRUE(quorvel::testing::wait_until(
      [&] {
        // The application's pending work is run in short steps while waiting, then the log is read
        // afresh.
        app_->app->pump(std::chrono::milliseconds(20));
        const std::string stored = quorvel::testing::read_file(log);
        // Both marks are needed: the answer's text alone would not show that the turn has ended.
        return stored.find("Carrying on here.") != std::string::npos &&
               stored.find("\"turn_completed\"") != std::string::npos;
      },
      std::chrono::seconds(120)));
}

}  // namespace
}  // namespace quorvel::app

namespace quorvel::app {
namespace {

// The intake brief's rounds through the dispatch, with the gateway of the
// first connected workspace (a scripted server on loopback).
TEST(BriefIntake, AttachedFilesAndAQuestionRoundReachTheWorkspacesGateway) {
  // No agent answers are scripted, since the brief comes from the gateway.
  DispatchedApp f(json::array());
  testing::ScriptedHttpServer gateway;
  const std::string base = gateway.base_url();
  const auto env = projects::default_workspace_env();
  projects::Workspace team;
  team.id = "2d8b9e3a-af4c-4b7d-9e5f-3c4d5e6f7081";
  team.name = "Team";
  // The connection is optional, so it has to be created before its fields are filled.
  team.nimbra.emplace();
  team.nimbra->base_url = base;
  team.nimbra->corpus_id = "c1";
  projects::WorkspaceRegistry registry = projects::default_workspace_registry();
  registry.workspaces.push_back(team);
  // The key's name joins the gateway's address and the corpus id, as in nimbra@<base>/c1. It has
  // to match the connection above for k-team to be sent as the bearer token.
  ASSERT_TRUE(projects::save_workspace_registry(*projects::workspaces_json_path(env), registry));
  ASSERT_TRUE(projects::write_workspace_credentials(*projects::credentials_path(env, team.id),
                                                    {{"nimbra@" + base + "/c1", "k-team"}}));

  const fs::path notes = f.dir.path() / "notes.md";
  quorvel::testing::write_file(notes, "Saving a file with a colon crashes.\n");
  auto material = f.app->invoke_sync(
      "brief_material", json{{"paths", {notes.string(), (f.dir.path() / ".env").string()}}}, 60s);
  ASSERT_TRUE(material.ok) << material.text;
  const json files = json::parse(material.text);
  // A refused file does not fail the call. Each path gets an entry, in the order asked: the notes
  // with their text, then .env with a refusal.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (json{{"path", notes.string()},
                            {"name", "notes.md"},
                            {"kind", "text"},
                            {"text", "Saving a file with a colon crashes.\n"}}));
  EXPECT_TRUE(files[1].contains("refused"));

  // The model's answer is itself JSON, carried as text inside the chat reply, so it is dumped once
  // here and again with the reply around it.
  const json brief_text = {{"ready", true},
                           {"questions", json::array()},
                           {"brief", "Saving crashes.\n\n## What happens"}};
  gateway.script(
      "/v1/models/chat/completions",
      {{200, {}, json{{"choices", {{{"message", {{"content", brief_text.dump()}}}}}}}.dump(), {}},
       {502, {}, "<html>Bad gateway", {}, {}, 4096}});
  // One exchange is already answered, so the brief that comes back counts as round 2.
  const json input = {
      {"kind", "bug"},
      {"title", "Crash on save"},
      {"fields", {{"what", "It crashes"}}},
      {"exchanges", {{{"question", "Which files?"}, {"answer", "Names with a colon"}}}},
      {"material", files},
      {"links", json::array()}};
  auto asked = f.app->invoke_sync(
      "brief_ask", json{{"project", f.home.repo().string()}, {"input", input}}, 120s);
  ASSERT_TRUE(asked.ok) << asked.text;
  // The whole object is compared: the model's "ready" is not passed on, and the round is added.
  EXPECT_EQ(json::parse(asked.text), (json{{"questions", json::array()},
                                           {"brief", "Saving crashes.\n\n## What happens"},
                                           {"round", 2}}));
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k-team");
  const json sent = json::parse(requests[0].body);
  // Indexes count from zero: the second part of the second message carries the attached file, with
  // its text straight after the opening mark.
  EXPECT_NE(sent["messages"][1]["content"][1]["text"].get<std::string>().find(
                "<<<file>>>\nSaving a file"),
            std::string::npos);

  // A gateway's error page cut off on the way still reads as its status.
  auto cut = f.app->invoke_sync("brief_ask",
                                json{{"project", f.home.repo().string()}, {"input", input}}, 120s);
  // This call takes the second scripted reply. The message gives the status and nothing of the
  // page's HTML.
  ASSERT_FALSE(cut.ok);
  EXPECT_EQ(cut.text, "zuf answered 502 Bad Gateway");

  auto untitled = input;
  // A title of two spaces counts as no title.
  untitled["title"] = "  ";
  auto refused = f.app->invoke_sync(
      "brief_ask", json{{"project", f.home.repo().string()}, {"input", untitled}}, 60s);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Give the change a title first.");
}

}  // namespace
}  // namespace quorvel::app

namespace quorvel::app {
namespace {

// "Refresh changes" of a running cloud task, against the fake cloud
// service: the checkpoint fetches the task's branch from the service's git
// remote, and the review shows what the task changed.
TEST_F(CloudWork, RefreshingARunningTaskBringsItsBranchHomeForReview) {
  using Json = nlohmann::ordered_json;
  // The fake service and the stored credentials must hold the same key, or the requests below
  // would not be accepted as this workspace's.
  const std::string key = "wk-cloud-work";
  quorvel::testing::FakeCloudService cloud(key);
  // Sends the cloud requests to the fake service instead of the address the application would
  // otherwise use.
  quorvel::testing::write_file(quorvel::testing::test_home() / "settings.json",
                               json{{"cloudSandboxUrl", cloud.base()}}.dump());
  const auto env = projects::default_workspace_env();
  auto registry = projects::default_workspace_registry();
  projects::NimbraConnection connection;
  // This is not the fake service's address, which comes from the settings. The connection matters
  // here for the key stored under its name.
  connection.base_url = "https://team.example.test";
  connection.corpus_id = "corpus-1";
  registry.workspaces.front().nimbra = connection;
  ASSERT_TRUE(projects::save_workspace_registry(*projects::workspaces_json_path(env), registry));
  ASSERT_TRUE(
      projects::write_workspace_credentials(*projects::credentials_path(env, "personal"),
                                            {{projects::connection_key_name(connection), key}}));
  // The other two tests of this fixture do without this wiring, because their branch is already in
  // the repository and nothing has to be fetched.
  install_cloud_wiring(*app_->app);

  // A new task, started on the service from the project's start commit,
  // whose branch there holds its work.
  const std::string task = "0d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  store::SessionIndexItem row{};
  row.session_id = task;
  row.title = "Count to three";
  row.harness = events::HarnessKind::pi_sandbox();
  row.project_path = repo_.string();
  ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
  fs::create_directories(*sandbox::sandbox_dir(task));
  sandbox::State state;
  state.id = task;
  state.name = sandbox::sandbox_name(task);
  state.source = repo_.string();
  state.created = true;
  state.backend = sandbox::SandboxBackend::kCloud;
  ASSERT_TRUE(sandbox::checkpoint_sandbox(state));
  // Leaves the start commit under refs/quorvel/start/ and the task's id, where the fetch below
  // finds it. The state recorded above names no start commit.
  ASSERT_TRUE(sandbox::make_start_commit(repo_, task, std::nullopt));
  auto client = sandbox::cloud_sandbox_client_for_project(repo_.string());
  ASSERT_TRUE(client) << client.error().chain();
  // The answer gives the service's git remote and a token for it. The project id must be the same
  // one that the start request sends.
  const auto baseline = sandbox::send_cloud_request(*client, "POST", "/v1/repos/baseline",
                                                    Json{{"project", "0123456789abcdef01234567"}});
  ASSERT_TRUE(baseline) << baseline.error().chain();
  const std::string remote = (*baseline)["remote"].get<std::string>();
  const std::string token = (*baseline)["token"].get<std::string>();
  // A repository of its own plays the sandbox. A linked worktree would put the commit straight
  // into repo_, and the refresh would have nothing to bring home.
  const fs::path work = data_.path() / "cloud-task";
  fs::create_directories(work);
  git_in(work, {"init", "-q", "-b", "main"});
  git_in(work, {"config", "user.name", "Task"});
  git_in(work, {"config", "user.email", "task@example.invalid"});
  git_in(work, {"fetch", "-q", repo_.string(), "refs/quorvel/start/" + task + ":refs/heads/work"});
  git_in(work, {"checkout", "-q", "work"});
  // Passed with -c on each push, so the token is not written to the repository's configuration.
  const std::string header = "http.extraHeader=Authorization: Bearer " + token;
  // Pushed before the task's commit is made, so this branch stays at the start commit. The later
  // push puts the work on the task's own branch, one commit ahead.
  git_in(work, {"-c", header, "push", "-q", remote, "HEAD:refs/heads/quorvel/start-" + task});
  put_file(work / "three.txt", "one\ntwo\nthree\n");
  git_in(work, {"add", "-A"});
  git_in(work, {"commit", "-q", "-m", "task work"});
  const std::string branch = sandbox::sandbox_branch_name(task);
  git_in(work, {"-c", header, "push", "-q", remote, "HEAD:refs/heads/" + branch});
  const Json start{{"project", "0123456789abcdef01234567"},
                   {"startRef", "quorvel/start-" + task},
                   {"branch", branch},
                   {"identity", Json::object()},
                   {"home", Json::object()},
                   {"env", Json::object()}};
  ASSERT_TRUE(sandbox::send_cloud_request(*client, "POST", "/v1/tasks/" + task + "/start", start));
  // The commit is read after the last push, so it is the head of the branch the checkpoint is to
  // fetch.
  const json answer = {{"commit", rev_parse(work, "HEAD")},
                       {"branch", branch},
                       {"remote", remote},
                       {"token", token},
                       {"changed", 0}};
  // Two equal answers, one for the refresh and one for the checkpoint run directly at the end.
  cloud.script(
      "POST", "/v1/tasks/" + task + "/checkpoint",
      json::array({{{"status", 200}, {"body", answer}}, {{"status", 200}, {"body", answer}}}));

  auto refreshed = call("sandbox_action", {{"sessionId", task}, {"action", "refresh"}});
  ASSERT_TRUE(refreshed.ok) << refreshed.text;
  auto reviewed = call("cloud_review", {{"sessionId", task}});
  ASSERT_TRUE(reviewed.ok) << reviewed.text;
  const json changes = json::parse(reviewed.text)["changes"];
  // Just the file added after the start commit is listed, since both sides share the project's
  // earlier files.
  ASSERT_EQ(changes["files"].size(), 1u);
  EXPECT_EQ(changes["files"][0]["path"], "three.txt");
  // The service's answer said 0 changed, so this 1 is counted from the fetched branch.
  EXPECT_EQ(sandbox::load_sandbox_state(task)->cloud_changed, 1u);

  // A finished cloud turn's follow-up: a checkpoint of the running task and
  // the sandbox's view sent to the page.
  pi::ShellEventEmitter emitter(*app_->app);
  session::run_sandbox_checkpoint(*cloud_sandbox(), emitter, task);
  EXPECT_TRUE(testing::wait_for_event(*app_->app, "sandbox_status", "sessionId", task));
  EXPECT_EQ(cloud.requests_to("POST", "/v1/tasks/" + task + "/checkpoint").size(), 2u);
  // The fake service ends with this test, so the setting that holds its address must not stay
  // behind.
  fs::remove(quorvel::testing::test_home() / "settings.json");
}

}  // namespace
}  // namespace quorvel::app
