/*
 * Prepares question batches for the classifier and checks, reads and combines what comes back. A
 * large set is split into groups, each reply is stamped with its time and size, and the group
 * replies are merged into one reply of the same shape. answers_complete is the strict check of a
 * reply against its questions, while answer_probability and answer_choice fall back to zero or
 * empty. Lookups in replies go through member(), which gives null for a non-object too, so a
 * malformed reply is handled without exceptions.
 */
#include "workflow/intake/judge.h"

#include <fmt/format.h>

#include <cmath>

#include "workflow/stages/redaction.h"

namespace quorvel::workflow::intake {
namespace {

// Both ends of the range count. A NaN fails the comparisons and is refused too.
bool is_unit(const Json& value) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return number >= 0.0 && number <= 1.0;
}

// The pointer refers into `object`, so it is valid only while that member exists.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(std::string(name));
  return found == object.end() ? nullptr : &*found;
}

bool answer_well_formed(const Json& answer, const Json& question) {
  const Json* question_type = member(question, "type");
  const Json* answer_type = member(answer, "type");
  const Json null_value;
  // Absent types compare as null, so two missing types get past this comparison; the next check
  // refuses them.
  if ((answer_type ? *answer_type : null_value) != (question_type ? *question_type : null_value))
    return false;
  if (!question_type || !question_type->is_string()) return false;
  const auto& type = question_type->get_ref<const std::string&>();
  const Json* confidence = member(answer, "confidence");
  if (type == "choice") {
    const Json* choice = member(answer, "choice");
    return choice && choice->is_string() && confidence && is_unit(*confidence);
  }
  if (type == "noul") {
    const Json* noul = member(answer, "noul");
    return noul && is_unit(*noul);
  }
  if (type == "score") {
    const Json* score = member(answer, "score");
    // A score may be any finite number; only its confidence is held to 0 to 1.
    return score && score->is_number() && std::isfinite(score->get<double>()) && confidence &&
           is_unit(*confidence);
  }
  return false;
}

// Json stores a number built from a signed C++ integer as signed even when it is not negative, so
// the unsigned test alone would miss valid counts.
bool is_unsigned(const Json* value) {
  return value && (value->is_number_unsigned() ||
                   (value->is_number_integer() && value->get<std::int64_t>() >= 0));
}

}  // namespace

std::chrono::milliseconds hook_time_limit(std::string_view hook) {
  for (std::string_view slow : {"sensors", "caveats", "intake", "screen", "triage", "verify"}) {
    if (hook == slow) return std::chrono::milliseconds(8000);
  }
  return std::chrono::milliseconds(2500);
}

Json build_classifier_request(std::string_view model, const Json& state, const Json& questions) {
  return Json{{"model", std::string(model)}, {"questions", questions}, {"state", state}};
}

std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> stamp_measurements(Result<Json> result, Clock::MonotonicTime start,
                                std::uint64_t request_bytes, Clock::MonotonicTime now) {
  // A `now` at or before `start` counts as 0 ms, which also keeps the cast to unsigned below from
  // wrapping.
  const auto elapsed =
      now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
  if (!result) {
    return fail(fmt::format("{}; no answer after {} ms ({}-byte request)", result.error().text(),
                            elapsed, request_bytes));
  }
  // Indexing an array or a string by name would throw, so a reply that is not an object passes
  // through unstamped.
  if (result->is_object()) {
    (*result)["latencyMs"] = static_cast<std::uint64_t>(elapsed);
    (*result)["requestBytes"] = request_bytes;
  }
  return result;
}

bool answers_complete(const Json& reply, const Json& questions) {
  if (!questions.is_object() || questions.empty()) return false;
  const Json* answers = member(reply, "answers");
  const Json null_value;
  // A missing answer is checked as null and fails, so a reply without answers is refused at the
  // first question. Answers to ids that were not asked are ignored.
  for (const auto& [id, question] : questions.items()) {
    const Json* answer = answers ? member(*answers, id) : nullptr;
    if (!answer_well_formed(answer ? *answer : null_value, question)) return false;
  }
  return true;
}

// An absent answer reads as 0, the same as a certain no. The range is not checked here;
// answers_complete does that.
double answer_probability(const Json& answers, std::string_view id) {
  const Json* answer = member(answers, id);
  const Json* noul = answer ? member(*answer, "noul") : nullptr;
  return noul && noul->is_number() ? noul->get<double>() : 0.0;
}

// The two members are read independently: a valid choice without a confidence gives its label and
// 0.
std::pair<std::string, double> answer_choice(const Json& answers, std::string_view id) {
  const Json* answer = member(answers, id);
  const Json* choice = answer ? member(*answer, "choice") : nullptr;
  const Json* confidence = answer ? member(*answer, "confidence") : nullptr;
  return {choice && choice->is_string() ? choice->get<std::string>() : std::string(),
          confidence && confidence->is_number() ? confidence->get<double>() : 0.0};
}

Json redact_json_strings(const Json& value) { return stages::redact_json_strings(value); }

std::vector<Json> group_questions(const Json& questions) {
  if (!questions.is_object() || questions.size() <= kGroupSize) return {questions};
  std::vector<Json> groups;
  for (const auto& [id, question] : questions.items()) {
    // A group is opened only when a question needs it, so none is empty: 130 questions become
    // groups of 64, 64 and 2.
    if (groups.empty() || groups.back().size() == kGroupSize) groups.push_back(Json::object());
    groups.back()[id] = question;
  }
  return groups;
}

Json merge_replies(const std::vector<Json>& replies) {
  if (replies.empty()) return Json();
  // The first reply is the base, so a lone object reply comes back unchanged. The later ones are
  // folded in one by one.
  Json merged = replies.front();
  if (!merged.is_object()) merged = Json::object();
  for (std::size_t i = 1; i < replies.size(); ++i) {
    const Json& reply = replies[i];
    if (const Json* answers = member(reply, "answers"); answers && answers->is_object()) {
      if (!merged.contains("answers") || !merged["answers"].is_object())
        merged["answers"] = Json::object();
      // If an id occurs in two replies, the later answer replaces the earlier one.
      for (const auto& [id, answer] : answers->items()) merged["answers"][id] = answer;
    }
    // One uncalibrated reply marks the whole merge as uncalibrated; a later true does not reset
    // it.
    if (const Json* calibrated = member(reply, "calibrated");
        calibrated && calibrated->is_boolean() && !calibrated->get<bool>()) {
      merged["calibrated"] = false;
    }
    const Json* backend = member(reply, "backend");
    const Json later_backend = backend ? *backend : Json();
    // The backend follows the latest reply. A reply without one turns an earlier name into null;
    // if both lack it, no member is added.
    if (merged.value("backend", Json()) != later_backend) merged["backend"] = later_backend;
    const Json* mine = member(merged, "latencyMs");
    const Json* theirs = member(reply, "latencyMs");
    const bool mine_ok = is_unsigned(mine);
    const bool theirs_ok = is_unsigned(theirs);
    // Latency is the largest value, not the sum: 300 and 450 give 450. One unusable value counts
    // as 0, and null is written only when both are unusable.
    if (mine_ok || theirs_ok) {
      const std::uint64_t a = mine_ok ? mine->get<std::uint64_t>() : 0;
      const std::uint64_t b = theirs_ok ? theirs->get<std::uint64_t>() : 0;
      merged["latencyMs"] = std::max(a, b);
    } else {
      merged["latencyMs"] = nullptr;
    }
    const Json* bytes_a = member(merged, "requestBytes");
    const Json* bytes_b = member(reply, "requestBytes");
    // Sizes are added, unlike latencies: 1200 and 800 give 2000. An unusable size counts as 0.
    merged["requestBytes"] = (is_unsigned(bytes_a) ? bytes_a->get<std::uint64_t>() : 0) +
                             (is_unsigned(bytes_b) ? bytes_b->get<std::uint64_t>() : 0);
  }
  return merged;
}

}  // namespace quorvel::workflow::intake
