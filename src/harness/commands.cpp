/*
 * Appends three asynchronous commands to a table that the caller owns, each a lambda without
 * captures followed by the declarations of its JSON arguments. The declarations stand in the order
 * of the lambda's parameters and must be changed together with them. The two note commands check
 * the session id, find the app data directory and pass both on, so an error from any step becomes
 * the command's result.
 */
#include "harness/commands.h"

#include <optional>
#include <string>

#include "base/app_data_dir.h"
#include "harness/agent_availability.h"
#include "harness/context_notes.h"

namespace quorvel::harness {

void add_harness_commands(std::vector<command::Command>& commands) {
  using namespace command::arg;
  commands.push_back(
      command::make_command("agent_availability", command::CommandKind::kAsynchronous,
                            []() -> Result<command::Json> { return agent_availability(); }));
  commands.push_back(command::make_command(
      "list_context_notes", command::CommandKind::kAsynchronous,
      [](const std::string& session_id,
         const std::optional<std::uint64_t>& cursor) -> Result<command::Json> {
        // Checked first, so a malformed id fails before the data directory is looked up.
        if (!is_task_identity(session_id)) return fail(std::string(kInvalidTaskIdentity));
        const auto base = QV_TRY(app_data_dir());
        // Without a cursor the listing starts at the first entry.
        return list_context_notes(base, session_id, cursor.value_or(0));
      },
      text("sessionId"), optional_u64("cursor")));
  commands.push_back(command::make_command(
      "read_context_note", command::CommandKind::kAsynchronous,
      [](const std::string& session_id, const std::string& path, const std::string& revision,
         const std::optional<std::uint64_t>& offset) -> Result<command::Json> {
        if (!is_task_identity(session_id)) return fail(std::string(kInvalidTaskIdentity));
        const auto base = QV_TRY(app_data_dir());
        // Without an offset the first chunk is read; the reply's nextOffset is the value for the
        // following call.
        return read_context_note(base, session_id, path, revision, offset.value_or(0));
      },
      text("sessionId"), text("path"), text("revision"), optional_u64("offset")));
}

}  // namespace quorvel::harness
