/*
 * Supplies the three callbacks that follow a judged card from posting to its answer or withdrawal,
 * with the request id as the link between them. Failures to record or take a card are logged and
 * go no further, so the desk never sees them.
 */
#include "workflow/intake/card_outcomes.h"

#include "base/log.h"
#include "workflow/intake/judged_cards.h"
#include "workflow/intake/judgement_log.h"
#include "workflow/log_targets.h"

namespace quorvel::workflow::intake {

harness::JudgedCardHooks judged_card_hooks() {
  return {
      .posted =
          [](const std::string& request_id, const std::string& subject) {
            if (auto recorded = record_judged_card(request_id, subject); !recorded) {
              log::warn(kIntakeLogTarget, "[intake] card: {}", recorded.error().text());
            }
          },
      .answered =
          [](const std::string& request_id, std::string_view answer) {
            auto taken = take_judged_card(request_id);
            if (!taken) {
              log::warn(kIntakeLogTarget, "[intake] card: {}", taken.error().text());
              return;
            }
            // The inner value is empty when no judged card was taken for this id, and then no
            // outcome is started.
            if (*taken) start_card_outcome(std::move(**taken), card_answer_denies(answer));
          },
      .withdrawn = [](const std::string& request_id) { forget_judged_card(request_id); },
  };
}

}  // namespace quorvel::workflow::intake
