// The model catalogue: rows from the agent's report, the disk copy, the
// refresh and revalidation policy on a manual clock, the generation guard,
// the coalesced updates, and what the fingerprint does and doesn't see.
#include "harness/model_catalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/process/run.h"
#include "settings/session_model.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using settings::Effort;
using settings::Model;
using Json = pi::JsonValue;
namespace fs = std::filesystem;

// Each case holds just the fields under test, as the loop adds the id and provider. The level
// query is null, so every case must settle its efforts from its own fields.
TEST(ModelRows, ReportedModelsBecomeRows) {
  struct Case {
    const char* element;
    std::vector<Effort> efforts;
    bool images;
    std::optional<std::uint64_t> window;
  };
  // A true "reasoning" gives low, medium and high, which the level map then edits:
  // {"low":null,"xhigh":"x"} drops low and adds xhigh, leaving medium, high and xhigh. Images are
  // refused only by an "input" array without "image"; a missing or non-array "input" accepts them.
  // A negative or fractional window counts as unknown, not as an error.
  const Case cases[] = {
      {R"({"reasoning":false})", {}, true, std::nullopt},
      {R"({"reasoning":true,"thinkingLevelMap":null})",
       {Effort::kLow, Effort::kMedium, Effort::kHigh},
       true,
       std::nullopt},
      {R"({"reasoning":true,"thinkingLevelMap":{"low":null,"xhigh":"x"}})",
       {Effort::kMedium, Effort::kHigh, Effort::kXhigh},
       true,
       std::nullopt},
      {R"({"reasoning":true,"input":["text"],"contextWindow":128000})",
       {Effort::kLow, Effort::kMedium, Effort::kHigh},
       false,
       128000},
      {R"({"reasoning":false,"input":["text","image"],"contextWindow":-1})",
       {},
       true,
       std::nullopt},
      {R"({"reasoning":false,"input":"text","contextWindow":1.5})", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Json element = Json::parse(c.element);
    element["id"] = "m1";
    element["provider"] = "corp";
    auto row = model_row_from_pi(element, nullptr);
    ASSERT_TRUE(row) << c.element;
    EXPECT_EQ(row->efforts, c.efforts) << c.element;
    EXPECT_EQ(row->accepts_images, c.images) << c.element;
    EXPECT_EQ(row->context_window, c.window) << c.element;
    EXPECT_EQ(row->id, "corp/m1");
    // With no "name" in the element, the label falls back to the bare id.
    EXPECT_EQ(row->label, "m1");
    EXPECT_FALSE(row->fast);
  }
}

// The five elements give three rows: the one without an id and the bare number 7 are dropped
// without spoiling their neighbours.
TEST(ModelRows, UnusableReasoningAsksTheProbeAndBadElementsAreSkipped) {
  std::vector<std::string> asked;
  // Stands in for asking pi about one model's levels, and records each question so the test can
  // tell which elements needed one.
  LevelQuery ask = [&](const std::string& provider,
                       const std::string& id) -> Result<std::vector<std::string>> {
    asked.push_back(provider + "/" + id);
    if (id == "broken") return fail("get_available_thinking_levels went unanswered for 30s");
    return std::vector<std::string>{"off", "low", "ultra"};
  };
  auto rows = model_rows_from_pi(Json::parse(R"({"models":[
      {"id":"a","provider":"p","name":"Model A","reasoning":true,"thinkingLevelMap":"odd"},
      {"id":"broken","provider":"p"},
      {"id":"gemini-3.1-pro","provider":"google-antigravity","reasoning":false},
      {"provider":"p","reasoning":false},
      7]})"),
                                 ask);
  // "a" is asked about because its level map is a string, "broken" because it has no "reasoning"
  // at all. The gemini row says false outright and costs no question.
  EXPECT_EQ(asked, (std::vector<std::string>{"p/a", "p/broken"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "Model A");
  // Of the answered "off", "low" and "ultra", "off" is no effort and leaves no entry.
  EXPECT_EQ(rows[0].efforts, (std::vector<Effort>{Effort::kLow, Effort::kUltra}));
  // A failed query costs the row its efforts, not its place in the list.
  EXPECT_TRUE(rows[1].efforts.empty());
  // The row's id is a canonical name that differs from what pi reported, while arg and provider
  // keep pi's own spelling. Code that hands a model back to pi can't rebuild these two from the
  // id.
  EXPECT_EQ(rows[2].id, "google/gemini-3.1-pro-preview");
  EXPECT_EQ(rows[2].arg, "gemini-3.1-pro");
  EXPECT_EQ(rows[2].provider, "google-antigravity");

  // A report of the wrong shape, here a misspelt key and then a bare array, gives no rows instead
  // of an error.
  EXPECT_TRUE(model_rows_from_pi(Json::parse(R"({"model":[]})"), ask).empty());
  EXPECT_TRUE(model_rows_from_pi(Json::parse("[]"), ask).empty());
  // Pins the written form: unset defaultEffort and contextWindow appear as null, while an unset
  // fast tier leaves no key at all.
  EXPECT_EQ(json::write(std::vector<Model>{rows[1]}),
            R"([{"id":"p/broken","label":"broken","efforts":[],"defaultEffort":null,)"
            R"("arg":"broken","provider":"p","acceptsImages":true,"contextWindow":null,)"
            R"("secondary":false}])");
}

Model row(std::string id) {
  Model model;
  model.id = "corp/" + id;
  model.label = id;
  model.arg = id;
  model.provider = "corp";
  return model;
}

// A catalogue on a manual clock whose loads, fingerprint and updates the
// test scripts; revalidations run on the runtime's pool.
class Catalogue : public ::testing::Test {
 protected:
  // Also called by hand inside a test to get a new catalogue with empty memory over the same
  // folder, clock and counters.
  void SetUp() override {
    CatalogueHooks hooks;
    hooks.load = [this]() -> Result<std::vector<Model>> {
      std::unique_lock lock(mutex_);
      ++loads_;
      // The answer is copied before during_load_ acts, so whatever that action changes can't alter
      // the rows this load returns.
      auto rows = next_rows_;
      if (during_load_) {
        // Moved out and cleared first so that it runs for one load only, then called with the
        // mutex released: the action may lead back into hooks or helpers that take the same
        // non-recursive mutex.
        auto act = std::move(during_load_);
        during_load_ = nullptr;
        lock.unlock();
        act();
      }
      if (!rows) return fail("couldn't start pi to ask for its models");
      return *rows;
    };
    hooks.fingerprint = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      return fingerprint_;
    };
    // Reads the member at each call, so a test can move the cache elsewhere while the catalogue
    // lives.
    hooks.cache_path = [this]() -> Result<fs::path> { return cache_file_; };
    // Every path ends in an error, so the tests that count announcements and generations do so for
    // failed updates. The count goes up before any waiting, which lets a test wait for updates_ ==
    // 1 and know that a run is under way.
    hooks.update = [this](std::stop_token stop) -> Result<void> {
      std::unique_lock lock(mutex_);
      ++updates_;
      changed_.notify_all();
      // The predicate below is never true, so nothing but the stop token ends that wait.
      if (until_stopped_) {
        // As the real run does: its child is killed when the token stops.
        changed_.wait(lock, stop, [] { return false; });
        stopped_updates_ += stop.stop_requested() ? 1 : 0;
        return fail(std::string(process::kRunStoppedError));
      }
      // This wait ignores the token on purpose: it plays the work that doesn't end when asked.
      // With hold_updates_ false it returns at once.
      changed_.wait(lock, [this] { return !hold_updates_; });
      return fail("pi update --models timed out");
    };
    hooks.emit_changed = [this] {
      std::lock_guard lock(mutex_);
      ++emits_;
      changed_.notify_all();
    };
    // Notes the delay and returns immediately, so a revalidation due in three seconds runs without
    // real waiting and the test checks the delay that was asked for.
    hooks.sleep = [this](std::chrono::seconds delay, std::stop_token) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
    };
    catalogue_ = ModelCatalogue::create(runtime_, std::move(hooks));
  }
  // Ends the pool's work while the members that the hooks reach through "this" still exist.
  void TearDown() override { runtime_.shutdown(); }

  // Passing nullopt makes the following loads fail.
  void set_rows(std::optional<std::vector<Model>> rows) {
    std::lock_guard lock(mutex_);
    next_rows_ = std::move(rows);
  }
  int loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  int emits() {
    std::lock_guard lock(mutex_);
    return emits_;
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Takes clock_ in its initializer, so clock_ has to be declared above it.
  runtime::Runtime runtime_{{.clock = clock_}};
  testing::TempDir dir_;
  fs::path cache_file_ = dir_ / "models.json";
  std::mutex mutex_;
  // The "_any" variant is needed for the wait that takes a stop token.
  std::condition_variable_any changed_;
  std::optional<std::vector<Model>> next_rows_ = std::vector<Model>{row("a")};
  std::optional<std::string> fingerprint_ = std::string(64, 'f');
  std::function<void()> during_load_;
  bool hold_updates_ = false;
  bool until_stopped_ = false;
  int stopped_updates_ = 0;
  int loads_ = 0;
  int emits_ = 0;
  int updates_ = 0;
  std::vector<std::chrono::seconds> delays_;
  std::shared_ptr<ModelCatalogue> catalogue_;
};

// The clock goes to 119.9 s, where memory still serves without a load, then to exactly 120 s,
// where the rows count as old. The limit itself is therefore already stale.
TEST_F(Catalogue, TheFirstListLoadsAndWritesTheDiskCopyThenMemoryServesUntilTwoMinutes) {
  EXPECT_EQ(catalogue_->refresh(), std::vector<Model>{row("a")});
  EXPECT_EQ(loads(), 1);
  EXPECT_EQ(testing::read_file(cache_file_),
            R"({"models":[{"id":"corp/a","label":"a","efforts":[],"defaultEffort":null,)"
            R"("arg":"a","provider":"corp","acceptsImages":false,"contextWindow":null,)"
            R"("secondary":false}],"fingerprint":")" +
                std::string(64, 'f') + "\"}");
  EXPECT_EQ(emits(), 0);  // an unforced load announces nothing

  clock_->advance(std::chrono::milliseconds(119'900));
  set_rows(std::vector<Model>{row("a"), row("b")});
  EXPECT_EQ(catalogue_->refresh().size(), 1u);
  ASSERT_TRUE(testing::wait_until([&] { return !catalogue_->busy(); }));
  EXPECT_EQ(loads(), 1);

  clock_->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(catalogue_->refresh().size(), 1u);  // served, then revalidated at once
  ASSERT_TRUE(testing::wait_until([&] { return emits() == 1; }));
  EXPECT_EQ(loads(), 2);
  EXPECT_EQ(catalogue_->cached().size(), 2u);
  // Rows that aged in memory are revalidated with no delay, unlike a copy read from disk, which
  // waits three seconds.
  EXPECT_EQ(delays_, std::vector<std::chrono::seconds>{std::chrono::seconds(0)});

  // A revalidation that finds the same rows stores them and announces nothing.
  clock_->advance(std::chrono::seconds(120));
  catalogue_->refresh();
  // The load count rises before the rows are stored, so the count alone would let the check below
  // run too early.
  ASSERT_TRUE(testing::wait_until([&] { return loads() == 3 && !catalogue_->busy(); }));
  EXPECT_EQ(emits(), 1);
}

TEST_F(Catalogue, ADiskCopyIsServedAtOnceAndRevalidatedUnlessItsFingerprintMatches) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    bool revalidated;
  };
  const Case cases[] = {
      {"no fingerprint", std::nullopt, true},
      {"another fingerprint", std::string(64, 'e'), true},
      {"the same fingerprint", std::string(64, 'f'), false},
  };
  for (const auto& c : cases) {
    // Without a new catalogue the second case would be answered from the first one's memory and
    // never read the file.
    SetUp();
    delays_.clear();
    testing::write_file(cache_file_, json::write(ModelsDiskCache{{row("old")}, c.stored}));
    EXPECT_EQ(catalogue_->refresh(), std::vector<Model>{row("old")}) << c.name;
    ASSERT_TRUE(testing::wait_until([&] { return !catalogue_->busy(); }));
    EXPECT_EQ(loads(), c.revalidated ? 1 : 0) << c.name;
    if (c.revalidated) {
      EXPECT_EQ(delays_, std::vector<std::chrono::seconds>{std::chrono::seconds(3)}) << c.name;
      EXPECT_EQ(catalogue_->cached(), std::vector<Model>{row("a")}) << c.name;
    }
    // The counters belong to the fixture and outlive the catalogue, so the next case has to start
    // them from zero.
    loads_ = 0;
    emits_ = 0;
  }
}

// Memory is empty throughout the loop, and a damaged copy leaves it so; each cached() call
// therefore reads the file just written. One bad row, a repeated key or text after the object
// discards the whole copy.
TEST_F(Catalogue, DamagedDiskCopiesCountAsNoneAndOptionalKeysTakeTheirDefaults) {
  const char* damaged[] = {
      R"({"fingerprint":null})",
      R"({"models":[{"id":"p/m","label":"m","efforts":["minimal"],"arg":"m"}]})",
      R"({"models":[{"id":"p/m","label":"m","efforts":[],"arg":"m","contextWindow":-1}]})",
      R"({"models":[],"models":[]})",
      R"({"models":[]} trailing)",
  };
  for (const char* text : damaged) {
    testing::write_file(cache_file_, text);
    EXPECT_TRUE(catalogue_->cached().empty()) << text;
  }
  // The space after the object is allowed, unlike the word above. A stored id of "unknown" comes
  // back as an empty id.
  testing::write_file(cache_file_,
                      R"({"models":[{"id":"unknown","label":"m","efforts":["max"],"arg":"m"}]} )");
  auto rows = catalogue_->cached();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "");
  EXPECT_EQ(rows[0].provider, "");
  EXPECT_FALSE(rows[0].accepts_images || rows[0].secondary);
  EXPECT_FALSE(rows[0].default_effort || rows[0].context_window || rows[0].fast);
}

// A load may store its rows only if no invalidation came while it ran. The second load here is
// overtaken by one, so memory, disk and emitter stay untouched, and the third load stores both
// rows and announces them.
TEST_F(Catalogue, AnInvalidationDuringALoadKeepsItFromStoringAndForcesTheNextRefresh) {
  ASSERT_EQ(catalogue_->refresh().size(), 1u);
  const std::string before = testing::read_file(cache_file_);
  set_rows(std::vector<Model>{row("a"), row("b")});
  catalogue_->invalidate();
  during_load_ = [this] { catalogue_->invalidate(); };  // a sign-in while asking
  EXPECT_EQ(catalogue_->refresh().size(), 2u);          // its caller still gets them
  EXPECT_EQ(catalogue_->cached().size(), 1u);
  EXPECT_EQ(testing::read_file(cache_file_), before);
  EXPECT_EQ(emits(), 0);

  EXPECT_EQ(catalogue_->refresh().size(), 2u);  // forced: skips memory and disk
  EXPECT_EQ(loads(), 3);
  EXPECT_EQ(catalogue_->cached().size(), 2u);
  EXPECT_EQ(emits(), 1);
  catalogue_->invalidate();
  catalogue_->refresh();  // forced, same rows: nothing to announce
  EXPECT_EQ(emits(), 1);
}

TEST_F(Catalogue, AFailedLoadFallsBackAndAFailedWriteKeepsTheNewRowsInMemory) {
  set_rows(std::nullopt);
  EXPECT_TRUE(catalogue_->refresh().empty());
  // The forced refresh tries the load first; when that fails, this copy is still used, although it
  // has no fingerprint.
  testing::write_file(cache_file_, json::write(ModelsDiskCache{{row("old")}, std::nullopt}));
  catalogue_->invalidate();
  EXPECT_EQ(catalogue_->refresh(), std::vector<Model>{row("old")});

  // The parent folder doesn't exist, so the write itself fails, whereas the later case gets as far
  // as replacing the target.
  cache_file_ = dir_ / "missing" / "models.json";
  set_rows(std::vector<Model>{row("new")});
  catalogue_->invalidate();
  ASSERT_TRUE(log::init_logging(dir_ / "logs"));
  EXPECT_EQ(catalogue_->refresh(), std::vector<Model>{row("new")});
  EXPECT_EQ(catalogue_->cached(), std::vector<Model>{row("new")});
  EXPECT_FALSE(fs::exists(cache_file_));
  // A folder where the cache goes: written, but it cannot replace it.
  cache_file_ = dir_ / "taken" / "models.json";
  fs::create_directories(cache_file_ / "inside");
  catalogue_->invalidate();
  EXPECT_EQ(catalogue_->refresh(), std::vector<Model>{row("new")});
  // The log has to be flushed before the file is read, or the two messages may not be there yet.
  log::flush();
  const auto logged = testing::read_file(log::log_file_path());
  log::shutdown();
  EXPECT_NE(logged.find("[pi models] could not write the disk cache: could not write the models "
                        "cache: "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[pi models] could not write the disk cache: could not replace the models "
                        "cache: " +
                        Error::from_errno(EISDIR).text()),
            std::string::npos)
      << logged;
  // Only the blocking folder remains: the failed replacement left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "taken"), fs::directory_iterator()), 1);
}

// Three requests during the held run add one run, not three: two updates, two announcements and a
// generation two higher.
TEST_F(Catalogue, UpdatesRequestedDuringARunFoldIntoOneMoreRunEachAnnounced) {
  {
    std::lock_guard lock(mutex_);
    hold_updates_ = true;
  }
  const auto generation = catalogue_->generation();
  catalogue_->request_update();
  {
    std::unique_lock lock(mutex_);
    // The requests below must arrive while the first run is held; sent before it began, they might
    // fold into that one.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_ == 1; }));
  }
  for (int i = 0; i < 3; ++i) catalogue_->request_update();
  {
    std::lock_guard lock(mutex_);
    hold_updates_ = false;
  }
  changed_.notify_all();
  ASSERT_TRUE(testing::wait_until([&] { return emits() == 2 && !catalogue_->busy(); }));
  EXPECT_EQ(updates_, 2);
  EXPECT_EQ(catalogue_->generation(), generation + 2);  // failed runs invalidate too
}

// The application clears the emitter at shutdown before it goes away: the
// clearing waits out an emit already running through the old emitter, and
// nothing reaches the old one afterwards.
TEST_F(Catalogue, ClearingTheEmitterWaitsForARunningEmitAndStopsLaterOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> old_emits{0};
  // Only the first call blocks. Later ones would just raise the count, so an emit that slips
  // through shows as a wrong number instead of a hang.
  catalogue_->set_emitter([&, released] {
    if (old_emits.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
    }
  });
  std::thread first([&] { catalogue_->announce_change(); });
  entered.get_future().wait();

  // Clearing is expected to block, so it needs its own thread; here it would wait for a release
  // that this thread has yet to give.
  auto cleared = std::async(std::launch::async, [&] { catalogue_->set_emitter({}); });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  cleared.get();
  first.join();

  catalogue_->announce_change();
  catalogue_->request_update();  // an update's end announces too
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex_);
    return updates_ == 1 && !catalogue_->busy();
  }));
  EXPECT_EQ(old_emits.load(), 1);
}

// At the exit a running "pi update --models" is stopped and waited for, a
// revalidation asleep before its load wakes and loads nothing, and nothing
// starts or is announced afterwards.
TEST_F(Catalogue, ShuttingDownStopsTheRunningUpdateAndStartsNoMoreWork) {
  {
    std::lock_guard lock(mutex_);
    until_stopped_ = true;
  }
  catalogue_->request_update();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_ == 1; }));
  }
  catalogue_->request_update();  // would run once more after this one

  auto begun = std::chrono::steady_clock::now();
  // True means that all work ended within the wait. The time check below shows that the stop ended
  // it, not the ten-second limit.
  EXPECT_TRUE(catalogue_->shut_down(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_FALSE(catalogue_->busy());
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(updates_, 1);
    EXPECT_EQ(stopped_updates_, 1);
  }
  EXPECT_EQ(emits(), 0);

  catalogue_->request_update();
  catalogue_->schedule_revalidation(std::chrono::seconds(0));
  // Well past the two-minute limit, so age alone can't be why no revalidation starts.
  clock_->advance(std::chrono::seconds(200));
  EXPECT_EQ(catalogue_->refresh(), std::vector<Model>{row("a")});  // still answers its caller
  catalogue_->announce_change();
  EXPECT_FALSE(catalogue_->busy());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(updates_, 1);
  EXPECT_EQ(emits_, 0);
  EXPECT_TRUE(delays_.empty());
}

// Work that does not end when asked holds the exit up only for the wait.
TEST_F(Catalogue, ShuttingDownWaitsOnlyBoundedForWorkThatIgnoresTheStop) {
  {
    std::lock_guard lock(mutex_);
    hold_updates_ = true;
  }
  catalogue_->request_update();
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return updates_ == 1; }));
  }
  EXPECT_FALSE(catalogue_->shut_down(std::chrono::milliseconds(100)));
  {
    // The held update must be let go before the test ends, since it still waits on the fixture's
    // members.
    std::lock_guard lock(mutex_);
    hold_updates_ = false;
  }
  changed_.notify_all();
  ASSERT_TRUE(testing::wait_until([&] { return !catalogue_->busy(); }));
  EXPECT_EQ(emits(), 0);  // the emitter went with the shutdown
}

// A refused fast tier is announced once, when it is new; pairs without a
// tier are not recorded and announce nothing.
TEST_F(Catalogue, ANewFastRefusalIsAnnouncedOnce) {
  // The result says whether the refusal was new, and the announcement follows it. The record is
  // read back below without the catalogue, so it isn't tied to this fixture's instance.
  EXPECT_TRUE(record_fast_refusal(*catalogue_, "openai", "gpt-6-luna"));
  EXPECT_EQ(emits(), 1);
  EXPECT_FALSE(record_fast_refusal(*catalogue_, "openai", "gpt-6-luna"));
  EXPECT_FALSE(record_fast_refusal(*catalogue_, "openai", "gpt-4o"));
  EXPECT_EQ(emits(), 1);
  EXPECT_TRUE(settings::is_fast_refused("openai", "gpt-6-luna"));
}

TEST(CatalogueFingerprint, SeesIdentitiesAndMetadataButNotSecretsOrValues) {
  testing::TempDir dir;
  const fs::path agent = dir / "agent";
  fs::create_directories(agent);
  testing::write_file(agent / "settings.json", "{}");
  // Takes names without values, one per line, so a changed value has no way into the fingerprint
  // here.
  auto print = [&](std::string_view names = "HOME\nPATH") {
    return compute_catalogue_fingerprint(agent, dir.path(), dir / "pi", "digest", names);
  };
  const std::string without_auth = print();
  EXPECT_EQ(without_auth.size(), 64u);
  testing::write_file(agent / "auth.json",
                      R"({"corp":{"type":"oauth","access":"t1","email":"a@example.invalid"}})");
  const std::string signed_in = print();
  EXPECT_NE(signed_in, without_auth);
  // Both the key order and the token differ from the first file, yet the print holds because type
  // and email are the same.
  testing::write_file(agent / "auth.json",
                      R"({"corp":{"email":"a@example.invalid","type":"oauth","access":"t2"}})");
  EXPECT_EQ(print(), signed_in);  // new tokens, same sign-in
  testing::write_file(agent / "auth.json",
                      R"({"corp":{"type":"oauth","email":"a@example.invalid"},"b":{}})");
  EXPECT_NE(print(), signed_in);
  // Taken again as the new baseline, since the added "b" entry has already moved the print.
  const std::string two = print();
  EXPECT_NE(print("HOME\nPATH\nNEW"), two);
  // The same JSON with one more byte: settings count as a file, not by their meaning, unlike the
  // sign-ins above.
  testing::write_file(agent / "settings.json", "{ }");
  EXPECT_NE(print(), two);
  EXPECT_NE(compute_catalogue_fingerprint(agent, dir.path(), dir / "pi", "other", "HOME\nPATH"),
            print());
}

}  // namespace
}  // namespace quorvel::harness
