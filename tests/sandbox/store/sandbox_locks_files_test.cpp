/*
 * Checks the per-session helpers around a sandbox: the operation lock, the registered runtime
 * task, the small files in the session's folder and the log of setup phases. Each test makes a
 * fresh UUID, so sessions do not meet in the lock and task registries or in the test home. The
 * file helpers read leniently, turning missing or malformed content into nullopt, while writing
 * needs a sandbox directory that already exists. The phase log runs on a manual clock, so its
 * durations are exact.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ids.h"
#include "sandbox/store/sandbox_files.h"
#include "sandbox/store/sandbox_locks.h"
#include "sandbox/store/state_record.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

TEST(SandboxOpsLock, OneMutexPerSessionWhileHeldAndTheRegistryStaysBounded) {
  const std::string id = uuid_v4();
  SandboxOpsLock first = lock_sandbox_ops(id);
  SandboxOpsLock again = lock_sandbox_ops(id);
  EXPECT_EQ(first.get(), again.get());
  SandboxOpsLock other = lock_sandbox_ops(uuid_v4());
  EXPECT_NE(first.get(), other.get());

  // Held by the first caller: a second caller waits for it.
  std::unique_lock hold(*first);
  EXPECT_FALSE(lock_sandbox_ops(id)->try_lock());
  hold.unlock();

  // Locks that nobody holds any longer make room; a held one stays the same.
  for (int i = 0; i < 5000; ++i) (void)lock_sandbox_ops(uuid_v4());
  EXPECT_LT(sandbox_ops_registry_size(), 300u);
  EXPECT_EQ(lock_sandbox_ops(id).get(), first.get());
}

TEST(SandboxRuntimeTask, CancelStopsAndForgetsTheRegisteredTask) {
  const std::string id = uuid_v4();
  std::stop_source older;
  std::stop_source task;
  // Copies of a std::stop_source share one stop state, so these local variables show a stop that
  // is requested through the registry.
  register_sandbox_runtime_task(id, older);
  register_sandbox_runtime_task(id, task);
  EXPECT_TRUE(older.stop_requested());  // replaced tasks are cancelled
  EXPECT_FALSE(task.stop_requested());

  forget_sandbox_runtime_task(id, older);  // not the registered one: kept
  cancel_sandbox_runtime_task(id);
  EXPECT_TRUE(task.stop_requested());

  std::stop_source ended;
  register_sandbox_runtime_task(id, ended);
  forget_sandbox_runtime_task(id, ended);
  cancel_sandbox_runtime_task(id);
  EXPECT_FALSE(ended.stop_requested());
  cancel_sandbox_runtime_task(uuid_v4());  // nothing registered: nothing happens
}

class SandboxFiles : public ::testing::Test {
 protected:
  // Works out the path without creating it, which lets the tests cover the missing directory
  // first.
  void SetUp() override {
    testing::test_home();
    id_ = uuid_v4();
    dir_ = *sandbox_dir(id_);
  }
  std::string id_;
  fs::path dir_;
};

TEST_F(SandboxFiles, AgentCursorIsBareDigitsAndReadsLeniently) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> cursor;
  } cases[] = {
      {"42\n", 42},
      {" +7 ", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"4a2", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  // Surrounding whitespace and one leading plus are accepted. UINT64_MAX, 18446744073709551615,
  // still fits; one more must give nullopt rather than wrap to 0.
  for (const auto& c : cases) EXPECT_EQ(parse_agent_cursor(c.text), c.cursor) << c.text;

  // No sandbox directory: nothing to read, and nothing is created to write.
  EXPECT_EQ(load_agent_cursor(id_), std::nullopt);
  auto missing = save_agent_cursor(id_, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_));

  fs::create_directories(dir_);
  ASSERT_TRUE(save_agent_cursor(id_, 5));
  EXPECT_EQ(read_file(dir_ / "agent-cursor"), "5");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
  EXPECT_EQ(load_agent_cursor(id_), 5u);
  write_file(dir_ / "agent-cursor", "\xff");
  EXPECT_EQ(load_agent_cursor(id_), std::nullopt);
}

TEST_F(SandboxFiles, HomeHashFailuresAreOnlyLogged) {
  clear_home_hash(id_);
  EXPECT_FALSE(fs::exists(dir_));
  // The fresh id in the searched text ties the log line to this test.
  EXPECT_NE(
      testing::log_text().find("sandbox " + id_ + ": the home bundle's hash was not written: "),
      std::string::npos);

  fs::create_directories(dir_);
  save_home_hash(id_, "sha256-abc");
  EXPECT_EQ(load_home_hash(id_), "sha256-abc");
  clear_home_hash(id_);
  EXPECT_EQ(read_file(dir_ / "home-hash"), "");
}

TEST_F(SandboxFiles, CarriedSkillsAreASetOfNames) {
  EXPECT_EQ(load_carried_skills(id_), std::nullopt);
  fs::create_directories(dir_);
  struct Case {
    std::string text;
    std::optional<std::set<std::string>> skills;
  } cases[] = {
      {R"(["b","a","b"])", std::set<std::string>{"a", "b"}},
      {"[]", std::set<std::string>{}},
      {R"({"a":1})", std::nullopt},
      {R"(["a",1])", std::nullopt},
      {"[", std::nullopt},
  };
  // nullopt and an empty set differ: "[]" is a valid list of no skills, whereas one wrong element
  // spoils the whole list, so ["a",1] does not yield {a}.
  for (const auto& c : cases) {
    write_file(dir_ / "carried-skills.json", c.text);
    EXPECT_EQ(load_carried_skills(id_), c.skills) << c.text;
  }
}

TEST(SetupPhaseLog, LogsThePhaseJustFinishedUntilReady) {
  testing::test_home();
  ManualClock clock;
  const std::string id = uuid_v4();
  SetupProgress progress{id, {}, clock.monotonic_now()};
  const auto start = progress.phase_started;

  clock.advance(1s);
  log_setup_phase(progress, clock);  // no phase yet: nothing at all
  EXPECT_EQ(progress.phase_started, start);

  progress.phases = {SetupPhase::kSnapshotting, SetupPhase::kBaseline};
  clock.advance(2500ms);
  // The earlier call left phase_started alone, so the time runs from the start: 1 s + 2.5 s = 3.5
  // s, charged to Baseline, the last phase in the list.
  log_setup_phase(progress, clock);
  EXPECT_NE(testing::log_text().find("sandbox " + id + ": setup Baseline took 3.5s"),
            std::string::npos);
  EXPECT_EQ(progress.phase_started, clock.monotonic_now());

  progress.phases.push_back(SetupPhase::kReady);
  const auto reset_at = progress.phase_started;
  clock.advance(10s);
  // With Ready last there is nothing to time: no line is written, and phase_started keeps its
  // value although 10 s have passed.
  log_setup_phase(progress, clock);
  EXPECT_EQ(progress.phase_started, reset_at);
  EXPECT_EQ(testing::log_text().find("sandbox " + id + ": setup Ready"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::sandbox
