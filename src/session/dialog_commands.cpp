// `answer_questions` and `respond_permission`: the interface's answers to the
// questions and permission cards open on a session's dialog desk; and
// `list_open_dialogs`, the cards still open, for a page that was just loaded.
#include <optional>
#include <string>

#include "events/agent_event.h"
#include "harness/desk.h"
#include "session/commands.h"
#include "session/session_manager.h"

namespace quorvel::session {
namespace {

using command::CommandKind;
using command::Json;
using command::make_command;
using namespace command::arg;

constexpr auto kManager = state<SessionManager>("manager");

// One answer: a string member as it is, any other value as its JSON text;
// none when `answers` is empty.
std::optional<std::string> first_answer(const Json& answers) {
  for (const auto& [name, value] : answers.items()) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return std::nullopt;
}

// `answers` as given: a missing key is refused here, null and every other
// value that is not an object by the command.
struct AnswersArgument {
  using Value = Json;
  Result<Value> read(command::CallArguments& call) const {
    auto member = command::arg::find_member(call, "answers");
    if (!member) return fail(member.error());
    if (*member == nullptr) return fail(command::missing_key_error(call.command, "answers"));
    return **member;
  }
  command::ArgumentInfo info() const {
    return command::argument_info("answers", command::ArgumentKind::kAnyJson);
  }
};
constexpr AnswersArgument answers_argument() { return {}; }

}  // namespace

Result<void> answer_on_session_desk(
    SessionManager& manager, std::string_view session_id,
    const std::function<Result<void>(std::string_view desk_id)>& answer) {
  if (harness::lookup_desk(session_id)) return answer(session_id);
  return manager.with_live_runtime(session_id, [&](const std::string& runtime_id) -> Result<void> {
    if (!harness::lookup_desk(runtime_id)) return fail(std::string(kNoPiForDialog));
    return answer(runtime_id);
  });
}

void add_dialog_commands(std::vector<command::Command>& commands) {
  commands.push_back(make_command(
      "answer_questions", CommandKind::kAsynchronous,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
         const std::string& request_id, const Json& answers) -> Result<void> {
        // Refused as the argument layer refuses any ill-typed argument.
        if (!answers.is_object()) {
          return fail(command::invalid_argument_error(
              "answers", "answer_questions",
              command::invalid_type(answers, "a map").error().text()));
        }
        return answer_on_session_desk(*manager, session_id, [&](std::string_view desk_id) {
          return harness::answer_question_dialog(desk_id, request_id, first_answer(answers));
        });
      },
      kManager, text("sessionId"), text("requestId"), answers_argument()));
  commands.push_back(make_command(
      "respond_permission", CommandKind::kAsynchronous,
      [](const std::shared_ptr<SessionManager>& manager, const std::string& session_id,
         const std::string& request_id, const std::string& option_id,
         const std::optional<std::string>& reason) -> Result<void> {
        return answer_on_session_desk(*manager, session_id, [&](std::string_view desk_id) {
          return harness::respond_permission_card(desk_id, request_id, option_id, reason);
        });
      },
      kManager, text("sessionId"), text("requestId"), text("optionId"), optional_text("reason")));
  // The events that showed them, as "agent_event" carried them.
  commands.push_back(
      make_command("list_open_dialogs", CommandKind::kAsynchronous, []() -> Result<Json> {
        Json shown = Json::array();
        for (const auto& event : harness::open_dialog_events())
          shown.push_back(Json::parse(events::serialize_agent_event(event)));
        return shown;
      }));
}

}  // namespace quorvel::session
