/*
 * Asks judge batches and stores their answers as rows, either before returning or in a detached
 * task. A background write takes a number from the pending registry before it is handed to the
 * runner, and a move-only guard travels with the task and gives the number back when the write
 * ends or the task is dropped. A flush notes the next free number and waits until no smaller one
 * is in flight. Card outcomes use the same writer and runner but take no number.
 */
#include "workflow/intake/judgement_log.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include "base/app_data_dir.h"
#include "base/log.h"
#include "workflow/intake/ask.h"
#include "workflow/intake/judgement_rows.h"
#include "workflow/log_targets.h"
#include "workflow/store/judgements.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::intake {
namespace {

// The rows' stamps: wall time of the asker's clock, or of the system's for
// a card's outcome, which no asker measures.
std::uint64_t now_ms(const Clock& clock) {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch());
  // A wall time before the epoch would wrap to a huge unsigned value, so it becomes 0.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

struct Runner {
  std::mutex mutex;
  BackgroundRunner run;
};

Runner& runner() {
  static Runner* instance = new Runner();  // used by detached tasks until exit
  return *instance;
}

// Runs the task on the installed runner, or here when there is none.
void run_detached(std::move_only_function<void()> task) {
  // The runner is copied under the lock and called outside it, so a task that runs right here does
  // not hold the mutex during its write, and the runner can be replaced meanwhile.
  BackgroundRunner run;
  {
    std::lock_guard lock(runner().mutex);
    run = runner().run;
  }
  if (!run) {
    task();
    return;
  }
  (void)run(std::move(task));  // a refused task is dropped, and its guards with it
}

// The registry of background writes. A version counter moves on every
// change, so a waiter that read the mark before a release still sees it.
struct PendingWrites {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next = 0;
  std::set<std::uint64_t> in_flight;
  std::uint64_t version = 0;

  // The set is ordered, so its first element is the oldest unfinished write. With 3 and 5 in
  // flight, mark 5 still waits for 3, while mark 3 is done.
  bool done_before(std::uint64_t mark) const {
    return in_flight.empty() || *in_flight.begin() >= mark;
  }
};

PendingWrites& pending() {
  static PendingWrites* instance = new PendingWrites();  // never freed, by design
  return *instance;
}

// Released when the write ends, or when its task is dropped unrun.
class PendingWrite {
 public:
  explicit PendingWrite(std::uint64_t number) : number_(number) {}
  // Moving from an optional leaves the source engaged, so it is emptied explicitly; otherwise both
  // guards would release the same number.
  PendingWrite(PendingWrite&& other) noexcept
      : number_(std::exchange(other.number_, std::nullopt)) {}
  PendingWrite& operator=(PendingWrite&&) = delete;
  ~PendingWrite() {
    if (number_) release_pending_write(*number_);
  }

 private:
  std::optional<std::uint64_t> number_;
};

// True when the writes registered before the call have ended, false when the limit ran out first.
bool wait_for_marked(std::chrono::milliseconds limit, const Clock& clock) {
  auto& registry = pending();
  // A clock that jumps (in tests) wakes the wait to look at its time again.
  // Dropped after the lock below, which its callback takes.
  const ClockListener listener = clock.listen([&registry] {
    { std::lock_guard lock(registry.mutex); }
    // Passing through the mutex first means that a waiter which has just checked the time is
    // already waiting, so this wake cannot fall between its check and its wait.
    registry.changed.notify_all();
  });
  std::unique_lock lock(registry.mutex);
  // Later registrations get this number or a higher one, so a steady stream of new writes cannot
  // prolong the wait.
  const std::uint64_t mark = registry.next;
  const Clock::MonotonicTime deadline = clock.monotonic_now() + limit;
  // The registry is looked at before the clock, so writes that have finished count as done even at
  // the deadline, and a zero limit works as a plain query. The loop also absorbs spurious wakes.
  while (!registry.done_before(mark)) {
    if (clock.monotonic_now() >= deadline) return false;
    clock.wait_until(registry.changed, lock, deadline);
  }
  return true;
}

}  // namespace

void set_background_runner(BackgroundRunner run) {
  std::lock_guard lock(runner().mutex);
  runner().run = std::move(run);
}

// Whole seconds lose the millisecond form: 2000 ms gives "2s", 2500 ms gives "2500ms", and zero
// gives "0s".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

Result<void> insert_judgement_rows(const std::filesystem::path& database,
                                   const std::vector<store::JudgementRow>& rows) {
  auto opened = QV_TRY(store::open_workflow_store(database, store::current_host_epoch()));
  auto& connection = opened.connection;
  // Any failure from here on returns before commit, so the rows are not committed in part.
  auto transaction = QV_TRY(store::Transaction::begin(connection));
  QV_TRY_VOID(store::append_judgement_rows(connection, rows));
  return transaction.commit();
}

void write_judgements(const std::vector<store::JudgementRow>& rows) {
  if (rows.empty()) return;
  auto home = app_data_dir();
  if (!home) {
    log::warn(kIntakeLogTarget, "[intake] log: {}", home.error().chain());
    return;
  }
  Result<void> written = fail("the judgement write did not finish");
  // Turns a standard exception from the store into the same logged failure as an error result, so
  // it does not reach the runner or a caller that already has its reply.
  try {
    written = insert_judgement_rows(store::workflow_database_path(*home), rows);
  } catch (const std::exception& error) {
    written = fail(fmt::format("the judgement write failed: {}", error.what()));
  }
  if (!written) log::warn(kIntakeLogTarget, "[intake] log: {}", written.error().chain());
}

Result<Json> run_judge(const Json& state, const Json& questions, std::string_view hook,
                       std::string_view subject, const ClassifierBackend& classifier) {
  // A failed ask returns here, before any row is built. A failed write below does not affect the
  // reply.
  auto reply = QV_TRY(ask_in_groups(state, questions, hook, classifier));
  write_judgements(
      batch_rows(reply, hook, subject, questions, now_ms(classifier_clock(classifier))));
  return reply;
}

Result<Json> judge_and_log(const Json& state, const Json& questions, std::string_view hook,
                           std::string_view subject, const ClassifierBackend& classifier) {
  auto reply = QV_TRY(ask_in_groups(state, questions, hook, classifier));
  auto rows = batch_rows(reply, hook, subject, questions, now_ms(classifier_clock(classifier)));
  if (rows.empty()) return reply;
  // Registered before the task is handed over; if the task did it itself, a flush begun right
  // after this call could miss the write.
  PendingWrite guard(register_pending_write());
  run_detached([rows = std::move(rows), guard = std::move(guard)]() mutable {
    write_judgements(rows);
    // Moves the guard into a local that ends with the task body, so the number is released as soon
    // as the write is done, even if the runner keeps the task object longer.
    PendingWrite released = std::move(guard);
  });
  return reply;
}

std::uint64_t register_pending_write() {
  auto& registry = pending();
  std::uint64_t number = 0;
  {
    std::lock_guard lock(registry.mutex);
    // Taking the number and inserting it happen under one lock, so no flush can see a mark beyond
    // a number that is not yet in flight.
    number = registry.next++;
    registry.in_flight.insert(number);
    ++registry.version;
  }
  registry.changed.notify_all();
  return number;
}

void release_pending_write(std::uint64_t number) {
  auto& registry = pending();
  {
    std::lock_guard lock(registry.mutex);
    registry.in_flight.erase(number);
    ++registry.version;
  }
  // Notified after unlocking, so a woken flush can take the mutex at once. All waiters are woken
  // because each may have a different mark.
  registry.changed.notify_all();
}

void flush_judgement_writes(std::chrono::milliseconds limit, const Clock& clock) {
  if (wait_for_marked(limit, clock)) return;
  log::warn(kIntakeLogTarget, "[intake] log: judgement writes still unfinished after {}",
            duration_text(limit));
}

void flush_judgement_writes_at_quit(const Clock& clock) {
  if (wait_for_marked(kQuitFlushLimit, clock)) return;
  log::warn(kIntakeLogTarget, "[intake] log: judgement writes still unfinished at quit after {}",
            duration_text(kQuitFlushLimit));
}

void log_card_outcome(std::string_view subject, bool denied) {
  write_judgements(card_outcome_rows(subject, denied, now_ms(*SystemClock::instance())));
}

// The task owns the subject, since log_card_outcome takes only a view and the caller's string may
// be gone by the time it runs.
void start_card_outcome(std::string subject, bool denied) {
  run_detached([subject = std::move(subject), denied] { log_card_outcome(subject, denied); });
}

}  // namespace quorvel::workflow::intake
