/*
 * Turns the judge's reply into one Intake record. The intent answer decides whether there is a
 * record at all; the other answers are read leniently, so a missing or mistyped one becomes zero
 * or empty instead of failing the reading. The strongest risk answer supplies both a number and
 * its name, and strong constraint answers become fixed sentences.
 */
#include "workflow/intake/intake_reading.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace quorvel::workflow::intake {
namespace {

constexpr std::array<std::string_view, 5> kRiskQuestions = {
    "concurrency", "long_horizon", "multi_repo", "migration", "auth_billing_infra"};

struct ConstraintLine {
  std::string_view question;
  std::string_view text;
};
constexpr std::array<ConstraintLine, 4> kConstraints = {{
    {"forbids_commit", "the user said not to commit or push"},
    {"wants_test", "the user asked for a test or a proof"},
    {"protects_paths", "the user named paths that must not change"},
    {"wants_visible_check", "the user asked for a check in the running app"},
}};

// How far the most probable intent leads the runner-up: 0.7, 0.2 and 0.1 give 0.5. A single
// numeric probability is its own lead, and none gives 0. The contains checks matter because
// operator[] on a const Json must not be given a missing key.
double intent_margin(const Json& answers) {
  if (!answers.is_object() || !answers.contains("intent")) return 0.0;
  const Json& intent = answers["intent"];
  if (!intent.is_object() || !intent.contains("probabilities") ||
      !intent["probabilities"].is_object()) {
    return 0.0;
  }
  std::vector<double> values;
  for (const auto& [label, value] : intent["probabilities"].items()) {
    if (value.is_number()) values.push_back(value.get<double>());
  }
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end(), std::greater<>());
  return values[0] - (values.size() > 1 ? values[1] : 0.0);
}

}  // namespace

std::optional<Intake> build_intake_reading(const Json& reply) {
  // value() throws on anything but an object, so a reply of another kind becomes null answers and
  // then ends at the intent check.
  const Json answers = reply.is_object() ? reply.value("answers", Json()) : Json();
  auto [intent, confidence] = answer_choice(answers, "intent");
  if (intent != "change" && intent != "investigate" && intent != "question") return std::nullopt;
  Intake reading;
  reading.intent = std::move(intent);
  reading.intent_confidence = confidence;
  reading.intent_margin = intent_margin(answers);
  double hard = answer_probability(answers, kRiskQuestions[0]);
  std::string_view signal = kRiskQuestions[0];
  // When no risk question was answered, they all read 0 and the signal is the last name in the
  // table, so hard_signal is never empty.
  for (std::string_view question : kRiskQuestions) {
    const double value = answer_probability(answers, question);
    // The last of equal highest values names the signal.
    if (value >= hard) {
      hard = value;
      signal = question;
    }
  }
  reading.hard = hard;
  reading.hard_signal = std::string(signal);
  reading.native_ui = answer_probability(answers, "needs_native_ui");
  auto [route, route_confidence] = answer_choice(answers, "route");
  reading.route = std::move(route);
  reading.route_confidence = route_confidence;
  // The threshold is inclusive: 0.7 adds the sentence, 0.69 does not. The sentences keep the
  // table's order.
  for (const auto& line : kConstraints) {
    if (answer_probability(answers, line.question) >= 0.7)
      reading.constraints.emplace_back(line.text);
  }
  reading.check_proves = answer_probability(answers, "check_proves");
  reading.confined = answer_probability(answers, "confined");
  reading.subtle = answer_probability(answers, "subtle");
  if (reply.is_object() && reply.contains("model") && reply["model"].is_string()) {
    reading.model = reply["model"].get<std::string>();
  }
  return reading;
}

}  // namespace quorvel::workflow::intake
