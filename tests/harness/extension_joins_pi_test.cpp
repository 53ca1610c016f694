// The real pinned pi with the bundled extension and the host's router, where
// one side's reading of the other matters: the warning of a routed session
// that could not switch back reaches the user, and the workflow driver fails
// a request only on an error the host really gave.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "harness/child_environment.h"
#include "harness/extension_requests.h"
#include "harness/pi/rpc.h"
#include "harness/session_driver.h"
#include "real_pi_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using json = pi::JsonValue;
using Recorder = fixture::EventRecorder;

// A provider pi knows but holds no key for: pi starts on it, and an
// extension's switch to it is refused.
constexpr std::string_view kKeyless = "keyless";
constexpr std::string_view kOwnModel = "own-model";

// The id joins provider and model as "keyless/own-model", the same text the switch-back warning
// shows to the user.
ModelChoice keyless_model() {
  return ModelChoice{fmt::format("{}/{}", kKeyless, kOwnModel), std::string(kKeyless),
                     std::string(kOwnModel), "Own model"};
}

// Replaces the whole models.json, so the mock provider has to be listed again beside the keyless
// one, which differs by having no apiKey. Call it after the home is prepared and before pi starts.
void add_keyless_provider(const fixture::PiHome& home, const std::string& base_url) {
  auto agent_dir = pi_agent_dir(home.app());
  ASSERT_TRUE(agent_dir) << agent_dir.error().chain();
  // In these brace lists, a list made only of pairs that begin with a text becomes an object and
  // other lists become arrays. The additional braces around each model therefore make "models" an
  // array of one object.
  const nlohmann::json models = {
      {"providers",
       {{fixture::kProvider,
         {{"baseUrl", base_url},
          {"api", "openai-completions"},
          {"apiKey", "dummy"},
          {"models", {{{"id", fixture::kModel}, {"name", "Mock model"}, {"reasoning", false}}}}}},
        {kKeyless,
         {{"baseUrl", base_url},
          {"api", "openai-completions"},
          {"models", {{{"id", kOwnModel}, {"name", "Own model"}, {"reasoning", false}}}}}}}}};
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before pi can read it.
  std::ofstream(*agent_dir / "models.json", std::ios::trunc) << models.dump();
}

// One session of the real pi under the router, whose workflow service answers
// each operation with `answer` (the payload in, the reply text out).
class JoinedSession {
 public:
  using Answer = std::function<std::string(const json& payload)>;

  // Starts the model server that plays the script, then prepares a home pointing at its address.
  // Failures are reported with ADD_FAILURE because ASSERT returns a value-less return, which a
  // constructor does not allow.
  JoinedSession(const json& script, Answer answer) : answer_(std::move(answer)) {
    auto server = fixture::ModelServer::start(testing::source_dir(), script, dir_.path());
    if (!server) {
      ADD_FAILURE() << server.error().chain();
      return;
    }
    server_ = std::move(*server);
    if (!fixture::prepare_home(home_, server_->base_url())) ADD_FAILURE() << "no home";
  }

  const fixture::PiHome& home() const { return home_; }
  std::string base_url() const { return server_->base_url(); }
  Recorder& recorder() { return recorder_; }

  // Creates the router, hooks it into the agent's options, launches pi and drives the session to
  // its ready state. Without a route_model the session has no cheaper model to route to.
  void start(const ModelChoice& model, std::optional<std::string> route_model = std::nullopt) {
    // One key goes to both ends, to the router as control_key and to the launch as bridge_key;
    // they have to match.
    const std::string key = make_session_key();
    ExtensionRouterOptions router_options;
    router_options.session_id = kSessionId;
    router_options.control_key = key;
    router_options.permissions.session_id = kSessionId;
    router_options.permissions.project_path = home_.repo().string();
    router_options.permissions.working_directory = home_.repo().string();
    router_options.permissions.rules_file = home_.app() / "permissions.json";
    router_options.permissions.mode = permissions::PermissionMode::kAuto;
    // Replies on the connection the request came from and under its id, which is how the waiting
    // extension finds its answer. The lambda uses this object, so the session must outlive the
    // agent.
    router_options.services.serve_workflow = [this](VerifiedPayload payload, std::string id,
                                                    std::shared_ptr<PiConnection> connection) {
      (void)pi::send_pi_line(connection->rpc(),
                             extension_ui_response_line(id, answer_(payload.value())));
    };
    router_ = ExtensionRouter::create(runtime_, std::move(router_options));

    LocalAgentOptions options;
    options.on_agent_event = [this](events::AgentEvent event) { recorder_.add(std::move(event)); };
    options.started_model = model.id;
    // Has to come before the options are moved into start_agent, or the agent would run without
    // the router's hooks.
    router_->install(options);
    auto agent = fixture::start_agent(runtime_, home_, kSessionId, std::move(options), true,
                                      [&](LocalLaunchRequest& request) {
                                        request.bridge_key = key;
                                        request.inputs.model = model;
                                        request.inputs.route_model = route_model;
                                      });
    ASSERT_TRUE(agent) << agent.error().chain();
    // Stored before the session is driven, so that the destructor stops the agent even when the
    // next step fails.
    agent_ = *agent;
    SessionStart start;
    start.model = model;
    // Notices handed over during the start are dropped, so they never appear among the recorded
    // ones.
    start.host_notice = [](std::string) -> Result<void> { return ok(); };
    auto state = drive_pi_session(agent_, start);
    ASSERT_TRUE(state) << state.error().chain();
  }

  // Sends the prompt and waits up to 90 seconds for the turn to complete. A failing ASSERT returns
  // from this function only, and the calling test goes on.
  void prompt(const std::string& text) {
    ASSERT_TRUE(
        agent_->request("prompt", pi::build_prompt_message(text), pi::prompt_time_limit(text)));
    ASSERT_TRUE(recorder_.wait_for("turn_completed", std::chrono::seconds(90)));
  }

  // Stops pi and gives it up to 15 seconds to end while the members are still alive, because the
  // agent's callbacks use the recorder and the answer function. Without an agent, as after a
  // failed launch, there is nothing to stop.
  ~JoinedSession() {
    if (!agent_) return;
    (void)agent_->stop();
    (void)agent_->wait_ended(std::chrono::seconds(15));
  }

 private:
  static constexpr const char* kSessionId = "task-joins-pi";
  // The order matters: home_ is built from this folder, and members are destroyed from the last to
  // the first, so the agent and the router go before the recorder, the runtime and the folder.
  testing::TempDir dir_;
  fixture::PiHome home_{dir_.path()};
  std::unique_ptr<fixture::ModelServer> server_;
  Answer answer_;
  runtime::Runtime runtime_;
  Recorder recorder_;
  std::shared_ptr<ExtensionRouter> router_;
  std::shared_ptr<LocalAgent> agent_;
};

std::vector<std::string> host_notices(Recorder& recorder) {
  std::vector<std::string> texts;
  for (const auto& event : recorder.all()) {
    if (auto* notice = std::get_if<events::payload::HostNotice>(&event.payload))
      texts.push_back(notice->text);
  }
  return texts;
}

// The session runs on a model whose provider pi has no key for; the host's
// classifier routes the plain question to the cheap seat, and the switch back
// at the run's end is refused. The user is told, in the conversation.
TEST(ExtensionJoins, AFailedSwitchBackFromTheCheapSeatIsShownToTheUser) {
  JoinedSession session(
      json::array({{{"text", "It turns the cache off."}}}), [](const json& payload) -> std::string {
        // A missing member reads as "", so only a "judge" request for the "route" set gets the
        // cheap verdict; other requests get an empty object.
        if (payload.value("op", "") == "judge" && payload.value("set", "") == "route")
          return R"({"decision":{"cheap":true}})";
        return "{}";
      });
  // The constructor has already written a home without the keyless provider, so the replacement
  // comes after it.
  add_keyless_provider(session.home(), session.base_url());
  // The session's own model has no key, while the route model belongs to the mock provider, which
  // has one. The switch to the cheap seat can work, and only the way back is refused.
  session.start(keyless_model(), fmt::format("{}/{}", fixture::kProvider, fixture::kModel));
  session.prompt("What does the --no-cache flag do?");

  const std::string warning =
      "quorvel could not switch this session back to keyless/own-model after a routed "
      "question; pick the model again before the next message.";
  std::vector<std::string> notices;
  // The switch back happens at the end of the run, so its notice may arrive after turn_completed.
  // Up to 100 looks with 50 ms between them give it about 5 seconds.
  for (int i = 0; i < 100; ++i) {
    notices = host_notices(session.recorder());
    if (std::find(notices.begin(), notices.end(), warning) != notices.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(std::find(notices.begin(), notices.end(), warning), notices.end())
      << "notices: " << ::testing::PrintToString(notices);
}

// Four workflow calls in one run; the host's reply to each start carries an
// "error" member: null, false and "" are no error, a text is one.
TEST(ExtensionJoins, OnlyATruthyErrorInTheHostsReplyFailsAWorkflowRequest) {
  // A std::map runs in key order, so the scripted calls come as w-empty, w-false, w-null, w-text.
  // The first three differ only in the error value and the run id.
  const std::map<std::string, std::string> replies = {
      {"w-null", R"({"error":null,"runId":"run-1","status":"completed","delivered":false})"},
      {"w-false", R"({"error":false,"runId":"run-2","status":"completed","delivered":false})"},
      {"w-empty", R"({"error":"","runId":"run-3","status":"completed","delivered":false})"},
      {"w-text", R"({"error":"Workflows are off for this project.","status":"completed"})"},
  };
  json script = json::array();
  // One model reply for each call, then the closing text: five scripted replies for a single
  // prompt.
  for (const auto& [call, reply] : replies) {
    script.push_back({{"toolCalls",
                       {{{"id", call},
                         {"name", "workflow"},
                         {"arguments", {{"workflow", "default"}, {"goal", "Check " + call}}}}}}});
  }
  script.push_back({{"text", "Done."}});
  // The lambda below holds references to the mutex and the list, so both are declared before the
  // session and outlive it.
  std::mutex mutex;
  std::vector<std::string> starts;
  JoinedSession session(script, [&](const json& payload) -> std::string {
    if (payload.value("op", "") != "start") return "{}";
    // The id of the model's tool call, by which each start gets its own reply whatever order the
    // requests come in.
    const std::string call = payload.value("sourceCallId", "");
    std::lock_guard lock(mutex);
    starts.push_back(call);
    auto found = replies.find(call);
    return found == replies.end() ? "{}" : found->second;
  });
  session.start(fixture::mock_model());
  session.prompt("Run the four workflows.");

  std::map<std::string, std::pair<bool, std::string>> results;
  for (const auto& event : session.recorder().all()) {
    if (auto* done = std::get_if<events::payload::ToolCallCompleted>(&event.payload))
      results[done->call_id] = {done->result.is_error, done->result.text};
  }
  {
    // The service callback writes to the list under this lock, possibly on another thread.
    std::lock_guard lock(mutex);
    EXPECT_EQ(starts.size(), replies.size());
  }
  // The three harmless values must lead to the same success text, which follows from the status
  // "completed".
  for (const char* call : {"w-null", "w-false", "w-empty"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(results.contains(call));
    EXPECT_FALSE(results[call].first) << results[call].second;
    EXPECT_EQ(results[call].second, "Workflow completed. Open Orchestration for its evidence.");
  }
  ASSERT_TRUE(results.contains("w-text"));
  EXPECT_TRUE(results["w-text"].first);
  // Searches for the host's words instead of comparing the whole text, so wording around them is
  // allowed.
  EXPECT_NE(results["w-text"].second.find("Workflows are off for this project."), std::string::npos)
      << results["w-text"].second;
}

}  // namespace
}  // namespace quorvel::harness
