// One private application data directory for the whole test process (the
// store, the logs and the managed worktrees all resolve it once), a real git
// repository per test, sessions with real event logs in the process's index,
// a Trash folder that records what was moved into it, and a session manager
// that starts no agent.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_data_dir.h"
#include "events/agent_event.h"
#include "events/session_log.h"
#include "git/runner.h"
#include "session/session_command_hooks.h"
#include "session/session_manager.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::session::commands_testing {

namespace fs = std::filesystem;
namespace payload = events::payload;
using events::AgentEvent;

// The folder of the shared test home ("home" is HOME, the data directory
// is below it too), with git's identity set for the repositories made here.
inline const fs::path& process_home() {
  // The initialiser of a local static runs once, so the first call sets the environment for the
  // whole process. SetUp makes that call before a test body can run git.
  static const fs::path root = [] {
    const fs::path made = testing::test_home().parent_path();
    // Keeps the machine's system-wide git settings out of these repositories. A commit needs both
    // an author and a committer, so both identities are set.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Test", 1);
    setenv("GIT_AUTHOR_EMAIL", "test@example.invalid", 1);
    setenv("GIT_COMMITTER_NAME", "Test", 1);
    setenv("GIT_COMMITTER_EMAIL", "test@example.invalid", 1);
    return made;
  }();
  return root;
}

// The output has two layers, a result that may have failed and a value that may be absent; either
// one fails the test and gives an empty string. EXPECT is used because ASSERT cannot leave a
// function that returns a value.
inline std::string run_git_text(const fs::path& dir, const git::Args& args) {
  auto output = git::run_git(dir, args);
  EXPECT_TRUE(output && *output) << "git " << (args.empty() ? "" : args.front()) << " failed in "
                                 << dir;
  return output && *output ? std::string(**output) : std::string();
}

// Replaces the generated id and time with fixed ones, so tests can refer to events by id and logs
// do not vary between runs. The sequence number is set later, by write_events.
inline AgentEvent event_of(const std::string& session_id, std::string id,
                           events::AgentEventPayload body) {
  AgentEvent event =
      events::make_agent_event(session_id, events::HarnessKind::pi(), std::move(body));
  event.id = std::move(id);
  event.ts = "2026-01-01T00:00:00.000Z";
  return event;
}

inline AgentEvent prompt(const std::string& session_id, std::string id, std::string text) {
  payload::UserMessage message;
  message.text = std::move(text);
  return event_of(session_id, std::move(id), message);
}

inline AgentEvent reply(const std::string& session_id, std::string id, std::string text) {
  payload::AssistantText body;
  body.text = std::move(text);
  return event_of(session_id, std::move(id), body);
}

// Gives each test its own work and trash folders and a manager without agents. The data directory
// and the session index are shared by the whole process, which is why session ids should come from
// id(). The hooks capture `this` and must not be called after the test object is gone.
class SessionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_home();
    auto data = app_data_dir();
    ASSERT_TRUE(data) << data.error().chain();
    data_ = *data;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The prefix goes into paths and session ids, so it is cut to 40 characters and anything but
    // letters and digits becomes a hyphen: "Fork_now" gives "Fork-now". Test names therefore have
    // to differ within their first 40 characters to keep folders and ids apart.
    prefix_ = std::string(info->name()).substr(0, 40);
    for (char& c : prefix_)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    work_ = process_home() / "work" / prefix_;
    trash_ = process_home() / "trash" / prefix_;
    fs::create_directories(work_);
    fs::create_directories(trash_);
    hooks_.move_to_trash = [this](const fs::path& path) -> Result<void> {
      std::lock_guard lock(trash_mutex_);
      // Numbered by the moves so far, so items with equal file names do not replace one another in
      // the trash.
      auto into = trash_ / (std::to_string(trashed_.size()) + "-" + path.filename().string());
      std::error_code error;
      fs::rename(path, into, error);
      if (error) return fail(error.message());
      trashed_.push_back(into);
      return ok();
    };
    hooks_.workflow_changed = [this](const nlohmann::ordered_json& payload) {
      std::lock_guard lock(trash_mutex_);
      workflow_changed_.push_back(payload);
    };
    SessionManagerOptions options;
    options.start_agent = [](const AgentStart&, harness::LocalAgentOptions)
        -> Result<std::shared_ptr<harness::LocalAgent>> { return fail("no agent in this test"); };
    manager_ = SessionManager::create(std::move(options));
  }

  // A session id unique to this test.
  std::string id(const std::string& name) const { return prefix_ + "-" + name; }

  // A repository with one commit of "README.md".
  fs::path make_repo(const std::string& name) {
    fs::path repo = work_ / name;
    fs::create_directories(repo);
    // Names the branch outright because git's default can be configured, while add_session records
    // "main".
    run_git_text(repo, {"init", "-q", "-b", "main"});
    testing::write_file(repo / "README.md", "hello\n");
    run_git_text(repo, {"add", "README.md"});
    run_git_text(repo, {"commit", "-q", "-m", "first"});
    return repo;
  }

  // Adds a completed session to the index and writes its log. The returned row is a copy: a test
  // that changes it, say to another harness, has to insert it again for the index to see that.
  store::SessionIndexItem add_session(const std::string& session_id, const fs::path& repo,
                                      const std::vector<AgentEvent>& events,
                                      std::string title = "Fix the parser") {
    store::SessionIndexItem row;
    row.session_id = session_id;
    row.harness = events::HarnessKind::pi();
    row.cwd = repo.string();
    row.project_path = repo.string();
    row.branch = "main";
    row.title = std::move(title);
    row.model = "mock/mock-model";
    row.status = store::SessionStatus::Completed;
    row.created = "2026-01-01T00:00:00.000Z";
    row.modified = "2026-01-01T00:00:00.000Z";
    EXPECT_TRUE(store::insert_session_item(store::session_index(), row));
    write_events(session_id, events);
    return row;
  }

  void write_events(const std::string& session_id, const std::vector<AgentEvent>& events) {
    std::string text;
    std::uint64_t seq = 0;
    // Copies each event, so numbering them 0, 1, 2 in list order leaves the caller's events
    // unchanged.
    for (AgentEvent event : events) {
      event.seq = seq++;
      text += events::serialize_agent_event(event) + "\n";
    }
    fs::create_directories(data_ / "sessions");
    testing::write_file(log_path(session_id), text);
  }

  fs::path log_path(const std::string& session_id) const {
    return data_ / "sessions" / (session_id + ".jsonl");
  }
  fs::path native_path(const std::string& session_id) const {
    return data_ / "pi_sessions" / (session_id + ".jsonl");
  }

  // A missing row gives nullopt and the test goes on; a failed lookup gives nullopt as well but
  // fails the test.
  std::optional<store::SessionIndexItem> row_of(const std::string& session_id) {
    auto row = store::session_index().find_session_item(session_id);
    EXPECT_TRUE(row) << row.error().chain();
    return row ? *row : std::nullopt;
  }

  // Returns a copy made under the lock, so the caller can compare it while hooks may still add
  // entries.
  std::vector<nlohmann::ordered_json> workflow_changed() {
    std::lock_guard lock(trash_mutex_);
    return workflow_changed_;
  }
  std::vector<fs::path> trashed() {
    std::lock_guard lock(trash_mutex_);
    return trashed_;
  }

  fs::path data_;
  std::string prefix_;
  fs::path work_;
  fs::path trash_;
  SessionCommandHooks hooks_;
  std::shared_ptr<SessionManager> manager_;
  // Guards `workflow_changed_` as well as `trashed_`.
  std::mutex trash_mutex_;
  std::vector<fs::path> trashed_;
  std::vector<nlohmann::ordered_json> workflow_changed_;
};

}  // namespace quorvel::session::commands_testing
