// The saved size, position and maximized flag of the main window, kept in
// ".window-state.json" in the configuration folder and restored when the
// window is made. Only the window labelled exactly "main" is saved or
// restored; visibility, decorations and full screen never are.
//
// Threads: `save_window_state` reads the window through the main thread, so
// call it from any thread but the main one, or from the main thread's own
// handlers (the window calls then run inline). The file helpers are pure.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::shell {

class App;
struct WindowSnapshot;

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

struct SavedWindowState {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
};

// The windows whose state is kept: exactly "main".
bool window_state_tracked(std::string_view label);

// The state of `label` in the file's text; nothing when the file, the entry
// or one of its values is missing or malformed (a bad file never stops the
// window from opening).
std::optional<SavedWindowState> parse_window_state(std::string_view text, std::string_view label);
// The file's text with `label` set to `state`; other entries of `existing`
// are kept when it is readable.
std::string window_state_text(std::string_view existing, std::string_view label,
                              const SavedWindowState& state);

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& config_dir,
                                                  std::string_view label);
// Writes the main window's current state (a no-op without a main window).
Result<void> save_window_state(App& app);

SavedWindowState window_state_of(const WindowSnapshot& snapshot);

// The part of a monitor that windows may cover (without panels and docks).
struct WorkArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window cut to fit `area` and moved inside it, so that neither a first
// window nor one restored from a larger screen runs off the monitor. A window
// with no kept position is centred. A window never becomes smaller than
// `min_width` x `min_height`, even on a smaller area.
SavedWindowState fit_to_work_area(SavedWindowState window, bool has_position, const WorkArea& area,
                                  int min_width, int min_height);

}  // namespace quorvel::shell
