/*
 * Turns a classifier's JSON reply into rows for the judgement store. batch_rows reads the
 * batch-wide fields, passes the answers to judgement_rows to get one row each, then stamps the
 * shared fields on the result. card_outcome_rows takes the same path with a question and answer it
 * builds itself, so a user's decision is stored in the same shape as a classifier's answer.
 * Malformed input gives fewer rows or emptier fields, not an error.
 */
#include "workflow/intake/judgement_rows.h"

namespace quorvel::workflow::intake {
namespace {

// Reads an optional count from the reply. A missing field, a negative number such as -5, a
// fraction such as 12.5 or a string gives none, so the row shows no measurement rather than a
// false zero.
std::optional<std::int64_t> non_negative(const Json& reply, const char* name) {
  if (!reply.is_object() || !reply.contains(name)) return std::nullopt;
  const Json& value = reply[name];
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::vector<store::JudgementRow> judgement_rows(std::string_view hook, std::string_view subject,
                                                const Json& questions, const Json& answers,
                                                std::string_view backend, std::uint64_t at_ms) {
  std::vector<store::JudgementRow> rows;
  if (!questions.is_object() || !answers.is_object()) return rows;
  // The questions drive the loop, so an answer to a question that was not asked is dropped.
  for (const auto& [id, question] : questions.items()) {
    const auto found = answers.find(id);
    if (found == answers.end()) continue;
    const Json& answer = *found;
    store::JudgementRow row;
    row.at = at_ms;
    row.subject = std::string(subject);
    row.hook = std::string(hook);
    row.question = id;
    row.backend = std::string(backend);
    // An answer that is not an object still gets a row, with only the identifying fields set.
    if (answer.is_object()) {
      if (answer.contains("type") && answer["type"].is_string()) row.kind = answer["type"];
      // "noul" wins over "score" when both are numbers: {"noul": 0.8, "score": 2} stores 0.8. A
      // non-numeric "noul" falls through to "score".
      if (answer.contains("noul") && answer["noul"].is_number()) {
        row.value = answer["noul"].get<double>();
      } else if (answer.contains("score") && answer["score"].is_number()) {
        row.value = answer["score"].get<double>();
      }
      if (answer.contains("choice") && answer["choice"].is_string())
        row.choice = answer["choice"].get<std::string>();
      if (answer.contains("confidence") && answer["confidence"].is_number())
        row.confidence = answer["confidence"].get<double>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<store::JudgementRow> batch_rows(const Json& reply, std::string_view hook,
                                            std::string_view subject, const Json& questions,
                                            std::uint64_t at_ms) {
  const bool has_backend =
      reply.is_object() && reply.contains("backend") && reply["backend"].is_string();
  const std::string backend =
      has_backend ? reply["backend"].get<std::string>() : std::string(kBackendPrimary);
  // Without answers this is null, which judgement_rows turns into an empty list.
  const Json answers = reply.is_object() && reply.contains("answers") ? reply["answers"] : Json();
  auto rows = judgement_rows(hook, subject, questions, answers, backend, at_ms);
  const auto latency = non_negative(reply, "latencyMs");
  const auto bytes = non_negative(reply, "requestBytes");
  std::optional<std::string> model;
  if (reply.is_object() && reply.contains("model") && reply["model"].is_string())
    model = reply["model"].get<std::string>();
  // These figures belong to the whole batch: three answers from a 420 ms call each carry 420, so
  // summing them over rows counts the call three times.
  for (auto& row : rows) {
    row.latency_ms = latency;
    row.request_bytes = bytes;
    row.model = model;
  }
  return rows;
}

std::vector<store::JudgementRow> card_outcome_rows(std::string_view subject, bool denied,
                                                   std::uint64_t at_ms) {
  // The empty "denied" question is there because judgement_rows keeps only answers whose id was
  // asked.
  return judgement_rows("card", subject, Json{{"denied", Json::object()}},
                        Json{{"denied", {{"type", "outcome"}, {"noul", denied ? 1.0 : 0.0}}}},
                        "reader", at_ms);
}

}  // namespace quorvel::workflow::intake
