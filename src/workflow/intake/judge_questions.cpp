/*
 * Checks a set of questions and builds a new one from the parts it accepts.
 * validate_judge_questions tests the size of the set, then sends each question through rebuild,
 * which checks id, instructions and type in that order and hands choice and score criteria to
 * their own builders. A failure at any step returns early through QV_TRY, so a partly built set
 * never gets out.
 */
#include "workflow/intake/judge_questions.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {
namespace {

constexpr std::size_t kIdBytes = 40;
constexpr std::size_t kInstructionBytes = 500;
constexpr std::size_t kCriterionChars = 500;

// The explicit ranges admit only ASCII and do not depend on the locale. An id of 40 bytes passes,
// one of 41 does not.
bool short_identifier(std::string_view id) {
  if (id.empty() || id.size() > kIdBytes) return false;
  for (char c : id) {
    const bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

// A value that is not a string is treated as empty text, not as an error.
std::string clipped(const Json& value) {
  return stages::redact_and_clip(
      value.is_string() ? value.get_ref<const std::string&>() : std::string(), kCriterionChars);
}

// Needs `question` to be an object; rebuild has established that by finding instructions in it.
Result<Json> choice_criteria(const std::string& id, const Json& question) {
  const auto criteria = question.find("criteria");
  if (criteria == question.end() || !criteria->is_object()) {
    return fail(fmt::format("choice {} needs labelled criteria", id));
  }
  if (criteria->size() < 2 || criteria->size() > 8) {
    return fail(fmt::format("choice {} needs 2 to 8 labelled criteria", id));
  }
  Json built = Json::object();
  for (const auto& [label, criterion] : criteria->items()) {
    Json what;
    // Plain text and an object with "what" both come out as {"what": text}. Other members of the
    // object are left behind, and any other form counts as empty text.
    if (criterion.is_string()) {
      what = criterion;
    } else if (criterion.is_object() && criterion.contains("what")) {
      what = criterion["what"];
    }
    built[label] = Json{{"what", clipped(what)}};
  }
  return built;
}

Result<Json> score_levels(const std::string& id, const Json& question) {
  const auto criteria = question.find("criteria");
  if (criteria == question.end() || !criteria->is_array()) {
    return fail(fmt::format("score {} needs levels in criteria", id));
  }
  if (criteria->size() < 2 || criteria->size() > 6) {
    return fail(fmt::format("score {} needs 2 to 6 levels", id));
  }
  // The array order is kept, so a level's position stays what the asker wrote.
  Json levels = Json::array();
  for (const auto& level : *criteria) levels.push_back(clipped(level));
  return levels;
}

Result<Json> rebuild(const std::string& id, const Json& question) {
  // The id is checked first because the later messages print it as it is. Here it is printed as
  // escaped JSON with invalid UTF-8 replaced, since it may hold any bytes.
  if (!short_identifier(id)) {
    return fail(fmt::format("question id {} must be a short identifier",
                            Json(id).dump(-1, ' ', false, Json::error_handler_t::replace)));
  }
  const Json* instructions = question.is_object() && question.contains("instructions")
                                 ? &question["instructions"]
                                 : nullptr;
  const std::string_view text = instructions && instructions->is_string()
                                    ? text::trim(instructions->get_ref<const std::string&>())
                                    : std::string_view();
  // Absent, non-string and blank instructions all arrive here as empty text. Getting past this
  // also proves that `question` is an object, which the criteria builders rely on.
  if (text.empty()) return fail(fmt::format("question {} needs instructions", id));
  if (text.size() > kInstructionBytes)
    return fail(fmt::format("question {}'s instructions are too long", id));
  const std::string type = question.contains("type") && question["type"].is_string()
                               ? question["type"].get<std::string>()
                               : "";
  // Json copies the text, so the result does not depend on the view into `question`. Members not
  // named here are dropped.
  Json built = {{"type", type}, {"instructions", text}};
  // Criteria sent with a noul question are dropped without an error.
  if (type == "noul") return built;
  if (type == "choice") {
    built["criteria"] = QV_TRY(choice_criteria(id, question));
    return built;
  }
  if (type == "score") {
    built["criteria"] = QV_TRY(score_levels(id, question));
    return built;
  }
  return fail(fmt::format("question {} needs type noul, choice or score", id));
}

}  // namespace

Result<Json> validate_judge_questions(const Json& questions) {
  if (!questions.is_object()) return fail(std::string("judge needs questions keyed by id"));
  if (questions.empty()) return fail(std::string("judge needs at least one question"));
  if (questions.size() > kDriverQuestionLimit) {
    return fail(fmt::format("judge takes at most {} questions per call", kDriverQuestionLimit));
  }
  Json out = Json::object();
  for (const auto& [id, question] : questions.items()) out[id] = QV_TRY(rebuild(id, question));
  return out;
}

}  // namespace quorvel::workflow::intake
