#include "workflow/intake/judgement_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "fakes/scripted_http/scripted_http_server.h"
#include "harness/desk.h"
#include "testing/test_home.h"
#include "workflow/intake/card_outcomes.h"
#include "workflow/intake/judged_cards.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::intake {
namespace {

using quorvel::testing::ScriptedHttpServer;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kPath = "/v1/qaz/systemone";

// The process's data directory and log, set before any write resolves them.
class TestHome : public ::testing::Environment {
 public:
  void SetUp() override { (void)testing::test_home(); }
};
[[maybe_unused]] const auto* const kTestHome = ::testing::AddGlobalTestEnvironment(new TestHome);

std::filesystem::path database() { return store::workflow_database_path(testing::test_home()); }

ClassifierBackend backend_for(const ScriptedHttpServer& server) {
  ClassifierBackend backend;
  backend.primary = PrimaryRoute{PrimaryRoute::Kind::Workspace, server.base_url() + kPath, "key",
                                 "juvo", "vault"};
  backend.client = std::make_shared<http::Client>(milliseconds(8000));
  backend.workspace_client = backend.client;
  return backend;
}

struct StoredRow {
  std::int64_t at = 0;
  std::string question, kind, backend;
  std::optional<double> value, confidence;
  std::optional<std::string> choice, model;
  std::optional<std::int64_t> latency_ms, request_bytes;
  std::string value_type;
};

std::vector<StoredRow> rows_about(const std::string& subject) {
  auto connection = store::Connection::open(database(), store::Connection::Mode::read_only, 500);
  if (!connection) return {};
  auto statement = connection->prepare(
      "SELECT at,question,kind,value,choice,confidence,backend,latency_ms,request_bytes,model,"
      "typeof(value) FROM judgements WHERE subject=?1 ORDER BY id");
  if (!statement) return {};
  statement->bind(1, subject);
  std::vector<StoredRow> rows;
  while (statement->step().value_or(false)) {
    StoredRow row;
    row.at = statement->column_int(0);
    row.question = statement->column_text(1);
    row.kind = statement->column_text(2);
    if (!statement->column_is_null(3)) row.value = statement->column_double(3);
    if (!statement->column_is_null(4)) row.choice = statement->column_text(4);
    if (!statement->column_is_null(5)) row.confidence = statement->column_double(5);
    row.backend = statement->column_text(6);
    if (!statement->column_is_null(7)) row.latency_ms = statement->column_int(7);
    if (!statement->column_is_null(8)) row.request_bytes = statement->column_int(8);
    if (!statement->column_is_null(9)) row.model = statement->column_text(9);
    row.value_type = statement->column_text(10);
    rows.push_back(std::move(row));
  }
  return rows;
}

const Json kThreeQuestions = {{"a_noul", {{"type", "noul"}}},
                              {"b_choice", {{"type", "choice"}}},
                              {"c_score", {{"type", "score"}}},
                              {"d_unanswered", {{"type", "noul"}}}};
const std::string kThreeAnswers =
    R"({"answers":{"a_noul":{"type":"noul","noul":0.8},"b_choice":{"type":"choice","choice":"done","confidence":0.9},)"
    R"("c_score":{"type":"score","score":3,"confidence":0.6},"extra":{"type":"noul","noul":1}},"model":"juvo-7"})";

TEST(RunJudge, WritesOneRowPerAnsweredQuestionAndNothingForAFailedAsk) {
  ScriptedHttpServer server;
  server.script(kPath, {{200, {}, kThreeAnswers, {}}, {404, {}, "gone", {}}});
  const auto backend = backend_for(server);

  auto reply = run_judge(Json{{"goal", "ship"}}, kThreeQuestions, "turn", "run-judge-1", backend);
  ASSERT_TRUE(reply) << reply.error().text();
  const auto rows = rows_about("run-judge-1");
  ASSERT_EQ(rows.size(), 3u) << "the unanswered question and the stray answer make no row";
  EXPECT_EQ(rows[0].question, "a_noul");
  EXPECT_EQ(rows[0].kind, "noul");
  EXPECT_EQ(rows[0].value, 0.8);
  EXPECT_EQ(rows[0].value_type, "real");
  EXPECT_FALSE(rows[0].choice);
  EXPECT_FALSE(rows[0].confidence);
  EXPECT_EQ(rows[1].question, "b_choice");
  EXPECT_EQ(rows[1].choice, "done");
  EXPECT_EQ(rows[1].confidence, 0.9);
  EXPECT_FALSE(rows[1].value);
  EXPECT_EQ(rows[2].value, 3.0);
  EXPECT_EQ(rows[2].confidence, 0.6);
  for (const auto& row : rows) {
    EXPECT_EQ(row.at, rows[0].at) << "one time stamp per batch";
    EXPECT_GT(row.at, 1'600'000'000'000);
    EXPECT_EQ(row.backend, "juvo");
    EXPECT_EQ(row.model, "juvo-7");
    EXPECT_TRUE(row.latency_ms);
    EXPECT_EQ(row.request_bytes, (*reply)["requestBytes"].get<std::int64_t>());
  }

  auto failed = run_judge(Json::object(), kThreeQuestions, "turn", "run-judge-2", backend);
  EXPECT_FALSE(failed);
  EXPECT_TRUE(rows_about("run-judge-2").empty());
}

TEST(JudgementLog, ABatchIsWrittenWholeOrNotAtAll) {
  {
    auto opened = store::open_workflow_store(database(), store::current_host_epoch());
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->connection.execute(
        "CREATE TRIGGER IF NOT EXISTS refuse_second BEFORE INSERT ON judgements "
        "WHEN NEW.subject='whole-batch' AND NEW.question='second' "
        "BEGIN SELECT RAISE(ABORT,'the second row is refused'); END"));
  }
  std::vector<store::JudgementRow> rows(3);
  const char* questions[] = {"first", "second", "third"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].at = 1;
    rows[i].subject = "whole-batch";
    rows[i].hook = "turn";
    rows[i].question = questions[i];
    rows[i].kind = "noul";
    rows[i].backend = "juvo";
  }
  auto inserted = insert_judgement_rows(database(), rows);
  ASSERT_FALSE(inserted);
  EXPECT_NE(inserted.error().chain().find("the second row is refused"), std::string::npos);
  EXPECT_TRUE(rows_about("whole-batch").empty()) << "the first row is rolled back";

  write_judgements(rows);  // logged, never thrown or returned
  EXPECT_TRUE(rows_about("whole-batch").empty());
  EXPECT_NE(testing::log_text().find("[intake] log: "), std::string::npos);

  rows.erase(rows.begin() + 1);
  write_judgements(rows);
  EXPECT_EQ(rows_about("whole-batch").size(), 2u);
}

// Holds background tasks until the test lets them run.
struct HeldRunner {
  std::mutex mutex;
  std::vector<std::move_only_function<void()>> tasks;
  bool refuse = false;

  BackgroundRunner runner() {
    return [this](std::move_only_function<void()> task) {
      std::lock_guard lock(mutex);
      if (refuse) return false;
      tasks.push_back(std::move(task));
      return true;
    };
  }
  void run_all() {
    std::vector<std::move_only_function<void()>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(tasks);
    }
    for (auto& task : taken) task();
  }
};

// A flush on `clock` on a thread of its own.
std::future<void> flush_on(const Clock& clock, milliseconds limit) {
  return std::async(std::launch::async, [&clock, limit] { flush_judgement_writes(limit, clock); });
}

// Ends a flush that did not end by itself (after a failed expectation) by
// moving the clock past any limit.
void end_flush(ManualClock& clock, std::future<void>& flush) {
  if (flush.wait_for(milliseconds(0)) != std::future_status::ready) clock.advance(kFlushLimit);
  flush.get();
}

TEST(JudgeAndLog, ReturnsBeforeTheWriteAndAFlushWaitsForIt) {
  ScriptedHttpServer server;
  server.script(kPath, {{200, {}, kThreeAnswers, {}}});
  const auto backend = backend_for(server);
  HeldRunner held;
  set_background_runner(held.runner());

  auto reply = judge_and_log(Json::object(), kThreeQuestions, "route", "logged-later", backend);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(rows_about("logged-later").empty()) << "the write waits for its task";

  // The flush sleeps while the write is held and ends with it, the clock
  // never moving towards its limit.
  ManualClock clock;
  auto flush = flush_on(clock, kFlushLimit);
  EXPECT_TRUE(clock.await_sleepers(1, milliseconds(5000)));
  EXPECT_EQ(flush.wait_for(milliseconds(0)), std::future_status::timeout);
  held.run_all();
  EXPECT_EQ(flush.wait_for(milliseconds(5000)), std::future_status::ready);
  end_flush(clock, flush);
  EXPECT_EQ(rows_about("logged-later").size(), 3u);

  // A refused task is dropped, and its registration with it.
  held.refuse = true;
  ASSERT_TRUE(judge_and_log(Json::object(), kThreeQuestions, "route", "dropped", backend));
  const auto quick = SteadyClock::now();
  flush_judgement_writes();
  EXPECT_LT(SteadyClock::now() - quick, milliseconds(1000));
  EXPECT_TRUE(rows_about("dropped").empty());
  set_background_runner({});
}

TEST(JudgeAndLog, RegistersNothingForAFailedOrUnansweredBatch) {
  ScriptedHttpServer server;
  server.script(kPath, {{404, {}, "no", {}}, {200, {}, R"({"answers":{},"model":"m"})", {}}});
  const auto backend = backend_for(server);
  const std::uint64_t before = register_pending_write();
  release_pending_write(before);
  EXPECT_FALSE(judge_and_log(Json::object(), kThreeQuestions, "route", "s", backend));
  EXPECT_TRUE(judge_and_log(Json::object(), kThreeQuestions, "route", "s", backend));
  const std::uint64_t after = register_pending_write();
  release_pending_write(after);
  EXPECT_EQ(after, before + 1) << "numbers grow only with registrations";
}

TEST(PendingJudgementWrites, FlushesWaitOnlyForEarlierWritesAndGiveUpAtTheirLimit) {
  ManualClock clock;
  // Nothing in flight: at once.
  auto idle = flush_on(clock, kFlushLimit);
  EXPECT_EQ(idle.wait_for(milliseconds(5000)), std::future_status::ready);
  end_flush(clock, idle);

  // A write registered after the flush began does not hold it up.
  const std::uint64_t early = register_pending_write();
  auto flush = flush_on(clock, kFlushLimit);
  EXPECT_TRUE(clock.await_sleepers(1, milliseconds(5000)));
  const std::uint64_t late = register_pending_write();
  release_pending_write(early);
  EXPECT_EQ(flush.wait_for(milliseconds(5000)), std::future_status::ready);
  end_flush(clock, flush);
  EXPECT_GT(late, early);

  // One that never ends: the limit, then the warning.
  auto limited = flush_on(clock, milliseconds(300));
  EXPECT_TRUE(clock.await_sleepers(1, milliseconds(5000)));
  clock.advance(milliseconds(299));
  EXPECT_TRUE(clock.await_sleepers(1, milliseconds(5000))) << "still waiting before its limit";
  clock.advance(milliseconds(1));
  EXPECT_EQ(limited.wait_for(milliseconds(5000)), std::future_status::ready);
  end_flush(clock, limited);
  EXPECT_NE(testing::log_text().find("[intake] log: judgement writes still unfinished after 300ms"),
            std::string::npos);

  auto quit = std::async(std::launch::async, [&] { flush_judgement_writes_at_quit(clock); });
  EXPECT_TRUE(clock.await_sleepers(1, milliseconds(5000)));
  clock.advance(kQuitFlushLimit - milliseconds(1));
  EXPECT_TRUE(clock.await_sleepers(1, milliseconds(5000))) << "still waiting before its limit";
  clock.advance(milliseconds(1));
  EXPECT_EQ(quit.wait_for(milliseconds(5000)), std::future_status::ready);
  end_flush(clock, quit);
  EXPECT_NE(
      testing::log_text().find("[intake] log: judgement writes still unfinished at quit after 1s"),
      std::string::npos);

  release_pending_write(late);
  release_pending_write(late);  // a second release changes nothing
  const auto start = SteadyClock::now();
  flush_judgement_writes_at_quit();
  EXPECT_LT(SteadyClock::now() - start, milliseconds(100));
  EXPECT_EQ(duration_text(kFlushLimit), "10s");
}

TEST(CardOutcome, IsWrittenAsOneReaderRow) {
  log_card_outcome("session-1#call-9", true);
  log_card_outcome("session-1#call-10", false);
  const auto denied = rows_about("session-1#call-9");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].question, "denied");
  EXPECT_EQ(denied[0].kind, "outcome");
  EXPECT_EQ(denied[0].value, 1.0);
  EXPECT_EQ(denied[0].backend, "reader");
  EXPECT_FALSE(denied[0].choice || denied[0].confidence || denied[0].latency_ms ||
               denied[0].request_bytes || denied[0].model);
  const auto allowed = rows_about("session-1#call-10");
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].value, 0.0);
}

// The desk, bound as the application binds it: each answered judged card
// leaves one row under its own subject; others leave none and nothing stays
// behind in the map.
TEST(JudgedCardsAtTheDesk, AnswersAreLoggedOnceAndRemovalsForgetTheCard) {
  harness::set_judged_card_hooks(judged_card_hooks());
  const std::string session =
      "desk-cards-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  auto desk = std::make_shared<harness::Desk>(
      harness::DeskInputs{.session_id = session,
                          .connection = harness::PiConnection::detached(),
                          .on_agent_event = {},
                          .sequence = nullptr,
                          .permissions = std::nullopt});
  const auto generation = harness::register_desk(desk);
  const auto card = [&](const std::string& id, std::optional<std::string> subject) {
    ASSERT_TRUE(desk->register_pending_dialog(
        id, harness::PendingDialog{id, "select", permissions::card_options(std::nullopt),
                                   std::move(subject)}));
  };
  const std::size_t before = judged_card_count();
  card("r1", session + "#c1");
  card("r2", session + "#c2");
  card("r3", std::nullopt);
  card("r4", session + "#c4");
  card("r5", session + "#c5");
  EXPECT_EQ(judged_card_count(), before + 4);

  ASSERT_TRUE(harness::respond_permission_card(session, "r1", "deny", std::string("too wide")));
  ASSERT_TRUE(harness::respond_permission_card(session, "r2", "once"));
  EXPECT_FALSE(harness::respond_permission_card(session, "r1", "deny")) << "answered already";
  ASSERT_TRUE(harness::respond_permission_card(session, "r3", "deny"));
  EXPECT_TRUE(desk->cancel_pending_permission("r4"));

  const auto denied = rows_about(session + "#c1");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].value, 1.0);
  const auto allowed = rows_about(session + "#c2");
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].value, 0.0);
  EXPECT_TRUE(rows_about(session + "#c4").empty());
  EXPECT_EQ(judged_card_count(), before + 1) << "only r5 is still open";

  desk->close();
  EXPECT_EQ(judged_card_count(), before);
  EXPECT_TRUE(rows_about(session + "#c5").empty());
  harness::remove_desk(session, generation);
  harness::set_judged_card_hooks({});
}

}  // namespace
}  // namespace quorvel::workflow::intake
