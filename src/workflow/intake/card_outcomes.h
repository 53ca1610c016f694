// The desk's judged cards bound to the intake: a posted card is recorded
// under its judgement subject, an answered one is taken and its outcome row
// written by a detached task, and one removed without an answer is dropped.
//
// Threads: the hooks run on the desk's callers' threads; they take only the
// judged-cards mutex.
#pragma once

#include "harness/desk.h"

namespace quorvel::workflow::intake {

harness::JudgedCardHooks judged_card_hooks();

}  // namespace quorvel::workflow::intake
