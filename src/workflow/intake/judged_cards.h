// Judged permission cards: for each card still open whose command the judge
// read, the subject its judgement was logged under, so that the user's
// answer can be written against it. One map per process; a card leaves it
// when answered or withdrawn, so it holds only cards that are still open.
//
// Threads: any; one mutex held for one map operation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::workflow::intake {

inline constexpr std::string_view kJudgedCardsPoisoned = "judged cards poisoned";

// Replaces any subject already recorded for the request id.
Result<void> record_judged_card(const std::string& request_id, const std::string& subject);

// Removes the card and returns its subject; the answer path logs an outcome
// only when one comes back, so each recorded card is logged at most once.
Result<std::optional<std::string>> take_judged_card(const std::string& request_id);

// A card withdrawn without an answer: its entry is dropped, nothing logged.
void forget_judged_card(const std::string& request_id);

// Whether the card's answer (its "value" text) denies it.
bool card_answer_denies(std::string_view value);

std::size_t judged_card_count();

}  // namespace quorvel::workflow::intake
