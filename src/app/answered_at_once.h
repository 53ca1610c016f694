// The application shell's own commands: those answered at once on the
// thread that delivers the call (`asset_allowed`, `user_documents_dir`), and
// the life-cycle commands (`window_presentation_state`, `confirm_quit`,
// `dismiss_quit`, answered at once, and `get_keep_awake`, a task).
//
// Called once, by the dispatch, when it builds its table. The commands'
// bodies may be called from the threads their kind says.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::app {

inline constexpr std::string_view kNoDocumentsFolder = "could not find the Documents folder";

void add_answered_at_once_commands(std::vector<command::Command>& commands);
void add_lifecycle_commands(std::vector<command::Command>& commands);

// The Documents folder in the user's home: `HOME` when set and not empty,
// else the account's home folder from the user database. The folder need not
// exist. `environment` reads one variable (the process's when unset).
Result<std::string> user_documents_dir(
    const std::function<std::optional<std::string>(std::string_view)>& environment = {});

}  // namespace quorvel::app
