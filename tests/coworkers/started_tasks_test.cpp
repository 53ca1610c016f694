// What this computer remembers of the tasks it starts, and the local start of a
// task with a session start that the test plays: the started set and its
// cap, the failure notes, the base ref fetched from a real origin, and the
// refusals of a start whose id is taken or already on its way.
#include "coworkers/started_tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/time.h"
#include "coworkers/coworker_files.h"
#include "coworkers/task_start.h"
#include "git/runner.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::coworkers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In UUID form because a start refuses any other id, and because the task's id also becomes the
// session's id.
constexpr std::string_view kTaskId = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// Returns what git printed, final newline included, so callers comparing a commit id trim it
// first. The name does not hide the `git` namespace: in `git::run_git` the lookup before `::`
// skips functions.
std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  return quorvel::testing::git(dir, args);
}

// Gives each test a new home folder and no failure notes, so what it finds in the set or the notes
// is what it put there.
class StartedTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testing::fresh_test_home({"coworkers"});
    forget_start_failures();
  }
};

TEST_F(StartedTasks, MalformedFilesReadAsEmptyAndIdsAreWrittenOnceInByteOrder) {
  const auto path = *started_tasks_path();
  // Five ways to be malformed: no text, no JSON, an object, an array holding a number, and a good
  // array followed by more text. The last one catches a reader that stops after the first value.
  for (const char* text : {"", "not json", "{}", "[1]", "[\"a\"] x"}) {
    testing::write_file(path, text);
    EXPECT_TRUE(load_started_tasks().empty()) << text;
  }
  // Duplicates and disorder in the file are harmless: loading yields a set, and the next mark
  // writes the file back sorted and without the second "b".
  testing::write_file(path, R"(["b","a","b"])");
  EXPECT_EQ(load_started_tasks(), (std::set<std::string>{"a", "b"}));
  ASSERT_TRUE(mark_task_started("c"));
  EXPECT_EQ(testing::read_file(path), R"(["a","b","c"])");
  // Unmarking an id that is not in the set succeeds and leaves the file untouched, which the
  // unchanged write time shows.
  const auto before = fs::last_write_time(path);
  ASSERT_TRUE(unmark_task_started("zz"));
  EXPECT_EQ(fs::last_write_time(path), before);
  ASSERT_TRUE(unmark_task_started("b"));
  EXPECT_EQ(testing::read_file(path), R"(["a","c"])");
}

TEST_F(StartedTasks, AFullSetDropsTheIdAddedLongestAgoAndNeverTheOneBeingAdded) {
  // 1000 ids added at times 1..1000 (the file beside the set keeps when),
  // all sorting after the new one.
  std::set<std::string> ids_before;
  nlohmann::json times = nlohmann::json::object();
  for (int i = 0; i < 1000; ++i) {
    ids_before.insert(fmt::format("task-{:04}", i));
    times[fmt::format("task-{:04}", i)] = 1 + i;
  }
  // Saving the set takes no times, so the test writes them itself, giving `task-0000` time 1 and
  // `task-0999` time 1000 before the set overflows.
  testing::write_file(*coworkers_folder() / "started-times.json", times.dump());
  ASSERT_TRUE(save_started_tasks(ids_before));
  EXPECT_EQ(load_started_tasks().size(), 1000u);
  // This is id number 1001, so one has to go. "0-just-started" sorts before all the "task-" ids;
  // dropping by sort order would lose the new id, while dropping by time removes `task-0000`.
  ASSERT_TRUE(mark_task_started("0-just-started", 5000));
  const auto ids = load_started_tasks();
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_TRUE(ids.contains("0-just-started"));
  EXPECT_FALSE(ids.contains("task-0000"));
  EXPECT_TRUE(ids.contains("task-0001"));
}

TEST_F(StartedTasks, NotesAnnotateOnlyWaitingTasksWithoutAnAnswer) {
  note_start_failure("t1", "gh is not signed in", 0);
  note_start_failure("t2", "other", 0);
  note_start_failure("t3", "other", 0);
  // One task for each outcome: t1 waits without an answer and gets the note, t2 already has an
  // answer that must not be overwritten, and t3 is no longer waiting.
  std::vector<CoworkerTask> tasks(3);
  tasks[0].id = "t1";
  tasks[0].status = "requested";
  tasks[1].id = "t2";
  tasks[1].status = "requested";
  tasks[1].answer = "Done already";
  tasks[2].id = "t3";
  tasks[2].status = "settled";
  annotate_unstarted_tasks(tasks);
  EXPECT_EQ(tasks[0].answer, "Not started on this computer: gh is not signed in");
  EXPECT_EQ(tasks[1].answer, "Done already");
  EXPECT_FALSE(tasks[2].answer);
  // The third argument is a delay in milliseconds, here half an hour. Only the difference between
  // the two stored times is compared, as the moment of noting depends on the clock.
  note_start_failure("t4", "later", 1'800'000);
  const auto notes = start_failure_notes();
  EXPECT_EQ(notes.at("t4").retry_at_ms - notes.at("t4").noted_at_ms, 1'800'000);
  clear_start_failure("t1");
  EXPECT_FALSE(start_failure_notes().contains("t1"));
}

TEST(StartPrompt, NamesTheCoworkerTrimsThePromptAndWarnsOfOutsideText) {
  Coworker scout;
  scout.name = "Scout";
  CoworkerTask task;
  task.prompt = "  Fix the flaky test \n";
  EXPECT_EQ(coworker_start_prompt(scout, task),
            "Your coworker Scout asked for this task.\n\nFix the flaky test");
  task.from_outside = true;
  const auto warned = coworker_start_prompt(scout, task);
  EXPECT_TRUE(warned.starts_with(
      "Your coworker Scout asked for this task.\n\nFix the flaky test\n\nThis request"));
  // The 185 characters include the two newlines that part the warning from the prompt. Any change
  // to the warning's length has to be matched here.
  EXPECT_EQ(
      warned.size() -
          std::string("Your coworker Scout asked for this task.\n\nFix the flaky test").size(),
      185u);
  // Accepted forms are 32 bare hex digits, upper case, braces and the urn prefix. Below, the
  // second refused id is one digit short in its last group.
  for (std::string_view id :
       {"7c1d2e3f4a5b4c6d8e9f0a1b2c3d4e5f", "7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F",
        "{7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f}", "urn:uuid:7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f"})
    EXPECT_TRUE(is_task_uuid(id)) << id;
  for (std::string_view id : {"123", "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5", "../../etc", ""})
    EXPECT_FALSE(is_task_uuid(id)) << id;
}

// A project cloned from a bare origin whose default branch is "main".
class LocalStart : public StartedTasks {
 protected:
  // The base set-up runs first because it makes the home that a start writes its files to. The
  // repositories are real, so a start does a true fetch from `origin`.
  void SetUp() override {
    StartedTasks::SetUp();
    git(dir.path(), {"init", "-q", "--bare", "-b", "main", origin.string()});
    fs::create_directories(project);
    git(project, {"init", "-q", "-b", "main"});
    testing::write_file(project / "README.md", "hello\n");
    git(project, {"add", "-A"});
    git(project, {"commit", "-q", "-m", "first"});
    git(project, {"remote", "add", "origin", origin.string()});
    git(project, {"push", "-q", "origin", "main"});
    // The commit that was pushed, and so the one a session should start from.
    head = std::string(text_trim(git(project, {"rev-parse", "HEAD"})));
    coworker.id = "cw-1";
    coworker.name = "Scout";
    model = CoworkerModel{"google-antigravity", "gemini-x"};
    task.id = std::string(kTaskId);
    task.prompt = "Tidy up";
    task.status = "requested";
    services.session_exists = [this](std::string_view id) -> Result<bool> {
      return existing.contains(std::string(id));
    };
    services.default_branch = [](const std::string&) -> Result<std::string> {
      return std::string("main");
    };
    // Each job gets its own thread, as a start waits for its job's outcome while the job runs. The
    // threads are kept for `TearDown` to join.
    services.spawn = [this](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
    services.changed = [this](std::string_view id, bool started, std::string_view error) {
      std::lock_guard lock(mutex);
      changes.push_back({std::string(id), started, std::string(error)});
    };
    services.send = [this](const session::SendRequest& request) -> Result<void> {
      // `send` and `changed` can run on a job's thread, so both take the mutex before adding to
      // their lists. The request is recorded before `refuse` is looked at, so a refused send is
      // counted too.
      std::lock_guard lock(mutex);
      sent.push_back(request);
      if (refuse) return fail(*refuse);
      return ok();
    };
  }
  void TearDown() override {
    // Destroying a thread that was not joined ends the process, and the jobs use members of this
    // fixture, so all must finish before it goes away.
    for (auto& job : jobs) job.join();
  }
  static std::string_view text_trim(const std::string& text) {
    // For text of newlines alone the search gives `npos`, and adding 1 wraps to 0, which yields an
    // empty view. The view points into the argument, so the caller copies it before that string
    // dies.
    auto end = text.find_last_not_of("\n");
    return std::string_view(text).substr(0, end + 1);
  }
  bool has_base_ref() {
    auto out = git::run_git(
        project, {"rev-parse", "--verify", "--quiet", "refs/quorvel/cowork-base/" + task.id});
    return out && *out;
  }

  // Declared before `origin` and `project`, whose initialisers use its path.
  testing::TempDir dir;
  fs::path origin = dir.path() / "origin.git";
  fs::path project = dir.path() / "project";
  std::string head;
  Coworker coworker;
  CoworkerModel model;
  CoworkerTask task;
  LocalStartServices services;
  std::set<std::string> existing;
  // When set, `send` fails with this text.
  std::optional<std::string> refuse;
  std::mutex mutex;
  std::vector<session::SendRequest> sent;
  struct Change {
    std::string id;
    bool started;
    std::string error;
  };
  std::vector<Change> changes;
  std::vector<std::thread> jobs;
};

TEST_F(LocalStart, ASessionStartsFromTheFetchedDefaultBranchAndItsIdIsRemembered) {
  // Left by an earlier try; the successful start below has to clear it.
  note_start_failure(task.id, "an earlier try", 0);
  ASSERT_TRUE(start_coworker_task_locally(services, project.string(), coworker, model, task));
  ASSERT_EQ(sent.size(), 1u);
  const auto& request = sent.front();
  EXPECT_EQ(request.session_id, task.id);
  EXPECT_EQ(request.cwd, project.string());
  EXPECT_EQ(request.prompt, "Your coworker Scout asked for this task.\n\nTidy up");
  // The provider "google-antigravity" in the coworker's model is written as "google" in the
  // request.
  EXPECT_EQ(request.model, "google/gemini-x");
  EXPECT_TRUE(request.harness.is_pi_sandbox());
  EXPECT_EQ(request.permission_mode, store::PermissionMode::kBypassPermissions);
  EXPECT_TRUE(request.is_new_session);
  EXPECT_FALSE(request.use_worktree);
  EXPECT_EQ(request.start_commit, head);
  EXPECT_TRUE(has_base_ref());
  EXPECT_TRUE(load_started_tasks().contains(task.id));
  EXPECT_FALSE(start_failure_notes().contains(task.id));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].started);
}

// A refused send must undo what was done before it: the id leaves the set and the base ref is
// removed. What stays is a note with a retry time `kSessionFailureHoldMs` later, and one
// announcement carrying the error.
TEST_F(LocalStart, AFailedSessionStartUnmarksReleasesNotesAndIsAnnounced) {
  refuse = "the sandbox could not be prepared";
  auto started = start_coworker_task_locally(services, project.string(), coworker, model, task);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().chain(), "the sandbox could not be prepared");
  EXPECT_FALSE(load_started_tasks().contains(task.id));
  EXPECT_FALSE(has_base_ref());
  const auto notes = start_failure_notes();
  ASSERT_TRUE(notes.contains(task.id));
  EXPECT_EQ(notes.at(task.id).retry_at_ms - notes.at(task.id).noted_at_ms, kSessionFailureHoldMs);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].started);
  EXPECT_EQ(changes[0].error, "the sandbox could not be prepared");
}

// A start whose job is dropped unrun, or whose job throws, ends at once
// with the stopped sentence, not with success once the wait runs out.
TEST_F(LocalStart, AStartWhoseJobEndsWithoutAnOutcomeSaysItStopped) {
  // Far longer than the 20 seconds allowed for both starts at the end, so passing means that the
  // lost job was noticed and the wait was not sat out.
  services.wait = std::chrono::seconds(30);
  const auto before = std::chrono::steady_clock::now();
  // The job is destroyed unrun when this lambda returns; that alone has to wake the waiting start.
  services.spawn = [](std::function<void()>) {};
  auto dropped = start_coworker_task_locally(services, project.string(), coworker, model, task);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), kStartStopped);
  EXPECT_TRUE(sent.empty());

  // Takes the id out whether or not the dropped start left it there, so the second start begins
  // unmarked.
  ASSERT_TRUE(unmark_task_started(task.id));
  services.spawn = [this](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
  // This is thrown on the job's thread, where an uncaught exception would end the whole process.
  services.send = [](const session::SendRequest&) -> Result<void> {
    throw std::runtime_error("the session manager went away");
  };
  auto thrown = start_coworker_task_locally(services, project.string(), coworker, model, task);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text(), kStartStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
}

TEST_F(LocalStart, AFetchThatFailsIsNotedForTheNextPassAndNothingIsMarked) {
  // The origin has no such branch, so the real fetch fails before any session is asked for.
  services.default_branch = [](const std::string&) -> Result<std::string> {
    return std::string("gone");
  };
  auto started = start_coworker_task_locally(services, project.string(), coworker, model, task);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text().starts_with("Quorvel could not fetch gone from origin"))
      << started.error().text();
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(load_started_tasks().contains(task.id));
  // Equal times mean no hold: the next pass may try again at once, unlike after a failed session
  // start.
  EXPECT_EQ(start_failure_notes().at(task.id).retry_at_ms,
            start_failure_notes().at(task.id).noted_at_ms);
}

TEST_F(LocalStart, ATakenSessionIdABadIdAndAStartOnItsWayAreRefusedBeforeAnythingIsWritten) {
  existing.insert(task.id);
  EXPECT_EQ(
      start_coworker_task_locally(services, project.string(), coworker, model, task).error().text(),
      kSessionIdTaken);
  existing.clear();
  CoworkerTask short_id = task;
  short_id.id = "123";
  EXPECT_EQ(start_coworker_task_locally(services, project.string(), coworker, model, short_id)
                .error()
                .text(),
            kIdNotUuid);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(load_started_tasks().contains(task.id));

  // A session start that is still on its way holds the task: a second start
  // (the poll's, say) is refused until the first settles.
  std::promise<void> release;
  // A shared future because `std::function` needs a callable that can be copied. The lambda's copy
  // also keeps the state alive for a job that is still running when this test body ends.
  auto released = release.get_future().share();
  services.send = [released](const session::SendRequest&) -> Result<void> {
    released.wait();
    return ok();
  };
  // The first start gives up waiting after 50 ms and reports success although `send` is still
  // blocked. The task stays held, which is what the second start runs into.
  services.wait = 50ms;
  ASSERT_TRUE(start_coworker_task_locally(services, project.string(), coworker, model, task));
  EXPECT_EQ(
      start_coworker_task_locally(services, project.string(), coworker, model, task).error().text(),
      kAlreadyStarted);
  // Lets the blocked job end, without which the join in `TearDown` would hang.
  release.set_value();
}

}  // namespace
}  // namespace quorvel::coworkers
