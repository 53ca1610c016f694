// The session manager's log targets, each named once. The texts are what the
// log file shows in its target column; searches and tests read them, so they
// stay as they are.
#pragma once

#include <string_view>

#include "attachments/prompt_attachments.h"
#include "harness/log_targets.h"

namespace quorvel::session {

// "qib_lib::session", shared with the harness's cloud launch.
using harness::kSessionLogTarget;
inline constexpr std::string_view kTitleLogTarget = "qib_lib::title";
inline constexpr std::string_view kIdleLogTarget = "qib_lib::session::idle";
// Reply pictures log with the attachments they become.
using attachments::kAttachmentsLogTarget;

}  // namespace quorvel::session
