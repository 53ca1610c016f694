// The team service through the application's own dispatch, against the fake
// service on loopback (its address in settings.json): a device sign-in that
// makes a workspace, its team and devices, the hosted index, a corpus call,
// the connection list and signing out; a refused sign-in and a cancelled one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "../projects/team/fake_team_service.h"
#include "app/launch_tasks.h"
#include "harness/extension_requests.h"
#include "platform/http/http_client.h"
#include "testing/dispatched_app.h"
#include "testing/test_home.h"

namespace quorvel::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::call_command;
using testing::DispatchedApp;

// Commands go in through call_command and run in the real application, which talks over HTTP to
// the fake service held by the fixture. A test first scripts the service through /control, then
// issues commands and pumps the application until the awaited event or log text appears. It checks
// both sides: the replies and files the application leaves, and the requests or revocations the
// service recorded. The order matters, since settings.json must name the service before a
// DispatchedApp is built, and the poll answers must be scripted before a sign-in starts.
class TeamThroughTheApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset TMPDIR leaves the optional empty, which is different from a variable set to an
    // empty string. TearDown relies on that difference to restore the environment exactly.
    if (const char* dir = std::getenv("TMPDIR")) temp_dir_ = dir;
    // The process's own test home, resolved before anything reads the data folder.
    const fs::path home = quorvel::testing::test_home();
    fs::create_directories(home);
    quorvel::testing::write_file(home / "settings.json",
                                 json{{"teamServiceUrl", service_.base()}}.dump());
    // The test home belongs to the process, not to one test, so a registry left by an earlier test
    // would add its workspaces to this one's lists.
    fs::remove(home / "workspaces.json");
  }
  void TearDown() override {
    if (temp_dir_) {
      setenv("TMPDIR", temp_dir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // The fatal assertion returns from this helper only; the calling test is marked failed but keeps
  // running. That is also why the helper returns void, as ASSERT macros require.
  void script(const json& change) {
    http::Client client(5s);
    http::Request request;
    request.method = "POST";
    request.url = service_.url("/control");
    request.body = change.dump();
    ASSERT_TRUE(client.send(request));
  }
  json fetched(const std::string& path) {
    http::Client client(5s);
    http::Request request;
    request.url = service_.url(path);
    return json::parse(client.send(request).value().body);
  }
  // A refused command is recorded as a failure without ending the test, and the caller then gets a
  // null value. Use call_command directly where a refusal is the expected result, as its sentence
  // is in the reply's text.
  json ok_json(DispatchedApp& f, std::string_view command, const json& args = json::object()) {
    auto reply = call_command(f, command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.text;
    return reply.ok ? json::parse(reply.text) : json();
  }

  // Personal connected to the service by a device sign-in it approves.
  void connect_personal(DispatchedApp& f) {
    // The approval has to be in place before the sign-in begins, or the first poll could meet
    // whatever was scripted before.
    script({{"polls", {"approve"}}});
    ok_json(f, "nimbra_connect_start", {{"workspaceId", "personal"}});
    ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));
  }

  // As a member it is constructed before SetUp runs, which needs its base address for
  // settings.json. GoogleTest builds a new fixture for each test, so scripts and recorded requests
  // do not carry over.
  projects::FakeTeamService service_;

 private:
  std::optional<std::string> temp_dir_;
};

// The agents' shells a test started end with it.
struct StopAgentShells {
  // Being a destructor, this also runs when a failed ASSERT leaves the test early. The tests
  // declare the object after the DispatchedApp, so it is destroyed first, while the application
  // still exists.
  ~StopAgentShells() { app::AreaServices().stop_agent_shells(); }
};

// Gives the first matching event, not the latest. After two sign-ins in one test it would still
// return the first one's payload, so such a test has to compare the workspace id itself.
std::optional<json> connect_event(shell::NullApp& app, std::string_view event) {
  for (auto& [name, payload] : app.events())
    if (name == "nimbra_connect" && payload.value("event", "") == event) return json(payload);
  return std::nullopt;
}

TEST_F(TeamThroughTheApp, SignInTeamIndexCorpusAndSignOut) {
  DispatchedApp f(json::array());
  // Two polls are needed here: the first finds the sign-in still pending, the second approves it.
  script({{"polls", {"pending", "approve"}}});

  const json started = ok_json(f, "nimbra_connect_new");
  EXPECT_EQ(started["userCode"], "WXYZ-1234");
  // The sign-in is for a workspace that does not exist yet, so the id is empty here and becomes
  // known only with the connected event.
  EXPECT_EQ(started["workspaceId"], "");
  EXPECT_TRUE(started["expects"].is_null() && started["avoids"].is_null());
  EXPECT_TRUE(
      started["verificationUrl"].get<std::string>().starts_with(service_.base() + "/app/connect"))
      << started.dump();

  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));
  // The optional can be dereferenced because the wait above has just seen this event.
  const json connected = *connect_event(*f.app, "connected");
  const std::string id = connected["workspaceId"];
  EXPECT_EQ(connected["target"], "");
  ASSERT_FALSE(id.empty());

  // The new workspace carries the service's name and who signed in; Personal
  // is named after that person.
  const json listed = ok_json(f, "list_workspaces");
  // The id comes from the event, so the new entry is searched for by id and not by its place in
  // the list.
  std::optional<json> made;
  for (const auto& w : listed["workspaces"])
    if (w["id"] == id) made = w;
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["name"], "Acme");
  EXPECT_EQ((*made)["nimbra"]["member"]["email"], "ada@example.com");
  EXPECT_EQ(listed["workspaces"][0]["name"], "Ada");

  const json rows = ok_json(f, "zuf_connections");
  // The flag keeps the checks inside the loop from passing unnoticed when no row has this id.
  bool found_row = false;
  for (const auto& row : rows)
    if (row["workspaceId"] == id) {
      found_row = true;
      EXPECT_EQ(row["state"], "connected");
      EXPECT_EQ(row["zufWorkspaceName"], "Acme");
      EXPECT_FALSE(row.contains("pending"));
    }
  EXPECT_TRUE(found_row);

  const json team = ok_json(f, "nimbra_team", {{"workspaceId", id}});
  EXPECT_EQ(team["members"].size(), 2u);
  // The reply is the team as it stands after the removal, so the device count can be read from it
  // without asking again.
  const json after = ok_json(f, "nimbra_revoke_device", {{"workspaceId", id}, {"deviceId", "d2"}});
  EXPECT_EQ(after["members"][0]["devices"].size(), 1u);
  // An identifier holding a path separator is refused with its own sentence.
  EXPECT_EQ(
      call_command(f, "nimbra_revoke_device", {{"workspaceId", id}, {"deviceId", "../x"}}).text,
      "Invalid identifier.");

  const json repositories = ok_json(f, "nimbra_repositories", {{"workspaceId", id}});
  EXPECT_EQ(repositories["repositories"][1]["repository"], "acme/web");
  EXPECT_EQ(repositories["unavailable"], false);
  const json refreshed =
      ok_json(f, "nimbra_index_refresh", {{"workspaceId", id}, {"repository", "acme/web"}});
  EXPECT_EQ(refreshed["repositories"][1]["status"], "refreshing");
  // The refresh started just above is still running for this workspace, so a second one gets the
  // busy sentence.
  EXPECT_EQ(call_command(f, "nimbra_index_refresh", {{"workspaceId", id}}).text,
            "A refresh is already running for this workspace.");
  // A refresh is still running here too, yet the answer is about the name: a malformed repository
  // is reported ahead of the busy state.
  EXPECT_EQ(
      call_command(f, "nimbra_index_refresh", {{"workspaceId", id}, {"repository", "bad"}}).text,
      "Name the repository as owner/name.");
  const json status = ok_json(f, "nimbra_index_status", {{"workspaceId", id}});
  EXPECT_EQ(status["indexed"], true);
  EXPECT_EQ(status["limits"]["repositories"], 10);

  // The fake service echoes the query, which lets the test see the organization id that was added
  // to it; the command itself was given only the workspace id.
  const json searched = ok_json(
      f, "workspace_corpus",
      {{"workspaceId", id}, {"operation", "search_code"}, {"arguments", {{"query", "login"}}}});
  EXPECT_EQ(searched["workspaceId"], id);
  EXPECT_EQ(searched["result"]["memory"], "workspace-v1");
  EXPECT_EQ(searched["result"]["echo"]["organizationId"], "org1");
  EXPECT_EQ(call_command(f, "workspace_corpus",
                         {{"workspaceId", id}, {"operation", "x"}, {"arguments", json::object()}})
                .text,
            "Only the workspace index's own operations are available.");

  const json signed_out = ok_json(f, "nimbra_sign_out", {{"workspaceId", id}});
  EXPECT_EQ(signed_out["key"], "revoked");
  // The reply alone shows what the application believes. The service's own record proves that the
  // device key was sent to the revoking address and accepted; in each row, element 0 is the
  // address and element 1 the outcome with the key.
  bool revoked_at_service = false;
  for (const auto& r : fetched("/revocations"))
    if (r[0].get<std::string>().ends_with("/v1/connect/device") && r[1] == "ok-device-key-1")
      revoked_at_service = true;
  EXPECT_TRUE(revoked_at_service);
  EXPECT_EQ(call_command(f, "nimbra_team", {{"workspaceId", id}}).text,
            "Sign in to zuf to see this workspace's team.");
}

// A key the service refuses at sign-out is not a revocation: the page hears
// that the key was not revoked, and it stays on this computer for a later try.
TEST_F(TeamThroughTheApp, ASignOutWhoseKeyTheServiceRefusesKeepsTheKey) {
  DispatchedApp f(json::array());
  script({{"polls", {"approve"}}});
  ok_json(f, "nimbra_connect_new");
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));
  const std::string id = (*connect_event(*f.app, "connected"))["workspaceId"];
  const fs::path credentials =
      quorvel::testing::test_home() / "workspaces" / id / "credentials.json";
  json keys = json::parse(quorvel::testing::read_file(credentials));
  // Exactly one stored key is required, because the next lines replace the first one they find.
  // Its name is read from the file, so the test does not depend on how keys are named.
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  const std::string name = keys.begin().key();
  // Only the value changes. The application then signs out with a key the service does not accept,
  // while the entry's name stays valid.
  keys[name] = "gone-e2e";
  quorvel::testing::write_file(credentials, keys.dump());

  const json signed_out = ok_json(f, "nimbra_sign_out", {{"workspaceId", id}});
  EXPECT_EQ(signed_out["key"], "unreached");
  // The whole file is compared, so this fails if the key was dropped, renamed or joined by another
  // one.
  EXPECT_EQ(json::parse(quorvel::testing::read_file(credentials)), (json{{name, "gone-e2e"}}));
}

// The role the approving poll names is the workspace's standing, also when
// the service's workspace answer names none, for a new workspace and for a
// sign-in into an existing one.
TEST_F(TeamThroughTheApp, TheRoleTheSignInReturnsIsTheWorkspacesStanding) {
  DispatchedApp f(json::array());
  // Reads the registry from disk and not through a command, so it sees what was actually saved. A
  // workspace that is missing, or has no standing, gives null, which equals neither expected
  // value.
  const auto standing_of = [](const std::string& id) {
    const json registry =
        json::parse(quorvel::testing::read_file(quorvel::testing::test_home() / "workspaces.json"));
    for (const auto& w : registry["workspaces"])
      if (w["id"] == id) return w.value("nimbraStanding", json());
    return json();
  };
  // The role is sent with spaces and a capital on purpose: \" Admin \" has to be stored as
  // \"admin\".
  script({{"polls", {"approve"}}, {"key", "norole-device-key-1"}, {"pollRole", " Admin "}});
  ok_json(f, "nimbra_connect_new");
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "connected"));
  const std::string made = (*connect_event(*f.app, "connected"))["workspaceId"];
  EXPECT_EQ(standing_of(made), (json{{"corpusId", "corpus1"}, {"role", "admin"}}));

  // The second sign-in gets its own key and corpus id, so a standing left over from the first,
  // corpus1 with admin, cannot pass for the new one.
  script({{"polls", {"approve"}},
          {"key", "norole-device-key-2"},
          {"corpusId", "corpus2"},
          {"pollRole", "Member"}});
  ok_json(f, "nimbra_connect_start", {{"workspaceId", "personal"}});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The first sign-in has already produced a connected event, so waiting for the event name alone
  // could end at once. The workspace id tells the two apart.
  const auto personal_connected = [&] {
    for (auto& [name, payload] : f.app->events())
      if (name == "nimbra_connect" && payload.value("event", "") == "connected" &&
          payload.value("workspaceId", "") == "personal")
        return true;
    return false;
  };
  while (!personal_connected() && std::chrono::steady_clock::now() < deadline) f.app->pump(50ms);
  ASSERT_TRUE(personal_connected());
  EXPECT_EQ(standing_of("personal"), (json{{"corpusId", "corpus2"}, {"role", "member"}}));
}

TEST_F(TeamThroughTheApp, ARefusedSignInAndACancelledOneTellThePage) {
  DispatchedApp f(json::array());
  script({{"polls", {"pending", "denied"}}});
  ok_json(f, "nimbra_connect_new");
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "denied"));
  // The default \"x\" separates a missing message from a null one: without the key the value would
  // be \"x\" and the check would fail, so only a message present as null passes.
  EXPECT_EQ(connect_event(*f.app, "denied")->value("message", json("x")), json());

  // With no poll answers scripted the sign-in stays open, which leaves time to see it listed as
  // pending and then to cancel it.
  script({{"polls", json::array()}});
  const json started = ok_json(f, "nimbra_connect_start", {{"workspaceId", "personal"}});
  EXPECT_EQ(started["workspaceId"], "personal");
  const json rows = ok_json(f, "zuf_connections");
  EXPECT_EQ(rows[0]["pending"]["userCode"], "WXYZ-1234");
  ASSERT_TRUE(call_command(f, "nimbra_connect_cancel", {{"workspaceId", "personal"}}).ok);
  ASSERT_TRUE(testing::wait_for_event(*f.app, "nimbra_connect", "event", "cancelled"));
  // Cancelling must also clear the pending entry from the row, not only send the event.
  EXPECT_FALSE(ok_json(f, "zuf_connections")[0].contains("pending"));
  EXPECT_EQ(
      call_command(f, "nimbra_connect_reopen", {{"verificationUrl", "https://elsewhere.example/x"}})
          .text,
      "zuf returned a sign-in address on another host; nothing was opened.");

  // The start request itself fails now. A 404 is told as a feature the service does not offer,
  // while the 503 below is told as a passing trouble with its status.
  script({{"start", 404}});
  EXPECT_EQ(call_command(f, "nimbra_connect_new", json::object()).text,
            "zuf does not offer sign-in from quorvel yet.");
  script({{"start", 503}});
  EXPECT_EQ(call_command(f, "nimbra_connect_new", json::object()).text,
            "zuf could not start a sign-in (503 Service Unavailable). Try again in a moment.");
}

// A workspace set up with a local CocoIndex server in its settings answers
// the interface's corpus call from a server started for it.
TEST_F(TeamThroughTheApp, ALocalCodeSearchServerAnswersTheCorpusCommand) {
  DispatchedApp f(json::array());
  // The server's paths must be canonical. Resolving the parent first and adding a plain folder
  // name gives such a path even before the folder is created.
  const fs::path root = fs::canonical(f.dir.path()) / "corpus-root";
  const fs::path state = fs::canonical(f.dir.path()) / "corpus-state";
  fs::create_directories(root);
  fs::create_directories(state);
  const json created = ok_json(f, "create_workspace", {{"displayName", "Local"}});
  // The reply lists all workspaces with the new one last.
  const std::string id = created["workspaces"].back()["id"];
  const json corpus = {
      {"root", root.string()},
      {"stateDir", state.string()},
      {"command", fs::canonical("/usr/bin/python3").string()},
      {"args",
       {(quorvel::testing::source_dir() / "tests/team/fake_mcp_server.py").string(), "normal"}}};
  // The connection is added by saving the workspace again under the id it was just given; creating
  // it took only a name.
  ok_json(f, "save_workspace",
          {{"id", id}, {"displayName", "Local"}, {"corpus", corpus}, {"archived", false}});
  const json answered = ok_json(
      f, "workspace_corpus",
      {{"workspaceId", id}, {"operation", "search_code"}, {"arguments", {{"query", "login"}}}});
  EXPECT_EQ(answered["corpusRoot"], root.string());
  EXPECT_EQ(answered["workspace"], "Local");
  EXPECT_EQ(answered["result"]["tool"], "search_code");
  // The operation is a known one, so the refusal names it and points to search_code, unlike the
  // general sentence given for an unknown operation.
  EXPECT_EQ(
      call_command(
          f, "workspace_corpus",
          {{"workspaceId", id}, {"operation", "trace_code"}, {"arguments", json::object()}})
          .text,
      "trace_code needs the workspace's zuf index, and this workspace searches a local CocoIndex. "
      "Use search_code.");
}

// The agent's workspace_corpus tool, through the real pi: the call reaches
// the hosted index of the session's workspace, its get_context arguments
// completed on the host, with this machine's memory header.
TEST_F(TeamThroughTheApp, TheAgentsCorpusToolAsksTheWorkspacesHostedIndex) {
  // The array scripts the model's replies in order: the first asks for the tool, the second is the
  // closing text once the tool's result is back.
  DispatchedApp f(json::array({
      {{"toolCalls", json::array({{{"id", "call-1"},
                                   {"name", "workspace_corpus"},
                                   {"arguments",
                                    {{"operation", "get_context"},
                                     {"arguments", {{"task", "Find login"}}}}}}})}},
      {{"text", "The index answered."}},
  }));
  StopAgentShells stop_agents;
  // Personal must be connected before the message is sent, as the session's corpus call goes to
  // that workspace's hosted index.
  connect_personal(f);

  const std::string id = "task-corpus-tool";
  ASSERT_TRUE(call_command(f, "send_msg", testing::new_session_args(f, id, "Look it up.")).ok);
  const fs::path log = f.home.app() / "sessions" / (id + ".jsonl");
  // The loop waits for the closing text and the turn_completed record together, since either alone
  // could be seen while the log is still being written. The last text read stays in stored and is
  // printed if a check fails.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string stored;
  while (std::chrono::steady_clock::now() < deadline) {
    stored = fs::exists(log) ? quorvel::testing::read_file(log) : "";
    if (stored.find("The index answered.") != std::string::npos &&
        stored.find("\"turn_completed\"") != std::string::npos)
      break;
    f.app->pump(20ms);
  }
  ASSERT_NE(stored.find("The index answered."), std::string::npos) << stored;
  bool asked = false;
  // In each recorded request, element 1 is the address, element 3 the body and element 4 the
  // memory header. Requests to other addresses or for other operations are skipped, and asked
  // shows that at least one matched.
  for (const auto& r : fetched("/requests")) {
    if (!r[1].get<std::string>().ends_with("/corpus/query")) continue;
    if (r[3].value("operation", "") != "get_context") continue;
    asked = true;
    EXPECT_EQ(r[4], "private-v1");
    EXPECT_EQ(r[3]["arguments"]["task"], "Find login");
    // The scripted call gave only a task. The freshness value was therefore filled in by the host
    // before the request went out.
    EXPECT_EQ(r[3]["arguments"]["freshness"], "allow_stale");
  }
  EXPECT_TRUE(asked) << stored;
  EXPECT_EQ(stored.find("no workspace index service"), std::string::npos);
}

// The permission cards the page was shown so far, in order.
std::vector<json> permission_cards(shell::NullApp& app) {
  // Returns the whole list each time, so a caller can tell a new card by the size and take it by
  // index. The inner payload is read only after the event name has matched, because other events
  // need not have one.
  std::vector<json> cards;
  for (auto& [event, payload] : app.events()) {
    const json read = json::parse(payload.dump());
    if (event == "agent_event" && read["payload"].value("type", "") == "permission_requested")
      cards.push_back(read["payload"]);
  }
  return cards;
}

// A finding the agent proposes asks the user first; the one the user allows
// reaches the workspace's hosted index, the one the user denies does not.
TEST_F(TeamThroughTheApp, TheAgentsFindingReachesTheIndexOnlyWhenTheUserAllowsIt) {
  const json allowed = {{"receiptId", "r-1"},
                        {"repository", "acme/web"},
                        {"revision", "abc123"},
                        {"statement", "Login retries three times before it locks the account."},
                        {"paths", {"src/login.ts"}},
                        {"scope", "workspace"},
                        {"retentionDays", 7}};
  json denied = allowed;
  // The two findings differ in the statement alone, so the comparison at the end shows which of
  // them reached the service.
  denied["statement"] = "Login never retries.";
  const auto propose = [](const std::string& call, const json& arguments) {
    return json{
        {"toolCalls",
         json::array({{{"id", call},
                       {"name", "workspace_corpus"},
                       {"arguments",
                        {{"operation", "record_context_outcome"}, {"arguments", arguments}}}}})}};
  };
  // Two proposals come first and the closing text last, so the text appears only after both
  // permission questions have been answered.
  DispatchedApp f(json::array({propose("call-1", allowed),
                               propose("call-2", denied),
                               {{"text", "Both findings were handled."}}}));
  StopAgentShells stop_agents;
  connect_personal(f);

  const std::string id = "task-corpus-finding";
  ASSERT_TRUE(call_command(f, "send_msg", testing::new_session_args(f, id, "Record it.")).ok);
  for (const std::string option : {"once", "deny"}) {
    // The number of cards already answered, which is also the index of the next one: for \"once\"
    // the wait ends at one card and takes card 0, for \"deny\" it ends at two and takes card 1.
    const std::size_t seen = option == "once" ? 0 : 1;
    ASSERT_TRUE(quorvel::testing::wait_until(
        [&] {
          f.app->pump(20ms);
          return permission_cards(*f.app).size() > seen;
        },
        120s));
    const json card = permission_cards(*f.app)[seen];
    EXPECT_EQ(card["title"], "Propose a finding to zuf?");
    // Each card must be answered with its own request id, and the agent's next proposal follows
    // only after that.
    ASSERT_TRUE(
        call_command(f, "respond_permission",
                     {{"sessionId", id}, {"requestId", card["requestId"]}, {"optionId", option}})
            .ok);
  }
  const fs::path log = f.home.app() / "sessions" / (id + ".jsonl");
  std::string stored;
  ASSERT_TRUE(quorvel::testing::wait_until(
      [&] {
        f.app->pump(20ms);
        stored = fs::exists(log) ? quorvel::testing::read_file(log) : "";
        return stored.find("Both findings were handled.") != std::string::npos &&
               stored.find("\"turn_completed\"") != std::string::npos;
      },
      120s))
      << stored;
  std::vector<json> proposed;
  for (const auto& r : fetched("/requests"))
    if (r[1].get<std::string>().ends_with("/corpus/outcomes")) proposed.push_back(r[3]);
  // Counting comes before comparing: two entries would mean the denied finding was sent as well,
  // none that the allowed one was lost.
  ASSERT_EQ(proposed.size(), 1u) << stored;
  EXPECT_EQ(proposed[0], allowed);
  EXPECT_EQ(stored.find(std::string(harness::kCorpusFindingUnapproved)), std::string::npos);
}

}  // namespace
}  // namespace quorvel::team
