/*
 * Groups judgement rows by hook and question family, then reports for each group how the scores
 * are spread and how well they matched the known outcomes. calibrate_judgements fills the groups,
 * and question_view turns each into JSON, looking up the threshold policy and trying other
 * thresholds against the recorded outcomes. Scores are clamped to 0 to 1 when they enter a group,
 * and the later steps rely on that.
 */
#include "workflow/stages/calibration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::ordered_json;

bool is_calibrated_kind(std::string_view kind) { return kind == "noul" || kind == "choice"; }

// The bin of a score, 0 to 9: 0.72 falls in 7, and 1.0, which would give 10, is capped to 9. The
// score must be finite and not negative, or the cast to an unsigned type is undefined.
std::size_t tenth(double v) {
  return std::min<std::size_t>(static_cast<std::size_t>(std::floor(v * 10)), 9);
}

// `values` holds every usable score, `pairs` only those of a calibrated kind with a known outcome,
// so `pairs` is never the longer. `last_at` starts at the minimum so that the first row's time
// replaces it.
struct Group {
  std::string kind;
  std::int64_t last_at = std::numeric_limits<std::int64_t>::min();
  std::vector<double> values;
  std::vector<std::pair<double, bool>> pairs;
  std::set<std::string> models;
  std::map<std::string, std::uint32_t> choices;
  std::uint32_t uncalibrated = 0;
  std::uint32_t cached = 0;
};

// A score equal to the threshold fires in either direction, and each score either fires or is
// quiet, never both.
struct Cut {
  double threshold;
  bool fires_above;
  bool fires(double v) const { return fires_above ? v >= threshold : v <= threshold; }
  bool quiet(double v) const { return fires_above ? v < threshold : v > threshold; }
};

Json share_or_null(std::size_t part, std::size_t whole) {
  return whole == 0 ? Json(nullptr) : Json(static_cast<double>(part) / static_cast<double>(whole));
}

// The mean of the hit rates on true and on false outcomes, so that the commoner outcome cannot
// dominate. With 8 of 10 true ones firing and 15 of 30 false ones quiet it is (0.8 + 0.5) / 2 =
// 0.65. Both counts must be above zero.
double balanced_accuracy(const std::vector<std::pair<double, bool>>& pairs, const Cut& cut,
                         double positives, double negatives) {
  double true_positive = 0;
  double true_negative = 0;
  for (const auto& [v, o] : pairs) {
    if (o && cut.fires(v)) ++true_positive;
    if (!o && cut.quiet(v)) ++true_negative;
  }
  return (true_positive / positives + true_negative / negatives) / 2;
}

Json suggested_threshold(const std::vector<std::pair<double, bool>>& pairs, const Cut& cut) {
  std::size_t positives = 0;
  std::size_t fired = 0;
  for (const auto& [v, o] : pairs) {
    positives += o ? 1 : 0;
    fired += cut.fires(v) ? 1 : 0;
  }
  const std::size_t negatives = pairs.size() - positives;
  // No suggestion without both outcomes, or with fewer than ten scores on either side of the
  // present threshold.
  if (positives == 0 || negatives == 0 || fired < 10 || pairs.size() - fired < 10) return nullptr;
  const double base =
      balanced_accuracy(pairs, cut, static_cast<double>(positives), static_cast<double>(negatives));
  double best = base;
  double best_cut = cut.threshold;
  // Tries 0.05 to 0.95 in steps of 0.05.
  for (int k = 1; k <= 19; ++k) {
    const double u = k / 20.0;
    const double accuracy =
        balanced_accuracy(pairs, {u, cut.fires_above}, static_cast<double>(positives),
                          static_cast<double>(negatives));
    // The margin keeps rounding noise from counting as a gain; on a tie the earlier choice stays,
    // the present threshold first of all.
    if (accuracy > best + 1e-9) {
      best = accuracy;
      best_cut = u;
    }
  }
  // Only a clear move for a clear gain is suggested. From threshold 0.5 at accuracy 0.70, a best
  // cut of 0.65 at 0.76 qualifies; a best cut of 0.55 does not, however accurate, and no runner-up
  // is tried.
  if (std::abs(best_cut - cut.threshold) >= 0.1 && best >= base + 0.05) return best_cut;
  return nullptr;
}

Json question_view(const std::string& hook, const std::string& family, const Group& group) {
  std::string q0 = family;
  // Policies are looked up by a concrete question, so the family "item_*" is asked about as
  // "item_0".
  std::replace(q0.begin(), q0.end(), '*', '0');
  const auto policy = store::judgement_calibration_policy(hook, q0);
  // Stays empty without a counted policy or for a kind that is not calibrated. Then the threshold,
  // the suggestion and both shares are null, and `fired` and `near` stay 0.
  std::optional<Cut> cut;
  if (policy && !policy->uncounted && is_calibrated_kind(group.kind))
    cut = Cut{policy->threshold, policy->fires_above};

  std::array<std::uint32_t, 10> histogram{};
  double sum = 0;
  std::uint32_t fired = 0;
  std::uint32_t near = 0;
  for (double v : group.values) {
    ++histogram[tenth(v)];
    sum += v;
    if (cut && cut->fires(v)) ++fired;
    if (cut && std::abs(v - cut->threshold) <= 0.1) ++near;
  }
  Json brier = nullptr;
  if (!group.pairs.empty()) {
    double total = 0;
    // The Brier score, the mean squared gap between score and outcome, where 0 is perfect: 0.8
    // with a true outcome and 0.4 with a false one give (0.04 + 0.16) / 2 = 0.10.
    for (const auto& [v, o] : group.pairs) total += (v - (o ? 1.0 : 0.0)) * (v - (o ? 1.0 : 0.0));
    brier = total / static_cast<double>(group.pairs.size());
  }
  Json fired_true = nullptr;
  Json quiet_true = nullptr;
  if (cut) {
    // Counts how often the outcome was true on each side of the cut; a useful threshold shows a
    // high share among the firing and a low one among the quiet.
    std::size_t firing = 0, firing_true = 0, quiet = 0, quiet_true_count = 0;
    for (const auto& [v, o] : group.pairs) {
      if (cut->fires(v)) {
        ++firing;
        firing_true += o ? 1 : 0;
      }
      if (cut->quiet(v)) {
        ++quiet;
        quiet_true_count += o ? 1 : 0;
      }
    }
    fired_true = share_or_null(firing_true, firing);
    quiet_true = share_or_null(quiet_true_count, quiet);
  }
  Json reliability = Json::array();
  for (std::size_t k = 0; k < 10; ++k) {
    std::size_t count = 0, observed = 0;
    double predicted = 0;
    for (const auto& [v, o] : group.pairs) {
      // Uses the same bins as the histogram, but over scores with outcomes only. Scores 0.72 and
      // 0.78 with one true outcome give the bin 0.7 to 0.8 a predicted 0.75 and an observed 0.5;
      // empty bins are left out.
      if (tenth(v) != k) continue;
      ++count;
      predicted += v;
      observed += o ? 1 : 0;
    }
    if (count == 0) continue;
    reliability.push_back(
        Json{{"lo", static_cast<double>(k) / 10},
             {"hi", static_cast<double>(k + 1) / 10},
             {"count", count},
             {"predicted", predicted / static_cast<double>(count)},
             {"observed", static_cast<double>(observed) / static_cast<double>(count)}});
  }
  Json choices = Json::object();
  for (const auto& [choice, count] : group.choices) choices[choice] = count;
  const auto label = store::judgement_outcome_label(hook, q0);
  const std::uint32_t count = static_cast<std::uint32_t>(group.values.size());
  return Json{{"hook", hook},
              {"question", family},
              {"kind", group.kind},
              {"count", count},
              {"uncalibrated", group.uncalibrated},
              {"cached", group.cached},
              {"mean", count == 0 ? 0.0 : sum / count},
              {"histogram", histogram},
              {"threshold", cut ? Json(cut->threshold) : Json(nullptr)},
              {"firesAbove", cut ? cut->fires_above : true},
              {"fired", fired},
              {"nearThreshold", near},
              {"choices", std::move(choices)},
              {"outcomeLabel", label ? Json(*label) : Json(nullptr)},
              {"outcomes", group.pairs.size()},
              {"brier", std::move(brier)},
              {"firedTrue", std::move(fired_true)},
              {"suggestedThreshold", cut ? suggested_threshold(group.pairs, *cut) : Json(nullptr)},
              {"quietTrue", std::move(quiet_true)},
              {"reliability", std::move(reliability)},
              {"lastAt", group.last_at},
              {"models", std::vector<std::string>(group.models.begin(), group.models.end())}};
}

}  // namespace

// Joins numbered questions into one family: "item_12" becomes "item_*" and "c3" becomes "c*".
// Names such as "q3", or "item_" without digits, stay as they are.
std::string question_family(std::string_view question) {
  std::string_view rest = question;
  while (!rest.empty() && rest.back() >= '0' && rest.back() <= '9') rest.remove_suffix(1);
  if (rest.size() < question.size() && (rest.ends_with('_') || rest == "c"))
    return std::string(rest) + "*";
  return std::string(question);
}

Json calibrate_judgements(const std::vector<CalibrationRow>& rows, bool truncated) {
  std::map<std::pair<std::string, std::string>, Group> groups;
  std::uint32_t counted = 0;
  for (const CalibrationRow& row : rows) {
    // These rows are left out entirely, even from the "rows" total.
    if (row.kind == "outcome" || row.backend == "typesafe" || row.backend == "typesafe:cache")
      continue;
    ++counted;
    Group& group = groups[{row.hook, question_family(row.question)}];
    // The kind of the last row wins if rows of one family differ.
    group.kind = row.kind;
    group.last_at = std::max(group.last_at, row.at);
    if (row.backend == "juvo") {
      const std::optional<double> x = row.kind == "noul" ? row.value : row.confidence;
      // Such a row has already counted in "rows" and updated its group's time, but enters none of
      // the group's tallies. Letting NaN through would spoil the sums and the binning.
      if (!x || !std::isfinite(*x)) continue;
      const double v = std::clamp(*x, 0.0, 1.0);
      group.values.push_back(v);
      if (row.model) group.models.insert(*row.model);
      if (row.choice) ++group.choices[*row.choice];
      if (is_calibrated_kind(row.kind) && row.outcome) group.pairs.emplace_back(v, *row.outcome);
    } else if (row.backend == "juvo:cache") {
      ++group.cached;
    } else {
      ++group.uncalibrated;
    }
  }
  std::map<std::string, std::uint64_t> totals;
  std::vector<Json> questions;
  for (const auto& [key, group] : groups) {
    // Cached and uncalibrated rows count towards a hook's total, so the order reflects use rather
    // than the number of scores.
    totals[key.first] += group.values.size() + group.uncalibrated + group.cached;
    questions.push_back(question_view(key.first, key.second, group));
  }
  // Already in (hook, question) order; a stable sort by the hook's total keeps it within equal
  // totals.
  std::stable_sort(questions.begin(), questions.end(), [&](const Json& a, const Json& b) {
    // Busiest hook first. Every hook looked up here was entered by the loop above, so the lookup
    // adds nothing to the map.
    return totals[a["hook"].get<std::string>()] > totals[b["hook"].get<std::string>()];
  });
  return Json{{"rows", counted}, {"truncated", truncated}, {"questions", std::move(questions)}};
}

}  // namespace quorvel::workflow::stages
