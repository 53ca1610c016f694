/*
 * Drives the workspace commands by name with JSON arguments and checks the replies together with
 * the registry and credentials files they leave behind. A command travels from call() through the
 * command table into the handlers, which read projects and session rows from the fixture's env_
 * and take or retire sessions through the fake. Tests prepare state by changing projects_, the
 * rows or the fake's sets, then use answer() where the command must succeed and refusal() where it
 * must fail. State carries over between calls within one test, so the order of the calls matters:
 * revisions, list positions and the live set all depend on it.
 */
#include "projects/workspaces/workspace_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/reply_box.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "workspace_fixture.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using command::Json;

// A session manager stand-in: live sessions by id, some busy, and a
// task-activity lock that a test may hold.
class FakeSessions : public WorkspaceSessionControl {
 public:
  // Null means the lock is taken. The int is a dummy: the caller needs nothing but a non-null
  // pointer, and dropping it changes no state here because tests set activity_held directly.
  std::shared_ptr<void> try_hold_task_activity() override {
    if (activity_held) return nullptr;
    return std::make_shared<int>(0);
  }
  // Takes everything or nothing. The busy check runs over the whole list before anything is
  // erased, so nullopt leaves `live` as it was. Ids that are not live are skipped: asking for s1
  // and s9 with live = {s1} returns s1 alone, and asking for unknown ids returns an empty list,
  // not nullopt.
  std::optional<std::vector<TakenSession>> take_idle_sessions(
      const std::vector<std::string>& ids) override {
    for (const auto& id : ids) {
      if (live.contains(id) && busy.contains(id)) return std::nullopt;
    }
    std::vector<TakenSession> taken;
    for (const auto& id : ids) {
      // erase() returns 0 for an id that is already gone, so an id listed twice is taken once.
      if (live.erase(id)) taken.push_back({id, nullptr});
    }
    return taken;
  }
  // The id is recorded before the failure is decided, so `retired` lists attempts in order,
  // including those that failed.
  Result<void> retire_session(const TakenSession& session) override {
    retired.push_back(session.session_id);
    if (failing.contains(session.session_id)) return fail("Could not stop " + session.session_id);
    return ok();
  }

  bool activity_held = false;
  // An id in `busy` blocks a take only while it is also in `live`. An id in `failing` can still be
  // taken; it fails later, in retire_session, when it has already left `live`.
  std::set<std::string> live, busy, failing;
  std::vector<std::string> retired;
};

// Adds a command table on top of the workspace fixture. The table is built once per test in the
// constructor, and the hooks it receives lead back to members of this object.
class CommandTest : public WorkspaceTest {
 protected:
  CommandTest() {
    WorkspaceCommandHooks hooks;
    // The callbacks in env_ read the fixture's members when they run, so projects and sessions
    // added later in a test still reach the commands.
    hooks.env = env_;
    hooks.sessions = sessions_;
    // This hook and the next just note the id. Comparing the vectors with a one-element list then
    // proves both that the hook ran and that it did not run twice.
    hooks.cancel_pending_connection = [this](const std::string& id) { cancelled_.push_back(id); };
    hooks.revoke_removed_workspace_keys = [this](const std::string& id) { revoked_.push_back(id); };
    std::vector<command::Command> commands;
    add_workspace_commands(commands, hooks);
    table_ =
        std::make_unique<command::CommandTable>(*command::CommandTable::build(std::move(commands)));
  }

  // Sends one command and returns its reply. If none arrives, the result is a failed reply reading
  // "no reply", which fails answer() and does not match the texts expected from refusal().
  shell::ReplyValue call(const std::string& name, const Json& args) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(table_->dispatch(quorvel::testing::make_call(name, args, &app_, box.reply())));
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  // A failed command is reported with its name, arguments and text, but the test goes on with an
  // empty Json value, so later checks may fail as a consequence of the first.
  Json answer(const std::string& name, const Json& args = Json::object()) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args.dump() << ": " << reply.text;
    return reply.ok ? Json::parse(reply.text) : Json();
  }
  std::string refusal(const std::string& name, const Json& args) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name << " " << args.dump();
    return reply.text;
  }
  // Returns the id of the last list entry, which relies on new workspaces being appended. With
  // Personal at index 0, the first one created in a test is at index 1, the second at 2.
  std::string create(const std::string& name) {
    Json registry = answer("create_workspace", {{"displayName", name}});
    return registry["workspaces"].back()["id"];
  }
  // The corpus key is present even when null, and saving null clears a stored corpus. Optional
  // keys such as sharedCorpus are left out; tests add them to the returned object.
  Json save_args(const std::string& id, const std::string& name, Json corpus = nullptr) {
    return {{"id", id}, {"displayName", name}, {"archived", false}, {"corpus", corpus}};
  }

  // Shared with the hooks, so a test can change the fake after the table is built. Its initializer
  // runs before the constructor body, which copies the pointer.
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
  std::vector<std::string> cancelled_, revoked_;
  // Declared after the vectors that its callbacks append to, so it is destroyed before them. Keep
  // that order.
  std::unique_ptr<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(CommandTest, CreateTrimsRefusesTakenNamesAndMakesTheStorageFolder) {
  // No registry file has been written at this point; the one entry is the built-in Personal
  // workspace that loading supplies.
  EXPECT_EQ(answer("list_workspaces")["workspaces"].size(), 1u);
  Json registry = answer("create_workspace", {{"displayName", "  Team  "}});
  ASSERT_EQ(registry["workspaces"].size(), 2u);
  const Json& made = registry["workspaces"][1];
  EXPECT_EQ(made["name"], "Team");
  EXPECT_EQ(made["revision"], 0);
  const std::string id = made["id"];
  EXPECT_EQ(id.size(), 36u);
  // The id also names the storage folder checked below, so a generated id has to pass the same
  // rule as an id that is given.
  EXPECT_TRUE(is_allowed_workspace_id(id));
  EXPECT_TRUE(fs::is_directory(dir() / "workspaces" / id));

  // Comparing the whole file text shows that a refused command writes nothing, not even the same
  // data in another layout.
  const std::string before = registry_text();
  EXPECT_EQ(refusal("create_workspace", {{"displayName", "TEAM"}}), kNameInUse);
  EXPECT_EQ(refusal("create_workspace", {{"displayName", "pErSoNaL"}}), kNameInUse);
  EXPECT_EQ(refusal("create_workspace", {{"displayName", "   "}}), kWorkspaceNameRule);
  EXPECT_EQ(registry_text(), before);
  // Names must be compared without regard to case beyond ASCII: é and É differ in bytes, and
  // folding just A to Z would let both names in.
  create("équipe");
  EXPECT_EQ(refusal("create_workspace", {{"displayName", "ÉQUIPE"}}), kNameInUse);
}

TEST_F(CommandTest, SaveRenamesArchivesAndCountsRevisions) {
  const std::string id = create("Alpha");
  // The new name equals the old one apart from case, so the duplicate check must leave out the
  // workspace being saved.
  Json registry = answer("save_workspace", save_args(id, "ALPHA"));
  EXPECT_EQ(registry["workspaces"][1]["name"], "ALPHA");
  EXPECT_EQ(registry["workspaces"][1]["revision"], 1);
  // Nothing changes in this save, yet the revision goes from 1 to 2: it counts saves, not
  // differences.
  registry = answer("save_workspace", save_args(id, "ALPHA"));
  EXPECT_EQ(registry["workspaces"][1]["revision"], 2);

  Json shared = save_args(id, "ALPHA");
  shared["sharedCorpus"] = true;
  EXPECT_EQ(answer("save_workspace", shared)["workspaces"][1]["sharedCorpus"], true);
  // These arguments have no sharedCorpus key, and the stored true survives. Leaving the key out
  // means "keep", unlike a null corpus, which means "clear".
  EXPECT_EQ(answer("save_workspace", save_args(id, "ALPHA"))["workspaces"][1]["sharedCorpus"],
            true);

  Json personal = save_args("personal", "Home");
  EXPECT_EQ(answer("save_workspace", personal)["workspaces"][0]["name"], "Home");
  // Personal may be renamed, as above, but not archived. The refused save keeps the name "Home",
  // which the next checks then collide with.
  personal["archived"] = true;
  EXPECT_EQ(refusal("save_workspace", personal), kPersonalCannotBeArchived);
  EXPECT_EQ(refusal("save_workspace", save_args(id, "home")), kNameInUse);
  // The duplicate test comes before the lookup of the id.
  EXPECT_EQ(refusal("save_workspace", save_args("nobody", "Home")), kNameInUse);
  EXPECT_EQ(refusal("save_workspace", save_args("nobody", "New")), kUnknownWorkspace);
}

TEST_F(CommandTest, CorpusChecksRefuseUnsafeOrOverlappingFolders) {
  quorvel::testing::TempDir area;
  // The temporary directory may itself be reached through a symbolic link. Without canonical() the
  // paths built from it could then be refused for their form before the check under test is
  // reached.
  const fs::path base = fs::canonical(area.path());
  // corpus2, state2 and corpus-old share a name prefix with A's folders, so a comparison of plain
  // strings would wrongly report an overlap.
  for (const char* folder : {"corpus", "state", "corpus2", "state2", "corpus-old"}) {
    fs::create_directory(base / folder);
  }
  quorvel::testing::write_file(base / "server", "#!/bin/sh\n");
  quorvel::testing::write_file(base / "SKILL.md", "x");
  fs::create_directory_symlink(base / "corpus", base / "link");
  const auto corpus = [&](const std::string& root, const std::string& state) {
    return Json{{"root", root},
                {"stateDir", state},
                {"command", (base / "server").string()},
                {"args", Json::array()}};
  };
  const std::string a = create("A");
  const std::string b = create("B");
  const std::string root = (base / "corpus").string();
  const std::string state = (base / "state").string();
  // A now owns corpus and state; the overlap cases below are measured against this pair.
  answer("save_workspace", save_args(a, "A", corpus(root, state)));

  const std::string home = std::getenv("HOME");
  // The next three variants start from the free pair corpus2 and state2, so the one altered field
  // is what gets refused: 17 arguments where 16 are allowed, an argument of 4097 characters where
  // 4096 are allowed, and a skill path that is a folder.
  Json many_args = corpus((base / "corpus2").string(), (base / "state2").string());
  many_args["args"] = Json(std::vector<std::string>(17, "x"));
  Json long_arg = corpus((base / "corpus2").string(), (base / "state2").string());
  long_arg["args"] = Json::array({std::string(4097, 'x')});
  Json skill_dir = corpus((base / "corpus2").string(), (base / "state2").string());
  skill_dir["skillPath"] = base.string();
  // The expected texts also fix the order of the checks. The "relative" case reuses A's state
  // folder but is refused for its path form, and "/" contains A's corpus but is refused as a
  // choice of folder, so both checks come before the overlap test. The last two cases show that a
  // parent of A's corpus overlaps it, and that sharing just the state folder is enough.
  const struct {
    Json corpus;
    std::string refusal;
  } cases[] = {
      {corpus("relative", state), std::string(kUseCanonicalCorpusPaths)},
      {corpus(root + "/", state), std::string(kUseCanonicalCorpusPaths)},
      {corpus((base / "link").string(), state), std::string(kUseCanonicalCorpusPaths)},
      {corpus((base / "missing").string(), state),
       "Path does not exist: " + (base / "missing").string()},
      {corpus((base / "server").string(), state), std::string(kChooseCorpusKinds)},
      {corpus("/", (base / "state2").string()), std::string(kChooseCorpusFolder)},
      {corpus(fs::canonical(home).string(), (base / "state2").string()),
       std::string(kChooseCorpusFolder)},
      {many_args, std::string(kInvalidCorpusArguments)},
      {long_arg, std::string(kInvalidCorpusArguments)},
      {skill_dir, std::string(kChooseSkillFile)},
      {corpus(root + "/inner", (base / "state2").string()),
       "Path does not exist: " + root + "/inner"},
      {corpus(base.string(), (base / "state2").string()),
       "Corpus or index storage overlaps workspace A. Use a separate corpus and state directory."},
      {corpus((base / "corpus2").string(), state),
       "Corpus or index storage overlaps workspace A. Use a separate corpus and state directory."},
  };
  const std::string before = registry_text();
  // B has no corpus yet and no refusal is stored, so the cases do not influence one another.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("save_workspace", save_args(b, "B", c.corpus)), c.refusal) << c.corpus.dump();
  }
  EXPECT_EQ(registry_text(), before);

  // A sibling whose name merely begins like A's corpus does not overlap it.
  Json fine = corpus((base / "corpus-old").string(), (base / "state2").string());
  // The largest accepted input: 16 arguments of 4096 characters, each limit met exactly.
  fine["args"] = Json(std::vector<std::string>(16, std::string(4096, 'x')));
  fine["skillPath"] = (base / "SKILL.md").string();
  answer("save_workspace", save_args(b, "B", fine));

  // A corpus holding a repository of another workspace (or an unowned one) is refused.
  projects_ = {(base / "corpus2" / "repo").string()};
  // The repo folder was never created, so the check goes by path. Its owner is not listed either,
  // which makes it count as Personal's and not B's.
  EXPECT_EQ(
      refusal("save_workspace",
              save_args(b, "B", corpus((base / "corpus2").string(), (base / "state2").string()))),
      kCorpusHoldsOtherRepository);

  // An unchanged corpus is not checked again, even when its folders are gone.
  fs::remove_all(base / "corpus");
  // A's first save with this corpus made revision 1 and this one makes 2; the saves and refusals
  // for B do not touch A's count.
  EXPECT_EQ(
      answer("save_workspace", save_args(a, "A", corpus(root, state)))["workspaces"][1]["revision"],
      2);
  EXPECT_TRUE(answer("save_workspace", save_args(a, "A"))["workspaces"][1]["corpus"].is_null());
}

TEST_F(CommandTest, RemoveStopsIdleAgentsKeepsTeamKeysAndHandsReposToPersonal) {
  const std::string id = create("Gone");
  projects_ = {"/repos/app"};
  // The move gives /repos/app to the new workspace, and s1 with it. s2 belongs to /other, so it
  // must survive the removal.
  answer("move_workspace_project", {{"projectPath", "/repos/app"}, {"workspaceId", id}});
  add_session("s1", "/repos/app", "/repos/app");
  add_session("s2", "/other", "/other");
  sessions_->live = {"s1", "s2"};
  const fs::path credentials = dir() / "workspaces" / id / "credentials.json";
  // One GitHub token and one key whose name starts with "nimbra@". Removal drops the first and
  // keeps the second.
  quorvel::testing::write_file(credentials,
                               R"({"github@github.com":"ghp_secret","nimbra@https://z/c1":"k1"})");

  // s1 is live and busy, so the take returns nullopt and the command must stop before it changes
  // the registry.
  sessions_->busy = {"s1"};
  const std::string before = registry_text();
  EXPECT_EQ(refusal("remove_workspace", {{"workspaceId", id}}), kStopWorkspaceTasks);
  EXPECT_EQ(registry_text(), before);
  sessions_->busy.clear();
  sessions_->activity_held = true;
  // The lock is tried before the id is looked at: even Personal gets the text about running tasks,
  // and its own refusal appears once the lock is free.
  EXPECT_EQ(refusal("remove_workspace", {{"workspaceId", "personal"}}), kStopTasksBeforeRemoving);
  sessions_->activity_held = false;
  EXPECT_EQ(refusal("remove_workspace", {{"workspaceId", "personal"}}), kPersonalCannotBeRemoved);
  EXPECT_EQ(refusal("remove_workspace", {{"workspaceId", "nobody"}}), kUnknownWorkspace);

  Json registry = answer("remove_workspace", {{"workspaceId", id}});
  EXPECT_EQ(registry["workspaces"].size(), 1u);
  // The entry is dropped, not rewritten to "personal". A known project without an entry becomes
  // Personal's again when the registry is loaded.
  EXPECT_FALSE(registry["owners"].contains("/repos/app"));
  EXPECT_EQ(sessions_->retired, std::vector<std::string>{"s1"});
  EXPECT_TRUE(sessions_->live.contains("s2"));
  // The rewritten file is indented by two spaces, has no final newline and has lost the GitHub
  // entry. It stays in the workspace's folder, which removal leaves in place.
  EXPECT_EQ(quorvel::testing::read_file(credentials), "{\n  \"nimbra@https://z/c1\": \"k1\"\n}");
  EXPECT_EQ(cancelled_, std::vector<std::string>{id});
  EXPECT_EQ(revoked_, std::vector<std::string>{id});
  // The reply carries the registry, and the token must not show up in it.
  EXPECT_EQ(registry.dump().find("ghp_secret"), std::string::npos);
}

TEST_F(CommandTest, DamagedCredentialsAreSetAsideAndMissingOnesAreNotWritten) {
  const std::string damaged = create("Damaged");
  const std::string clean = create("Clean");
  const fs::path folder = dir() / "workspaces" / damaged;
  // This text cannot be parsed and holds no key worth saving, so the new credentials file ends up
  // as an empty object while the damaged text is kept under another name.
  quorvel::testing::write_file(folder / "credentials.json", "{not json");
  answer("remove_workspace", {{"workspaceId", damaged}});
  int set_aside = 0;
  // The name of the kept file has a part that varies, so it is found by its prefix and suffix.
  // Exactly one such file must exist, with the original bytes.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("credentials.damaged-") && name.ends_with(".json")) {
      ++set_aside;
      EXPECT_EQ(quorvel::testing::read_file(entry.path()), "{not json");
    }
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_EQ(quorvel::testing::read_file(folder / "credentials.json"), "{}");

  // This workspace never had a credentials file, and deleting it must not create one.
  answer("delete_workspace", {{"workspaceId", clean}});
  EXPECT_FALSE(fs::exists(dir() / "workspaces" / clean / "credentials.json"));
}

TEST_F(CommandTest, DeleteRefusesPersonalAndWorkspacesThatStillOwnRepositories) {
  const std::string id = create("Busy");
  projects_ = {"/repos/app"};
  answer("move_workspace_project", {{"projectPath", "/repos/app"}, {"workspaceId", id}});
  EXPECT_EQ(refusal("delete_workspace", {{"workspaceId", "personal"}}),
            "Personal cannot be deleted.");
  EXPECT_EQ(refusal("delete_workspace", {{"workspaceId", "nobody"}}), kUnknownWorkspace);
  // Unlike remove_workspace, which lets go of the repositories itself, delete_workspace refuses
  // until they have been moved away.
  EXPECT_EQ(refusal("delete_workspace", {{"workspaceId", id}}), kMoveRepositoriesFirst);
  answer("move_workspace_project", {{"projectPath", "/repos/app"}, {"workspaceId", "personal"}});
  Json registry = answer("delete_workspace", {{"workspaceId", id}});
  EXPECT_EQ(registry["workspaces"].size(), 1u);
  // The explicit entry written by the move outlives the deleted workspace.
  EXPECT_EQ(registry["owners"]["/repos/app"], "personal");
}

TEST_F(CommandTest, MoveChecksDestinationRepositoryCorpusAndRunningTasks) {
  quorvel::testing::TempDir area;
  const fs::path base = fs::canonical(area.path());
  // One repository lies inside the corpus folder; corpus-old is beside it and shares only the
  // start of its name.
  fs::create_directories(base / "corpus" / "repo");
  fs::create_directories(base / "corpus-old");
  fs::create_directory(base / "state");
  quorvel::testing::write_file(base / "server", "x");
  // The creation order fixes the list positions: Personal 0, Corpus 1, Target 2, Old 3. The
  // revision checks below use index 2.
  const std::string corpus_owner = create("Corpus");
  const std::string target = create("Target");
  const std::string archived = create("Old");
  Json archive = save_args(archived, "Old");
  archive["archived"] = true;
  answer("save_workspace", archive);
  answer("save_workspace", save_args(corpus_owner, "Corpus",
                                     {{"root", (base / "corpus").string()},
                                      {"stateDir", (base / "state").string()},
                                      {"command", (base / "server").string()},
                                      {"args", Json::array()}}));
  const std::string inside = (base / "corpus" / "repo").string();
  const std::string sibling = (base / "corpus-old").string();
  projects_ = {inside, sibling, "/repos/app"};
  // The session works in /wt/1, outside the repository, and is tied to it by its project path
  // alone.
  add_session("s1", "/wt/1", "/repos/app");
  sessions_->live = {"s1"};

  const auto move = [&](const std::string& path, const std::string& to) {
    return Json{{"projectPath", path}, {"workspaceId", to}};
  };
  // A destination that does not exist and one that is archived get the same refusal.
  EXPECT_EQ(refusal("move_workspace_project", move("/repos/app", "nobody")),
            kChooseActiveDestination);
  EXPECT_EQ(refusal("move_workspace_project", move("/repos/app", archived)),
            kChooseActiveDestination);
  EXPECT_EQ(refusal("move_workspace_project", move("/repos/unknown", target)),
            kChooseAttachedRepository);
  // A repository inside a corpus folder may go only to the workspace that has that corpus, so
  // Target is refused here and Corpus is accepted next.
  EXPECT_EQ(refusal("move_workspace_project", move(inside, target)), kMoveCorpusFirst);
  answer("move_workspace_project", move(inside, corpus_owner));  // into its own corpus's workspace
  EXPECT_EQ(answer("move_workspace_project", move(sibling, target))["owners"][sibling], target);

  // Both refusals below leave s1 live, so the successful move afterwards can still take it, and
  // `retired` then holds it exactly once.
  sessions_->busy = {"s1"};
  EXPECT_EQ(refusal("move_workspace_project", move("/repos/app", target)), kStopRepositoryTasks);
  sessions_->busy.clear();
  sessions_->activity_held = true;
  EXPECT_EQ(refusal("move_workspace_project", move("/repos/app", target)), kStopTasksBeforeMoving);
  sessions_->activity_held = false;
  // Read before the move and compared after it: changing an owner must not raise the revision of
  // the workspace that receives the repository.
  const std::uint64_t revision = answer("list_workspaces")["workspaces"][2]["revision"];
  Json registry = answer("move_workspace_project", move("/repos/app", target));
  EXPECT_EQ(registry["owners"]["/repos/app"], target);
  EXPECT_EQ(registry["workspaces"][2]["revision"], revision);
  EXPECT_EQ(sessions_->retired, std::vector<std::string>{"s1"});
  EXPECT_EQ(
      answer("move_workspace_project", move("/repos/app", "personal"))["owners"]["/repos/app"],
      "personal");
  // Moving to Personal writes an explicit entry to the file, whereas removing a workspace deletes
  // the entry.
  EXPECT_NE(registry_text().find(R"("/repos/app": "personal")"), std::string::npos);
}

TEST_F(CommandTest, EveryTakenSessionIsRetiredEvenAfterOneFails) {
  const std::string id = create("Team");
  projects_ = {"/repos/app"};
  for (const char* session : {"s1", "s2", "s3"}) add_session(session, "/wt", "/repos/app");
  sessions_->live = {"s1", "s2", "s3"};
  // s1 and s2 fail and s3 does not, which shows both which error is reported (the first) and that
  // the work goes on past two failures.
  sessions_->failing = {"s1", "s2"};
  EXPECT_EQ(refusal("move_workspace_project", {{"projectPath", "/repos/app"}, {"workspaceId", id}}),
            "Could not stop s1");
  // The three sessions left the live set together when they were taken. Stopping at the first
  // error would leave s2 and s3 neither live nor retired.
  EXPECT_EQ(sessions_->retired, (std::vector<std::string>{"s1", "s2", "s3"}));
  // A failed retirement makes the whole move fail, so the owner stays as it was.
  EXPECT_EQ(answer("list_workspaces")["owners"]["/repos/app"], "personal");
}

TEST_F(CommandTest, DamagedCredentialsGiveUpTheirTeamServiceKeysForRevocation) {
  const std::string id = create("Damaged");
  const fs::path folder = dir() / "workspaces" / id;
  // The closing brace is missing, so the text is not valid JSON, but its pairs can still be picked
  // out. They cover a space before the colon, an escaped quote, an empty value and a number as
  // value.
  quorvel::testing::write_file(
      folder / "credentials.json",
      R"({"github@github.com": "ghp_x", "nimbra@https://z/c1" : "k\"1", "nimbra@https://z/c2": )"
      R"("", "nimbra@https://z/c3": 7, "nimbra@https://z/c4":"k4")");
  answer("remove_workspace", {{"workspaceId", id}});
  // c1 and c4 are kept. The empty key and the number are dropped with the GitHub token, and the
  // quote inside c1's key is escaped again on writing.
  EXPECT_EQ(quorvel::testing::read_file(folder / "credentials.json"),
            "{\n  \"nimbra@https://z/c1\": \"k\\\"1\",\n  \"nimbra@https://z/c4\": \"k4\"\n}");
  EXPECT_EQ(revoked_, std::vector<std::string>{id});

  const struct {
    std::string text;
    WorkspaceCredentials salvaged;
  } cases[] = {
      {"", {}},
      {R"("nimbra@a")", {}},
      {R"({"nimbra@a": "k", "nimbra@b": "unterminated)", {{"nimbra@a", "k"}}},
      {R"({"x": "nimbra@a", "y": "z"})", {}},
      {R"(["nimbra@a", "k"])", {}},
      {R"({"nimbra@a": "\u00e9"})", {{"nimbra@a", "\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(salvage_team_service_keys(c.text), c.salvaged) << c.text;
}

TEST_F(CommandTest, CredentialsAreRestoredWhenTheRegistryCannotBeSaved) {
  const fs::path path = dir() / "credentials.json";
  const WorkspaceCredentials before{{"github@github.com", "ghp_x"}, {"nimbra@https://z/c1", "k1"}};
  ASSERT_TRUE(write_workspace_credentials(path, before));
  WorkspaceCredentials seen;
  // The reduced credentials are written first, then the callback runs, and its failure brings the
  // old ones back. The callback reads the file to prove that the reduced set, one key of two, was
  // on disk at that moment.
  auto result = rewrite_credentials_around(path, before, team_service_keys_only(before), [&] {
    seen = read_workspace_credentials(path).value();
    return Result<void>(fail("The disk is full."));
  });
  ASSERT_FALSE(result);
  // The caller gets the callback's own error, not one about the restored file.
  EXPECT_EQ(result.error().text(), "The disk is full.");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(read_workspace_credentials(path).value(), before);
}

}  // namespace
}  // namespace quorvel::projects
