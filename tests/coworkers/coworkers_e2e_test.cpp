// Coworkers through the application's dispatch, on the fake cloud service:
// whether the workspace offers them, creating, listing, changing, messaging
// and deleting one, its tasks and their start here as sandboxed sessions,
// the poll that starts only what this user consented to, and the other
// families (model, hand-offs, webhook, secrets, approvals, open items,
// routines, activity) with their refusals and unreadable replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/cloud_wiring.h"
#include "app/coworker_wiring.h"
#include "app/launch_tasks.h"
#include "cloud_fixture.h"
#include "coworkers/coworker_service.h"
#include "coworkers/lending.h"
#include "coworkers/started_tasks.h"
#include "git/runner.h"
#include "projects/workspaces/workspace_registry.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "testing/dispatched_app.h"
#include "testing/fake_cloud_service.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

using json = shell::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DispatchedApp;

using sandbox::testing::kKey;
using sandbox::testing::kVault;
// A started task's session takes the task's id, so the tests that start tasks each use a different
// one to avoid meeting a session left by another test.
constexpr std::string_view kTaskId = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr std::string_view kTakenId = "1c2d3e4f-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
constexpr std::string_view kPolledId = "2d3e4f5a-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

// The application's own exit step, once for the process: agents, links and
// the cloud client's credential refreshers end before the workers are
// joined (after it no agent may start, so not after each test).
class ApplicationExit : public ::testing::Environment {
 public:
  void TearDown() override { AreaServices().stop_agent_shells(); }
};
// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment and deletes it, so the pointer is kept only to have something to initialise.
[[maybe_unused]] const auto* const kApplicationExit =
    ::testing::AddGlobalTestEnvironment(new ApplicationExit);

struct Reply {
  bool ok;
  std::string text;
  // Parsing without exceptions: a refusal is a plain sentence, not JSON, and gives a discarded
  // value instead of ending the test with a throw.
  json value() const { return json::parse(text, nullptr, false); }
};

// Each test gets a newly built application that talks to a fake cloud service and finds a fake gh
// first on PATH. The state that would outlive a test, such as caches in the process, environment
// variables and the settings file, is reset in SetUp or put back in TearDown.
class Coworkers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session index stays: each test's tasks have ids of their own.
    const auto& home = testing::fresh_test_home(
        {"settings.json", "projects.json", "workspaces.json", "credentials.json", "coworkers"});
    // These three records live in the process, not in the home folder, so a fresh home alone would
    // leave the previous test's answers, leases and failures in place.
    coworkers::forget_coworker_availability();
    coworkers::forget_coworker_leases();
    coworkers::forget_start_failures();
    // Written before the application is built, so that it finds the fake service's address and no
    // other from its first command on.
    std::ofstream(home / "settings.json") << json{{"cloudSandboxUrl", cloud.base()}}.dump();
    if (const char* path = std::getenv("PATH")) path_ = path;
    // The fake's folder goes in front of the saved PATH, so a gh installed on the machine is
    // passed over while git and other tools are still found.
    setenv("PATH", ((testing::source_dir() / "tests/fakes/gh").string() + ":" + path_).c_str(), 1);
    setenv("FAKE_GH_STATE", (data.path() / "gh.json").c_str(), 1);
    gh_says("o/r\n");
    // The model's scripted reply is "Done.", and the hook installs the cloud wiring while the
    // application is being set up, since the coworker commands work through it.
    f = std::make_unique<DispatchedApp>(nlohmann::json::array({{{"text", "Done."}}}),
                                        [](shell::NullApp& app) { install_cloud_wiring(app); });
    repo = f->home.repo().string();
    auto added = call("add_project", {{"path", repo}, {"workspaceId", "personal"}});
    ASSERT_TRUE(added.ok) << added.text;
  }
  void TearDown() override {
    // Agents are stopped while the application still exists, then the application goes, and only
    // then are PATH and the fake's state taken away, so nothing still running sees them change.
    f->manager->stop_agent_shells();
    f.reset();
    setenv("PATH", path_.c_str(), 1);
    unsetenv("FAKE_GH_STATE");
    // The file names this test's service, which ends with the fixture, so it must not be there for
    // a later test.
    fs::remove(testing::test_home() / "settings.json");
  }

  // Sets what the fake gh prints for "repo view", with one account signed in to github.com.
  // Calling it again replaces the earlier answer, which lets a test change the repository or its
  // default branch midway.
  void gh_says(const std::string& output) {
    testing::write_file(data.path() / "gh.json",
                        json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                             {"can_see", {"gho_1"}},
                             {"outputs", {{"repo view", output}}}}
                            .dump());
  }

  Reply call(std::string_view command, const json& args) {
    auto reply = testing::call_command(*f, command, args);
    return {reply.ok, reply.text};
  }

  void connect_workspace() {
    sandbox::testing::connect_personal_workspace(projects::default_workspace_env(),
                                                 std::string(kKey));
  }

  // Connected, offering coworkers, with one coworker "Scout" made here.
  json offered_with_scout() {
    connect_workspace();
    cloud.configure({{"coworkers", 1}});
    auto made = call("coworker_create",
                     {{"project", repo}, {"name", "  Scout "}, {"job", "Keep CI green"}});
    EXPECT_TRUE(made.ok) << made.text;
    return made.value();
  }

  json project() const { return {{"project", repo}}; }
  // Takes the extra arguments by value, so it can add the project and the coworker's id to its own
  // copy without touching the caller's object.
  json of(const std::string& id, json more = json::object()) const {
    more["project"] = repo;
    more["id"] = id;
    return more;
  }

  // The service and the data folder are declared before the application, so they are destroyed
  // after it, even when TearDown has not released it.
  testing::FakeCloudService cloud{std::string(kKey), std::string(kVault)};
  testing::TempDir data;
  std::unique_ptr<DispatchedApp> f;
  std::string repo;
  std::string path_;
};

TEST_F(Coworkers, TheServiceMustOfferThemAndItsAnswerIsRememberedForAWhile) {
  // Without a connected workspace the question itself is refused. Once connected, the answer is a
  // plain false, and commands that need coworkers return a sentence instead.
  EXPECT_EQ(call("coworkers_available", project()).text, std::string(sandbox::kConnectWorkspace));
  connect_workspace();
  auto available = call("coworkers_available", project());
  ASSERT_TRUE(available.ok) << available.text;
  EXPECT_EQ(available.text, "false");
  EXPECT_EQ(call("coworker_list", project()).text,
            "Coworkers are not on this workspace's zuf yet.");
  // Remembered: offering them now changes nothing until the answer is old.
  cloud.configure({{"coworkers", 2}});
  EXPECT_EQ(call("coworkers_available", project()).text, "false");
  // Three commands have asked by now, and the service was contacted once: the remembered answer
  // serves both coworkers_available and coworker_list.
  EXPECT_EQ(cloud.requests_to("GET", "/v1/health").size(), 1u);
  coworkers::forget_coworker_availability();
  EXPECT_EQ(call("coworkers_available", project()).text, "true");

  coworkers::forget_coworker_availability();
  // One failing health answer is queued, so the second coworker_list reaches the normal answer. It
  // succeeds only if the failure was not kept as "not available".
  cloud.script("GET", "/v1/health",
               json::array({{{"status", 500}, {"body", {{"error", "The pool is drained"}}}}}));
  EXPECT_EQ(call("coworker_list", project()).text, "The pool is drained");
  EXPECT_TRUE(call("coworker_list", project()).ok);  // a failure is not remembered
}

TEST_F(Coworkers, ACoworkerIsCreatedListedChangedMessagedAndDeleted) {
  const json scout = offered_with_scout();
  ASSERT_EQ(scout["name"], "Scout");
  const std::string id = scout["id"];
  const auto created = cloud.requests_to("POST", "/v1/coworkers");
  ASSERT_EQ(created.size(), 1u);
  const json body = created[0]["body"];
  EXPECT_EQ(body["repo"], "o/r");
  EXPECT_EQ(body["name"], "Scout");
  // The project is sent as an identifier of 24 characters rather than as its path. The list
  // request further down has to carry the same one in its query.
  EXPECT_EQ(body["project"].get<std::string>().size(), 24u);

  auto listed = call("coworker_list", project());
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].size(), 16u);  // every key, none the service added
  EXPECT_EQ(cloud.requests_to("GET", "/v1/coworkers")[0]["query"],
            "project=" + body["project"].get<std::string>());

  auto paused = call("coworker_update", of(id, {{"patch", {{"paused", true}, {"name", " Al "}}}}));
  ASSERT_TRUE(paused.ok) << paused.text;
  EXPECT_EQ(paused.value()["paused"], true);
  EXPECT_EQ(paused.value()["name"], "Al");
  // Both refused updates end on this computer. The count of PATCH requests below stays at one,
  // from the update that went through.
  EXPECT_EQ(call("coworker_update", of(id, {{"patch", {{"model", 1}}}})).text,
            "model is not something a coworker has.");
  EXPECT_EQ(call("coworker_update", of("a/b", {{"patch", json::object()}})).text,
            "That is not a coworker's id.");
  EXPECT_EQ(cloud.requests_to("PATCH", "/v1/coworkers/" + id).size(), 1u);

  auto sent = call("coworker_send", of(id, {{"text", "  Look at the build  "}}));
  ASSERT_TRUE(sent.ok) << sent.text;
  // The text arrives trimmed, while the blank message after it is refused with the same sentence
  // that the message check gives.
  EXPECT_EQ(cloud.requests_to("POST", "/v1/coworkers/" + id + "/messages")[0]["body"],
            (nlohmann::json{{"text", "Look at the build"}}));
  EXPECT_EQ(call("coworker_send", of(id, {{"text", " \n "}})).text, "Write something to send.");

  // The position arrives as a floating-point number and is sent as a whole one: 0.9 is cut to 0,
  // and 1e30 is held at 18446744073709551615, the largest unsigned 64-bit value, instead of
  // overflowing.
  auto page = call("coworker_activity", of(id, {{"after", 0.9}}));
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_EQ(page.value()["items"].size(), 2u);
  EXPECT_EQ(page.value()["items"][0].size(), 9u);
  EXPECT_EQ(cloud.requests_to("GET", "/v1/coworkers/" + id + "/activity").back()["query"],
            "after=0");
  ASSERT_TRUE(call("coworker_activity", of(id, {{"after", 1e30}})).ok);
  EXPECT_EQ(cloud.requests_to("GET", "/v1/coworkers/" + id + "/activity").back()["query"],
            "after=18446744073709551615");

  ASSERT_TRUE(call("coworker_delete", of(id)).ok);
  EXPECT_EQ(call("coworker_list", project()).text, "[]");

  // An empty line from gh means that the project has no GitHub repository. The command then stops
  // before contacting the service, so the number of POST requests stays at the one from the setup.
  gh_says("\n");
  EXPECT_EQ(call("coworker_create", {{"project", repo}, {"name", "Scout"}, {"job", "j"}}).text,
            "A coworker works on a GitHub repository, and gh names none for this project.");
  EXPECT_EQ(cloud.requests_to("POST", "/v1/coworkers").size(), 1u);
}

TEST_F(Coworkers, UnreadableRepliesAndRefusalsComeBackAsTheirSentences) {
  offered_with_scout();
  // The record has an id and nothing else, so reading stops at the first required field it lacks,
  // and the sentence names that field.
  cloud.script("GET", "/v1/coworkers",
               json::array({{{"body", {{"coworkers", json::array({{{"id", "x"}}})}}}}}));
  const auto unreadable = call("coworker_list", project()).text;
  EXPECT_TRUE(unreadable.starts_with(
      "zuf sent a list of coworkers quorvel could not read: missing field `project`"))
      << unreadable;
  cloud.script("GET", "/v1/coworkers",
               json::array({{{"status", 503}, {"body", {{"error", "Coworkers are resting"}}}}}));
  EXPECT_EQ(call("coworker_list", project()).text, "Coworkers are resting");
  // A refused key has a fixed sentence of its own. With other statuses the service's "error" text
  // is shown when there is one, as with 503 above, and the bare status number when the body is not
  // JSON, as with 418 below.
  cloud.script("GET", "/v1/coworkers", json::array({{{"status", 401}, {"body", json::object()}}}));
  EXPECT_EQ(call("coworker_list", project()).text,
            "The cloud sandbox refused this workspace's zuf key");
  cloud.script("GET", "/v1/coworkers", json::array({{{"status", 418}, {"text", "teapot"}}}));
  EXPECT_EQ(call("coworker_list", project()).text, "The cloud sandbox answered HTTP 418");
  // Two dropped connections are queued for a single command, so that a second attempt within it
  // would fail in the same way.
  cloud.script("GET", "/v1/coworkers", json::array({{{"close", true}}, {{"close", true}}}));
  const auto dropped = call("coworker_list", project()).text;
  EXPECT_TRUE(dropped.starts_with("The cloud sandbox did not answer: ")) << dropped;
}

TEST_F(Coworkers, TasksAreListedWithTheirNotesAndStartedHereOnlyOnce) {
  const json scout = offered_with_scout();
  const std::string id = scout["id"];
  json task = {{"id", kTaskId},
               {"title", "Fix CI"},
               {"prompt", "Fix the flaky test"},
               {"status", "requested"},
               {"requestedAt", 1}};
  // Three tasks with different fates: the first can be started, the second has an id that is not a
  // UUID, and the third is already settled. All three are listed, since whether a task may start
  // is decided only when it is started.
  json short_id = task;
  short_id["id"] = "123";
  json done = task;
  done["id"] = "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  done["status"] = "settled";
  cloud.seed_coworkers({{"tasks", {{id, json::array({task, short_id, done})}}}});

  auto listed = call("coworker_tasks", of(id));
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value().size(), 3u);
  EXPECT_EQ(listed.value()[0].size(), 8u);
  // A key given twice in a task makes the list unreadable; neither value is taken.
  cloud.script("GET", "/v1/coworkers/" + id + "/tasks",
               json::array({{{"text", R"({"tasks":[{"id":")" + std::string(kTaskId) +
                                          R"(","title":"Fix CI","title":"Other","prompt":"p",)"
                                          R"("status":"requested","requestedAt":1}]})"}}}));
  const auto twice = call("coworker_tasks", of(id));
  EXPECT_FALSE(twice.ok);
  EXPECT_TRUE(twice.text.starts_with("zuf sent a list of tasks quorvel could not read"))
      << twice.text;
  EXPECT_NE(twice.text.find("duplicate field `title`"), std::string::npos) << twice.text;
  // A key no record names may repeat; the records around it are read, and a
  // refusal's own message stays.
  cloud.script(
      "GET", "/v1/coworkers/" + id + "/tasks",
      json::array(
          {{{"text", R"({"page":1,"page":2,"tasks":[{"id":")" + std::string(kTaskId) +
                         R"(","title":"Fix CI","prompt":"p","status":"requested",)"
                         R"("requestedAt":1,"seen":1,"seen":2}]})"}},
           {{"status", 409}, {"text", R"({"error":"The coworker is busy.","at":1,"at":2})"}}}));
  const auto around = call("coworker_tasks", of(id));
  ASSERT_TRUE(around.ok) << around.text;
  EXPECT_EQ(around.value()[0]["title"], "Fix CI");
  EXPECT_EQ(call("coworker_tasks", of(id)).text, "The coworker is busy.");

  const auto start = [&](const std::string& task_id) {
    return call("coworker_start_task", of(id, {{"taskId", task_id}}));
  };
  // The coworker has no model yet, and this is refused before the task is looked at. Each call
  // below gets past one more condition than the one before.
  EXPECT_EQ(start(kTaskId.data()).text, "Choose the coworker's model first.");
  // Seeds the coworker again as the same record with a model added, which changes it on the
  // service without going through coworker_set_model and its lending.
  cloud.seed_coworkers({{"coworkers", json::array({[&] {
                           json withModel = scout;
                           withModel["model"] = {{"provider", "mock"}, {"modelId", "mock-model"}};
                           return withModel;
                         }()})}});
  EXPECT_EQ(start("123").text, "its id is not a UUID");
  // The status given by the service is enough here: this computer has no record of having started
  // the settled task.
  EXPECT_EQ(start(done["id"]).text, "That task has already started.");
  EXPECT_EQ(start("9a9a9a9a-9e0f-4a1b-8c2d-3e4f5a6b7c8d").text,
            "That task is not one this coworker asked for.");
  EXPECT_EQ(call("coworker_start_task", of("a b", {{"taskId", kTaskId}})).text,
            "That is not a coworker's id.");

  // GitHub names no default branch: the task is noted, not marked.
  gh_says(R"({"nameWithOwner":"o/r","defaultBranchRef":null})");
  const auto no_branch = start(kTaskId.data()).text;
  EXPECT_TRUE(no_branch.starts_with("GitHub names no default branch for o/r")) << no_branch;
  EXPECT_FALSE(coworkers::load_started_tasks().contains(std::string(kTaskId)));
  // The failure is shown as the task's answer, with the reason after a fixed opening. Because the
  // task is not in the started set, it can be tried again, which happens below.
  EXPECT_TRUE(call("coworker_tasks", of(id))
                  .value()[0]["answer"]
                  .get<std::string>()
                  .starts_with("Not started on this computer: GitHub names no default branch"));

  // With origin and its default branch the session starts from origin's main.
  const fs::path origin = data.path() / "origin.git";
  // A bare repository stands in for GitHub. Pushing the project's HEAD to its main branch gives
  // the session a commit to start from.
  ASSERT_TRUE(git::run_git(data.path(), {"init", "-q", "--bare", "-b", "main", origin.string()}));
  ASSERT_TRUE(git::run_git_checked(repo, {"remote", "add", "origin", origin.string()}));
  ASSERT_TRUE(git::run_git_checked(repo, {"push", "-q", "origin", "HEAD:refs/heads/main"}));
  gh_says(R"({"nameWithOwner":"o/r","defaultBranchRef":{"name":"main"}})");
  auto started = start(kTaskId.data());
  // The session either started within the wait or is still on its way; its
  // id is in the started set either way, or it failed and was noted.
  if (started.ok) {
    EXPECT_EQ(started.text, "null");
    EXPECT_TRUE(coworkers::load_started_tasks().contains(std::string(kTaskId)));
    // The second attempt is refused although the service still lists the task as requested, so the
    // local started set is what prevents a second run.
    EXPECT_EQ(start(kTaskId.data()).text, "That task has already started.");
  } else {
    EXPECT_FALSE(coworkers::load_started_tasks().contains(std::string(kTaskId)));
    // The note now holds the reason of this latest attempt, not the earlier one about the default
    // branch.
    EXPECT_EQ(call("coworker_tasks", of(id)).value()[0]["answer"],
              "Not started on this computer: " + started.text);
  }
}

TEST_F(Coworkers, ATaskWhoseIdIsAnExistingSessionIsRefusedAndThatSessionIsLeftAlone) {
  const json scout = offered_with_scout();
  const std::string id = scout["id"];
  // Creates an ordinary session under the id that the task below will carry, which is the
  // collision being tested.
  auto session = call("send_msg", testing::new_session_args(*f, std::string(kTakenId), "Hello"));
  ASSERT_TRUE(session.ok) << session.text;
  json with_model = scout;
  with_model["model"] = {{"provider", "mock"}, {"modelId", "mock-model"}};
  cloud.seed_coworkers({{"coworkers", json::array({with_model})},
                        {"tasks",
                         {{id, json::array({{{"id", kTakenId},
                                             {"title", "T"},
                                             {"prompt", "Take over"},
                                             {"status", "requested"},
                                             {"requestedAt", 1}}})}}}});
  EXPECT_EQ(
      call("coworker_start_task", of(id, {{"taskId", kTakenId}})).text,
      "This computer already has a session with that task's id, so the task was not started.");
  // The refused task must not be recorded as started, since no session was ever made for it.
  EXPECT_FALSE(coworkers::load_started_tasks().contains(std::string(kTakenId)));
}

TEST_F(Coworkers, ThePollLendsToAndStartsTasksOnlyOfCoworkersThisUserConsentedTo) {
  const json scout = offered_with_scout();
  json mine = scout;
  // Three coworkers cover the cases: one made here with consent, one made by someone else without
  // consent, and one with consent but carrying the "outside" mark. All three have a model, so a
  // missing model cannot be the reason that a task stays put.
  mine["model"] = {{"provider", "mock"}, {"modelId", "mock-model"}};
  json theirs = mine;
  theirs["id"] = "cw-theirs";
  theirs["createdBy"] = "someone@example.test";
  json outside = mine;
  outside["id"] = "cw-outside";
  outside["outside"] = true;
  const json task = {{"id", kPolledId},
                     {"title", "T"},
                     {"prompt", "p"},
                     {"status", "requested"},
                     {"requestedAt", 1}};
  // Each coworker's task has an id of its own, so the started set shows exactly whose task was
  // taken up.
  json their_task = task;
  their_task["id"] = "1a1a1a1a-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  json outside_task = task;
  outside_task["id"] = "2b2b2b2b-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  cloud.seed_coworkers({{"coworkers", json::array({mine, theirs, outside})},
                        {"tasks",
                         {{mine["id"], json::array({task})},
                          {"cw-theirs", json::array({their_task})},
                          {"cw-outside", json::array({outside_task})}}}});
  ASSERT_TRUE(call("coworker_set_lend_consent", {{"id", mine["id"]}, {"lend", true}}).ok);
  ASSERT_TRUE(call("coworker_set_lend_consent", {{"id", "cw-outside"}, {"lend", true}}).ok);
  EXPECT_EQ(call("coworker_lend_consents", json::object()).value(),
            (json{mine["id"], "cw-outside"}));

  // Runs a single pass directly on the test's thread, so the requests can be counted as soon as it
  // returns.
  poll_coworkers_once(*f->app);

  // Without consent the poll does not even ask for the coworker's tasks, and lends it nothing.
  EXPECT_TRUE(cloud.requests_to("GET", "/v1/coworkers/cw-theirs/tasks").empty());
  EXPECT_TRUE(cloud.requests_to("POST", "/v1/coworkers/cw-theirs/lend").empty());
  EXPECT_EQ(
      cloud.requests_to("GET", "/v1/coworkers/" + mine["id"].get<std::string>() + "/tasks").size(),
      1u);
  const auto started = coworkers::load_started_tasks();
  EXPECT_FALSE(started.contains(their_task["id"]));
  // Consent alone is not enough: the coworker marked as outside had it, and its task still was not
  // started.
  EXPECT_FALSE(started.contains(outside_task["id"]));
  // Its own task was tried: started, or noted for a later pass.
  EXPECT_TRUE(started.contains(std::string(kPolledId)) ||
              coworkers::start_failure_notes().contains(std::string(kPolledId)));
  EXPECT_EQ(
      cloud.requests_to("POST", "/v1/coworkers/" + mine["id"].get<std::string>() + "/lend").size(),
      1u);
}

TEST_F(Coworkers, TheModelHandOffsWebhookAndOutsideMarkReachTheService) {
  const std::string id = offered_with_scout()["id"];
  // The provider is trimmed before it is checked, so two spaces count as no choice. Both refusals
  // come before anything is lent, as the count of one lend request further down confirms.
  EXPECT_EQ(call("coworker_set_model", of(id, {{"provider", "  "}, {"modelId", "m"}})).text,
            "Choose a model.");
  EXPECT_EQ(call("coworker_set_model", of(id, {{"provider", "zuf"}, {"modelId", "m"}})).text,
            "zuf's included model is not offered to coworkers yet. Choose a model you are signed "
            "in to on this computer.");
  // The model is stored, this user's consent recorded, and the sign-in lent
  // (an API key, lent for hours): choosing another model of the same
  // provider lends nothing while that lease is fresh.
  const auto chosen =
      call("coworker_set_model", of(id, {{"provider", "mock"}, {"modelId", "mock-model"}}));
  ASSERT_TRUE(chosen.ok) << chosen.text;
  EXPECT_EQ(chosen.value()["model"], (json{{"provider", "mock"}, {"modelId", "mock-model"}}));
  const auto lent = cloud.requests_to("POST", "/v1/coworkers/" + id + "/lend");
  ASSERT_EQ(lent.size(), 1u);
  EXPECT_EQ(lent[0]["body"]["lease"]["provider"], "mock");
  EXPECT_TRUE(lent[0]["body"]["lease"]["expires"].is_number_integer());
  ASSERT_TRUE(
      call("coworker_set_model", of(id, {{"provider", "mock"}, {"modelId", "other-model"}})).ok);
  EXPECT_EQ(cloud.requests_to("POST", "/v1/coworkers/" + id + "/lend").size(), 1u);
  // The lease's credential reaches neither the log nor the reply.
  const std::string credential = lent[0]["body"]["lease"]["credential"].dump();
  EXPECT_EQ(chosen.text.find(credential), std::string::npos);
  EXPECT_EQ(testing::log_text().find(credential), std::string::npos);
  EXPECT_TRUE(coworkers::load_lend_consents().contains(id));

  // With no hand-off waiting the reply is a JSON null, which is a success and not a refusal.
  EXPECT_EQ(call("coworker_handoff", of(id)).text, "null");
  cloud.seed_coworkers({{"handoff",
                         {{id,
                           {{"id", "h1"},
                            {"instructions", "Sign in"},
                            {"liveUrl", "https://live.test/1"},
                            {"startedAt", 5},
                            {"extra", 1}}}}}});
  // Only the four known fields are passed on, so "extra" is gone. The start time is read as a
  // floating-point number, which is why 5 comes back as 5.0.
  EXPECT_EQ(
      call("coworker_handoff", of(id)).text,
      R"({"id":"h1","instructions":"Sign in","liveUrl":"https://live.test/1","startedAt":5.0})");
  cloud.seed_coworkers({{"handoff", {{id, {{"id", "h1"}}}}}});
  EXPECT_TRUE(call("coworker_handoff", of(id))
                  .text.starts_with(
                      "zuf sent a hand-off quorvel could not read: missing field `instructions`"));
  ASSERT_TRUE(call("coworker_handoff_done", of(id, {{"teach", false}, {"keepSignIn", true}})).ok);
  EXPECT_EQ(cloud.requests_to("POST", "/v1/coworkers/" + id + "/handoff/done")[0]["body"],
            (nlohmann::json{{"teach", false}, {"keepSignIn", true}}));

  auto hook = call("coworker_webhook_token", of(id));
  ASSERT_TRUE(hook.ok) << hook.text;
  EXPECT_TRUE(hook.value().get<std::string>().starts_with(cloud.base() + "/hooks/"));
  // An address that is not a text is treated like a missing one, so the caller gets a sentence
  // instead of the number 7.
  cloud.script("POST", "/v1/coworkers/" + id + "/webhook-token",
               json::array({{{"body", {{"url", 7}}}}}));
  EXPECT_EQ(call("coworker_webhook_token", of(id)).text, "zuf made no webhook address");
  EXPECT_EQ(call("coworker_clear_outside", of("a/b")).text, "That is not a coworker's id.");
  EXPECT_TRUE(call("coworker_clear_outside", of(id)).ok);
}

TEST_F(Coworkers, ASecretIsSentOnceAndNeverComesBackOrReachesTheLog) {
  const std::string id = offered_with_scout()["id"];
  // The outer spaces check that the value reaches the service exactly as typed, unlike the name,
  // which is trimmed.
  const std::string value = "  s3cret-value-42  ";
  auto put = call("coworker_secret_put", of(id, {{"name", " GITHUB_TOKEN "},
                                                 {"origin", "https://API.github.com/x"},
                                                 {"scheme", "bearer"},
                                                 {"header", nullptr},
                                                 {"value", value}}));
  ASSERT_TRUE(put.ok) << put.text;
  EXPECT_EQ(put.value()["name"], "GITHUB_TOKEN");
  EXPECT_EQ(put.text.find("s3cret"), std::string::npos);
  // The trimmed name is part of the request path. The body carries the bare origin in lower case
  // and an explicit null for the header.
  const auto stored = cloud.requests_to("PUT", "/v1/coworkers/" + id + "/secrets/GITHUB_TOKEN");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["body"], (nlohmann::json{{"origin", "https://api.github.com"},
                                               {"scheme", "bearer"},
                                               {"header", nullptr},
                                               {"value", value}}));
  auto listed = call("coworker_secrets", of(id));
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value().size(), 1u);
  // Searches for a fragment of the value, so a trimmed or shortened copy in the listing would be
  // found as well.
  EXPECT_EQ(listed.text.find("s3cret"), std::string::npos);
  // An internationalised host is bound in its ASCII form.
  ASSERT_TRUE(call("coworker_secret_put", of(id, {{"name", "BOOKS"},
                                                  {"origin", "https://B\u00fccher.Example/x"},
                                                  {"scheme", "basic"},
                                                  {"value", value}}))
                  .ok);
  const auto books = cloud.requests_to("PUT", "/v1/coworkers/" + id + "/secrets/BOOKS");
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]["body"]["origin"], "https://xn--bcher-kva.example");
  ASSERT_TRUE(call("coworker_secret_delete", of(id, {{"name", "BOOKS"}})).ok);
  // A refused store is logged without its value.
  cloud.script(
      "PUT", "/v1/coworkers/" + id + "/secrets/OTHER",
      json::array({{{"status", 400}, {"body", {{"error", "That origin is not allowed."}}}}}));
  EXPECT_EQ(call("coworker_secret_put", of(id, {{"name", "OTHER"},
                                                {"origin", "https://a.test"},
                                                {"scheme", "bearer"},
                                                {"value", value}}))
                .text,
            "That origin is not allowed.");
  EXPECT_EQ(testing::log_text().find("s3cret"), std::string::npos);
  // Deleting does not trim: the padded name that was accepted when storing the secret is refused
  // here, and the exact name is needed.
  EXPECT_EQ(call("coworker_secret_delete", of(id, {{"name", " GITHUB_TOKEN "}})).text,
            "A secret's name is letters, digits, _ and -, starting with a letter.");
  ASSERT_TRUE(call("coworker_secret_delete", of(id, {{"name", "GITHUB_TOKEN"}})).ok);
  EXPECT_EQ(call("coworker_secrets", of(id)).text, "[]");
}

TEST_F(Coworkers, ApprovalsOpenItemsAndRoutinesAreDecidedSetAndRun) {
  const std::string id = offered_with_scout()["id"];
  // Both records leave out optional fields. The checks below expect the gaps to be filled, with
  // null for the approval's task and an empty text for the item's note.
  cloud.seed_coworkers({{"approvals",
                         {{id, json::array({{{"id", "ap1"},
                                             {"tool", "shell"},
                                             {"summary", "Run the tests"},
                                             {"class", "command"},
                                             {"createdAt", 1},
                                             {"status", "pending"}}})}}},
                        {"items",
                         {{id, json::array({{{"id", "it1"},
                                             {"title", "Wait for CI"},
                                             {"status", "open"},
                                             {"createdAt", 1},
                                             {"updatedAt", 2}}})}}}});
  auto approvals = call("coworker_approvals", of(id));
  ASSERT_TRUE(approvals.ok) << approvals.text;
  EXPECT_EQ(approvals.value()[0]["taskId"], nullptr);
  auto decided = call("coworker_approve", of(id, {{"approvalId", "ap1"}, {"allow", false}}));
  ASSERT_TRUE(decided.ok) << decided.text;
  EXPECT_EQ(decided.value()["status"], "denied");
  // The yes-or-no argument is sent as a word: false becomes "deny", and the approval then comes
  // back with the status "denied".
  EXPECT_EQ(cloud.requests_to("POST", "/v1/coworkers/" + id + "/approvals/ap1")[0]["body"],
            (nlohmann::json{{"decision", "deny"}}));
  EXPECT_EQ(call("coworker_approve", of(id, {{"approvalId", "ap1"}, {"allow", true}})).text,
            "That approval was already decided.");
  // The approval's id follows the same rule as a coworker's, and 65 characters are too many. The
  // refusal uses the same sentence, although it is the approval's id that is wrong.
  EXPECT_EQ(
      call("coworker_approve", of(id, {{"approvalId", std::string(65, 'a')}, {"allow", true}}))
          .text,
      "That is not a coworker's id.");

  auto items = call("coworker_open_items", of(id));
  ASSERT_TRUE(items.ok) << items.text;
  EXPECT_EQ(items.value()[0]["note"], "");
  auto resolved = call("coworker_open_item_set", of(id, {{"itemId", "it1"}, {"resolved", true}}));
  ASSERT_TRUE(resolved.ok) << resolved.text;
  EXPECT_EQ(resolved.value()["status"], "resolved");

  // The routine carries a lastRun that the caller may not set. It is removed before sending, and
  // the routine that comes back has its nine keys.
  auto routine = call("coworker_routine_create", of(id, {{"routine",
                                                          {{"name", "Nightly"},
                                                           {"prompt", "Check the build"},
                                                           {"cron", "0 3 * * *"},
                                                           {"lastRun", 5}}}}));
  ASSERT_TRUE(routine.ok) << routine.text;
  const std::string routine_id = routine.value()["id"];
  EXPECT_EQ(routine.value().size(), 9u);
  EXPECT_FALSE(cloud.requests_to("POST", "/v1/coworkers/" + id + "/routines")[0]["body"].contains(
      "lastRun"));
  // A change may carry a single key. The name, prompt and schedule that a new routine requires are
  // not asked for again.
  auto off = call("coworker_routine_update",
                  of(id, {{"routineId", routine_id}, {"patch", {{"enabled", false}}}}));
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_EQ(off.value()["enabled"], false);
  ASSERT_TRUE(call("coworker_routine_run", of(id, {{"routineId", routine_id}})).ok);
  // The outcome is read back from the list, so this shows that the run was recorded and not merely
  // accepted.
  EXPECT_EQ(call("coworker_routines", of(id)).value()[0]["lastRun"]["outcome"], "ran");
  ASSERT_TRUE(call("coworker_routine_delete", of(id, {{"routineId", routine_id}})).ok);
  EXPECT_EQ(call("coworker_routines", of(id)).text, "[]");
  // Four fields instead of five. This is the sentence that validate_coworker_routine gives, so the
  // command applies the same schedule rule.
  EXPECT_EQ(call("coworker_routine_create",
                 of(id, {{"routine", {{"name", "n"}, {"prompt", "p"}, {"cron", "0 3 * *"}}}}))
                .text,
            "A schedule is five cron fields, in UTC: minute hour day month weekday.");
}

}  // namespace
}  // namespace quorvel::app
