// The built-in question sets of the workflow driver's judge requests: five
// fixed sets and four list sets that ask one question per element of a list
// in the state (only the number of elements is read). The texts are the
// classifier's contract and are kept exactly. `noul_question` builds a
// yes/no question with its two criteria; other question sets use it too.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/intake/judge.h"

namespace quorvel::workflow::intake {

struct Criterion {
  std::string what;
  std::string not_for;
  std::vector<std::string> examples;
};

Json criterion_json(const Criterion& criterion);

// {"type":"noul","instructions":...,"criteria":{"true":...,"false":...}}
Json noul_question(std::string_view instructions, const Criterion& yes, const Criterion& no);

// The set's questions; none for a name outside the nine, or for a list set
// whose list member is missing or not an array.
std::optional<Json> hook_questions(std::string_view set, const Json& state);

// The list member of a list set ("results", "entries", "chunks") and the
// most elements it asks about; none for the fixed sets and unknown names.
struct ListSet {
  std::string_view member;
  std::size_t cap = 0;
};
std::optional<ListSet> list_set(std::string_view set);

}  // namespace quorvel::workflow::intake
