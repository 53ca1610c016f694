// The window module's one entry: the program finds it with dlsym.
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/shell/gtk/gtk_app.h"
#include "platform/shell/window_module.h"

extern "C" __attribute__((visibility("default"))) quorvel::shell::App* quorvel_new_window_app(
    quorvel::shell::ShellSettings* settings) {
  static_assert(
      std::is_same_v<decltype(&quorvel_new_window_app), quorvel::shell::WindowModuleEntry>);
  try {
    return new quorvel::shell::GtkApp(std::move(*settings));
  } catch (const std::exception&) {
    return nullptr;
  }
}
