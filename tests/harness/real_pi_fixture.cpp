/*
 * Sets up what a test needs to run pi against a mock model server: the server process, a home with
 * its configuration and repository, and the agent's launch. The server must be started first,
 * because its port is known only once it runs and prepare_home writes the resulting base URL into
 * the agent's configuration. start_agent then builds on that home. Failures mostly travel back as
 * Result values, so that a test can print the cause.
 */
#include "real_pi_fixture.h"

#include <fmt/format.h>

#include <fstream>

#include "base/ids.h"
#include "harness/child_environment.h"
#include "harness/extension_bundle.h"
#include "platform/http/http_client.h"
#include "platform/process/run.h"
#include "testing/git_repo.h"

namespace quorvel::harness::fixture {
namespace {

// Replaces the file's content. The stream is flushed before it is tested, so an error held back by
// buffering is reported too; a file that could not be opened fails the same check. The parent
// directory must already exist.
Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) return fail(fmt::format("could not write {}", path.string()));
  return ok();
}

// Tells two failures apart: git that could not be run is passed on by QV_TRY, and git that ran
// without success becomes an error carrying its standard error. args must hold at least the
// subcommand, which the message quotes.
Result<void> git(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  auto output = QV_TRY(quorvel::testing::run_git_in(repo, args));
  if (!output.success())
    return fail(fmt::format("git {} failed: {}", args[0], output.standard_error));
  return ok();
}

const std::vector<EmbeddedFile>& quiet_extension() {
  static const std::vector<EmbeddedFile> files = {
      {"extension.mjs", "export default function () {}\n"}};
  return files;
}

}  // namespace

// The id joins provider and model as "mock/mock-model". Both halves must match the entry
// point_at_server writes to models.json, which is why they share constants.
ModelChoice mock_model() {
  return ModelChoice{fmt::format("{}/{}", kProvider, kModel), std::string(kProvider),
                     std::string(kModel), "Mock model"};
}

Result<std::unique_ptr<ModelServer>> ModelServer::start(const std::filesystem::path& source_dir,
                                                        const nlohmann::json& script,
                                                        const std::filesystem::path& work_dir) {
  auto script_path = work_dir / "model-script.json";
  QV_TRY_VOID(write_text(script_path, script.dump()));
  process::Command command("python3");
  command
      .args({(source_dir / "tests/fakes/model_server/server.py").string(), "--exit-on-stdin-eof",
             "--max-lifetime", "600", "--script", script_path.string()})
      .standard_input(process::Stdio::pipe)
      .standard_error(process::Stdio::null);
  // Created before the spawn, so that a return on any later failure runs the destructor, which
  // closes the child's input and waits for it.
  std::unique_ptr<ModelServer> server(new ModelServer());
  server->child_ = QV_TRY(process::spawn(command));
  server->input_ = server->child_->take_stdin();
  auto output = server->child_->take_stdout();
  // Blocks until the server prints its first line, so this is also the wait for it to start. From
  // "PORT 41234" the text after the five leading characters gives 41234.
  auto first = QV_TRY(output->read_line());
  if (!first || !first->starts_with("PORT "))
    return fail("the mock model server did not say its port");
  server->port_ = std::stoi(first->substr(5));
  return server;
}

namespace {

// A body turns the call into a JSON POST; without one the request keeps its default method. Any
// status but 200 becomes an error, so callers see only successful answers.
Result<http::Response> control_call(int port, std::string_view path,
                                    std::optional<std::string> body) {
  http::Client client(std::chrono::seconds(30));
  http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}/_control/{}", port, path);
  request.body_limit = 64 << 20;
  if (body) {
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
  }
  auto answer = QV_TRY(client.send(request));
  if (answer.status != 200)
    return fail(fmt::format("the mock model server answered {}", answer.status));
  return answer;
}

}  // namespace

Result<nlohmann::json> ModelServer::received_requests() const {
  auto answer = QV_TRY(control_call(port_, "requests", std::nullopt));
  // With exceptions turned off, bad JSON yields a discarded value, which is turned into an error
  // here instead of a throw.
  auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) return fail("the mock model server's request list is not JSON");
  return parsed;
}

Result<void> ModelServer::play(const nlohmann::json& script) const {
  QV_TRY_VOID(control_call(port_, "script", script.dump()));
  return ok();
}

// Closing the input asks the server to stop; it gets five seconds before its group is killed. A
// failed wait counts as not ended and leads to the kill as well. After a start that failed early,
// either member may be empty.
ModelServer::~ModelServer() {
  if (input_) input_->close();
  if (child_ && !child_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) {
    (void)child_->kill_group();
  }
}

Result<void> point_at_server(const PiHome& home, const std::string& base_url) {
  auto agent_dir = QV_TRY(pi_agent_dir(home.app()));
  // The extra pair of braces around the model makes "models" an array with one object; with one
  // pair fewer, nlohmann would build a plain object.
  nlohmann::json models = {
      {"providers",
       {{kProvider,
         {{"baseUrl", base_url},
          {"api", "openai-completions"},
          {"apiKey", "dummy"},
          {"models", {{{"id", kModel}, {"name", "Mock model"}, {"reasoning", false}}}}}}}}};
  return write_text(agent_dir / "models.json", models.dump());
}

Result<void> prepare_home(const PiHome& home, const std::string& base_url) {
  for (auto name : {"repo", "home", "tmp"}) std::filesystem::create_directories(home.root / name);
  std::filesystem::create_directories(home.app());
  QV_TRY_VOID(point_at_server(home, base_url));
  auto agent_dir = QV_TRY(pi_agent_dir(home.app()));
  // A failed model call ends the run at once instead of retrying with back-off.
  QV_TRY_VOID(write_text(agent_dir / "settings.json", R"({"retry":{"enabled":false}})"));
  // Naming the branch keeps the repository the same whatever default branch the machine's git is
  // set to.
  QV_TRY_VOID(git(home.repo(), {"init", "-q", "-b", "main"}));
  QV_TRY_VOID(write_text(home.repo() / "README.md", "A test repository.\n"));
  QV_TRY_VOID(git(home.repo(), {"add", "README.md"}));
  QV_TRY_VOID(git(home.repo(), {"commit", "-q", "-m", "First"}));
  return ok();
}

// Starts from the inherited environment, so that things like PATH still work, and takes out only
// what must not reach the child. Proxy variables go in both spellings, since programs differ in
// which they read.
process::Environment pi_base_environment(const PiHome& home) {
  auto base = process::Environment::inherit();
  for (auto name : {"HOME", "TMPDIR", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "HTTP_PROXY",
                    "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    base.remove(name);
  }
  base.set("HOME", (home.root / "home").string())
      .set("TMPDIR", (home.root / "tmp").string())
      .set("PI_OFFLINE", "1")
      .set("NO_PROXY", "127.0.0.1,localhost");
  return base;
}

Result<std::shared_ptr<LocalAgent>> start_agent(
    runtime::Runtime& runtime, const PiHome& home, const std::string& session_id,
    LocalAgentOptions options, bool real_extension,
    const std::function<void(LocalLaunchRequest&)>& adjust) {
  // Static, so one installer of each kind serves every call in the process.
  static ExtensionInstaller quiet(quiet_extension());
  static ExtensionInstaller bundle;
  auto found = ExecutableLocations::of_process();
  auto base = pi_base_environment(home);
  auto command = QV_TRY(prepare_pi_child_env(home.app(), found, base));
  LocalLaunchRequest request;
  request.session_id = session_id;
  request.working_dir = home.repo();
  request.session_file = home.app() / "pi_sessions" / (session_id + ".jsonl");
  request.inputs.model = mock_model();
  request.bridge_key = uuid_v4();
  request.extension_entry = QV_TRY((real_extension ? bundle : quiet).install(home.app()));
  // Runs after the defaults are filled in and before the launch is prepared, so its changes reach
  // the command. The options below still take the session_id argument, not an id changed here.
  if (adjust) adjust(request);
  auto launch = QV_TRY(prepare_local_launch(request, std::move(command), home.app()));
  options.session_id = session_id;
  options.command = std::move(launch.command);
  options.launch_dir = launch.launch_dir;
  return LocalAgent::start(runtime, std::move(options));
}

}  // namespace quorvel::harness::fixture
