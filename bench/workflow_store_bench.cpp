// Run transitions per second on a real file with the store's durability
// (journal PERSIST, synchronous FULL), against the raw rate of empty
// "BEGIN IMMEDIATE; COMMIT" transactions that write one row on the same file:
// the fsync limit of the disk. Each transition opens its own handle, as every
// store operation does; a second figure reuses one handle to show the open's
// share. Then the run's value for the store made two ways: its text written
// and parsed back (the former way), and the tree built from its fields. Last,
// a driver's trace event on an attempt whose trace is full (500 events): as a
// whole-run transition (the former way) and as the trace transaction.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "base/ids.h"
#include "workflow/records/sample_run.h"
#include "workflow/store/execution_traces.h"
#include "workflow/store/runs.h"
#include "workflow/store/workflow_store.h"

namespace bench {
namespace fs = std::filesystem;
namespace wf = quorvel::workflow::store;

const fs::path& database() {
  static const fs::path path = [] {
    const char* tmp = std::getenv("TMPDIR");
    fs::path dir =
        fs::path(tmp != nullptr ? tmp : "/tmp") / ("workflow-store-bench-" + quorvel::uuid_v4());
    return dir / "runtime.sqlite";
  }();
  return path;
}

quorvel::workflow::WorkflowRun bench_record() {
  quorvel::workflow::WorkflowRun record = quorvel::workflow::sample_run("r1", "s1", "/w1");
  record.stage = quorvel::workflow::WorkflowStage::worker;
  record.title = "Make the parser accept trailing commas";
  record.goal = std::string(2000, 'g');
  record.attempts.clear();
  for (int i = 0; i < 4; ++i) {
    auto attempt = quorvel::workflow::sample_attempt("a" + std::to_string(i));
    attempt.status = i == 3 ? "running" : "completed";
    attempt.prompt = std::string(4000, 'p');
    record.attempts.push_back(std::move(attempt));
  }
  return record;
}

// A run on its own workspace whose running attempt holds a full trace.
quorvel::workflow::WorkflowRun traced_record(const std::string& id) {
  auto record = bench_record();
  record.id = id;
  record.workspace = "/" + id;
  auto& events = record.attempts.back().events;
  for (std::size_t i = 0; i < quorvel::workflow::kMaxAttemptEvents; ++i) {
    events.push_back(wf::Json{{"kind", "tool_start"}, {"tool", "bash"}, {"n", i}});
  }
  return record;
}

void seed() {
  auto store = wf::open_workflow_store(database(), wf::current_host_epoch());
  if (!store) std::abort();
  for (const auto& record : {bench_record(), traced_record("t1"), traced_record("t2")}) {
    auto run = quorvel::workflow::serialize_workflow_run(record);
    if (!run) std::abort();
    if (!wf::insert_new_run(*store, {*run, std::nullopt})) std::abort();
  }
  if (!store->connection.execute("CREATE TABLE IF NOT EXISTS bench_raw(n INTEGER)")) std::abort();
}

// The engine's change for a full trace: the last place is set, usage moves.
void add_event(std::vector<quorvel::workflow::WorkflowAttempt>& attempts, std::uint64_t n) {
  auto& attempt = attempts.back();
  attempt.events.back() = wf::Json{{"kind", "usage"}, {"n", n}};
  attempt.usage = wf::Json{{"input", n}};
}

quorvel::Result<wf::Json> step(wf::WorkflowStore& store) {
  return wf::transition_run(store, "r1", "s1", [](wf::Json& run) {
    run["stage"] = run["stage"] == "worker" ? "verify" : "worker";
    return quorvel::ok();
  });
}

void run_transition(benchmark::State& state) {
  for (auto _ : state) {
    auto store = wf::open_workflow_store(database(), wf::current_host_epoch());
    if (!store || !step(*store)) state.SkipWithError("transition failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(run_transition)->UseRealTime()->MinTime(2.0);

void run_transition_one_handle(benchmark::State& state) {
  auto store = wf::open_workflow_store(database(), wf::current_host_epoch());
  for (auto _ : state) {
    if (!step(*store)) state.SkipWithError("transition failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(run_transition_one_handle)->UseRealTime()->MinTime(2.0);

void raw_begin_commit(benchmark::State& state) {
  auto store = wf::open_workflow_store(database(), wf::current_host_epoch());
  for (auto _ : state) {
    if (!store->connection.execute("BEGIN IMMEDIATE; INSERT INTO bench_raw VALUES (1); COMMIT;")) {
      state.SkipWithError("commit failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(raw_begin_commit)->UseRealTime()->MinTime(2.0);

void run_value_through_text(benchmark::State& state) {
  const auto record = bench_record();
  for (auto _ : state) {
    auto text = quorvel::workflow::write_workflow_run_text(record);
    if (!text) state.SkipWithError("write failed");
    auto value = wf::Json::parse(*text);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(run_value_through_text)->UseRealTime();

void run_value_as_tree(benchmark::State& state) {
  const auto record = bench_record();
  for (auto _ : state) {
    auto value = quorvel::workflow::serialize_workflow_run(record);
    if (!value) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(run_value_as_tree)->UseRealTime();

void trace_through_transition(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto store = wf::open_workflow_store(database(), wf::current_host_epoch());
    auto changed = store ? wf::transition_run(
                               *store, "t1", "s1",
                               [&](wf::Json& value) -> quorvel::Result<void> {
                                 auto run = QV_TRY(quorvel::workflow::decode_workflow_run(value));
                                 add_event(run.attempts, ++n);
                                 value = QV_TRY(quorvel::workflow::serialize_workflow_run(run));
                                 return quorvel::ok();
                               })
                         : quorvel::Result<wf::Json>(quorvel::fail("no store"));
    if (!changed) state.SkipWithError("trace failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(trace_through_transition)->UseRealTime()->MinTime(2.0);

void trace_recorded(benchmark::State& state) {
  std::uint64_t n = 0;
  const wf::TraceFold fold{
      .check = [](const quorvel::workflow::WorkflowRun&) { return quorvel::ok(); },
      .apply =
          [&](std::vector<quorvel::workflow::WorkflowAttempt>& attempts) {
            add_event(attempts, ++n);
            return quorvel::ok();
          }};
  for (auto _ : state) {
    auto store = wf::open_workflow_store(database(), wf::current_host_epoch());
    if (!store || !wf::record_execution_trace(*store, "t2", "s1", fold)) {
      state.SkipWithError("trace failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(trace_recorded)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_rates() const {
    for (const auto& [name, seconds] : seconds_) {
      fmt::print("{}: {:.0f} per second\n", name, 1e9 / seconds);
    }
    const auto ours = seconds_.find("run_transition"), raw = seconds_.find("raw_begin_commit");
    if (ours != seconds_.end() && raw != seconds_.end() && ours->second > 0) {
      fmt::print("ratio run_transition / raw_begin_commit (rate): {:.2f}\n",
                 raw->second / ours->second);
    }
    const auto whole = seconds_.find("trace_through_transition"),
               traced = seconds_.find("trace_recorded");
    if (whole != seconds_.end() && traced != seconds_.end() && traced->second > 0) {
      fmt::print("ratio trace_through_transition / trace_recorded (time): {:.2f}\n",
                 whole->second / traced->second);
    }
    const auto text = seconds_.find("run_value_through_text"),
               tree = seconds_.find("run_value_as_tree");
    if (text != seconds_.end() && tree != seconds_.end() && tree->second > 0) {
      fmt::print("ratio run_value_through_text / run_value_as_tree (time): {:.2f}\n",
                 text->second / tree->second);
    }
  }

 private:
  std::map<std::string, double> seconds_;  // nanoseconds per iteration
};

}  // namespace bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::seed();
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_rates();
  std::error_code ignored;
  std::filesystem::remove_all(bench::database().parent_path(), ignored);
  benchmark::Shutdown();
  return 0;
}
