// Commands whose services the application itself has to give them, through
// its own dispatch: staging by instruction asks the classifier the user set
// up in Settings (a fake on loopback), and the repository settings view
// lists the skills and hooks of the project, the user and the agent.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "app/launch_tasks.h"
#include "fakes/scripted_http/scripted_http_server.h"
#include "git/staging_by_instruction.h"
#include "git_fixture.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using git::testing::git;
using testing::DispatchedApp;
using testing::ScriptedHttpServer;

// A file with the folders above it.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  quorvel::testing::write_file(path, content);
}

// The dispatched app points TMPDIR into its own folder, removed with it;
// the next test of the process starts from the folder it had before.
class ReachedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv("TMPDIR")) temp_dir_ = dir;
  }
  void TearDown() override {
    if (temp_dir_) {
      setenv("TMPDIR", temp_dir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> temp_dir_;
};

constexpr const char* kClassifierPath = "/client/v4/accounts/acc-1/ai/run/@cf/cloudflare/juvo";

std::string workers_ai_reply(const json& answers) {
  return json{{"result", {{"answers", answers}, {"calibrated", true}}}, {"success", true}}.dump();
}

// Settings → Intake pointed at the loopback classifier, as the user sets it up.
shell::ReplyValue use_classifier(shell::NullApp& app, const ScriptedHttpServer& classifier,
                                 const std::string& token) {
  return app.invoke_sync("set_intake_settings",
                         json{{"update",
                               {{"enabled", true},
                                {"apiKey", token},
                                {"accountId", "acc-1"},
                                {"baseUrl", classifier.base_url() + "/client/v4/"},
                                {"cacheEnabled", false}}}},
                         60s);
}

TEST_F(ReachedCommands, StageByInstructionAsksTheClassifierSetUpInSettings) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  put(repo / "README.md", "A test repository.\nWith a logging line.\n");
  put(repo / "logging.txt", "log setup\n");
  put(repo / "other.txt", "unrelated\n");
  const json stage_args{{"cwd", repo.string()}, {"instruction", "  only the logging changes "}};

  auto unset = app.invoke_sync("stage_by_instruction", stage_args, 60s);
  ASSERT_FALSE(unset.ok);
  EXPECT_EQ(unset.text, git::kNoClassifier);

  // Items in order: the README hunk, then the new files by name.
  ScriptedHttpServer classifier;
  classifier.script(
      kClassifierPath,
      {{200,
        {},
        workers_ai_reply(
            {{"c0", {{"noul", 0.9}}}, {"c1", {{"noul", 0.5}}}, {"c2", {{"noul", 0.49}}}}),
        {}}});
  auto saved = use_classifier(app, classifier, " own-token ");
  ASSERT_TRUE(saved.ok) << saved.text;

  auto staged = app.invoke_sync("stage_by_instruction", stage_args, 60s);
  ASSERT_TRUE(staged.ok) << staged.text;
  EXPECT_EQ(json::parse(staged.text),
            json::parse(R"({"staged":[{"path":"README.md","hunksStaged":1,"hunksTotal":1},)"
                        R"({"path":"logging.txt","hunksStaged":1,"hunksTotal":1}],)"
                        R"("skipped":["other.txt"],"backend":"juvo","suggested":false})"));
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "README.md\nlogging.txt\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain", "--", "other.txt"}), "?? other.txt\n");

  const auto requests = classifier.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer own-token");
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body["state"]["instruction"], "only the logging changes");
  EXPECT_EQ(body["state"]["items"].size(), 3u);
  EXPECT_EQ(body["questions"].size(), 3u);
}

// The git commands check their own texts, NULs included, in their own
// order, and answer with their own sentences; a folder with a NUL is still
// refused before any command runs.
TEST_F(ReachedCommands, GitCommandsAnswerANulInTheirTextsWithTheirOwnSentences) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const std::string repo = f.home.repo().string();
  const std::string nul_path("a\0b", 3);
  struct Case {
    const char* command;
    json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"stage_paths",
       {{"cwd", repo}, {"paths", {"README.md", nul_path}}},
       "invalid path in the selection"},
      {"unstage_paths", {{"cwd", repo}, {"paths", {nul_path}}}, "invalid path in the selection"},
      {"commit_files",
       {{"cwd", repo}, {"summary", "add"}, {"description", nullptr}, {"paths", {nul_path}}},
       "invalid path in the selection"},
      // The summary is checked before the selection.
      {"commit_files",
       {{"cwd", repo}, {"summary", " \n "}, {"description", nullptr}, {"paths", {nul_path}}},
       "a commit needs a summary"},
      {"initialize_git_project",
       {{"cwd", repo}, {"message", "first"}, {"name", std::string("A\0B", 3)}, {"email", "a@b"}},
       "Enter a Git author name and email for the initial commit."},
      {"stage_paths",
       {{"cwd", repo + std::string("\0", 1)}, {"paths", {"README.md"}}},
       "invalid args `cwd` for command `stage_paths`: invalid value: a text holding a NUL "
       "character, expected one without"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = app.invoke_sync(c.command, c.args, 60s);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.text, c.answer);
  }
  EXPECT_EQ(git(f.home.repo(), {"diff", "--cached", "--name-only"}), "");
}

// With the classifier switched off in Settings the decision model is never
// asked, and the fallback model the user set up still answers a reading
// that allows it.
TEST_F(ReachedCommands, AClassifierSwitchedOffStillLetsTheFallbackModelAnswer) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  put(repo / "logging.txt", "log setup\n");
  put(repo / "other.txt", "unrelated\n");
  ScriptedHttpServer models;
  models.script("/v1/messages",
                {{200, {}, R"({"content":[{"type":"text","text":"c0: yes\nc1: no"}]})", {}}});
  ScriptedHttpServer classifier;
  auto saved = app.invoke_sync("providers_save",
                               json{{"edit",
                                     {{"name", "mine"},
                                      {"api", "anthropic-messages"},
                                      {"baseUrl", models.base_url()},
                                      {"apiKey", "sk-mine"}}}},
                               60s);
  ASSERT_TRUE(saved.ok) << saved.text;
  auto off = app.invoke_sync("set_intake_settings",
                             json{{"update",
                                   {{"enabled", false},
                                    {"apiKey", "own-token"},
                                    {"accountId", "acc-1"},
                                    {"baseUrl", classifier.base_url() + "/client/v4/"},
                                    {"fallbackModel", "mine/model-a"}}}},
                             60s);
  ASSERT_TRUE(off.ok) << off.text;

  auto staged =
      app.invoke_sync("stage_by_instruction",
                      json{{"cwd", repo.string()}, {"instruction", "the logging file"}}, 60s);
  ASSERT_TRUE(staged.ok) << staged.text;
  // The fallback's answers are uncalibrated: suggested, not staged.
  const auto reply = json::parse(staged.text);
  EXPECT_EQ(reply["staged"],
            json::parse(R"([{"path":"logging.txt","hunksStaged":1,"hunksTotal":1}])"));
  EXPECT_EQ(reply["suggested"], true);
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");
  EXPECT_TRUE(classifier.requests().empty()) << "the decision model is off";
  ASSERT_EQ(models.requests().size(), 1u);
  EXPECT_EQ(models.requests()[0].header("x-api-key"), "sk-mine");
}

// An untracked link is previewed as git would stage it, by the path it
// holds: what it points at (here a file outside the repository) never
// reaches the classifier, whether the link is the file or a folder above it.
TEST_F(ReachedCommands, StageByInstructionPreviewsALinkByItsTarget) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  const fs::path outside = f.dir.path() / "outside";
  put(outside / "secret.txt", "the secret text\n");
  fs::create_symlink(outside / "secret.txt", repo / "notes.txt");
  fs::create_directory_symlink(outside, repo / "shared");
  put(repo / "plain.txt", "plain text\n");
  ScriptedHttpServer classifier;
  classifier.script(
      kClassifierPath,
      {{200,
        {},
        workers_ai_reply(
            {{"c0", {{"noul", 0.1}}}, {"c1", {{"noul", 0.1}}}, {"c2", {{"noul", 0.1}}}}),
        {}}});
  ASSERT_TRUE(use_classifier(app, classifier, "own-token").ok);
  auto staged = app.invoke_sync("stage_by_instruction",
                                json{{"cwd", repo.string()}, {"instruction", "the notes"}}, 60s);
  ASSERT_TRUE(staged.ok) << staged.text;
  const auto requests = classifier.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body.find("the secret text"), std::string::npos) << requests[0].body;
  std::map<std::string, std::string> previews;
  const auto body = json::parse(requests[0].body);
  for (const auto& item : body["state"]["items"])
    previews[item.value("path", "")] = item.value("preview", "");
  EXPECT_EQ(previews["notes.txt"], (outside / "secret.txt").string());
  EXPECT_EQ(previews["shared"], outside.string());
  EXPECT_EQ(previews["plain.txt"], "plain text\n");
}

// A commit held up by its pre-commit hook holds only its own repository:
// branch work in another project goes on, while in its own it waits.
TEST_F(ReachedCommands, ACommitHoldsOnlyItsOwnRepository) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  const fs::path other = f.dir.path() / "other";
  git::testing::init_repository(other);
  const fs::path started = f.dir.path() / "hook-started";
  const fs::path go = f.dir.path() / "hook-go";
  git(repo, {"config", "user.name", "Test"});
  git(repo, {"config", "user.email", "test@example.invalid"});
  const fs::path hook = repo / ".git" / "hooks" / "pre-commit";
  put(hook, "#!/bin/sh\ntouch '" + started.string() + "'\ni=0\nwhile [ ! -e '" + go.string() +
                "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  fs::permissions(hook, fs::perms::owner_exec, fs::perm_options::add);
  put(repo / "a.txt", "a\n");

  auto commit = app.invoke(
      "commit_files",
      json{{"cwd", repo.string()}, {"summary", "Add a"}, {"paths", json::array({"a.txt"})}});
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !fs::exists(started) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  auto elsewhere =
      app.invoke_sync("create_branch", json{{"cwd", other.string()}, {"name", "topic"}}, 20s);
  EXPECT_TRUE(elsewhere.ok) << elsewhere.text;
  auto here = app.invoke("create_branch", json{{"cwd", repo.string()}, {"name", "later"}});
  EXPECT_EQ(here.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(commit.wait_for(0s), std::future_status::timeout);
  quorvel::testing::write_file(go, "");
  const auto committed = commit.get();
  EXPECT_TRUE(committed.ok) << committed.text;
  const auto branched = here.get();
  EXPECT_TRUE(branched.ok) << branched.text;
  EXPECT_EQ(git(repo, {"log", "-1", "--format=%s"}), "Add a\n");
}

// A selection longer than a command line may be is committed whole.
TEST_F(ReachedCommands, CommitFilesTakesASelectionPastTheCommandLineLimit) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  git(repo, {"config", "user.name", "Test"});
  git(repo, {"config", "user.email", "test@example.invalid"});
  // 700 paths of about 3,800 bytes: 2.6 MB, past the system's 2 MiB.
  fs::path deep = repo;
  for (int level = 0; level < 15; ++level) deep /= std::string(250, static_cast<char>('a' + level));
  json paths = json::array();
  for (int i = 0; i < 700; ++i) {
    const std::string name = "file-" + std::to_string(i) + ".txt";
    put(deep / name, "x\n");
    paths.push_back(fs::relative(deep / name, repo).string());
  }
  put(repo / "left-out.txt", "not selected\n");
  auto committed = app.invoke_sync(
      "commit_files", json{{"cwd", repo.string()}, {"summary", "Many"}, {"paths", paths}}, 120s);
  ASSERT_TRUE(committed.ok) << committed.text.substr(0, 300);
  EXPECT_EQ(git(repo, {"show", "--format=", "--name-only", "HEAD"}).size(), [&] {
    std::size_t total = 0;
    for (const auto& path : paths) total += path.get<std::string>().size() + 1;
    return total;
  }());
  EXPECT_EQ(git(repo, {"status", "--porcelain", "--", "left-out.txt"}), "?? left-out.txt\n");
}

// Fifty thousand new files, every one selected, are committed well within
// the time limit and leave the repository unlocked; so is one file named
// two hundred thousand times.
TEST_F(ReachedCommands, CommitFilesOfFiftyThousandNewFilesLeavesNoLock) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  git(repo, {"config", "user.name", "Test"});
  git(repo, {"config", "user.email", "test@example.invalid"});
  // No detached gc of the new objects outliving the test's folder.
  git(repo, {"config", "gc.auto", "0"});
  constexpr int kFiles = 50'000;
  json paths = json::array();
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = fmt::format("new/d{:03}/f{:05}.txt", i / 500, i);
    put(repo / path, fmt::format("{}\n", i));
    paths.push_back(path);
  }
  put(repo / "left-out.txt", "not selected\n");
  auto committed = app.invoke_sync(
      "commit_files", json{{"cwd", repo.string()}, {"summary", "Many"}, {"paths", paths}}, 120s);
  ASSERT_TRUE(committed.ok) << committed.text.substr(0, 300);
  EXPECT_EQ(committed.text, "null");
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  const std::string listed = git(repo, {"show", "--format=", "--name-only", "HEAD"});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), kFiles);
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "?? left-out.txt\n");

  put(repo / "a.txt", "named again and again\n");
  const json same(std::vector<std::string>(200'000, "a.txt"));
  auto once = app.invoke_sync(
      "commit_files", json{{"cwd", repo.string()}, {"summary", "Once"}, {"paths", same}}, 120s);
  ASSERT_TRUE(once.ok) << once.text.substr(0, 300);
  EXPECT_EQ(git(repo, {"show", "--format=%s", "--name-only", "HEAD"}), "Once\n\na.txt\n");
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
}

// The application killed part-way through a commit: where, and what the
// user's index then holds.
enum class KilledIn { kStaging, kHook };

// A commit of "folder" and "plain.txt" in a process that a clean filter of
// "folder/f.kill" (the staging step) or the pre-commit hook kills. The user's
// index is the old one or the new one, no lock is left, and the copy the
// killed process kept is gone after the next commit, which commits both.
void commit_in_a_killed_app(KilledIn where) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kRepoVariable = "QUORVEL_TEST_KILLED_REPO";
  std::optional<quorvel::testing::TempDir> temp;
  std::optional<testing::RestoredVariable> tmpdir;
  fs::path repo;
  if (const char* given = std::getenv(kRepoVariable)) {
    repo = given;  // the child that is killed
  } else {
    temp.emplace();
    repo = temp->path() / "repo";
    quorvel::testing::init_git_repository(repo);
    git(repo, {"config", "user.name", "Test"});
    git(repo, {"config", "user.email", "test@example.invalid"});
    git(repo, {"config", "gc.auto", "0"});
    const std::string kill =
        R"(if [ -n "$QUORVEL_TEST_VICTIM" ]; then kill -9 "$QUORVEL_TEST_VICTIM"; )";
    if (where == KilledIn::kStaging) {
      git(repo, {"config", "filter.kill.clean", kill + "fi; cat"});
      put(repo / ".gitattributes", "*.kill filter=kill\n");
      git(repo, {"add", ".gitattributes"});
      git(repo, {"commit", "-q", "-m", "attributes"});
    } else {
      put(repo / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n" + kill + "exit 1; fi\n");
      fs::permissions(repo / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    }
    put(repo / "folder" / "f.kill", "in a folder\n");
    put(repo / "plain.txt", "plain\n");
    ::setenv(kRepoVariable, repo.c_str(), 1);
    // The child's own folders land in ours.
    tmpdir.emplace("TMPDIR");
    ::setenv("TMPDIR", temp->path().c_str(), 1);
  }
  const std::string index_before = quorvel::testing::read_file(repo / ".git" / "index");
  const json args = {
      {"cwd", repo.string()}, {"summary", "Both"}, {"paths", {"folder", "plain.txt"}}};
  EXPECT_EXIT(
      {
        ::setenv("QUORVEL_TEST_VICTIM", std::to_string(::getpid()).c_str(), 1);
        DispatchedApp f(json::array());
        f.app->invoke_sync("commit_files", args, 60s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv(kRepoVariable);

  // git goes on without the killed process; wait until it let go.
  const auto git_folder = repo / ".git";
  const auto any_lock = [&] {
    std::error_code error;
    for (fs::recursive_directory_iterator at(git_folder, error), end; !error && at != end;
         at.increment(error)) {
      if (at->path().extension() == ".lock") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (any_lock() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const auto copies = [&] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(git_folder)) {
      if (entry.path().filename().string().starts_with("quorvel-commit-index-")) ++found;
    }
    return found;
  };
  EXPECT_FALSE(any_lock());
  EXPECT_EQ(copies(), 1);
  if (where == KilledIn::kStaging) {
    EXPECT_EQ(quorvel::testing::read_file(git_folder / "index"), index_before);
  } else {
    EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "folder/f.kill\nplain.txt\n");
  }
  EXPECT_NE(git(repo, {"log", "-1", "--format=%s"}), "Both\n");

  DispatchedApp f(json::array());
  const auto committed = f.app->invoke_sync("commit_files", args, 60s);
  ASSERT_TRUE(committed.ok) << committed.text;
  EXPECT_EQ(git(repo, {"show", "--format=%s", "--name-only", "HEAD"}),
            "Both\n\nfolder/f.kill\nplain.txt\n");
  EXPECT_EQ(copies(), 0);
  EXPECT_FALSE(any_lock());
}

TEST_F(ReachedCommands, AKillInTheStagingStepLeavesTheOldIndex) {
  commit_in_a_killed_app(KilledIn::kStaging);
}

TEST_F(ReachedCommands, AKillDuringTheHookLeavesACopyTheNextCommitRemoves) {
  commit_in_a_killed_app(KilledIn::kHook);
}

TEST_F(ReachedCommands, RepoSettingsListsTheSkillsAndHooksOfProjectUserAndAgent) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  put(repo / ".agents" / "skills" / "release" / "SKILL.md",
      "---\nname: release\ndescription: Cut a release.\n---\nSteps.\n");
  put(repo / ".pi" / "skills" / "quorvel-review" / "SKILL.md",
      "---\nname: quorvel-review\ndescription: Review.\n---\n<!-- generated-by: quorvel -->\n");
  put(repo / ".pi" / "extensions" / "guard.ts", "export default {};\n");
  const fs::path home = std::getenv("HOME");
  put(home / ".agents" / "skills" / "notes" / "SKILL.md", "No front matter.\n");
  put(f.home.app() / "pi-agent" / "skills" / "deploy" / "SKILL.md",
      "\xEF\xBB\xBF---\r\nname: deploy\r\ndescription: >\r\n  Ship it\r\n  safely.\r\n---\r\n");
  put(f.home.app() / "pi-agent" / "extensions" / "audit.ts", "export default {};\n");

  auto reply = app.invoke_sync("repo_settings", json{{"path", repo.string()}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto view = json::parse(reply.text);
  EXPECT_EQ(view["name"], "repo");
  const auto rows = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& row : list) {
      out.push_back(row["name"].get<std::string>() + "|" + row["description"].get<std::string>() +
                    "|" + row["source"].get<std::string>());
    }
    return out;
  };
  EXPECT_EQ(rows(view["projectSkills"]),
            (std::vector<std::string>{"quorvel-review|Review.|quorvel",
                                      "release|Cut a release.|project"}));
  EXPECT_EQ(rows(view["userSkills"]),
            (std::vector<std::string>{"deploy|Ship it safely.|user", "notes||user"}));
  EXPECT_EQ(view["projectSkills"][1]["path"], (repo / ".agents/skills/release/SKILL.md").string());
  ASSERT_EQ(view["projectHooks"].size(), 1u);
  EXPECT_EQ(view["projectHooks"][0]["name"], "guard");
  ASSERT_EQ(view["userHooks"].size(), 1u);
  EXPECT_EQ(view["userHooks"][0]["name"], "audit");
}

TEST_F(ReachedCommands, BranchPickerComparesAnotherBranchWithTheCheckout) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  git(repo, {"checkout", "-q", "-b", "topic"});
  put(repo / "topic.txt", "topic\n");
  git(repo, {"add", "topic.txt"});
  git(repo, {"commit", "-q", "-m", "Topic work"});
  git(repo, {"checkout", "-q", "-"});

  auto reply =
      app.invoke_sync("compare_branch", json{{"cwd", repo.string()}, {"branch", "topic"}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.text;
  const auto view = json::parse(reply.text);
  EXPECT_EQ(view["branch"], "topic");
  EXPECT_EQ(view["ahead"], 1);
  EXPECT_EQ(view["behind"], 0);
  ASSERT_EQ(view["aheadCommits"].size(), 1u);
  EXPECT_EQ(view["aheadCommits"][0]["subject"], "Topic work");

  auto refused =
      app.invoke_sync("compare_branch", json{{"cwd", repo.string()}, {"branch", "--all"}}, 60s);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "There is no branch “--all” here.");

  // On a detached HEAD it names the commits a switch would leave to the reflog.
  git(repo, {"checkout", "-q", "--detach"});
  put(repo / "probe.txt", "probe\n");
  git(repo, {"add", "probe.txt"});
  git(repo, {"commit", "-q", "-m", "Detached probe"});
  auto detached =
      app.invoke_sync("compare_branch", json{{"cwd", repo.string()}, {"branch", "topic"}}, 60s);
  ASSERT_TRUE(detached.ok) << detached.text;
  const auto left = json::parse(detached.text);
  EXPECT_EQ(left["against"], nullptr);
  EXPECT_EQ(left["unheld"], 1);
  ASSERT_EQ(left["unheldCommits"].size(), 1u);
  EXPECT_EQ(left["unheldCommits"][0]["subject"], "Detached probe");
}

// A topic branch one commit ahead of origin's "topic", which it tracks
// when `tracked`, and two ahead of origin's default branch "trunk", with a
// new file.
void topic_ahead_of_origin(const fs::path& repo, const fs::path& remote, bool tracked) {
  git(repo, {"remote", "add", "origin", remote.string()});
  git(repo, {"update-ref", "refs/remotes/origin/trunk", "HEAD"});
  git(repo, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  git(repo, {"checkout", "-q", "-b", "topic"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "One"});
  git(repo, {"update-ref", "refs/remotes/origin/topic", "HEAD"});
  if (tracked) git(repo, {"branch", "-q", "--set-upstream-to=origin/topic"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "Two"});
  put(repo / "new.txt", "new\n");
}

constexpr const char* kTopicStatus =
    R"({"dirty":1,"branch":"topic","upstream":"origin/topic","ahead":1,"defaultBranch":"trunk","aheadOfBase":2,"hasOrigin":true,"onOrigin":false})";

// The header's working status: a topic branch ahead of its upstream and of
// origin's default branch, with an edit, read beside one git status run.
TEST_F(ReachedCommands, WorkingStatusCountsAheadOfTheUpstreamAndOfTheBase) {
  DispatchedApp f(json::array());
  const fs::path repo = f.home.repo();
  topic_ahead_of_origin(repo, f.dir.path() / "nowhere", true);

  git::testing::CountingGit counting(f.dir.path() / "counting");
  auto reply = f.app->invoke_sync("work_status", json{{"cwd", repo.string()}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.text;
  // The status and the count ahead of the base; the rest is read in-process.
  EXPECT_EQ(counting.runs(), 2);
  EXPECT_EQ(reply.text, kTopicStatus);
}

// The same under the variables shells and tools set, which change where
// git reads its configuration and how far it searches: the tracking comes
// from the file GIT_CONFIG_GLOBAL names, and still only the status and the
// count ahead of the base run.
TEST_F(ReachedCommands, WorkingStatusUnderGitsOwnVariablesIsReadBesideOneStatusRun) {
  DispatchedApp f(json::array());
  const fs::path repo = f.home.repo();
  topic_ahead_of_origin(repo, f.dir.path() / "nowhere", false);
  put(f.dir.path() / "global.config",
      "[branch \"topic\"]\n\tremote = origin\n\tmerge = refs/heads/topic\n");
  const git::testing::ScopedVariables variables(
      {{"GIT_CONFIG_NOSYSTEM", "1"},
       {"GIT_CONFIG_GLOBAL", (f.dir.path() / "global.config").string()},
       {"GIT_CONFIG_PARAMETERS", "'color.ui'='never'"},
       {"GIT_CEILING_DIRECTORIES", fs::canonical(repo).parent_path().string()}});

  git::testing::CountingGit counting(f.dir.path() / "counting");
  auto reply = f.app->invoke_sync("work_status", json{{"cwd", repo.string()}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(counting.runs(), 2);
  EXPECT_EQ(reply.text, kTopicStatus);
}

// A status run that fails (a damaged index: git status exits 128) leaves
// only the count of changes unknown; git still names the branch, its
// upstream and both counts.
TEST_F(ReachedCommands, WorkingStatusOfADamagedIndexStillNamesTheBranchAndItsCounts) {
  DispatchedApp f(json::array());
  const fs::path repo = f.home.repo();
  topic_ahead_of_origin(repo, f.dir.path() / "nowhere", true);
  put(repo / ".git" / "index", "DIRC not an index");

  auto reply = f.app->invoke_sync("work_status", json{{"cwd", repo.string()}}, 60s);
  ASSERT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(reply.text,
            R"({"dirty":0,"branch":"topic","upstream":"origin/topic","ahead":1,)"
            R"("defaultBranch":"trunk","aheadOfBase":2,"hasOrigin":true,"onOrigin":false})");
}

// A history git cannot read is git's sentence, never an empty or a shorter
// list: a commit gone from a history git pages by its commit-graph fails the
// page that reaches it, and a removed pack the first page. Only a branch
// with no commit yet lists nothing.
TEST_F(ReachedCommands, AHistoryGitCannotReadIsGitsSentence) {
  DispatchedApp f(json::array());
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  auto page = [&](const fs::path& cwd, std::uint32_t skip) {
    return app.invoke_sync("log_commits",
                           json{{"cwd", cwd.string()}, {"limit", 20u}, {"skip", skip}}, 60s);
  };
  for (int i = 0; i < 30; ++i)
    git(repo, {"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
  // A clone keeps its objects in one pack.
  const fs::path packed = f.dir.path() / "packed";
  git(f.dir.path(), {"clone", "-q", "--no-local", repo.string(), packed.string()});
  git(repo, {"commit-graph", "write", "--reachable"});
  const std::string missing = git(repo, {"rev-parse", "HEAD~25"}).substr(0, 40);
  ASSERT_TRUE(fs::remove(repo / ".git" / "objects" / missing.substr(0, 2) / missing.substr(2)));
  auto first = page(repo, 0);
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(json::parse(first.text).size(), 20u);
  auto later = page(repo, 20);
  ASSERT_FALSE(later.ok) << later.text;
  EXPECT_TRUE(later.text.starts_with("fatal: ")) << later.text;
  EXPECT_NE(later.text.find(missing), std::string::npos) << later.text;

  std::vector<fs::path> pack_files;
  for (const auto& entry : fs::directory_iterator(packed / ".git" / "objects" / "pack"))
    pack_files.push_back(entry.path());
  for (const auto& file : pack_files) fs::remove(file);
  auto unread = page(packed, 0);
  ASSERT_FALSE(unread.ok) << unread.text;
  EXPECT_TRUE(unread.text.starts_with("fatal: ")) << unread.text;

  const fs::path fresh = f.dir.path() / "fresh";
  git(f.dir.path(), {"init", "-q", fresh.string()});
  auto none = page(fresh, 0);
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_EQ(none.text, "[]");
}

TEST_F(ReachedCommands, SessionListCarriesEachSessionsFirstPrompt) {
  DispatchedApp f(json::array({{{"text", "Done."}, {"chunks", 1}}}));
  // The shutdown step stops the session's agent, whatever the test found.
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  auto sent = app.invoke_sync(
      "send_msg", testing::new_session_args(f, "task-preview", "  Add a divide\nhelper  "), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  ASSERT_TRUE(testing::wait_for_event(app, "session_status", "status", "completed"));
  auto listed = app.invoke_sync("list_session_index_items", json{{"archived", false}}, 60s);
  ASSERT_TRUE(listed.ok) << listed.text;
  const auto rows = json::parse(listed.text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["sessionId"], "task-preview");
  EXPECT_EQ(rows[0]["firstPrompt"], "Add a divide helper");
}

}  // namespace
}  // namespace quorvel::app
