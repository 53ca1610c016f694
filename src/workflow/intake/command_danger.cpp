/*
 * Puts the permission layer's danger questions about one shell command to the classifier and
 * returns the raw answers without judging them.
 */
#include "workflow/intake/command_danger.h"

#include "base/log.h"
#include "permissions/danger.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {

Json command_danger_questions() {
  Json questions = Json::object();
  for (const auto& question : permissions::kDangerQuestions) {
    questions[std::string(question.id)] = Json{{"type", "noul"}, {"instructions", question.text}};
  }
  return questions;
}

// The command is redacted and held to the character limit before it leaves this function, so the
// classifier never receives the full raw text of a long one.
Json command_danger_state(std::string_view command, std::string_view cwd) {
  return Json{{"command", stages::redact_and_clip(command, kCommandChars)}, {"cwd", cwd}};
}

std::optional<Json> judge_command_danger(const ClassifierBackend& classifier, std::string_view hook,
                                         std::string_view subject, std::string_view command,
                                         std::string_view cwd) {
  auto reply = run_judge(command_danger_state(command, cwd), command_danger_questions(), hook,
                         subject, classifier);
  if (!reply) {
    log::warn(kIntakeLogTarget, "[intake] {}: {}", hook, reply.error().text());
    return std::nullopt;
  }
  // Two kinds of absence stay apart: none means the batch failed, a JSON null means a reply came
  // without answers.
  return reply->is_object() ? reply->value("answers", Json()) : Json();
}

}  // namespace quorvel::workflow::intake
