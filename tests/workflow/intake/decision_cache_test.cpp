#include "workflow/intake/decision_cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::workflow::intake {
namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kDay = 20'000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DecisionCacheSeal, ProofGuardsKeyAndBody) {
  const std::string secret(72, 's');
  const Json body = {{"answers", {{"a", {{"type", "noul"}, {"noul", 0.25}}}}}, {"model", "m"}};
  const Json entry = seal_entry(secret, "k1", body);
  EXPECT_EQ(open_entry(secret, "k1", entry), std::optional<Json>(body));
  EXPECT_EQ(open_entry(secret, "k2", entry), std::nullopt);
  EXPECT_EQ(open_entry(std::string(72, 't'), "k1", entry), std::nullopt);

  Json edited = entry;
  edited["body"]["model"] = "other";
  EXPECT_EQ(open_entry(secret, "k1", edited), std::nullopt) << "a body edited by hand";

  const auto with_proof = [&](auto change) {
    Json bad = entry;
    change(bad["proof"]);
    return open_entry(secret, "k1", bad);
  };
  EXPECT_EQ(with_proof([](Json& p) { p[0] = 256; }), std::nullopt);
  EXPECT_EQ(with_proof([](Json& p) { p[0] = -1; }), std::nullopt);
  EXPECT_EQ(with_proof([](Json& p) { p[0] = 1.5; }), std::nullopt);
  EXPECT_EQ(with_proof([](Json& p) { p.erase(p.size() - 1); }), std::nullopt);
  EXPECT_EQ(with_proof([](Json& p) { p = "proof"; }), std::nullopt);
}

TEST(DecisionCacheSeal, MacIsOverSortedCompactText) {
  // Member order of the input does not matter; the key material is canonical.
  nlohmann::ordered_json ordered = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(cache_mac("s", Json::parse(ordered.dump())),
            hash::hmac_sha256("s", R"({"a":2,"b":1})"));
}

TEST(DecisionCacheLedger, AppendsReopensAndSkipsCutLines) {
  quorvel::testing::TempDir temp;
  const fs::path dir = temp / "decision-cache";
  std::string secret;
  {
    auto handle = DecisionCacheHandle::open(dir, kDay);
    ASSERT_TRUE(handle) << handle.error().chain();
    secret = (*handle)->secret();
    EXPECT_EQ(secret.size(), 72u);
    ASSERT_TRUE((*handle)->append("k", seal_entry(secret, "k", Json{{"model", "old"}})));
    ASSERT_TRUE((*handle)->append("k", seal_entry(secret, "k", Json{{"model", "new"}})));
    EXPECT_EQ((*handle)->ledger_bytes(), fs::file_size(dir / "ledger" / "ledger.log"));
  }
  EXPECT_EQ(read_file(dir / "generation"), std::to_string(kDay));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "secret").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A line cut off by a crash.
  { std::ofstream(dir / "ledger" / "ledger.log", std::ios::app) << R"({"k":"cut","v":{"bo)"; }

  auto handle = DecisionCacheHandle::open(dir, kDay);
  ASSERT_TRUE(handle) << handle.error().chain();
  EXPECT_EQ((*handle)->secret(), secret) << "the secret is never rewritten";
  const auto served = (*handle)->find("k");
  ASSERT_TRUE(served);
  EXPECT_EQ(open_entry(secret, "k", *served), std::optional<Json>(Json{{"model", "new"}}))
      << "the later line wins";
  EXPECT_FALSE((*handle)->find("cut"));
  EXPECT_EQ((*handle)->model_pin(), std::optional<std::string>("new"));
  ASSERT_TRUE((*handle)->append("z", seal_entry(secret, "z", Json(1))));
  const std::string ledger = read_file(dir / "ledger" / "ledger.log");
  EXPECT_NE(ledger.find("{\"bo\n{\"k\":\"z\""), std::string::npos)
      << "a line feed ends the cut piece before the next entry";
  EXPECT_EQ((*handle)->ledger_bytes(), ledger.size());
}

TEST(DecisionCacheLedger, StartsAfreshOnAnotherDayByDeletingTheOldLedger) {
  struct Case {
    const char* name;
    std::optional<std::string> generation;
  };
  const Case cases[] = {{"missing generation", std::nullopt},
                        {"yesterday", std::to_string(kDay - 1)},
                        {"trailing line feed", std::to_string(kDay) + "\n"}};
  for (const auto& c : cases) {
    quorvel::testing::TempDir temp;
    const fs::path dir = temp / "decision-cache";
    {
      auto handle = DecisionCacheHandle::open(dir, kDay);
      ASSERT_TRUE(handle);
      ASSERT_TRUE((*handle)->append("k", seal_entry((*handle)->secret(), "k", Json(1))));
    }
    if (c.generation)
      write_file(dir / "generation", *c.generation);
    else
      fs::remove(dir / "generation");
    auto handle = DecisionCacheHandle::open(dir, kDay);
    ASSERT_TRUE(handle) << c.name;
    EXPECT_FALSE((*handle)->find("k")) << c.name;
    EXPECT_EQ(fs::file_size(dir / "ledger" / "ledger.log"), 0u) << c.name;
    // Deleted, not moved anywhere: the folder holds only the cache's own files.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"generation", "ledger", "owner.lock", "secret"}))
        << c.name;
  }
}

TEST(DecisionCacheLedger, ReplacesALedgerOfSixtyFourMebibytes) {
  quorvel::testing::TempDir temp;
  const fs::path dir = temp / "decision-cache";
  { ASSERT_TRUE(DecisionCacheHandle::open(dir, kDay)); }
  // Sparse, so the test costs no disk.
  fs::resize_file(dir / "ledger" / "ledger.log", kLedgerLimit);
  auto handle = DecisionCacheHandle::open(dir, kDay);
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->ledger_bytes(), 0u);
}

// A write cut short (here by a file size limit, as a crash or a full disk
// would cut it) publishes nothing; a killed creator's staged file is swept
// at the next open, which then makes a whole secret. Written in place, the
// cut left a 20-byte "secret" that every later open refused.
TEST(DecisionCacheSecret, AWriteCutShortLeavesNoPartOfASecret) {
  quorvel::testing::TempDir temp;
  const fs::path dir = temp / "decision-cache";
  fs::create_directories(dir);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit cut = saved;
  cut.rlim_cur = 20;
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
  auto cut_short = load_decision_cache_secret(dir / "secret");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(cut_short);
  EXPECT_TRUE(fs::is_empty(dir)) << "neither a secret nor its staged file is left";

  write_file(dir / ".secret.0b5e8f9c-3a41-4d2e-9f6b-1c2d3e4f5a6b.tmp", "cut short");
  auto handle = DecisionCacheHandle::open(dir, kDay);
  ASSERT_TRUE(handle) << handle.error().chain();
  EXPECT_EQ((*handle)->secret().size(), 72u);
  EXPECT_EQ(read_file(dir / "secret"), (*handle)->secret());
  EXPECT_EQ(quorvel::testing::file_mode(dir / "secret"), 0600u);
  EXPECT_FALSE(fs::exists(dir / ".secret.0b5e8f9c-3a41-4d2e-9f6b-1c2d3e4f5a6b.tmp"));
  handle->reset();
  auto again = DecisionCacheHandle::open(dir, kDay);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->secret(), read_file(dir / "secret")) << "an existing secret is kept";
}

// Creators starting together all read the one secret that was published.
TEST(DecisionCacheSecret, RacingCreatorsAgreeOnOneSecret) {
  constexpr int kCreators = 4;
  for (int round = 0; round < 40; ++round) {
    quorvel::testing::TempDir temp;
    const fs::path path = temp / "secret";
    std::latch start(kCreators);
    std::vector<std::optional<Result<std::string>>> found(kCreators);
    std::vector<std::thread> creators;
    for (int i = 0; i < kCreators; ++i) {
      creators.emplace_back([&, i] {
        start.arrive_and_wait();
        found[i].emplace(load_decision_cache_secret(path));
      });
    }
    for (auto& creator : creators) creator.join();
    for (int i = 0; i < kCreators; ++i) {
      ASSERT_TRUE(*found[i]) << "round " << round << ": " << found[i]->error().chain();
      EXPECT_EQ(**found[i], read_file(path)) << "round " << round;
    }
    EXPECT_EQ(read_file(path).size(), 72u);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1)
        << "round " << round << ": only the secret is left";
  }
}

TEST(DecisionCacheOpen, RefusesAShortSecretAndASecondOwner) {
  quorvel::testing::TempDir temp;
  const fs::path dir = temp / "decision-cache";
  write_file(dir / "secret", std::string(31, 'x'));
  auto short_secret = DecisionCacheHandle::open(dir, kDay);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().text(), kInvalidSecret);
  EXPECT_EQ(read_file(dir / "secret"), std::string(31, 'x')) << "the file is not replaced";

  write_file(dir / "secret", std::string(72, 'x'));
  auto owner = DecisionCacheHandle::open(dir, kDay);
  ASSERT_TRUE(owner);
  ManualClock clock;
  auto waiting = std::async(std::launch::async, [&] {
    return DecisionCacheHandle::open(dir, kDay, std::chrono::milliseconds(60), clock);
  });
  EXPECT_TRUE(clock.await_sleepers(1, std::chrono::seconds(5)));
  clock.advance(std::chrono::milliseconds(60));
  auto second = waiting.get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kContended);
  EXPECT_EQ(second.error().kind(), ErrorKind::kBusy);
  owner->reset();
  EXPECT_TRUE(DecisionCacheHandle::open(dir, kDay, std::chrono::milliseconds(60)))
      << "the lock goes with the last holder of the handle";
}

}  // namespace
}  // namespace quorvel::workflow::intake
