// The judgement log: every answered batch becomes rows of the workflow
// store's judgements table, written in one transaction (whole or not at
// all). `run_judge` asks a batch and writes its rows before it returns;
// `judge_and_log` returns as soon as the classifier has answered and hands
// the write to a background task, registered in a process-wide set of
// pending writes that the two flushes wait on (10 seconds for readers of the
// table, about one second at quit). A failed write is logged, never returned.
//
// Threads: any; `run_judge`, `write_judgements` and the flushes block the
// calling thread (call them from a worker, the quit flush from the exit
// path). Background writes run on the runner the application installs; the
// pending set has one mutex, never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "workflow/intake/classifier_route.h"
#include "workflow/intake/judge.h"
#include "workflow/store/judgements.h"

namespace quorvel::workflow::intake {

inline constexpr std::chrono::seconds kFlushLimit{10};
inline constexpr std::chrono::seconds kQuitFlushLimit{1};

// Starts a detached task; false when it cannot (the task is then dropped).
using BackgroundRunner = std::function<bool(std::move_only_function<void()>)>;
// The application installs its worker pool here; without one (or after it
// is cleared) a background write runs on the caller's thread.
void set_background_runner(BackgroundRunner runner);

// Blocking: one transaction on a connection of its own.
Result<void> insert_judgement_rows(const std::filesystem::path& database,
                                   const std::vector<store::JudgementRow>& rows);

// Writes into the application's workflow database; logs "[intake] log: {}"
// on any failure. Nothing is opened for an empty list.
void write_judgements(const std::vector<store::JudgementRow>& rows);

// Asks the batch, writes its rows, returns the reply (or the ask's error,
// with nothing written).
Result<Json> run_judge(const Json& state, const Json& questions, std::string_view hook,
                       std::string_view subject, const ClassifierBackend& classifier);

// As `run_judge`, but the rows are written in the background; registered
// before this returns, so a flush begun afterwards waits for them.
Result<Json> judge_and_log(const Json& state, const Json& questions, std::string_view hook,
                           std::string_view subject, const ClassifierBackend& classifier);

// The pending set: numbers only grow; a release of an unknown number is a
// no-op.
std::uint64_t register_pending_write();
void release_pending_write(std::uint64_t number);

// Waits for the background writes registered before the call, at most
// `limit` of `clock`'s time; then logs "[intake] log: judgement writes still
// unfinished after {}" and returns.
void flush_judgement_writes(std::chrono::milliseconds limit = kFlushLimit,
                            const Clock& clock = *SystemClock::instance());
// The same at exit, at most about a second, without the runtime.
void flush_judgement_writes_at_quit(const Clock& clock = *SystemClock::instance());

// The user's answer to a judged card as its one outcome row; blocking. Not
// registered: a flush does not wait for it.
void log_card_outcome(std::string_view subject, bool denied);
// The same as a detached task on the background runner.
void start_card_outcome(std::string subject, bool denied);

// "10s", "1s", "2500ms".
std::string duration_text(std::chrono::milliseconds duration);

}  // namespace quorvel::workflow::intake
