// The window and desktop of the backends that show nothing on screen (the
// loopback bridge and the in-process test shell): a window made of flags that
// the window operations change, and a desktop that records what would have
// been opened, copied or asked.
//
// Threads: `HeadlessWindow` belongs to the main thread, as every `WindowHost`;
// `HeadlessDesktop` may be used from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace quorvel::shell {

class HeadlessWindow : public WindowHost {
 public:
  explicit HeadlessWindow(const WindowSettings& settings);

  std::string label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> toggle_maximize() override;
  Result<void> start_dragging() override { return ok(); }
  Result<void> set_theme(std::optional<std::string> theme) override;
  Result<void> set_fullscreen(bool fullscreen) override;
  WindowSnapshot snapshot() override { return state; }
  std::optional<bool> occluded() override;

  // Covers or uncovers the window, as another window on top would.
  void set_covered(bool covered) { covered_ = covered; }
  // The next show fails with this text (tests of failure paths).
  std::optional<std::string> fail_next_show;

  WindowSnapshot state;

 private:
  std::string label_;
  bool covered_ = false;
};

class HeadlessDesktop {
 public:
  void set_clipboard(std::string text);
  std::optional<std::string> clipboard() const;
  void record_opened(std::string target);
  std::vector<std::string> opened() const;
  void record_dialog(Json request);
  std::vector<Json> dialogs() const;
  // What message dialogs answer ("Ok" unless a test says otherwise).
  void set_dialog_answer(std::string answer);
  std::string dialog_answer() const;

  // The platform plugins answered from this desktop: dialog, clipboard-manager,
  // opener and the developer-tools toggle. False for any other command.
  bool answer(const ShellSettings& settings, std::string_view module, std::string_view command,
              const Json& args, CommandCall& call);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> clipboard_;
  std::vector<std::string> opened_;
  std::vector<Json> dialogs_;
  std::string dialog_answer_ = "Ok";
};

// The answer of "plugin:webview|internal_toggle_devtools" in a release build.
inline constexpr std::string_view kDevtoolsUnavailable =
    "Developer tools are not available in this build.";

// Whether this is a debug build, where developer tools may be opened.
constexpr bool developer_tools_allowed() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

// The URL argument of "plugin:opener|open_url" when the opener's scope
// allows it; else the reply has been answered with the refusal.
std::optional<std::string> allowed_open_url(const ShellSettings& settings, const Json& args,
                                            Reply& reply);

}  // namespace quorvel::shell
