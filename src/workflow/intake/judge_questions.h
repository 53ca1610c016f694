// Questions the agent-side workflow driver writes itself ("reader_judge"):
// untrusted, so their shape and limits are checked and each is rebuilt in
// the judge's normal form with only what the prompt needs. A set that fails
// a check is refused whole, with one sentence naming the first problem in
// byte order of the ids.
//
// Pure apart from the redaction of criterion texts; any thread.
#pragma once

#include "base/result.h"
#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

inline constexpr std::size_t kDriverQuestionLimit = 8;

Result<Json> validate_judge_questions(const Json& questions);

}  // namespace quorvel::workflow::intake
