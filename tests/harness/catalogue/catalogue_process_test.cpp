// The catalogue's children: "pi update --models" stopped at the exit before
// it writes anything more, and the window cap applied to pi's model files
// before a probe starts, through the scripted fake pi.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <thread>

#include "harness/model_catalogue.h"
#include "harness/slash_command_cache.h"
#include "platform/process/run.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The update's pi notes its pid, then writes into the agent folder only
// after a while, as a download of model lists would.
TEST(CatalogueUpdate, AStoppedUpdateIsKilledWithItsChildrenBeforeItWritesAnything) {
  testing::TempDir dir;
  const fs::path script = dir / "pi";
  testing::write_file(script,
                      "#!/bin/sh\n"
                      "echo $$ > \"" +
                          (dir / "started").string() +
                          "\"\n"
                          "sleep 3\n"
                          "echo late > \"$PI_CODING_AGENT_DIR/models-store.json\"\n");
  fs::permissions(script, fs::perms::owner_all);
  CatalogueEnvironment env;
  env.app_dir = dir.path();
  env.found.pi = script.string();

  std::stop_source stop;
  std::promise<Result<void>> ended;
  std::thread update([&] { ended.set_value(update_models_with_pi(env, stop.get_token())); });
  // The shell makes the file before it writes the pid: wait for the whole line.
  ASSERT_TRUE(testing::wait_until([&] {
    return fs::exists(dir / "started") && testing::read_file(dir / "started").ends_with('\n');
  }));
  pid_t pid = std::stoi(testing::read_file(dir / "started"));
  auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  auto result = ended.get_future().get();
  update.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().chain().find(process::kRunStoppedError), std::string::npos);
  EXPECT_TRUE(process_gone(pid));
  // Past the script's sleep: its group went with it, nothing was written.
  EXPECT_FALSE(testing::wait_until(
      [&] { return fs::exists(dir / "pi-agent" / "models-store.json"); }, std::chrono::seconds(4)));
}

class CatalogueProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "scenario", scenario());
    ::setenv("FAKE_PI_SCENARIO", (dir_ / "scenario").c_str(), 1);
    ::setenv("FAKE_PI_TRANSCRIPT", (dir_ / "transcript").c_str(), 1);
    env_.app_dir = dir_.path();
    env_.found.pi = FAKE_PI_PATH;
    env_.registry = &registry_;
    reset_window_cap_stamp();
  }
  void TearDown() override { runtime_.shutdown(); }
  static std::string scenario() {
    return "expect get_available_models\n"
           R"(respond {"success":true,"data":{"models":[{"id":"big","provider":"corp",)"
           R"("reasoning":false,"contextWindow":200000}]}})"
           "\n";
  }
  Json agent_models() {
    auto text = testing::read_file(dir_ / "pi-agent" / "models.json");
    return text.empty() ? Json() : Json::parse(text);
  }
  WindowCapInputs cap(std::optional<std::uint64_t> tokens) {
    return WindowCapInputs{tokens, [] {
                             return WindowMap{{"corp", {{"big", 200'000}, {"small", 8'000}}}};
                           }};
  }

  testing::TempDir dir_;
  runtime::Runtime runtime_;
  ExecutorRegistry registry_;
  CatalogueEnvironment env_;
};

// The probe starts on pi's files as a session's launch leaves them: capped
// while a cap is in effect, the caps taken back once it is not.
TEST_F(CatalogueProbe, TheModelProbeAppliesTheWindowCapInEffect) {
  env_.window_cap = [this]() -> std::optional<WindowCapInputs> { return cap(65'536); };
  auto rows = load_model_catalogue(runtime_, env_);
  ASSERT_TRUE(rows) << rows.error().chain();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(agent_models()["providers"]["corp"]["modelOverrides"],
            Json::parse(R"({"big":{"contextWindow":65536}})"));

  testing::write_file(dir_ / "scenario", scenario());
  env_.window_cap = [this]() -> std::optional<WindowCapInputs> { return cap(std::nullopt); };
  ASSERT_TRUE(load_model_catalogue(runtime_, env_));
  EXPECT_EQ(agent_models()["providers"], Json::object());
}

TEST_F(CatalogueProbe, TheCommandsProbeAppliesTheCapAndWithoutOneLeavesTheFilesAlone) {
  testing::write_file(dir_ / "scenario",
                      "expect get_commands\n"
                      R"(respond {"success":true,"data":{"commands":[{"name":"review"}]}})"
                      "\n");
  auto commands = fetch_pi_commands(runtime_, dir_.path(), env_.found, dir_.path().string(),
                                    &registry_, cap(65'536));
  ASSERT_TRUE(commands) << commands.error().chain();
  EXPECT_EQ(agent_models()["providers"]["corp"]["modelOverrides"]["big"]["contextWindow"], 65'536);

  reset_window_cap_stamp();
  ASSERT_TRUE(
      fetch_pi_commands(runtime_, dir_.path(), env_.found, dir_.path().string(), &registry_));
  EXPECT_EQ(agent_models()["providers"]["corp"]["modelOverrides"]["big"]["contextWindow"], 65'536);
}

}  // namespace
}  // namespace quorvel::harness
