// The project commands through a command table on the null shell, with a
// fake workspace registry behind the hooks: replies, refusals, what each
// command leaves in "projects.json" and in the owners map.
#include "projects/project_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/reply_box.h"
#include "base/paths.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "project_test_home.h"
#include "testing/temp_dir.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using command::Json;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

// The workspace registry as the hooks see it; saved only when a claim passes.
struct FakeWorkspaces {
  // Held by both hooks while they run, and by the fixture when it resets the view or copies the
  // owners.
  std::mutex mutex;
  OwnershipView view;
  // When set, the claim fails with this text after its check has passed, as if the registry could
  // not be written.
  std::optional<std::string> save_failure;
  std::optional<std::string> move_failure;
  std::vector<std::pair<std::string, std::string>> moves;
  // Counts claims that went through; moves are kept in their own list and do not add to it.
  int saves = 0;
  // The claim hook can only turn this on, so SetUp has to clear it for each test.
  bool project_lock_was_held = false;
  std::vector<std::string> project_paths;  // what the last claim was given
};
// Global because the hooks capture nothing and the command table that holds them is shared by all
// tests of the fixture.
FakeWorkspaces g_workspaces;

// Both hooks change the owners map as their last doubtful step is over: a refused check, a failed
// save or a failed move returns first and leaves the map as it was.
ProjectCommandHooks fake_hooks() {
  return {
      .claim_project = [](const std::string& path, const std::string& workspace_id,
                          const std::vector<std::string>& project_paths,
                          const OwnershipCheck& check) -> Result<void> {
        std::lock_guard hold(g_workspaces.mutex);
        // The claim runs under the project registry's lock (taken first),
        // seen from another thread since this one holds it.
        std::thread([] {
          // try_lock and not lock, because the claiming thread waits in join() while it holds this
          // lock; a blocking attempt would never end. If the lock turns out to be free, it is
          // given back at once.
          if (project_registry_lock().try_lock()) {
            project_registry_lock().unlock();
          } else {
            g_workspaces.project_lock_was_held = true;
          }
        }).join();
        g_workspaces.project_paths = project_paths;
        // The check sees the registry before the new owner is entered. Entering it first would
        // make the path look owned by the very workspace that is asking.
        QV_TRY_VOID(check(g_workspaces.view));
        if (g_workspaces.save_failure) return fail(*g_workspaces.save_failure);
        g_workspaces.view.owners[path] = workspace_id;
        ++g_workspaces.saves;
        return ok();
      },
      .move_project_to_workspace = [](const std::string& path,
                                      const std::string& workspace_id) -> Result<void> {
        std::lock_guard hold(g_workspaces.mutex);
        if (g_workspaces.move_failure) return fail(*g_workspaces.move_failure);
        g_workspaces.moves.emplace_back(path, workspace_id);
        g_workspaces.view.owners[path] = workspace_id;
        return ok();
      },
  };
}

// Built on first use and kept for the whole run. A failed build throws, since a helper that
// returns a value cannot use gtest's ASSERT macros; the static then stays unset, and the next call
// tries again.
const command::CommandTable& project_table() {
  static const command::CommandTable table = [] {
    std::vector<command::Command> commands;
    add_project_commands(commands, fake_hooks());
    auto built = command::CommandTable::build(std::move(commands));
    if (!built) throw std::runtime_error(built.error().text());
    return std::move(*built);
  }();
  return table;
}

class ProjectCommands : public ::testing::Test {
 protected:
  // A new home gives each test its own projects file, but the fake registry outlives the tests, so
  // its fields are reset one by one. "old" is the workspace that add_project must turn down, and
  // "team" has to stay at index 1, where a later test sets its corpus root.
  void SetUp() override {
    data_ = quorvel::testing::fresh_project_home();
    std::lock_guard hold(g_workspaces.mutex);
    g_workspaces.view = {{{"personal", false, {}}, {"team", false, {}}, {"old", true, {}}}, {}};
    g_workspaces.save_failure.reset();
    g_workspaces.move_failure.reset();
    g_workspaces.moves.clear();
    g_workspaces.saves = 0;
    g_workspaces.project_lock_was_held = false;
    g_workspaces.project_paths.clear();
  }

  // A missing reply comes back as a failed one with its own text, so tests can go on comparing
  // without reading from an empty list.
  shell::ReplyValue call(const std::string& name, const Json& args = Json::object()) {
    quorvel::testing::ReplyBox box;
    EXPECT_TRUE(
        project_table().dispatch(quorvel::testing::make_call(name, args, &app_, box.reply())))
        << name;
    if (!box.wait_for(1)) return {false, "no reply"};
    return box.replies().at(0).value;
  }
  // For commands that should succeed. A refusal marks the test as failed and yields a null Json,
  // so the refusal's text is never parsed as JSON.
  Json answer(const std::string& name, const Json& args = Json::object()) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply.ok) << name << " " << args.dump() << ": " << reply.text;
    return reply.ok ? Json::parse(reply.text) : Json();
  }
  std::string refusal(const std::string& name, const Json& args = Json::object()) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply.ok) << name << " " << args.dump() << ": " << reply.text;
    return reply.text;
  }

  // Returns the canonical path, the form the commands record. The temporary root may itself be
  // reached through a symlink, and then the plain path would not compare equal.
  std::string folder(const std::string& name) const {
    fs::create_directories(root_ / name);
    return fs::canonical(root_ / name).string();
  }
  fs::path file() const { return data_ / std::string(kProjectsFileName); }
  static std::vector<std::string> paths(const Json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.at("path").get<std::string>());
    return out;
  }
  // Hands out a copy made under the lock, so that a test can keep it as a snapshot and compare it
  // later.
  static std::map<std::string, std::string> owners() {
    std::lock_guard hold(g_workspaces.mutex);
    return g_workspaces.view.owners;
  }

  fs::path data_;
  TempDir root_;
  shell::NullApp app_{shell::ShellSettings{}};
};

TEST_F(ProjectCommands, ListWithoutAFileIsEmpty) {
  EXPECT_EQ(answer("list_projects"), Json::array());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProjectCommands, AddRecordsTheCanonicalPathAndItsOwner) {
  const std::string app = folder("code/app");
  fs::create_directory_symlink(root_ / "code/app", root_ / "alias");

  // The path goes through a symlink and ends in a slash; both have to be gone from the recorded
  // path, and the name has to come from the real folder, not from "alias".
  const Json first = answer("add_project", {{"path", (root_ / "alias/").string()}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("path"), app);
  EXPECT_EQ(first[0].at("name"), "app");
  EXPECT_EQ(first[0].at("archived"), false);
  // No workspace was named, which means "personal".
  EXPECT_EQ(owners().at(app), "personal");
  EXPECT_TRUE(g_workspaces.project_lock_was_held);
  // The claim is given the projects as they were before this addition, so the first one sees none.
  EXPECT_TRUE(g_workspaces.project_paths.empty());

  // Into the workspace it already belongs to: accepted again, moved to the front.
  const std::string lib = folder("code/lib");
  // A null workspaceId is accepted just like a missing one.
  answer("add_project", {{"path", lib}, {"workspaceId", nullptr}});
  const Json again = answer("add_project", {{"path", app}});
  EXPECT_EQ(paths(again), (std::vector<std::string>{app, lib}));
  // The claim is given the registry as the command read it.
  EXPECT_EQ(g_workspaces.project_paths, (std::vector<std::string>{lib, app}));
  // Three additions, three passed claims: adding a known project again goes through the claim as
  // well.
  EXPECT_EQ(g_workspaces.saves, 3);
}

TEST_F(ProjectCommands, AddRefusesAndChangesNothing) {
  const std::string app = folder("app");
  // app belongs to "team" from here on, which the first three refusals below rely on.
  answer("add_project", {{"path", app}, {"workspaceId", "team"}});
  const std::string before = read_file(file());
  const auto owners_before = owners();

  struct Case {
    Json args;
    std::string message;
  };
  const std::string corpus_project = folder("corpus/repo");
  write_file(root_ / "notes.txt", "x");
  {
    std::lock_guard hold(g_workspaces.mutex);
    // Set after app was added, and for "team" alone, so corpus/repo is closed to "personal" but
    // open to "team".
    g_workspaces.view.workspaces[1].corpus_root = (root_ / "corpus").string();
  }
  // The first two cases break two rules at once, as app is owned by "team" and the workspace asked
  // for is unusable. The message about the workspace has to win. The third names no workspace and
  // so asks for "personal".
  const Case cases[] = {
      {{{"path", app}, {"workspaceId", "old"}}, std::string(kChooseActiveWorkspace)},
      {{{"path", app}, {"workspaceId", "nobody"}}, std::string(kChooseActiveWorkspace)},
      {{{"path", app}}, std::string(kBelongsToAnotherWorkspace)},
      {{{"path", corpus_project}}, std::string(kInsideAnotherCorpus)},
      {{{"path", (root_ / "missing").string()}},
       "There is no folder at " + (root_ / "missing").string() + "."},
      // A project is a folder, whichever workspace it is offered to.
      {{{"path", (root_ / "notes.txt").string()}, {"workspaceId", "team"}},
       (root_ / "notes.txt").string() + " is not a folder. A project is a folder."},
  };
  // Each refusal is held against the same two snapshots, so a case that changed the file or the
  // owners would show at once.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal("add_project", c.args), c.message) << c.args.dump();
    EXPECT_EQ(read_file(file()), before) << c.args.dump();
    EXPECT_EQ(owners(), owners_before) << c.args.dump();
  }
  // Its own corpus is no obstacle.
  EXPECT_EQ(
      answer("add_project", {{"path", corpus_project}, {"workspaceId", "team"}}).at(0).at("path"),
      corpus_project);
}

TEST_F(ProjectCommands, AnOwnerEntryOutlivesRemovalAndKeepsTheProjectInItsWorkspace) {
  const std::string app = folder("app");
  answer("add_project", {{"path", app}, {"workspaceId", "team"}});
  EXPECT_EQ(answer("remove_project", {{"path", app}}), Json::array());
  EXPECT_EQ(owners().at(app), "team");
  // The project list is empty by now, so the refusal can come only from the owner entry that
  // removal left behind.
  EXPECT_EQ(refusal("add_project", {{"path", app}}), kBelongsToAnotherWorkspace);
  EXPECT_EQ(paths(answer("add_project", {{"path", app}, {"workspaceId", "team"}})),
            std::vector<std::string>{app});
}

TEST_F(ProjectCommands, AFailedWorkspaceSaveLeavesTheProjectsFileAlone) {
  g_workspaces.save_failure = "could not write workspaces";
  EXPECT_EQ(refusal("add_project", {{"path", folder("app")}}), "could not write workspaces");
  // The owner is saved before the project is written. In the other order a failed save would leave
  // a listed project that no workspace had claimed.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProjectCommands, MoveHereRecordsMovesAndStamps) {
  const std::string app = folder("app");
  // The project was not listed before: moving it here also adds it.
  const Json moved = answer("move_project_here", {{"path", app}, {"workspaceId", "team"}});
  EXPECT_EQ(paths(moved), std::vector<std::string>{app});
  ASSERT_EQ(g_workspaces.moves.size(), 1u);
  EXPECT_EQ(g_workspaces.moves[0], (std::pair<std::string, std::string>{app, "team"}));

  // A refused move replies with the move's own message; the project recorded first stays.
  g_workspaces.move_failure = "Workspace no longer exists.";
  // "gone" is not in the fake registry, yet the reply is the move hook's text and not
  // kChooseActiveWorkspace, the answer add_project gives for an unknown workspace. lib was stamped
  // later than app and therefore leads the list afterwards.
  const std::string lib = folder("lib");
  EXPECT_EQ(refusal("move_project_here", {{"path", lib}, {"workspaceId", "gone"}}),
            "Workspace no longer exists.");
  EXPECT_EQ(paths(answer("list_projects")), (std::vector<std::string>{lib, app}));
}

TEST_F(ProjectCommands, SelectStampsAndSortsOrRepliesNullUntouched) {
  // Neither path exists on disk; selecting looks a project up in the file and needs no folder.
  write_file(file(), R"([{"path":"/b","name":"b","lastSelected":"2026-02-01T00:00:00.000Z"},)"
                     R"({"path":"/a","name":"a","lastSelected":"2026-01-01T00:00:00.000Z"}])");
  const std::string before = read_file(file());
  EXPECT_TRUE(answer("set_last_selected_project", {{"path", "/nowhere"}}).is_null());
  EXPECT_EQ(read_file(file()), before);

  // Null is the reply for a match too, so only the list can tell that something happened. /a moves
  // ahead if its new stamp sorts after the 2026-02-01 of /b, as the newest comes first.
  EXPECT_TRUE(answer("set_last_selected_project", {{"path", "/a"}}).is_null());
  EXPECT_EQ(paths(answer("list_projects")), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(ProjectCommands, ArchiveKeepsOrderAndRewritesEvenWithoutAMatch) {
  // The file order is not the sorted order: the rewrite puts it in loaded order.
  write_file(file(),
             R"([{"path":"/a","name":"a","lastSelected":"2026-01-01T00:00:00.000Z"},)"
             R"({"path":"/b","name":"b","lastSelected":"2026-02-01T00:00:00.000Z","x":1}])");
  // No project matches, but the reply is still the full list and the file is written again, unlike
  // selecting an unknown path, which leaves it untouched.
  const Json unchanged = answer("set_project_archived", {{"path", "/none"}, {"archived", true}});
  EXPECT_EQ(paths(unchanged), (std::vector<std::string>{"/b", "/a"}));
  // Besides the order, the rewrite settles the fields: the unknown "x" is dropped and a missing
  // "archived" is written out as false.
  EXPECT_EQ(
      read_file(file()),
      R"([{"path":"/b","name":"b","lastSelected":"2026-02-01T00:00:00.000Z","archived":false},)"
      R"({"path":"/a","name":"a","lastSelected":"2026-01-01T00:00:00.000Z","archived":false}])");

  const Json archived = answer("set_project_archived", {{"path", "/a"}, {"archived", true}});
  // Archiving does not touch lastSelected, so /a stays behind /b.
  EXPECT_EQ(paths(archived), (std::vector<std::string>{"/b", "/a"}));
  EXPECT_EQ(archived[1].at("archived"), true);
}

TEST_F(ProjectCommands, RemoveTakesEveryEntryWithThePath) {
  // The stamps here are not dates, and the file is read all the same. The two entries for /a have
  // different names, so the path alone decides what goes.
  write_file(
      file(),
      R"([{"path":"/a","name":"a","lastSelected":"1"},{"path":"/b","name":"b","lastSelected":"2"},)"
      R"({"path":"/a","name":"a2","lastSelected":"3"}])");
  EXPECT_EQ(paths(answer("remove_project", {{"path", "/a"}})), std::vector<std::string>{"/b"});
  // Removing a path that is no longer there is no error and gives the same list.
  EXPECT_EQ(paths(answer("remove_project", {{"path", "/a"}})), std::vector<std::string>{"/b"});
}

TEST_F(ProjectCommands, ADamagedFileIsReportedAndNeverWritten) {
  // Valid JSON, but the entry lacks a required field. One such entry makes the whole file
  // unreadable, so no command may go on as if the list were empty and write over it.
  const std::string damaged = R"([{"path":"/a","name":"a"}])";
  write_file(file(), damaged);
  const std::string app = folder("app");
  const std::pair<std::string, Json> calls[] = {
      {"list_projects", Json::object()},
      {"add_project", {{"path", app}}},
      {"move_project_here", {{"path", app}, {"workspaceId", "team"}}},
      {"set_last_selected_project", {{"path", "/a"}}},
      {"set_project_archived", {{"path", "/a"}, {"archived", true}}},
      {"remove_project", {{"path", "/a"}}},
  };
  for (const auto& [name, args] : calls) {
    const std::string text = refusal(name, args);
    EXPECT_NE(text.find("missing field `lastSelected`"), std::string::npos) << name << ": " << text;
    EXPECT_EQ(read_file(file()), damaged) << name;
  }
  // add_project must read the projects before it claims, or an owner would be saved for a project
  // that could not be recorded.
  EXPECT_TRUE(owners().empty()) << "no owner is saved when the projects cannot be read";
  EXPECT_TRUE(g_workspaces.moves.empty());
}

TEST_F(ProjectCommands, FolderCommandsReplyWithTheCanonicalPath) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // The parent is given through a symlink and the name with blanks around it; the reply shows the
  // real parent and the trimmed name.
  const Json created =
      answer("create_project_folder", {{"parent", (root_ / "link").string()}, {"name", "  app "}});
  EXPECT_EQ(created, fs::canonical(root_ / "real/app").string());
  // The folder made just above is in the way. It is refused, not reused.
  EXPECT_EQ(
      refusal("create_project_folder", {{"parent", (root_ / "real").string()}, {"name", "app"}}),
      "A folder named app already exists there.");

  const Json quick = answer("quick_start_folder");
  const fs::path home = std::getenv("HOME");
  // canonical() throws for a path that does not exist, so this has to come after the command,
  // which needs the parent folder in place. The new folder's own name is left open.
  EXPECT_EQ(fs::path(quick.get<std::string>()).parent_path(),
            fs::canonical(home / "Documents" / "quorvel"));
  EXPECT_TRUE(fs::is_directory(quick.get<std::string>()));
}

TEST(ProjectClaim, CorpusRootsCompareByComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  // Matching goes by whole components: "/work/corpus-old" begins with the same letters as the root
  // but is not inside it. A doubled or trailing slash changes nothing, the root contains itself,
  // and a relative root does not match an absolute path.
  const Case cases[] = {
      {"/work/corpus", "/work/corpus", true},
      {"/work/corpus", "/work/corpus/app", true},
      {"/work/corpus/", "/work/corpus/app", true},
      {"/work/corpus", "/work/corpus-old/app", false},
      {"/work/corpus/app", "/work/corpus", false},
      {"/work//corpus", "/work/corpus/x", true},
      {"/", "/anything", true},
      {"work/corpus", "/work/corpus", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths::is_within(c.root, c.path), c.within) << c.root << " " << c.path;
}

TEST(ProjectClaim, AKnownPathWithoutAnOwnerBelongsToPersonal) {
  // The owners map is empty, so the answers below depend only on whether the path is among the
  // known projects.
  const OwnershipView registry{{{"personal", false, {}}, {"team", false, {}}}, {}};
  const std::vector<Project> projects{{"/p", "p", "", false}};
  EXPECT_EQ(check_project_claim(registry, projects, "/p", "team").error().text(),
            kBelongsToAnotherWorkspace);
  EXPECT_TRUE(check_project_claim(registry, projects, "/p", "personal"));
  // A path that is neither owned nor known is free for any usable workspace to take.
  EXPECT_TRUE(check_project_claim(registry, projects, "/new", "team"));
}

}  // namespace
}  // namespace quorvel::projects
