// The judge's vocabulary: questions and answers as JSON values (a batch's
// questions are one object from question id to question), the hooks with
// their request time limits, the request body of the decision model, and the
// small readers with which replies are stamped, checked, grouped and merged.
//
// Pure functions without state; callable from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace quorvel::workflow::intake {

// Objects keep their members in ascending byte order of their names.
using Json = nlohmann::json;

inline constexpr std::size_t kGroupSize = 64;
inline constexpr std::string_view kNoClassifier = "no classifier";
inline constexpr std::string_view kBackendPrimary = "juvo";
inline constexpr std::string_view kBackendCache = "juvo:cache";
inline constexpr std::string_view kModelWord = "juvo";

// 8 s for the hooks whose questions read long texts, 2.5 s for every other.
std::chrono::milliseconds hook_time_limit(std::string_view hook);

// {"model","questions","state"}, in that order.
Json build_classifier_request(std::string_view model, const Json& state, const Json& questions);

// Compact text with sorted members; invalid UTF-8 replaced, never throws.
std::string compact(const Json& value);

// A reply gets "latencyMs" and "requestBytes"; an error becomes
// "{}; no answer after {} ms ({}-byte request)", the time from `start` to
// `now` on the asker's clock.
Result<Json> stamp_measurements(Result<Json> result, Clock::MonotonicTime start,
                                std::uint64_t request_bytes, Clock::MonotonicTime now);

// Whether every question of a non-empty questions object has a well-formed
// answer in `reply`'s "answers".
bool answers_complete(const Json& reply, const Json& questions);

// Lenient readers: a missing or mistyped member counts as absent.
double answer_probability(const Json& answers, std::string_view id);
std::pair<std::string, double> answer_choice(const Json& answers, std::string_view id);

// Every string at any depth passed through credential redaction; names and
// every other value unchanged.
Json redact_json_strings(const Json& value);

// A non-object or an object of at most 64 questions is one group; otherwise
// runs of 64 in id order.
std::vector<Json> group_questions(const Json& questions);

// Merges the replies of a batch's groups, in group order.
Json merge_replies(const std::vector<Json>& replies);

}  // namespace quorvel::workflow::intake
