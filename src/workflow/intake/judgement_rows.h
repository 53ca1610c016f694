// The judgement rows of an answered batch: one row per question that has an
// answer, carrying the batch's backend, measurements and model; and the one
// "outcome" row that records a user's decision on a judged card.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "workflow/intake/judge.h"
#include "workflow/store/judgements.h"

namespace quorvel::workflow::intake {

std::vector<store::JudgementRow> judgement_rows(std::string_view hook, std::string_view subject,
                                                const Json& questions, const Json& answers,
                                                std::string_view backend, std::uint64_t at_ms);

// From a merged reply: its backend ("juvo" when none), latency, bytes, model.
std::vector<store::JudgementRow> batch_rows(const Json& reply, std::string_view hook,
                                            std::string_view subject, const Json& questions,
                                            std::uint64_t at_ms);

// The user's answer to a judged card: hook "card", question "denied",
// backend "reader", value 1.0 when denied.
std::vector<store::JudgementRow> card_outcome_rows(std::string_view subject, bool denied,
                                                   std::uint64_t at_ms);

}  // namespace quorvel::workflow::intake
