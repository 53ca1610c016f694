// The loopback browser bridge: the whole interface and every command served
// to a browser (or a script) on 127.0.0.1, for machines without a display
// and for tests. `quorvel --browser` runs it.
//
//   GET  /...                the embedded interface (the app scheme's assets),
//                            HTML pages with the page script added
//   POST /ipc/<name>         a command call: a JSON body, or application/
//                            octet-stream with its headers; the same call path
//                            as the window (capability check included)
//   GET  /events             one WebSocket per page: events, channel messages,
//                            and the page's heartbeat ({"ping":N} answered {"pong":N})
//   GET  /asset/<path>       the asset protocol, with the same scope
//   POST /__test/<hook>      close-request, reopen, menu/<id>, occlude/<bool>,
//                            sleep/<bool>, exit
//   POST /__qv/keep          {"key", "value"}: one of the page's kept values
//                            (kept_values.h), handed back with the page script
//
// It listens on 127.0.0.1 only, on a port the system picks, and prints
//   QV_BRIDGE url=http://127.0.0.1:PORT/#t=TOKEN
// at start. Every request but the interface's own files must carry TOKEN, a
// random 128-bit value (the header "x-qv-token", or "?t=" where a browser
// cannot add headers: the WebSocket, asset and script addresses), and every
// request must name the bridge in its Host header, so that neither another
// site (through DNS rebinding) nor a local process without the token drives it.
//
// Threads: as `App`. The server runs on the loop of the thread that calls `run`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/bridge/kept_values.h"
#include "platform/shell/headless.h"
#include "platform/shell/shell.h"

namespace quorvel::shell {

struct BridgeOptions {
  // Where the start line goes; standard output when unset.
  std::function<void(const std::string& line)> announce;
  // Whether POST /__test/... is served.
  bool test_hooks = true;
  // Where the page's kept values live; the configuration folder when unset.
  std::optional<std::filesystem::path> kept_values_dir;
};

class BridgeApp : public App {
 public:
  explicit BridgeApp(ShellSettings settings, BridgeOptions options = {});
  ~BridgeApp() override;

  // Known once `run` has started the server (the announce callback runs then).
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string url() const;

  // The fake main window and desktop; the window belongs to the main thread.
  HeadlessWindow& main_window() { return *window_; }
  HeadlessDesktop& desktop() { return desktop_; }

 protected:
  Result<bool> start() override;
  int loop() override;
  void quit_loop(int code) override;
  void wake_main() override;
  void apply_menu(const Menu& menu) override;
  void before_exit() override;
  bool platform_plugin(std::string_view module, std::string_view command, const Json& args,
                       CommandCall& call) override;

 private:
  struct Server;
  friend struct Server;

  BridgeOptions options_;
  std::shared_ptr<HeadlessWindow> window_;
  HeadlessDesktop desktop_;
  std::unique_ptr<Server> server_;
  // Shared with the workers that save it; none without a configuration folder.
  std::shared_ptr<KeptValues> kept_;
  std::uint16_t port_ = 0;
  std::string token_;
  int exit_code_ = 0;
};

}  // namespace quorvel::shell
