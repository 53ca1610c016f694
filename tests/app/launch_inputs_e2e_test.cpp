// What a session's agent is started with, read from the started agent
// itself through the application's dispatch: the settings changed through
// their commands, the session's Fast choice, the gateway model of a
// connected workspace (also as the catalogue's probe sees it) and the
// catalogue's thinking levels. Its own program:
// the process's model catalogue is filled once here.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/launch_tasks.h"
#include "app/model_sources.h"
#include "harness/model_catalogue.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::call_command;
using testing::DispatchedApp;
using testing::new_session_args;

struct StopAgents {
  ~StopAgents() { AreaServices().stop_agent_shells(); }
};

std::map<std::string, std::string> environment_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::map<std::string, std::string> variables;
  std::string entry;
  while (std::getline(bytes, entry, '\0')) {
    auto equals = entry.find('=');
    if (equals != std::string::npos) variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return variables;
}

// The environment of the agent `prepare_session` starts for `id`.
std::map<std::string, std::string> prepared_agent_environment(DispatchedApp& f,
                                                              const std::string& id,
                                                              const std::string& model, bool fast) {
  json args{{"sessionId", id},
            {"model", model},
            {"permissionMode", "auto"},
            {"fast", fast},
            {"cwd", f.home.repo().string()}};
  auto prepared = call_command(f, "prepare_session", args);
  EXPECT_TRUE(prepared.ok) << prepared.text;
  EXPECT_EQ(prepared.text, "true");
  auto live = f.manager->live_session(id);
  if (!live || !live->agent) return {};
  return environment_of(live->agent->pid());
}

std::optional<std::string> value_of(const std::map<std::string, std::string>& env,
                                    const std::string& name) {
  auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

TEST(LaunchInputsThroughDispatch, SettingsChangedThroughTheirCommandsReachTheNextAgent) {
  DispatchedApp f(json::array());
  StopAgents stop_agents;

  auto before = prepared_agent_environment(f, "0199a0b2-8888-7000-8000-000000000001",
                                           "mock/mock-model", false);
  EXPECT_EQ(value_of(before, "QUORVEL_DELEGATION"), "onRequest");
  EXPECT_FALSE(value_of(before, "QUORVEL_ROUTE_MODEL"));
  EXPECT_FALSE(value_of(before, "QUORVEL_FAST"));

  auto delegation = call_command(f, "set_delegation", json{{"delegation", "whenHelpful"}});
  ASSERT_TRUE(delegation.ok) << delegation.text;
  auto intake =
      call_command(f, "set_intake_settings",
                   json{{"update", {{"enabled", false}, {"routeModel", "mock/route-model"}}}});
  ASSERT_TRUE(intake.ok) << intake.text;
  auto after = prepared_agent_environment(f, "0199a0b2-8888-7000-8000-000000000002",
                                          "mock/mock-model", false);
  EXPECT_EQ(value_of(after, "QUORVEL_DELEGATION"), "whenHelpful");
  EXPECT_EQ(value_of(after, "QUORVEL_ROUTE_MODEL"), "mock/route-model");

  // The session's Fast choice on a model with a fast tier reaches the agent
  // as that tier; without Fast there is none.
  auto fast =
      prepared_agent_environment(f, "0199a0b2-8888-7000-8000-000000000003", "openai/gpt-5.5", true);
  auto tier = value_of(fast, "QUORVEL_FAST");
  ASSERT_TRUE(tier);
  const json parsed = json::parse(*tier);
  EXPECT_EQ(parsed["field"], "service_tier");
  EXPECT_EQ(parsed["value"], "fast");
  EXPECT_EQ(parsed["provider"], "openai");
  EXPECT_EQ(parsed["model"], "gpt-5.5");
  EXPECT_EQ(value_of(fast, "QUORVEL_PI_MODEL"), "gpt-5.5");
  auto slow = prepared_agent_environment(f, "0199a0b2-8888-7000-8000-000000000004",
                                         "openai/gpt-5.5", false);
  EXPECT_FALSE(value_of(slow, "QUORVEL_FAST"));
}

// The home's workspace connected to a team service at the mock model
// server, with its key stored: its gateway model is offered and answers.
void connect_workspace_to(const std::string& base_url, const std::string& key) {
  const auto workspaces = projects::default_workspace_env();
  auto registry = projects::default_workspace_registry();
  projects::NimbraConnection connection;
  connection.base_url = base_url;
  connection.organization_id = "org-1";
  connection.corpus_id = "corpus-1";
  connection.workspace_name = "Alpha";
  connection.corpus_name = "Alpha corpus";
  connection.management_url = base_url + "/manage";
  registry.workspaces.front().nimbra = connection;
  ASSERT_TRUE(
      projects::save_workspace_registry(*projects::workspaces_json_path(workspaces), registry));
  projects::WorkspaceCredentials credentials;
  credentials[projects::connection_key_name(connection)] = key;
  const auto path = projects::credentials_path(workspaces, "personal");
  ASSERT_TRUE(path);
  ASSERT_TRUE(projects::write_workspace_credentials(*path, credentials));
}

// The test home is the process's: the next test finds the workspace as it was.
struct Disconnect {
  ~Disconnect() {
    (void)projects::save_workspace_registry(
        *projects::workspaces_json_path(projects::default_workspace_env()),
        projects::default_workspace_registry());
  }
};

TEST(LaunchInputsThroughDispatch, AConnectedWorkspacesGatewayModelAnswersInASession) {
  DispatchedApp f(json::array({{{"text", "Answered by the gateway."}}}));
  StopAgents stop_agents;
  Disconnect disconnect;
  const std::string server = f.server->base_url().substr(0, f.server->base_url().rfind("/v1"));
  connect_workspace_to(server, "team-key-1");

  auto listed = call_command(f, "list_models", json{{"project", f.home.repo().string()}});
  ASSERT_TRUE(listed.ok) << listed.text;
  bool offered = false;
  for (const auto& row : json::parse(listed.text))
    offered = offered || row.value("id", "") == "zuf/deepseek-v4.1-flash";
  ASSERT_TRUE(offered) << listed.text;

  const std::string id = "0199a0b2-8888-7000-8000-000000000010";
  auto args = new_session_args(f, id, "Say hello.");
  args["model"] = "zuf/deepseek-v4.1-flash";
  auto sent = call_command(f, "send_msg", args);
  ASSERT_TRUE(sent.ok) << sent.text;
  ASSERT_TRUE(testing::wait_for_event(*f.app, "session_status", "status", "completed"));
  auto opened = call_command(f, "get_session_by_id", json{{"sessionId", id}});
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_NE(opened.text.find("Answered by the gateway."), std::string::npos) << opened.text;
  auto requests = f.server->received_requests();
  ASSERT_TRUE(requests) << requests.error().chain();
  bool through_gateway = false;
  for (const auto& request : *requests) {
    if (request.value("path", "") != "/v1/models/chat/completions") continue;
    through_gateway =
        through_gateway || request["headers"].value("authorization", "") == "Bearer team-key-1";
  }
  EXPECT_TRUE(through_gateway) << requests->dump();
}

// The catalogue's probe is given the connected workspace's gateway, as a
// session is: the real pi then reports the gateway's model itself.
TEST(LaunchInputsThroughDispatch, TheCatalogueProbeListsAConnectedWorkspacesGatewayModel) {
  DispatchedApp f(json::array(), [](shell::NullApp&) { install_model_catalogue_wiring(); });
  Disconnect disconnect;
  const std::string server = f.server->base_url().substr(0, f.server->base_url().rfind("/v1"));
  connect_workspace_to(server, "team-key-1");
  // What earlier tests left in memory is asked again.
  harness::process_model_catalogue()->invalidate();

  auto listed = call_command(f, "list_models", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // The catalogue's own rows, as the probe reported them and the disk keeps them.
  const auto cache = testing::read_file(testing::test_home() / harness::kModelsCacheFile);
  const json stored = json::parse(cache);
  bool gateway = false;
  for (const auto& row : stored["models"]) {
    gateway = gateway || (row.value("id", "") == "zuf/deepseek-v4.1-flash" &&
                          row.value("provider", "") == "zuf");
  }
  EXPECT_TRUE(gateway) << cache;
}

// A catalogue model's thinking levels are checked before anything starts:
// a level the model does not offer is refused, and no session is made.
TEST(LaunchInputsThroughDispatch, AThinkingLevelTheCatalogueModelLacksIsRefusedBeforeAStart) {
  DispatchedApp f(json::array({{{"text", "Never asked."}}}));
  StopAgents stop_agents;
  auto listed = call_command(f, "list_models", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_NE(listed.text.find("\"mock/mock-model\""), std::string::npos) << listed.text;

  const std::string id = "0199a0b2-8888-7000-8000-000000000020";
  auto args = new_session_args(f, id, "Think hard.");
  args["effort"] = "high";
  auto refused = call_command(f, "send_msg", args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text,
            "mock/mock-model does not support thinking high in the current model catalog. Choose "
            "a supported level or Default.");
  EXPECT_FALSE(f.manager->has_agent(id));
  auto sessions = call_command(f, "list_session_index_items", json{{"archived", false}});
  ASSERT_TRUE(sessions.ok) << sessions.text;
  EXPECT_EQ(json::parse(sessions.text).size(), 0u);
}

}  // namespace
}  // namespace quorvel::app
