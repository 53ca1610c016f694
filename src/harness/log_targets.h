// The harness's log targets, each named once. The texts are what the log
// file shows in its target column; searches and tests read them, so they
// stay as they are.
#pragma once

#include <string_view>

#include "events/parse_failure_log.h"

namespace quorvel::harness {

// The harness's own lines; the event model's parse-failure lines use it too.
inline constexpr std::string_view kPiLogTarget = events::kHarnessLogTarget;
inline constexpr std::string_view kDeskLogTarget = "qib_lib::harness::pi::desk";
inline constexpr std::string_view kModelsLogTarget = "qib_lib::harness::pi::models";
inline constexpr std::string_view kCommandsLogTarget = "qib_lib::harness::pi::commands";
inline constexpr std::string_view kProbeLogTarget = "qib_lib::harness::pi::probe";
inline constexpr std::string_view kChildLogTarget = "qib_lib::harness::pi::child";
inline constexpr std::string_view kChildEnvLogTarget = "qib_lib::harness::child_env";
inline constexpr std::string_view kIndexLogTarget = "qib_lib::nimbra_index";
inline constexpr std::string_view kBinpathLogTarget = "qib_lib::binpath";
inline constexpr std::string_view kMcpLogTarget = "qib_lib::mcp";
// The session manager's target (session/log_targets.h); a cloud launch logs
// its session lines under it.
inline constexpr std::string_view kSessionLogTarget = "qib_lib::session";

}  // namespace quorvel::harness
