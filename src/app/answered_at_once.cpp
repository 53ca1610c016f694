#include "app/answered_at_once.h"

#include "base/json_codec.h"
#include "base/paths.h"
#include "base/text.h"
#include "events/context_breakdown_registry.h"
#include "store/chat_searches.h"

namespace quorvel::app {

using command::Command;
using command::CommandKind;
using command::Json;
using command::make_command;
namespace arg = command::arg;

Result<std::string> user_documents_dir(
    const std::function<std::optional<std::string>(std::string_view)>& environment) {
  const auto home = paths::user_home_dir_given(
      environment ? environment("HOME") : shell::Paths::process_environment("HOME"));
  if (!home) return fail(std::string(kNoDocumentsFolder));
  return text::to_valid_utf8((*home / "Documents").string());
}

void add_answered_at_once_commands(std::vector<Command>& commands) {
  constexpr CommandKind kAtOnce = CommandKind::kSynchronous;
  // The same rule as the asset protocol: the scope judges the canonical path
  // (every link resolved relative to its own folder), so the answer is about
  // the file the protocol would serve.
  commands.push_back(make_command(
      "asset_allowed", kAtOnce,
      [](shell::App* app, const std::string& path) -> Result<Json> {
        return app->asset_scope().is_allowed(path);
      },
      arg::app(), arg::text("path")));
  commands.push_back(make_command("user_documents_dir", kAtOnce, []() -> Result<Json> {
    return Json(QV_TRY(user_documents_dir()));
  }));
  commands.push_back(make_command(
      "get_context_breakdown", kAtOnce,
      [](const std::string& session_id) { return events::context_breakdown_of(session_id); },
      arg::text("sessionId")));
  commands.push_back(make_command("cancel_chat_search", kAtOnce, []() -> Result<Json> {
    store::chat_search_generation().fetch_add(1);
    return Json(nullptr);
  }));
}

}  // namespace quorvel::app
