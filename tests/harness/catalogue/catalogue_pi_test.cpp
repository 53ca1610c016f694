// The real pinned pi as the catalogue's and the slash commands' probe: the
// custom provider of the mock model server listed with its thinking levels,
// a model added to the agent's "models.json" seen through the fingerprint
// after a restart and announced once, and the commands of an agent-folder
// extension and of a project prompt template.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "harness/model_catalogue.h"
#include "harness/resource_stamp.h"
#include "harness/slash_command_cache.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using settings::Effort;
using Json = pi::JsonValue;

// The probes inherit this process's environment, which the shared test home
// points at its own HOME and data directory.
class CataloguePi : public ::testing::Test {
 protected:
  // The order matters. The server must run before the home is prepared with its address, and the
  // home must exist before the agent folder is derived from it. The process environment is set
  // before a probe can inherit it.
  void SetUp() override {
    auto server = fixture::ModelServer::start(testing::source_dir(), Json::array(), dir_.path());
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
    home_.root = dir_ / "home-root";
    home_.app_dir = testing::fresh_test_home({"pi-agent", kModelsCacheFile});
    ASSERT_TRUE(fixture::prepare_home(home_, server_->base_url()));
    // A key from the developer's shell could bring another provider's models into the list, and a
    // proxy could draw requests away from the local mock server.
    for (auto name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "HTTP_PROXY", "HTTPS_PROXY",
                      "http_proxy", "https_proxy"}) {
      ::unsetenv(name);
    }
    ::setenv("TMPDIR", (home_.root / "tmp").c_str(), 1);
    ::setenv("PI_OFFLINE", "1", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    agent_dir_ = *pi_agent_dir(home_.app());
    // As after the application's first start of pi, which adds its retry policy.
    ASSERT_TRUE(apply_retry_policy(agent_dir_));
    env_.app_dir = home_.app();
    env_.found = ExecutableLocations::of_process();
  }
  // Stops background work while the members that the hooks reach through this still exist.
  void TearDown() override { runtime_.shutdown(); }

  // Each call builds a new catalogue over the same cache file, which is how a test plays a
  // restart. The sleep hook returns at once, so pauses cost no time, and emits_ is counted under
  // the lock because the announcement may come from a background load.
  std::shared_ptr<ModelCatalogue> catalogue() {
    CatalogueHooks hooks;
    hooks.load = [this] { return load_model_catalogue(runtime_, env_); };
    hooks.fingerprint = [this] { return catalogue_fingerprint(env_); };
    hooks.cache_path = [this]() -> Result<fs::path> { return home_.app() / kModelsCacheFile; };
    hooks.emit_changed = [this] {
      std::lock_guard lock(mutex_);
      ++emits_;
    };
    hooks.sleep = [](std::chrono::seconds, std::stop_token) {};
    return ModelCatalogue::create(runtime_, std::move(hooks));
  }
  int emits() {
    std::lock_guard lock(mutex_);
    return emits_;
  }
  // Replaces the whole file, so a caller has to repeat the earlier models to keep them, as the
  // second call in the test below does.
  void write_agent_models(Json models) {
    Json file = {{"providers",
                  {{fixture::kProvider,
                    {{"baseUrl", server_->base_url()},
                     {"api", "openai-completions"},
                     {"apiKey", "dummy"},
                     {"models", std::move(models)}}}}}};
    testing::write_file(agent_dir_ / "models.json", file.dump());
  }

  testing::TempDir dir_;
  std::unique_ptr<fixture::ModelServer> server_;
  fixture::PiHome home_;
  fs::path agent_dir_;
  CatalogueEnvironment env_;
  runtime::Runtime runtime_;
  std::mutex mutex_;
  int emits_ = 0;
};

// Points into rows and gives null when no id matches. The pointer is good only while that vector
// lives and isn't changed, so callers keep the rows in a named variable.
const settings::Model* find(const std::vector<settings::Model>& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Takes four catalogues over one cache file: the first fills it, the second settles the
// fingerprint, the third is served from the copy, and the fourth meets a changed models.json.
TEST_F(CataloguePi, ListsTheProvidersModelsAndSeesAnAddedModelAfterARestart) {
  write_agent_models(
      Json::array({{{"id", "mock-model"}, {"name", "Mock model"}, {"reasoning", false}},
                   {{"id", "mock-thinker"},
                    {"name", "Mock thinker"},
                    {"reasoning", true},
                    {"input", {"text"}},
                    {"contextWindow", 64000}}}));
  // With no stored copy to serve, this refresh returns the rows of the load itself.
  auto first = catalogue()->refresh();
  const auto* plain = find(first, "mock/mock-model");
  ASSERT_NE(plain, nullptr) << json::write(first);
  EXPECT_EQ(plain->label, "Mock model");
  EXPECT_EQ(plain->arg, "mock-model");
  EXPECT_EQ(plain->provider, "mock");
  EXPECT_TRUE(plain->efforts.empty());
  const auto* thinker = find(first, "mock/mock-thinker");
  ASSERT_NE(thinker, nullptr);
  // Reasoning without a thinkingLevelMap gives these three levels; the plain model, with reasoning
  // false, has none.
  EXPECT_EQ(thinker->efforts, (std::vector<Effort>{Effort::kLow, Effort::kMedium, Effort::kHigh}));
  // Its input lists text and nothing else.
  EXPECT_FALSE(thinker->accepts_images);
  EXPECT_EQ(thinker->context_window, 64000u);
  auto stored = json::read<ModelsDiskCache>(testing::read_file(home_.app() / kModelsCacheFile));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->fingerprint);
  EXPECT_EQ(stored->models, first);

  // The agent's first run wrote its own files ("auth.json" among them), so
  // the next start revalidates once and finds the same rows.
  auto settled = catalogue();
  EXPECT_EQ(settled->refresh(), first);
  // The revalidation must be over before the next catalogue is built, or that one could still meet
  // the old fingerprint and start work of its own.
  ASSERT_TRUE(testing::wait_until([&] { return !settled->busy(); }, std::chrono::seconds(60)));
  // Revalidating to the same rows isn't a change, so nothing is announced.
  EXPECT_EQ(emits(), 0);
  // A restart with an unchanged agent serves the copy and asks nothing.
  auto unchanged = catalogue();
  EXPECT_EQ(unchanged->refresh(), first);
  EXPECT_FALSE(unchanged->busy());

  write_agent_models(
      Json::array({{{"id", "mock-model"}, {"name", "Mock model"}, {"reasoning", false}},
                   {{"id", "mock-thinker"},
                    {"name", "Mock thinker"},
                    {"reasoning", true},
                    {"input", {"text"}},
                    {"contextWindow", 64000}},
                   {{"id", "mock-added"},
                    {"name", "Added"},
                    {"reasoning", true},
                    {"thinkingLevelMap", {{"minimal", nullptr}, {"xhigh", "xhigh"}}}}}));
  // Compares with the copy read after the first load, and so shows a difference without telling
  // which file caused it.
  EXPECT_NE(catalogue_fingerprint(env_), stored->fingerprint);
  auto restarted = catalogue();
  EXPECT_EQ(restarted->refresh(), first);  // the old copy at once
  ASSERT_TRUE(testing::wait_until([&] { return !restarted->busy(); }, std::chrono::seconds(60)));
  // One announcement over all four catalogues, from the last one, whose rows differ.
  EXPECT_EQ(emits(), 1);
  auto now = restarted->refresh();
  const auto* added = find(now, "mock/mock-added");
  ASSERT_NE(added, nullptr) << json::write(now);
  // The map takes and gives: minimal is null and stays out, while xhigh has a value and joins low,
  // medium and high.
  EXPECT_EQ(added->efforts,
            (std::vector<Effort>{Effort::kLow, Effort::kMedium, Effort::kHigh, Effort::kXhigh}));
}

TEST_F(CataloguePi, SlashCommandsOfAnAgentExtensionAndAProjectPromptTemplate) {
  // The greet template lies in the project's own folder, not the agent's, so the setting on
  // project trust matters to this test.
  testing::write_file(agent_dir_ / "settings.json",
                      R"({"retry":{"enabled":false},"defaultProjectTrust":"always"})");
  fs::create_directories(agent_dir_ / "extensions");
  testing::write_file(agent_dir_ / "extensions" / "hello.ts",
                      "export default function (pi) {\n"
                      "  pi.registerCommand(\"hello\", { description: \"Say hello\", "
                      "handler: async () => {} });\n}\n");
  fs::create_directories(home_.repo() / ".pi" / "prompts");
  testing::write_file(home_.repo() / ".pi" / "prompts" / "greet.md",
                      "---\ndescription: Greet the user\n---\nSay hello to $1.\n");

  SlashCommandHooks hooks;
  hooks.stamp = [this](const std::string& cwd) {
    // The stamp takes in cwd as well as the agent folder, because a project can bring commands of
    // its own.
    return scan_agent_resources(env_.found.pi, agent_dir_, home_.root / "home", cwd);
  };
  hooks.cache_path = [this]() -> Result<fs::path> { return home_.app() / kCommandsCacheFile; };
  auto cache = SlashCommandCache::create(runtime_, std::move(hooks));
  auto fetch = [this](const std::string& cwd) {
    return fetch_pi_commands(runtime_, home_.app(), env_.found, cwd);
  };
  auto rows = cache->lookup(home_.repo().string(), fetch);
  // The result points into rows, which must stay unchanged while hello and greet are in use.
  auto named = [&](std::string_view name) -> const SavedCommand* {
    for (const auto& row : rows) {
      if (row.name == name) return &row;
    }
    return nullptr;
  };
  const auto* hello = named("hello");
  ASSERT_NE(hello, nullptr) << json::write(rows);
  EXPECT_EQ(hello->description, "Say hello");
  // A command registered by an extension is marked local_only, while the prompt template below is
  // not.
  EXPECT_TRUE(hello->local_only);
  const auto* greet = named("greet");
  ASSERT_NE(greet, nullptr) << json::write(rows);
  EXPECT_EQ(greet->description, "Greet the user");
  EXPECT_FALSE(greet->local_only);
  auto entry = cache->entry(home_.repo().string());
  // Both the entry and its stamp must be there.
  ASSERT_TRUE(entry && entry->stamp);
  auto saved = read_commands_cache(home_.app() / kCommandsCacheFile);
  // The saved file is keyed by the working directory, as the lookup is. The check comes before the
  // indexing so that a missing key is reported as such.
  ASSERT_TRUE(saved.contains(home_.repo().string()));
  EXPECT_EQ(saved[home_.repo().string()].commands, rows);
}

}  // namespace
}  // namespace quorvel::harness
