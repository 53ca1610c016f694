/*
 * Turns a window's geometry into a JSON entry keyed by its label, and back. Saving takes a
 * snapshot, merges its entry into the text already in the file and writes the whole atomically;
 * loading reads the bytes and gives nothing at the first value that does not fit. In both
 * directions the strict reader sees the text before nlohmann does. `fit_to_work_area` touches no
 * file: it works only on the state and area it is given.
 */
#include "platform/shell/window_state.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/state_file_read.h"
#include "platform/shell/shell.h"
#include "platform/shell/window.h"

namespace quorvel::shell {
namespace {

// A number written as 800.0 is refused, since nlohmann holds it as a float. Reading 64 bits first
// lets 3000000000 be seen as out of range instead of being cut to an int.
std::optional<int> int_member(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

bool window_state_tracked(std::string_view label) { return label == "main"; }

std::optional<SavedWindowState> parse_window_state(std::string_view text, std::string_view label) {
  // Only what the strict reader accepts (bounded depth) is handed to nlohmann.
  if (!json::parse_document(text)) return std::nullopt;
  auto root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;
  auto entry = root.find(std::string(label));
  if (entry == root.end() || !entry->is_object()) return std::nullopt;
  auto x = int_member(*entry, "x"), y = int_member(*entry, "y");
  auto width = int_member(*entry, "width"), height = int_member(*entry, "height");
  auto maximized = entry->find("maximized");
  // Negative positions are kept, as a monitor may lie left of or above the origin; a size must be
  // positive.
  if (!x || !y || !width || !height || *width <= 0 || *height <= 0) return std::nullopt;
  if (maximized == entry->end() || !maximized->is_boolean()) return std::nullopt;
  return SavedWindowState{*x, *y, *width, *height, maximized->get<bool>()};
}

std::string window_state_text(std::string_view existing, std::string_view label,
                              const SavedWindowState& state) {
  // The ordered type keeps the other entries in their places when the text is written back.
  nlohmann::ordered_json root;
  if (json::parse_document(existing))
    root = nlohmann::ordered_json::parse(existing, nullptr, /*allow_exceptions=*/false);
  // Reached with a null root when `existing` was refused, and also for valid JSON such as a list:
  // both start over with an empty object.
  if (!root.is_object()) root = nlohmann::ordered_json::object();
  root[std::string(label)] = {{"width", state.width},
                              {"height", state.height},
                              {"x", state.x},
                              {"y", state.y},
                              {"maximized", state.maximized}};
  return root.dump(2);
}

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& config_dir,
                                                  std::string_view label) {
  if (!window_state_tracked(label)) return std::nullopt;
  auto text = read_state_file_bytes(config_dir / kWindowStateFileName);
  if (!text || !*text) return std::nullopt;
  return parse_window_state(**text, label);
}

SavedWindowState fit_to_work_area(SavedWindowState window, bool has_position, const WorkArea& area,
                                  int min_width, int min_height) {
  if (area.width <= 0 || area.height <= 0) return window;
  // The minimum is applied last and so wins: on an area 600 wide with a minimum of 800, a width of
  // 1000 becomes 600, then 800.
  window.width = std::max(std::min(window.width, area.width), min_width);
  window.height = std::max(std::min(window.height, area.height), min_height);
  // Centring uses the size already cut: 1200 wide on an area 1920 wide from x 0 gives x 360.
  if (!has_position) {
    window.x = area.x + (area.width - window.width) / 2;
    window.y = area.y + (area.height - window.height) / 2;
  }
  // Inside the area where it fits; its top-left corner stays on screen where not.
  window.x = std::max(area.x, std::min(window.x, area.x + area.width - window.width));
  // With an area from y 30, 1000 high, a window 400 high at y 900 moves to 630. One held at 1200
  // by the minimum would get -170, and the outer max brings it to 30.
  window.y = std::max(area.y, std::min(window.y, area.y + area.height - window.height));
  return window;
}

// The position is the outer one, the size that of the content.
SavedWindowState window_state_of(const WindowSnapshot& snapshot) {
  return SavedWindowState{snapshot.x, snapshot.y, snapshot.width, snapshot.height,
                          snapshot.maximized};
}

Result<void> save_window_state(App& app) {
  auto window = app.window("main");
  if (!window) return ok();
  auto dir = QV_TRY(app.paths().config_dir());
  QV_TRY_VOID(create_private_dirs(dir));
  const auto path = dir / kWindowStateFileName;
  // What cannot be read is replaced; the window's own entry is all it keeps.
  std::string existing = read_state_file_bytes(path).value_or(std::nullopt).value_or("");
  // A failed snapshot ends the save before the file is touched.
  auto snapshot = window->snapshot();
  if (!snapshot) return fail(snapshot.error());
  SavedWindowState state = window_state_of(*snapshot);
  if (state.width <= 0 || state.height <= 0) return ok();  // never shown: nothing to keep
  return write_file_atomic(path, window_state_text(existing, "main", state));
}

}  // namespace quorvel::shell
