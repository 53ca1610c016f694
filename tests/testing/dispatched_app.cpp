/*
 * Builds a whole application for one test, in an order that matters: the scripted model server
 * starts first because the home is prepared against its URL, the environment is cleaned next, and
 * the app and its manager come last. The helpers then drive that app by sending it commands and
 * pumping it until an event shows up. A step of the set-up that fails throws.
 */
#include "testing/dispatched_app.h"

#include <cstdlib>
#include <stdexcept>

#include "app/dispatch.h"
#include "app/session_agents.h"

namespace quorvel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Environment changes apply to the whole process and pass to children started later, so this runs
// before the app is made.
void isolate_environment(const harness::fixture::PiHome& home) {
  for (auto name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "HTTP_PROXY", "HTTPS_PROXY",
                    "http_proxy", "https_proxy"}) {
    unsetenv(name);
  }
  setenv("TMPDIR", (home.root / "tmp").c_str(), 1);
  setenv("PI_OFFLINE", "1", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

}  // namespace

RestoredVariable::RestoredVariable(const char* name) : name_(name) {
  // The value is copied because a later setenv may invalidate getenv's pointer. An unset variable
  // leaves value_ empty and is unset again at the end, while one set to "" comes back as "".
  if (const char* value = std::getenv(name)) value_ = value;
}

RestoredVariable::~RestoredVariable() {
  if (value_)
    setenv(name_.c_str(), value_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// The tmpdir member has saved TMPDIR before this body changes it, and a throw from here still
// destroys the members, which puts it back.
DispatchedApp::DispatchedApp(const json& script, const std::function<void(shell::NullApp&)>& wire) {
  auto started = harness::fixture::ModelServer::start(source_dir(), script, dir.path());
  if (!started) throw std::runtime_error(started.error().chain());
  server = std::move(*started);
  if (!harness::fixture::prepare_home(home, server->base_url()))
    throw std::runtime_error("could not prepare the home");
  isolate_environment(home);
  shell::ShellSettings settings;
  settings.command_handler = app::dispatch_command;
  app = std::make_unique<shell::NullApp>(std::move(settings));
  manager = app::new_session_manager(*app);
  if (wire) wire(*app);
  app->manage(manager);
}

bool wait_for_event(shell::NullApp& app, std::string_view name, std::string_view key,
                    const json& value) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The scan comes before the pump, so an event that is already there returns at once. A missing
    // key reads as null, so waiting for null also matches a payload without the key.
    for (auto& [event, payload] : app.events())
      if (event == name && payload.value(std::string(key), json()) == value) return true;
    app.pump(50ms);
  }
  return false;
}

CommandReply call_command(DispatchedApp& f, std::string_view command, const json& args,
                          std::chrono::milliseconds deadline) {
  auto reply = f.app->invoke_sync(std::string(command), args, deadline);
  return {reply.ok, reply.text};
}

shell::Json new_session_args(const DispatchedApp& f, std::string id, std::string prompt,
                             std::string mode) {
  // The nullptr entries stay in the object as JSON null, and json::array() gives an empty list
  // where {} would give null.
  return shell::Json{{"sessionId", std::move(id)},
                     {"prompt", std::move(prompt)},
                     {"attachmentPaths", json::array()},
                     {"harness", "pi"},
                     {"model", "mock/mock-model"},
                     {"effort", nullptr},
                     {"permissionMode", std::move(mode)},
                     {"fast", false},
                     {"cwd", f.home.repo().string()},
                     {"branch", nullptr},
                     {"useWorktree", false},
                     {"worktreeName", nullptr},
                     {"isNewSession", true},
                     {"checkout", nullptr}};
}

}  // namespace quorvel::testing
