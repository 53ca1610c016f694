// The context-window cap as `pi` sees it: per-model "contextWindow"
// overrides written into `pi`'s "models.json" in the agent directory for
// every model whose own window is above the cap, and taken back when the cap
// changes or is turned off. "quorvel-window-cap.json" beside it records each
// override written (the value and the model's own window), so that only
// overrides still as written are ever taken back; one the user or `pi`
// changed is left alone. A process-wide stamp of the inputs (the cap, the
// known windows and the three files' metadata) spares the work while
// nothing has changed.
//
// Threads: any; blocks on the file system. Callers serialise the edits with
// the agent-files lock (`prepare_pi_child_env` does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "settings/agent_providers.h"
#include "settings/providers.h"

namespace quorvel::harness {

inline constexpr std::string_view kModelsFile = "models.json";
inline constexpr std::string_view kModelsStoreFile = "models-store.json";
inline constexpr std::string_view kWindowCapRecordFile = "quorvel-window-cap.json";

// Provider, then model id, then window in tokens.
using WindowMap = std::map<std::string, std::map<std::string, std::uint64_t>>;

struct WindowCapInputs {
  std::optional<std::uint64_t> cap;
  // The windows the model catalogue knows; asked only when a cap is given.
  std::function<WindowMap()> known;
};

// The catalogue rows with a window, less those of the custom providers.
WindowMap known_context_windows(const std::vector<settings::Model>& catalogue,
                                const settings::ProvidersMap& custom);

// "inode:size:mtime.ns:ctime.ns", or the error's kind ("NotFound").
std::string file_stamp(const std::filesystem::path& path);
std::string window_cap_fingerprint(const std::filesystem::path& agent_dir,
                                   std::optional<std::uint64_t> cap, const WindowMap& known);

// None for a missing or blank file; "couldn't read {}", "{} does not parse".
Result<std::optional<nlohmann::json>> read_optional_json(const std::filesystem::path& path);
// Two-space indented, a newline at the end, through the atomic writer.
Result<void> write_json_file(const std::filesystem::path& path, const nlohmann::json& value);

Result<void> apply_window_cap(const std::filesystem::path& agent_dir,
                              std::optional<std::uint64_t> cap, const WindowMap& known);
// `apply_window_cap` unless the stamp shows nothing has changed since the
// last success.
Result<void> apply_window_cap_if_changed(const std::filesystem::path& agent_dir,
                                         const WindowCapInputs& inputs);
void reset_window_cap_stamp();

}  // namespace quorvel::harness
