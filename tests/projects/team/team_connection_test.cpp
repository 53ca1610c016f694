/*
 * Drives a team connection through its life: verified, refreshed, ended or disconnected, with a
 * fake HTTP service answering. The fixture tests write a registry and a credentials file, call the
 * function under test, then read both files back, since an outcome may change one and must leave
 * the other alone. The text of the key picks the fake's answer: "down-1" brings a 500, "gone-1" a
 * 401. The standing tests add hooks for the in-use question and for emitted events. The last test
 * needs neither file and works on the shared table of pending sign-ins.
 */
#include "projects/team/team_connection.h"

#include <gtest/gtest.h>

#include <thread>

#include "../../app/lifecycle/log_capture.h"
#include "../workspaces/workspace_fixture.h"
#include "app/reply_box.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/time.h"
#include "fake_team_service.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/team/team_standing.h"
#include "projects/team/team_verification.h"
#include "projects/workspaces/workspace_commands.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Folds the three outcomes of a Result<bool> into one string. A failure yields its error text, so
// a failed expectation prints the reason instead of dereferencing an empty result.
std::string outcome(const Result<bool>& ended) {
  return ended ? (*ended ? "ended" : "nothing") : ended.error().text();
}

// Fixture that owns the fake service, the log capture and one team workspace with a fresh id.
// Nothing is written until a test calls write_workspace() or store_keys(), so each test chooses
// its own starting state.
class ConnectionTest : public WorkspaceTest {
 protected:
  // The base address is known at run time, once service_ has been built, so the record is filled
  // in the constructor body. Base address and corpus "c1" must agree with key_name(), or the
  // stored key would not belong to this connection.
  ConnectionTest() {
    connection_ = {{"baseUrl", service_.base()},
                   {"organizationId", "org1"},
                   {"corpusId", "c1"},
                   {"workspaceName", "Acme"},
                   {"corpusName", "Main"},
                   {"managementUrl", "https://m.example/w"},
                   {"member", {{"name", "A"}, {"email", "a@x"}, {"role", "owner"}}}};
  }
  // A registry with "personal" and one workspace `id_`, given its team records.
  void write_workspace(const Json& nimbra, const Json& ended = nullptr) const {
    // The revision starts at 4, so a single counted change reads back as 5. sharedCorpus starts
    // true so that a test can see it being cleared.
    Json team{{"id", id_},
              {"name", "Team"},
              {"nimbra", nimbra},
              {"nimbraStanding", nullptr},
              {"nimbraEnded", ended},
              {"sharedCorpus", true},
              {"revision", 4}};
    // "personal" goes first, which puts the team workspace at index 1, where stored_workspace()
    // and several tests look for it.
    write_registry(Json{{"workspaces", {{{"id", "personal"}, {"name", "Personal"}}, team}},
                        {"owners", Json::object()}}
                       .dump());
  }
  fs::path credentials_file() const { return dir() / "workspaces" / id_ / "credentials.json"; }
  void store_keys(const WorkspaceCredentials& keys) const {
    fs::create_directories(credentials_file().parent_path());
    // ASSERT_TRUE leaves just this helper when the write fails; the calling test goes on, so later
    // key checks fail as well.
    ASSERT_TRUE(write_workspace_credentials(credentials_file(), keys));
  }
  WorkspaceCredentials keys() const {
    return read_workspace_credentials(credentials_file()).value();
  }
  // Returns the record as it stands now. A test may hold on to it while the registry changes, to
  // play a caller with an outdated view.
  Workspace workspace() const { return find_workspace(env_, id_).value(); }
  Json stored_workspace() const { return Json::parse(registry_text())["workspaces"][1]; }
  // Repeats by hand the name under which the key is stored: "nimbra@", the base address, "/" and
  // the corpus id. It fits connection_ and its corpus "c1", not a record changed to another
  // corpus.
  std::string key_name() const { return "nimbra@" + service_.base() + "/c1"; }
  // The workspace requests the service has seen.
  std::size_t lookups() const {
    // The count comes from the fake itself over HTTP. Asking for it must not raise it, since tests
    // compare two counts to show that nothing was sent in between.
    http::Request request;
    request.url = service_.url("/lookups");
    return Json::parse(nimbra_http_client().send(request)->body).size();
  }

  FakeTeamService service_;
  quorvel::testing::LogCapture log_;
  std::string id_ = uuid_v7();
  Json connection_;
};

TEST_F(ConnectionTest, EndingRecordsWhyAndRemovesOnlyADeadKey) {
  // The key picks the fake's answer to a revocation, and key_removed is the expected fate of the
  // stored key. A key ended as kRevoked goes without a request, so the failing "down-" answer does
  // no harm there. For kLostAccess the key goes once the service has revoked it; it stays when the
  // workspace is in use or the service fails.
  const struct {
    std::string key;
    NimbraEndReason reason;
    bool in_use;
    bool key_removed;
    std::string logged;
  } cases[] = {
      {"down-revoked", NimbraEndReason::kRevoked, false, true, ""},  // the service is not asked
      {"ok-busy", NimbraEndReason::kLostAccess, true, false, ""},    // nothing is sent
      {"down-lost", NimbraEndReason::kLostAccess, false, false,
       "[nimbra] a zuf key was not revoked (500 Internal Server Error); it stays on this computer "
       "to "
       "try again. Revoke it from Members to end it now."},
      {"ok-lost", NimbraEndReason::kLostAccess, false, true, ""},
  };
  // Both files are written anew on each pass, so the revision restarts at 4 and 5 is expected
  // every time.
  for (const auto& c : cases) {
    write_workspace(connection_);
    // The stored key ends in a newline and the one passed below starts with a space. They match
    // only if surrounding whitespace is ignored; otherwise the result would be "nothing".
    store_keys({{key_name(), c.key + "\n"}, {"github@github.com", "t"}});
    // Whole seconds, rounded down: 5999 ms gives 5. The recorded time may therefore equal this
    // value but not fall below it.
    const std::uint64_t before = static_cast<std::uint64_t>(now_unix_millis() / 1000);
    EXPECT_EQ(
        outcome(end_workspace_connection(env_, id_, " " + c.key, workspace(), c.reason, c.in_use)),
        "ended")
        << c.key;
    const Json stored = stored_workspace();
    EXPECT_TRUE(stored["nimbra"].is_null());
    const Json& ended = stored["nimbraEnded"];
    std::vector<std::string> names;
    // The JSON type keeps insertion order, so this list pins the order in the file as well as the
    // names. It also shows that managementUrl and member are not carried into the ended record.
    for (const auto& [name, value] : ended.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"baseUrl", "organizationId", "corpusId",
                                               "workspaceName", "corpusName", "reason", "at"}));
    EXPECT_EQ(ended["reason"], std::string(end_reason_name(c.reason)));
    EXPECT_GE(ended["at"].get<std::uint64_t>(), before);
    // Allows 100 seconds for a slow run, yet still fails if the time were stored in milliseconds.
    EXPECT_LT(ended["at"].get<std::uint64_t>(), before + 100);
    EXPECT_EQ(stored["sharedCorpus"], false);
    EXPECT_EQ(stored["revision"], 5);
    EXPECT_EQ(keys().contains(key_name()), !c.key_removed) << c.key;
    EXPECT_TRUE(keys().contains("github@github.com"));
    // An empty text means the log is not checked for that case, not that it must be silent.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.contains(c.logged)) << log_.text();
    }
  }
  // Runs after the loop and so covers both keys that begin with "down-", including the one whose
  // failed revocation was logged.
  EXPECT_EQ(log_.text().find("down-"), std::string::npos) << "a key reached the log";
}

// A mismatch is reported as success with false, not as an error, because someone else's newer
// state has simply won. Comparing the whole registry text shows that not even the revision moved.
TEST_F(ConnectionTest, NothingEndsWhenTheKeyOrTheConnectionChangedMeanwhile) {
  write_workspace(connection_);
  // The file holds a newer key than the "ok-older" the caller is acting on.
  store_keys({{key_name(), "ok-newer"}});
  const std::string before = registry_text();
  EXPECT_EQ(outcome(end_workspace_connection(env_, id_, "ok-older", workspace(),
                                             NimbraEndReason::kRevoked, false)),
            "nothing");
  EXPECT_EQ(registry_text(), before);
  // Connected to another corpus after the caller read the record.
  const Workspace read_before = workspace();
  Json other = connection_;
  other["corpusId"] = "c2";
  write_workspace(other);
  const std::string reconnected = registry_text();
  EXPECT_EQ(outcome(end_workspace_connection(env_, id_, "ok-newer", read_before,
                                             NimbraEndReason::kRevoked, false)),
            "nothing");
  EXPECT_EQ(registry_text(), reconnected);
  EXPECT_EQ(keys(), (WorkspaceCredentials{{key_name(), "ok-newer"}}));
}

TEST_F(ConnectionTest, DisconnectingClearsBothRecordsAndOnlyTheExpectedKey) {
  write_workspace(connection_);
  store_keys({{key_name(), "k1"}});
  EXPECT_EQ(disconnect_team_service(env_, "no-such", std::string("k1")).error().text(),
            kUnknownWorkspace);
  // A key that differs from the stored one protects the credential but does not stop the
  // disconnect: both records are cleared and the revision goes from 4 to 5.
  // end_workspace_connection() differs here, as it changes nothing on such a mismatch.
  auto kept = disconnect_team_service(env_, id_, std::string("other"));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(keys(), (WorkspaceCredentials{{key_name(), "k1"}}));
  const Json stored = stored_workspace();
  EXPECT_TRUE(stored["nimbra"].is_null());
  EXPECT_TRUE(stored["nimbraEnded"].is_null());
  EXPECT_EQ(stored["sharedCorpus"], false);
  EXPECT_EQ(stored["revision"], 5);

  // The live connection's name wins over an ended record's.
  Json ended{{"baseUrl", "https://old"},
             {"organizationId", "o"},
             {"corpusId", "c9"},
             {"workspaceName", "W"},
             {"corpusName", "C"},
             {"reason", "revoked"},
             {"at", 1}};
  write_workspace(connection_, ended);
  // The pair is the credential name and the base address it belongs to.
  EXPECT_EQ(service_connection_key(workspace()),
            std::make_optional(std::make_pair(key_name(), service_.base())));
  // Surrounding spaces are ignored, so " k1 " matches the stored "k1" and the key is removed this
  // time.
  ASSERT_TRUE(disconnect_team_service(env_, id_, std::string(" k1 ")));
  EXPECT_TRUE(keys().empty());
  write_workspace(nullptr, ended);
  EXPECT_EQ(service_connection_key(workspace()),
            std::make_optional(
                std::make_pair(std::string("nimbra@https://old/c9"), std::string("https://old"))));
}

// The command takes just a workspace id, so it has to find the expected key itself. It removes the
// key of a live connection but leaves one that remains from an ended connection.
TEST_F(ConnectionTest, TheDisconnectCommandKeepsTheKeyOfAnEndedConnection) {
  std::vector<command::Command> commands;
  add_team_connection_commands(commands, env_);
  auto table = *command::CommandTable::build(std::move(commands));
  shell::NullApp app{shell::ShellSettings{}};
  // Sends one command and returns its reply. The box is new for every call, so waiting for one
  // reply and reading index 0 cannot pick up an earlier answer.
  const auto call = [&](const Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table.dispatch(
        quorvel::testing::make_call("disconnect_workspace_nimbra", args, &app, box.reply())));
    EXPECT_TRUE(box.wait_for(1));
    return box.replies().at(0).value;
  };
  // Turns the live record into an ended one by dropping the two fields an ended record lacks and
  // adding reason and time. Base address and corpus stay the same, so key_name() still names its
  // key.
  Json ended = connection_;
  ended.erase("managementUrl");
  ended.erase("member");
  ended["reason"] = "lostAccess";
  ended["at"] = 7;
  write_workspace(nullptr, ended);
  store_keys({{key_name(), "k-ended"}});
  auto reply = call({{"workspaceId", id_}});
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_TRUE(Json::parse(reply.text)["workspaces"][1]["nimbraEnded"].is_null());
  EXPECT_EQ(keys(), (WorkspaceCredentials{{key_name(), "k-ended"}}));

  write_workspace(connection_);
  // With a live connection the same stored key is now removed.
  ASSERT_TRUE(call({{"workspaceId", id_}}).ok);
  EXPECT_TRUE(keys().empty());
  // The command words an unknown id as kWorkspaceNoLongerExists, while disconnect_team_service()
  // called directly gives kUnknownWorkspace.
  EXPECT_EQ(call({{"workspaceId", uuid_v7()}}).text, kWorkspaceNoLongerExists);
}

TEST_F(ConnectionTest, AVerificationRefusesEveryDoubtfulAnswerAndWritesNothing) {
  write_workspace(nullptr);
  store_keys({{"github@github.com", "t"}});
  const std::string registry_before = registry_text();
  // The rows cover refusals by status, answers with missing or wrong fields, oversized and cut
  // bodies, and a bad address. In the last row the key would be accepted, but " /// " has nothing
  // left once spaces and trailing slashes are gone, so the address is what fails.
  const struct {
    std::string base;
    std::string key;
    std::string error;
  } cases[] = {
      {service_.base(), "gone-1",
       "zuf refused the corpus connection (401 Unauthorized). Check your key, membership and "
       "corpus access."},
      {service_.base(), "down-1",
       "zuf refused the corpus connection (500 Internal Server Error)."
       " Check your key, membership and corpus access."},
      {service_.base(), "array-1", "zuf did not return a workspace identity"},
      {service_.base(), "numorg-1", "zuf did not return a workspace identity"},
      {service_.base(), "noname-1", "zuf did not return a workspace name"},
      {service_.base(), "case-1", "zuf returned a different corpus identity."},
      {service_.base(), "plainmgmt-1", "Invalid zuf management URL."},
      {service_.base(), "usermgmt-1", "Invalid zuf management URL."},
      {service_.base(), "relmgmt-1", "Invalid zuf management URL"},
      {service_.base(), "huge-1", std::string(http::kResponseTooLarge)},
      // A refusal is decided by its status alone, whatever its body.
      {service_.base(), "hugedeny-1",
       "zuf refused the corpus connection (403 Forbidden). Check your key, membership and "
       "corpus access."},
      {service_.base(), "cutdeny-1",
       "zuf refused the corpus connection (403 Forbidden). Check your key, membership and "
       "corpus access."},
      {service_.base(), "cut-1", "Transferred a partial file"},
      {" /// ", "ok-1", std::string(kInvalidServiceUrl)},
  };
  for (const auto& c : cases) {
    auto verified = verify_workspace_identity(env_, id_, c.base, "c1", c.key);
    ASSERT_FALSE(verified) << c.key;
    // Compares the whole text, so even the final full stop counts: one management URL message has
    // none, the other two do.
    EXPECT_EQ(verified.error().text(), c.error) << c.key;
  }
  // A good key and address do not help when the workspace id is not in the registry.
  EXPECT_EQ(
      verify_workspace_identity(env_, uuid_v7(), service_.base(), "c1", "ok-1").error().text(),
      kWorkspaceNoLongerExists);
  // Checked once after all the failures, so a write by any one of them would show here.
  EXPECT_EQ(registry_text(), registry_before);
  EXPECT_EQ(keys(), (WorkspaceCredentials{{"github@github.com", "t"}}));
}

TEST_F(ConnectionTest, AVerifiedConnectionReplacesTheEndedOneAndKeepsTheOlderKeyAside) {
  Json ended{{"baseUrl", "https://old"},
             {"organizationId", "o"},
             {"corpusId", "c9"},
             {"workspaceName", "W"},
             {"corpusName", "C"},
             {"reason", "revoked"},
             {"at", 1}};
  write_workspace(nullptr, ended);
  // Address and key are passed with stray whitespace and trailing slashes. The stored values below
  // are the trimmed ones, which keeps the credential name the same however the address was typed.
  auto verified =
      verify_workspace_identity(env_, id_, "  " + service_.base() + "///\n", "c1", "localmgmt-1\n");
  ASSERT_TRUE(verified) << verified.error().text();
  Json stored = stored_workspace();
  // Comparing the dumped text pins the field order too, and shows that an absent member is written
  // as null. Plain http is accepted for this management address on localhost.
  EXPECT_EQ(stored["nimbra"].dump(), Json({{"baseUrl", service_.base()},
                                           {"organizationId", "org1"},
                                           {"corpusId", "c1"},
                                           {"workspaceName", "Acme"},
                                           {"corpusName", "Main"},
                                           {"managementUrl", "http://localhost:8080/w"},
                                           {"member", nullptr}})
                                         .dump());
  EXPECT_TRUE(stored["nimbraEnded"].is_null());
  EXPECT_EQ(stored["nimbraStanding"].dump(), R"({"corpusId":"c1","role":"owner"})");
  EXPECT_EQ(stored["sharedCorpus"], true);
  // Connection, standing and the cleared ended record together count as one change, 4 to 5.
  EXPECT_EQ(stored["revision"], 5);
  EXPECT_EQ(keys(), (WorkspaceCredentials{{key_name(), "localmgmt-1"}}));

  ASSERT_TRUE(verify_workspace_identity(env_, id_, service_.base(), "c1", " localmgmt-1"));
  EXPECT_EQ(keys().size(), 1u);  // the same key again keeps no copy
  // "ok-2" pushes "localmgmt-1" aside, then "ok-3" pushes "ok-2" aside: one current key plus two
  // older ones make three entries.
  ASSERT_TRUE(verify_workspace_identity(env_, id_, service_.base(), "c1", "ok-2"));
  ASSERT_TRUE(verify_workspace_identity(env_, id_, service_.base(), "c1", "ok-3"));
  const WorkspaceCredentials now = keys();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now.at(key_name()), "ok-3");
  std::vector<std::string> replaced;
  for (const auto& [name, key] : now) {
    if (name != key_name()) {
      EXPECT_TRUE(name.starts_with(key_name() + "#replaced-")) << name;
      // "#replaced-" is 10 characters long, and a 32-character suffix follows it. The suffix keeps
      // the second replaced key from overwriting the first.
      EXPECT_EQ(name.size(), key_name().size() + 10 + 32) << name;
      replaced.push_back(key);
    }
  }
  // Sorted so that the check does not depend on how the two suffixes order the names.
  std::ranges::sort(replaced);
  EXPECT_EQ(replaced, (std::vector<std::string>{"localmgmt-1", "ok-2"}));
  // Four successful verifications since revision 4 give 8, so the one that repeated the same key
  // counted too.
  EXPECT_EQ(stored_workspace()["revision"], 8);
}

TEST_F(ConnectionTest, AVerificationLosesToAChangeMadeWhileTheServiceAnswers) {
  write_workspace(nullptr);
  store_keys({{"github@github.com", "t"}});
  // A placeholder error that differs from the expected one, so a verification that never ran
  // cannot pass for one that lost.
  Result<WorkspaceRegistry> verified = fail("not run");
  std::thread verifying(
      [&] { verified = verify_workspace_identity(env_, id_, service_.base(), "c1", "slow-1"); });
  // The service holds its answer for half a second once the question came.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return lookups() == 1; }));
  Json changed = Json::parse(registry_text());
  // Nothing but the revision differs, which is enough to make the verification give up.
  changed["workspaces"][1]["revision"] = 9;
  write_registry(changed.dump());
  // The thread writes `verified` by reference, so it may be read only after this join.
  verifying.join();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text(), kSettingsChangedDuringVerification);
  EXPECT_EQ(keys(), (WorkspaceCredentials{{"github@github.com", "t"}}));
  EXPECT_TRUE(Json::parse(registry_text())["workspaces"][1]["nimbra"].is_null());
}

// Sets the two fields the standing tests need and leaves the rest at their defaults.
NimbraConnection connection_to(std::string corpus_id) {
  NimbraConnection connection;
  connection.base_url = "https://z";
  connection.corpus_id = std::move(corpus_id);
  return connection;
}

TEST(StandingAnswers, OnlyTheRoleIsRecordedAndAnotherCorpusIsReplaced) {
  const NimbraStanding admin{"c1", "admin"};
  // A role is trimmed and lowercased: "  OwNer " becomes "owner". A role that is present but blank
  // or not a string clears the recorded one, while an answer without a role keeps it. That holds
  // within one corpus: a record for "c0" is replaced by one for "c1" with a null role, not with
  // "admin".
  const struct {
    std::optional<NimbraStanding> standing;
    Json answer;
    std::string stored;
  } cases[] = {
      {std::nullopt, Json{{"role", "  OwNer "}}, R"({"corpusId":"c1","role":"owner"})"},
      {admin, Json{{"role", ""}}, R"({"corpusId":"c1","role":null})"},
      {admin, Json{{"role", 5}}, R"({"corpusId":"c1","role":null})"},
      {admin, Json::object(), R"({"corpusId":"c1","role":"admin"})"},
      {admin, Json::array(), R"({"corpusId":"c1","role":"admin"})"},
      {NimbraStanding{"c0", "admin"}, Json::object(), R"({"corpusId":"c1","role":null})"},
  };
  for (const auto& c : cases) {
    Workspace workspace;
    workspace.nimbra = connection_to("c1");
    workspace.nimbra_standing = c.standing;
    apply_standing_answer(workspace, c.answer);
    EXPECT_EQ(json::write(*workspace.nimbra_standing), c.stored) << c.answer;
    EXPECT_EQ(current_standing(workspace), workspace.nimbra_standing);
  }
  // A role recorded for "c1" says nothing about "c2", so no standing is reported.
  Workspace elsewhere;
  elsewhere.nimbra = connection_to("c2");
  elsewhere.nimbra_standing = NimbraStanding{"c1", "owner"};
  EXPECT_EQ(current_standing(elsewhere), std::nullopt);
}

// Adds the hooks a refresh needs. They capture `this` and read in_use_ when called, so a test can
// change it between two refreshes.
class StandingTest : public ConnectionTest {
 protected:
  StandingTest() {
    hooks_.workspace_in_use = [this](const std::string&) { return in_use_; };
    hooks_.emit_nimbra_connect = [this](const Json& event) { events_.push_back(event); };
  }
  // Forced, so a recent answer is not reused.
  std::optional<NimbraStanding> refresh() {
    return refresh_workspace_standing(env_, hooks_, id_, true);
  }
  StandingHooks hooks_;
  bool in_use_ = false;
  std::vector<Json> events_;
};

TEST_F(StandingTest, AnAnswerRecordsTheRoleAndARefusalEndsTheConnection) {
  write_workspace(connection_);
  store_keys({{key_name(), "ok-1"}});
  auto standing = refresh();
  ASSERT_TRUE(standing);
  EXPECT_EQ(*standing, (NimbraStanding{"c1", "owner"}));
  // Recording a role leaves the revision alone, unlike ending a connection.
  EXPECT_EQ(stored_workspace()["revision"], 4);

  // Refusals that do not end anything leave every file as it was.
  for (const char* key : {"route-1", "down-1"}) {
    store_keys({{key_name(), key}});
    const std::string before = registry_text();
    // The refusal falls back to the role recorded by the first refresh, so the caller still gets
    // "owner".
    EXPECT_EQ(refresh(), (NimbraStanding{"c1", "owner"}));
    EXPECT_EQ(registry_text(), before) << key;
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(log_.contains("WARN"));

  store_keys({{key_name(), "vault-1"}});
  in_use_ = true;
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_EQ(stored_workspace()["nimbraEnded"]["reason"], "lostAccess");
  EXPECT_EQ(keys(), (WorkspaceCredentials{{key_name(), "vault-1"}}));  // in use: kept
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["workspaceId"], id_);
  // The event says "revoked" although the registry records "lostAccess"; the message is what tells
  // the user the cause.
  EXPECT_EQ(events_[0]["event"], "revoked");
  EXPECT_EQ(events_[0]["message"], std::string(kAccessLost));

  // The refusal above cleared the connection, so it has to be written again. in_use_ is still true
  // here, yet the key goes, because a revoked key is removed even while the workspace is in use.
  write_workspace(connection_);
  store_keys({{key_name(), "gone-1"}});
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_EQ(stored_workspace()["nimbraEnded"]["reason"], "revoked");
  EXPECT_TRUE(keys().empty());
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[1]["message"], std::string(kSignedOut));
  // Counts bytes, so a change of wording that alters the length is noticed.
  EXPECT_EQ(kSignedOut.size(), 143u);

  // No key: nothing is asked.
  write_workspace(connection_);
  const std::size_t asked = lookups();
  EXPECT_EQ(refresh(), std::nullopt);
  EXPECT_EQ(lookups(), asked);
}

// Both refreshes are forced, so reuse of a recent answer cannot explain the single request. The
// second caller has to join the one under way and receive the same result.
TEST_F(StandingTest, TwoRefreshesTogetherAskTheServiceOnce) {
  write_workspace(connection_);
  store_keys({{key_name(), "slow-1"}});
  std::optional<NimbraStanding> first, second;
  std::thread one([&] { first = refresh(); });
  // The second starts while the service is still answering the first.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return lookups() == 1; }));
  std::thread two([&] { second = refresh(); });
  one.join();
  two.join();
  EXPECT_EQ(lookups(), 1u);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST_F(StandingTest, AnUnforcedRefreshUsesARecentAnswerAndForceAsksAgain) {
  // The test moves this clock by hand, so the age of an answer is exact and nothing has to sleep.
  auto clock = std::make_shared<ManualClock>();
  hooks_.clock = clock;
  write_workspace(connection_);
  store_keys({{key_name(), "ok-1"}});
  const auto unforced = [&] { return refresh_workspace_standing(env_, hooks_, id_, false); };
  EXPECT_EQ(unforced(), (NimbraStanding{"c1", "owner"}));  // nothing recorded yet: asked
  EXPECT_EQ(lookups(), 1u);
  // One second short of the limit, the recorded answer still counts as recent and the count stays
  // at 1.
  clock->advance(kRecentStanding - std::chrono::seconds(1));
  EXPECT_EQ(unforced(), (NimbraStanding{"c1", "owner"}));
  EXPECT_EQ(lookups(), 1u);
  EXPECT_TRUE(refresh());
  EXPECT_EQ(lookups(), 2u);
  // The forced answer is now exactly kRecentStanding old, and that is no longer recent: the limit
  // itself is excluded.
  clock->advance(kRecentStanding);
  EXPECT_TRUE(unforced());
  EXPECT_EQ(lookups(), 3u);
}

TEST(PendingSignIns, OnlyASignInNotYetApprovedIsDropped) {
  {
    // The inner block releases the lock before cancel_pending_connection() works on the same
    // table. The last value of an entry marks a sign-in as approved: false for "w1", true for
    // "w2".
    auto table = pending_sign_ins().lock();
    (*table)["w1"] = {{}, 1, false};
    (*table)["w2"] = {{}, 2, true};
  }
  EXPECT_EQ(cancel_pending_connection("w1"), PendingSignInCancel::kRemoved);
  EXPECT_EQ(cancel_pending_connection("w1"), PendingSignInCancel::kNone);
  // An approved sign-in is reported as finishing and stays in the table, so asking again gives the
  // same answer.
  EXPECT_EQ(cancel_pending_connection("w2"), PendingSignInCancel::kFinishing);
  EXPECT_EQ(cancel_pending_connection("w2"), PendingSignInCancel::kFinishing);
  // The table outlives this test, so "w2" must not be left for others to find.
  pending_sign_ins().lock()->clear();
}

}  // namespace
}  // namespace quorvel::projects
