// Windows by label.
//
// A backend implements `WindowHost` for each of its windows (the GTK window,
// the bridge's and the test shell's fake window); its methods run on the main
// thread only. The program holds `Window` handles, whose methods may be called
// from any thread: they run the host's method on the main thread and wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace quorvel::shell {

class App;

struct Monitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  double scale_factor = 1.0;
};

// What the window queries answer, read at one moment.
struct WindowSnapshot {
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool enabled = true;
  bool always_on_top = false;
  int x = 0, y = 0;              // outer position
  int inner_x = 0, inner_y = 0;  // position of the content
  int width = 0, height = 0;     // content size
  int outer_width = 0, outer_height = 0;
  double scale_factor = 1.0;
  std::optional<std::string> theme;  // "light", "dark"; empty follows the system
  std::optional<Monitor> monitor;    // the monitor the window is on
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::string label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<void> start_dragging() = 0;
  // "light", "dark", or empty to follow the system.
  virtual Result<void> set_theme(std::optional<std::string> theme) = 0;
  virtual Result<void> set_fullscreen(bool fullscreen) = 0;
  virtual WindowSnapshot snapshot() = 0;
  // True when the window cannot be seen on screen; empty when unknown.
  virtual std::optional<bool> occluded() = 0;
  virtual std::optional<Monitor> primary_monitor() { return std::nullopt; }
  virtual std::vector<Monitor> monitors() { return {}; }
  virtual std::optional<std::pair<double, double>> cursor_position() { return std::nullopt; }
};

class Window {
 public:
  Window(App* app, std::shared_ptr<WindowHost> host);

  const std::string& label() const { return label_; }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  Result<void> set_focus() const;
  Result<void> toggle_maximize() const;
  Result<void> start_dragging() const;
  Result<void> set_theme(std::optional<std::string> theme) const;
  Result<void> set_fullscreen(bool fullscreen) const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  std::optional<bool> occluded() const;
  Result<WindowSnapshot> snapshot() const;

  // The backend's object; use on the main thread only.
  WindowHost& host() const { return *host_; }
  const std::shared_ptr<WindowHost>& host_ptr() const { return host_; }

 private:
  Result<void> on_main(Result<void> (WindowHost::*op)()) const;
  App* app_;
  std::shared_ptr<WindowHost> host_;
  std::string label_;
};

}  // namespace quorvel::shell
