// The whole application for end-to-end tests: its own dispatch and session
// manager over the process's shared test home (its data directory is the
// application folder), whose real pinned pi talks to the mock model server
// playing a script, with nothing from outside (no real home, proxies or keys).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/null/null_app.h"
#include "real_pi_fixture.h"
#include "session/session_manager.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::testing {

// Puts one environment variable back as it was when this ends.
class RestoredVariable {
 public:
  explicit RestoredVariable(const char* name);
  ~RestoredVariable();
  RestoredVariable(const RestoredVariable&) = delete;
  RestoredVariable& operator=(const RestoredVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> value_;
};

struct DispatchedApp {
  // `wire` adds what the test needs of the application's wiring before the
  // manager is handed to the app.
  explicit DispatchedApp(const nlohmann::json& script,
                         const std::function<void(shell::NullApp&)>& wire = {});

  // TMPDIR points into `dir` while the fixture lives (the first member, so
  // it is put back last).
  RestoredVariable tmpdir{"TMPDIR"};
  TempDir dir;
  harness::fixture::PiHome home{dir.path(), test_home()};
  std::unique_ptr<harness::fixture::ModelServer> server;
  std::unique_ptr<shell::NullApp> app;
  std::shared_ptr<session::SessionManager> manager;
};

// Pumps the app until an event `name` whose payload has `key` equal to
// `value` has reached the page, for up to two minutes.
bool wait_for_event(shell::NullApp& app, std::string_view name, std::string_view key,
                    const nlohmann::json& value);

// A command's answer through the app's dispatch: JSON text when `ok`, else
// the error sentence.
struct CommandReply {
  bool ok = false;
  std::string text;
};
CommandReply call_command(DispatchedApp& f, std::string_view command, const nlohmann::json& args,
                          std::chrono::milliseconds deadline = std::chrono::seconds(120));

// "send_msg" arguments that open a new session `id` in the home's repository
// on the mock model.
shell::Json new_session_args(const DispatchedApp& f, std::string id, std::string prompt,
                             std::string mode = "auto");

}  // namespace quorvel::testing
