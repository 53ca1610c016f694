// The real window on Linux: a GTK 3 application window with a header bar and
// one WebKitGTK 4.1 web view showing the embedded interface.
//
//   quorvel://localhost/...  the interface's assets, through the settings'
//                            hook, with its Content-Security-Policy header
//   ipc://localhost/<name>   command calls (POST), accepted only from the
//                            page quorvel://localhost in the main web view
//   asset://localhost/<path> local files inside the asset scope
//
// The page may navigate only inside quorvel://localhost; a clicked http(s),
// mailto or tel link goes to the user's default application instead. Events
// and channel messages reach the page as evaluated scripts whose outside text
// is JSON-escaped. A second launch of the program activates the first over
// the session bus (Reopen); without a session bus every launch stands alone.
// Developer tools exist only in debug builds. Links and files are opened,
// and files shown in the file manager, through the desktop layer, on a
// worker: nothing waits on the desktop on the main thread. Sleep and wake
// are the setup hook's (one logind subscription, on its own connection).
//
// Threads: as `App`; the GTK main loop runs on the thread that calls `run`,
// which must be the thread that built the GtkApp.
#pragma once

#include <memory>

#include "platform/desktop/file_manager.h"
#include "platform/desktop/opener.h"
#include "platform/shell/shell.h"

namespace quorvel::shell {

// What the window asks of the desktop; unset members are the real ones.
struct GtkDesktop {
  std::shared_ptr<desktop::Opener> opener;
  std::shared_ptr<desktop::FileManager> file_manager;
};

class GtkApp : public App {
 public:
  explicit GtkApp(ShellSettings settings, GtkDesktop desktop = {});
  ~GtkApp() override;

 protected:
  Result<bool> start() override;
  int loop() override;
  void quit_loop(int code) override;
  void wake_main() override;
  void apply_menu(const Menu& menu) override;
  bool platform_plugin(std::string_view module, std::string_view command, const Json& args,
                       CommandCall& call) override;

 private:
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::shell
