// Asking the classifier: a batch cut into groups of at most 64 questions,
// asked at once, merged in group order; each group's ask redacts the state,
// consults the decision cache, asks the primary route or, when that fails,
// the fallback chat model, and stamps its measurements.
//
// Threads: any; an ask blocks its thread. Asks with the same cache key wait
// for one another, so identical asks started together make one request.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "workflow/intake/classifier_route.h"
#include "workflow/intake/decision_cache.h"
#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

Result<Json> ask_classifier(std::chrono::milliseconds limit, const Json& state, const Json& group,
                            const ClassifierBackend& classifier);

Result<Json> ask_in_groups(const Json& state, const Json& questions, std::string_view hook,
                           const ClassifierBackend& classifier);

// The cache key of one group: 64 lower-case hex characters.
std::string cache_key(const DecisionCacheHandle& handle, const CacheBinding& binding,
                      const PrimaryRoute& route, const Json& group, const Json& redacted_state);

}  // namespace quorvel::workflow::intake
