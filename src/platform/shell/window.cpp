/*
 * Carries the calls of a `Window` handle to its host through `App::call_on_main`. Argument-free
 * commands share `on_main`; the others build their own lambda. Each lambda captures a shared
 * pointer to the host, not the handle, so it keeps the host alive by itself. A failed hop and a
 * failed host method reach the caller as one `Result`.
 */
#include "platform/shell/window.h"

#include "platform/shell/shell.h"

namespace quorvel::shell {
namespace {

// The outer error means the hop failed, the inner one is the host method's own.
template <typename T>
Result<T> flatten(Result<Result<T>> nested) {
  if (!nested) return std::unexpected(nested.error());
  return std::move(*nested);
}

}  // namespace

// `label_` reads through `host_`, which is declared before it and so already set; `host` is moved
// from by then. The host must not be null.
Window::Window(App* app, std::shared_ptr<WindowHost> host)
    : app_(app), host_(std::move(host)), label_(host_->label()) {}

Result<void> Window::on_main(Result<void> (WindowHost::*op)()) const {
  auto host = host_;
  return flatten(app_->call_on_main([host, op] { return ((*host).*op)(); }));
}

Result<void> Window::show() const { return on_main(&WindowHost::show); }
Result<void> Window::hide() const { return on_main(&WindowHost::hide); }
Result<void> Window::minimize() const { return on_main(&WindowHost::minimize); }
Result<void> Window::unminimize() const { return on_main(&WindowHost::unminimize); }
Result<void> Window::set_focus() const { return on_main(&WindowHost::set_focus); }
Result<void> Window::toggle_maximize() const { return on_main(&WindowHost::toggle_maximize); }
Result<void> Window::start_dragging() const { return on_main(&WindowHost::start_dragging); }

Result<void> Window::set_theme(std::optional<std::string> theme) const {
  auto host = host_;
  return flatten(app_->call_on_main([host, theme] { return host->set_theme(theme); }));
}

Result<void> Window::set_fullscreen(bool fullscreen) const {
  auto host = host_;
  return flatten(
      app_->call_on_main([host, fullscreen] { return host->set_fullscreen(fullscreen); }));
}

Result<WindowSnapshot> Window::snapshot() const {
  auto host = host_;
  return app_->call_on_main([host] { return host->snapshot(); });
}

Result<bool> Window::is_visible() const {
  auto snap = QV_TRY(snapshot());
  return snap.visible;
}

Result<bool> Window::is_minimized() const {
  auto snap = QV_TRY(snapshot());
  return snap.minimized;
}

// A failed hop gives the same empty answer as a host that does not know.
std::optional<bool> Window::occluded() const {
  auto host = host_;
  auto value = app_->call_on_main([host] { return host->occluded(); });
  return value ? *value : std::nullopt;
}

}  // namespace quorvel::shell
