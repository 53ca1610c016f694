// The chat search over real session logs in a temporary sessions folder:
// word scoring, snippets, ranking, what the scan reads again and what it
// refuses, and cancellation.
#include "chat_search/chat_search.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "base/json_reader.h"
#include "base/text.h"
#include "chat_search/chat_log_scan.h"
#include "seeded_below.h"
#include "testing/temp_dir.h"

namespace quorvel::chat_search {
namespace {

namespace fs = std::filesystem;

std::string line(std::string_view type, std::string_view text, bool subagent = false) {
  nlohmann::json payload = {{"type", type},
                            {type == "turn_completed" ? "finalText" : "text", text}};
  nlohmann::json out = {{"payload", payload}};
  if (subagent) out["subagent"] = "helper";
  return out.dump() + "\n";
}

void append(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << text;
}

struct Logs {
  testing::TempDir dir;
  fs::path sessions() const { return dir.path() / "sessions"; }
  fs::path log(std::string_view id) const { return sessions() / (std::string(id) + ".jsonl"); }
  Logs() { fs::create_directories(sessions()); }
};

SearchRow row(std::string id, std::string title, std::string modified,
              std::string project = "/work/billing") {
  return {std::move(id), std::move(title),   std::move(project), std::nullopt, std::nullopt,
          false,         std::move(modified)};
}

ChatSearchResult search(const Logs& logs, std::vector<SearchRow> rows, std::string query) {
  static std::atomic<std::uint64_t> counter{0};
  SearchInput input{logs.sessions(), std::move(rows), {}, std::move(query), std::nullopt, false};
  const auto generation = ++counter;
  auto result = run_chat_search(input, counter, generation);
  EXPECT_TRUE(result) << result.error().text();
  return result ? *result : ChatSearchResult{};
}

TEST(ChatSearchWords, ScoresSubstringsNearMissesAndLettersInOrder) {
  struct Case {
    std::string text;
    std::string_view word;
    std::optional<std::uint32_t> score;
  };
  const Case cases[] = {
      {"the login page", "login", 0u},
      {"the login page", "logn", 3u},    // one letter left out
      {"the config file", "cfg", 5u},    // letters in order
      {"the configuration", "cfg", {}},  // more than twice as long
      {"the login page", "lx", {}},      // two letters: substrings only
      {"ab", "ab", 0u},
      {std::string(70, 'q') + "x", "qqqz", {}},  // tokens over 64 characters are passed over
      {"straße öffnen", "öffnen", 0u},
  };
  for (const Case& c : cases) {
    const auto scored = score_word(c.text, c.word);
    ASSERT_EQ(scored.has_value(), c.score.has_value()) << c.text << " / " << c.word;
    if (scored) {
      EXPECT_EQ(scored->score, *c.score) << c.text << " / " << c.word;
    }
  }
  EXPECT_EQ(query_words("  Fix\tLOGIN  ΣΑΣ "), (std::vector<std::string>{"fix", "login", "σας"}));
}

// The word rules written out plainly, over texts whose only separators are
// " ", "-", ".", "\u2014" and "\u201c": a substring, else the first token
// (of at most 64 characters) one edit apart or holding the word's letters in
// order within twice its length.
std::optional<WordScore> plain_score(std::string_view text, std::string_view word) {
  if (auto at = text.find(word); at != std::string_view::npos) return WordScore{0, at};
  const auto chars = [](std::string_view utf8) {
    std::u32string out;
    for (std::size_t at = 0; at < utf8.size();) {
      char32_t c = 0;
      at += text::decode(utf8, at, c);
      out.push_back(c);
    }
    return out;
  };
  const std::u32string w = chars(word);
  if (w.size() < 3) return std::nullopt;
  const auto separator = [](char32_t c) {
    return c == U' ' || c == U'-' || c == U'.' || c == U'\u2014' || c == U'\u201c';
  };
  const auto one_edit = [](const std::u32string& a, const std::u32string& b) {
    if (a.size() == b.size()) {
      std::size_t differ = 0;
      for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
      return differ <= 1;
    }
    const std::u32string& longer = a.size() > b.size() ? a : b;
    const std::u32string& shorter = a.size() > b.size() ? b : a;
    if (longer.size() != shorter.size() + 1) return false;
    for (std::size_t skip = 0; skip < longer.size(); ++skip) {
      if (longer.substr(0, skip) + longer.substr(skip + 1) == shorter) return true;
    }
    return false;
  };
  std::u32string token;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size();) {
    char32_t c = U' ';
    const std::size_t length = at < text.size() ? text::decode(text, at, c) : 1;
    if (!separator(c)) {
      if (token.empty()) start = at;
      token.push_back(c);
    } else if (!token.empty()) {
      if (token.size() <= 64) {
        const std::size_t longer = std::max(token.size(), w.size());
        if (w.size() >= 4 && longer - std::min(token.size(), w.size()) <= 1 && one_edit(token, w))
          return WordScore{3, start};
        std::size_t found = 0;
        for (char32_t t : token) found += found < w.size() && w[found] == t;
        if (found == w.size() && token.size() <= 2 * w.size()) return WordScore{5, start};
      }
      token.clear();
    }
    at += length;
  }
  return std::nullopt;
}

// Random texts of few letters, so that near misses abound, with letters
// outside ASCII and tokens too long to count: the score and the position
// of the first token that scores are those of the plain walk.
TEST(ChatSearchWords, NearMissesAreTheFirstTokensThePlainRulesFind) {
  const std::string_view letters[] = {"a", "b", "c", "d", "e", "1", "\u00e9", "\u00df"};
  const std::string_view separators[] = {" ", " ", "-", ".", "\u2014", "\u201c"};
  Below below{1};
  std::map<std::uint32_t, int> scored;  // how many of each score
  for (int round = 0; round < 40000; ++round) {
    // Half the texts plain ASCII, which is read without decoding.
    const std::size_t alphabet = round % 2 == 0 ? 6 : std::size(letters);
    std::string text;
    for (std::size_t tokens = 1 + below(12); tokens > 0; --tokens) {
      const std::size_t length = below(40) == 0 ? 66 : 1 + below(9);
      for (std::size_t i = 0; i < length; ++i) text += letters[below(alphabet)];
      text += separators[below(round % 2 == 0 ? 4 : std::size(separators))];
    }
    std::string word;
    for (std::size_t length = 3 + below(4); length > 0; --length) word += letters[below(alphabet)];
    const auto expected = plain_score(text, word);
    const auto got = score_word(text, word);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text << " / " << word;
    if (!got) continue;
    ++scored[got->score];
    EXPECT_EQ(got->score, expected->score) << text << " / " << word;
    EXPECT_EQ(got->position, expected->position) << text << " / " << word;
  }
  for (std::uint32_t score : {0u, 3u, 5u}) EXPECT_GT(scored[score], 50) << score;

  // A token across the texts' 64-byte blocks whose rare letters are all in
  // its short end in the second block: "xvzq" is one edit from "hvzq".
  const std::string across = std::string(62, ' ') + "xvzq";
  const auto found = score_word(across, "hvzq");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->score, 3u);
  EXPECT_EQ(found->position, 62u);
}

// Texts are told valid as GLib tells them, whatever lies between their
// characters beyond ASCII and however long their ASCII runs are.
TEST(ChatSearchWords, ValidatesUtf8AsGLibDoes) {
  const std::string_view pieces[] = {"a",
                                     "bcdefghijklmnopqrstuvwxyz",
                                     std::string_view("\0", 1),
                                     "\xC3\xA9",
                                     "\xE2\x80\x94",
                                     "\xF0\x9F\x98\x80",
                                     "\xC3",
                                     "\x80",
                                     "\xC0\xAF",
                                     "\xED\xA0\x80",
                                     "\xF4\x90\x80\x80",
                                     "\xE2\x80"};
  Below below{5};
  int valid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t n = below(12); n > 0; --n) {
      // Mostly plain text, so that runs of sixteen and more occur.
      const std::size_t pick = below(3) == 0 ? below(std::size(pieces)) : below(2);
      text += pieces[pick];
    }
    const bool expected = g_utf8_validate_len(text.data(), text.size(), nullptr);
    valid += expected;
    ASSERT_EQ(valid_utf8_text(text), expected) << ::testing::PrintToString(text);
  }
  EXPECT_GT(valid, 1000);
  EXPECT_LT(valid, 19000);
}

// Texts outside ASCII are lower-cased a piece at a time: the result is
// GLib's for the whole text, final sigmas, letters that lower-case to two
// characters and a NUL (where GLib stops) included.
TEST(ChatSearchWords, LowerCasesAsGLibDoesTheWholeText) {
  const std::string_view pieces[] = {"a",      "B",      "I",      "1",      " ",      "-",
                                     ".",      "\u03A3", "\u03C3", "\u0130", "\u00C9", "\u00DF",
                                     "\u2014", "\u0301", "\u1E9E", "\u01C5", "\u212A"};
  Below below{3};
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (std::size_t count = 1 + below(12); count > 0; --count) text += pieces[below(17)];
    gchar* whole = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    EXPECT_EQ(lower_text(text), std::string(whole)) << text;
    g_free(whole);
  }
  EXPECT_EQ(lower_text(std::string("\u00C9A\0B", 5)), "\u00E9a");
}

// Punctuation outside ASCII has no case: texts that hold it beside letters
// of every kind still lower-case as GLib does.
TEST(ChatSearchWords, LowerCasesPunctuationBesideLetters) {
  for (std::string_view text :
       {"A\u2014B", "\u201CQuote\u201D.", "x\u00A0Y\u00BF", "\u00B5S", "\u039F\u03A3\u2014 \u03A3",
        "I\u2026\u0130", "\u2070\u2071K", "\u00C0\u00BFa", "\u212A\u2019S"}) {
    gchar* whole = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    EXPECT_EQ(lower_text(text), std::string(whole)) << text;
    g_free(whole);
  }
}

TEST(ChatSearchWords, SnippetsCutAroundTheMatchWithEllipses) {
  std::string text;
  for (int i = 0; i < 500; ++i) text.push_back(static_cast<char>('a' + i % 26));
  const std::string around = make_snippet(text, 100);
  EXPECT_EQ(around, "\u2026" + text.substr(35, 230) + "\u2026");
  EXPECT_FALSE(make_snippet(text, 65).starts_with("\u2026"));
  EXPECT_TRUE(make_snippet(text, 66).starts_with("\u2026"));
  EXPECT_EQ(make_snippet("  a\n\n b  ", 0), "a b");
  // The position counts bytes of the lower-cased text: "İ" lower-cases to
  // three bytes.
  EXPECT_EQ(make_snippet("İx", 3), "İx");
}

TEST(ChatSearch, RanksTitleProjectAndMessageHitsWithSnippets) {
  Logs logs;
  append(logs.log("a"), line("user_message", "why does it crash on start"));
  append(logs.log("b"), line("assistant_text", "nothing here"));
  append(logs.log("c"), line("assistant_text", "the billing crash is in the parser"));
  const auto result =
      search(logs,
             {row("a", "Billing", "2026-01-03"), row("b", "Fix login", "2026-01-02"),
              row("c", "Other", "2026-01-01", "/work/other")},
             "billing crash");
  ASSERT_EQ(result.total, 2u);
  // Both score 30 (all words in one message, or the rest of them after the
  // project's name); the newer comes first.
  EXPECT_EQ(result.matches[0].session_id, "a");
  EXPECT_EQ(result.matches[0].matched_in, "Message");
  EXPECT_EQ(result.matches[0].score, 30u);
  EXPECT_EQ(result.matches[0].snippet, "why does it crash on start");
  EXPECT_EQ(result.matches[1].session_id, "c");
  EXPECT_EQ(result.matches[1].snippet, "the billing crash is in the parser");
  EXPECT_EQ(result.matches[1].score, 30u);

  const auto titled = search(logs, {row("b", "Fix login", "2026-01-02")}, "  fix LOGIN ");
  ASSERT_EQ(titled.matches.size(), 1u);
  EXPECT_EQ(titled.matches[0].matched_in, "Title");
  EXPECT_EQ(titled.matches[0].score, 0u);
  EXPECT_EQ(search(logs, {row("b", "Fix login page", "1")}, "fix login").matches[0].score, 5u);
  EXPECT_EQ(search(logs, {row("b", "Fix login page", "1")}, "login fix").matches[0].score, 8u);

  // An empty query lists the candidates newest first, logs untouched.
  const auto recent =
      search(logs, {row("b", "B", "2"), row("a", "A", "3"), row("c", "C", "2")}, "  ");
  ASSERT_EQ(recent.matches.size(), 3u);
  EXPECT_EQ(recent.matches[0].session_id, "a");
  EXPECT_EQ(recent.matches[1].session_id, "b");
  EXPECT_EQ(recent.matches[0].matched_in, "Recent chat");
}

TEST(ChatSearch, RefusesLongQueriesAndCancelledSearches) {
  Logs logs;
  std::atomic<std::uint64_t> counter{5};
  SearchInput input{logs.sessions(),     {row("a", "A", "1")}, {},
                    "a b c d e f g h i", std::nullopt,         false};
  EXPECT_EQ(run_chat_search(input, counter, 5).error().text(), kTooManyWords);
  input.query = "a b c d e f g h";
  EXPECT_TRUE(run_chat_search(input, counter, 5));
  // Another search moved the generation on.
  EXPECT_EQ(run_chat_search(input, counter, 4).error().text(), kSearchCancelled);
}

TEST(ChatSearch, CutsToAHundredAndCountsEveryMatch) {
  Logs logs;
  std::vector<SearchRow> rows;
  for (int i = 0; i < 150; ++i)
    rows.push_back(row(fmt::format("s{:03}", i), "deploy notes", "2026"));
  const auto result = search(logs, rows, "deploy");
  EXPECT_EQ(result.total, 150u);
  ASSERT_EQ(result.matches.size(), 100u);
  EXPECT_EQ(result.matches[0].session_id, "s000");  // equal scores and times: by id
}

// Many logs are read at once when they fit the budget: each session keeps
// its own hit, and a cancelled search still answers only that it was.
TEST(ChatSearch, LogsReadTogetherKeepEachSessionsOwnHit) {
  Logs logs;
  std::vector<SearchRow> rows;
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    std::string log;
    for (int j = 0; j < 50; ++j)
      log += line("assistant_text", fmt::format("filler {} of {}", j, id));
    if (i % 3 == 0) log += line("user_message", fmt::format("the rollout of {} failed", id));
    append(logs.log(id), log);
    rows.push_back(row(id, "T", fmt::format("2026-01-{:02}", i + 1), "/w"));
  }
  const auto result = search(logs, rows, "rollout");
  ASSERT_EQ(result.total, 14u);
  EXPECT_FALSE(result.partial);
  for (std::size_t k = 0; k < result.matches.size(); ++k) {
    const auto& match = result.matches[k];
    EXPECT_EQ(match.snippet, fmt::format("the rollout of {} failed", match.session_id));
    // Equal scores: newest first.
    if (k > 0) {
      EXPECT_GT(result.matches[k - 1].modified, match.modified);
    }
  }

  std::atomic<std::uint64_t> counter{9};
  SearchInput input{logs.sessions(), rows, {}, "rollout", std::nullopt, false};
  EXPECT_EQ(run_chat_search(input, counter, 8).error().text(), kSearchCancelled);
}

// Runs `body` on this thread held to one core, where the search reads every
// log in turn on the calling thread alone.
template <typename Body>
void on_one_core(Body&& body) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  body();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

// Empties the process's cache, so that each road reads the logs itself.
void forget_cached_logs() {
  (void)release_idle_chat_search_cache(std::chrono::steady_clock::now() + kCacheIdle +
                                       std::chrono::seconds(1));
}

// Logs read by the calling thread and its helpers, each with a read buffer
// of its own, give the answer that reading them one after another gives:
// hits early, late and nowhere, near misses, titles, missing and broken
// logs.
TEST(ChatSearch, LogsReadTogetherAnswerAsLogsReadInTurn) {
  cpu_set_t usable;
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  if (CPU_COUNT(&usable) < 2) GTEST_SKIP() << "one core: both roads are the same";
  Logs logs;
  const std::vector<std::string_view> vocabulary = {"tea",      "deploy",  "walrus", "walrs",
                                                    "pendulum", "pendulm", "clock",  "billing"};
  Below below{11};
  std::vector<SearchRow> rows;
  for (int i = 0; i < 60; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    rows.push_back(row(id, i % 7 == 0 ? "walrus notes" : "T", fmt::format("2026-02-{:02}", i % 28),
                       i % 5 == 0 ? "/work/billing" : "/work/other"));
    if (i % 11 == 3) continue;  // no log at all
    std::string log;
    const std::size_t lines = 1 + below(40);
    for (std::size_t j = 0; j < lines; ++j) {
      std::string text;
      for (std::size_t w = 0; w < 1 + below(6); ++w)
        text += fmt::format("{} ", vocabulary[below(vocabulary.size())]);
      log += line(j % 3 == 0 ? "user_message" : "assistant_text", text);
      if (i % 13 == 5 && j == lines / 2) log += "not json\n";
    }
    if (i % 17 == 8) log += R"({"payload":{"type":"user_message","text":"walrus)";
    append(logs.log(id), log);
  }
  for (std::string query : {"walrus", "walrus pendulum", "walrs clock", "pendulum billing",
                            "deploy tea clock", "marmalade", ""}) {
    forget_cached_logs();
    ChatSearchResult in_turn;
    on_one_core([&] { in_turn = search(logs, rows, query); });
    forget_cached_logs();
    const ChatSearchResult together = search(logs, rows, query);
    EXPECT_EQ(chat_search_result_json(together), chat_search_result_json(in_turn)) << query;
    ASSERT_EQ(together.matches.size(), in_turn.matches.size()) << query;
    for (std::size_t k = 0; k < together.matches.size(); ++k)
      EXPECT_EQ(together.matches[k].score, in_turn.matches[k].score) << query << " " << k;
  }
}

struct Collected {
  std::vector<std::string> texts;
  TextHandler handler() {
    return [this](const std::string& text, const std::string&) {
      texts.push_back(text);
      return false;
    };
  }
};

LogScanOutcome scan(ChatSearchCache& cache, const Logs& logs, std::string_view id,
                    Collected& seen) {
  std::atomic<std::uint64_t> counter{1};
  SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
  return scan_chat_log(cache, logs.sessions(), id, budget, seen.handler());
}

// A log that does not fit in what the budget has left after the newer ones
// ends the logs read together: it and the older ones are read in turn on
// what is left, so the older ones, past the end of the budget, answer by
// their titles alone, on many cores as on one. The large log is a sparse
// file of zeros, smaller than the whole budget by less than the newer logs
// take: read on a budget that forgot them, it would leave some over.
TEST(ChatSearch, TheLogsPastTheBudgetAnswerAsTheyWouldInTurn) {
  cpu_set_t usable;
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  if (CPU_COUNT(&usable) < 2) GTEST_SKIP() << "one core: both roads are the same";
  Logs logs;
  std::vector<SearchRow> rows;
  for (int i = 0; i < 24; ++i) {
    const std::string id = fmt::format("s{:02}", i);
    rows.push_back(row(id, i % 4 == 0 ? "rollout" : "T", fmt::format("2026-03-{:02}", 28 - i)));
    if (i == 8) {
      std::ofstream(logs.log(id)).close();
      fs::resize_file(logs.log(id), kSearchByteBudget - 256);
      continue;
    }
    std::string log;
    for (int j = 0; j < 20; ++j)
      log += line("assistant_text", fmt::format("filler {} of {}", j, id));
    append(logs.log(id), line("user_message", fmt::format("the rollout of {}", id)) + log);
  }
  forget_cached_logs();
  ChatSearchResult in_turn;
  on_one_core([&] { in_turn = search(logs, rows, "rollout"); });
  EXPECT_TRUE(in_turn.partial);
  // The newer logs were read; the older ones, past the budget, were not:
  // of those, only the sessions with the word in their titles match, and
  // without a snippet.
  std::vector<std::string> snippets;
  for (const ChatSearchMatch& match : in_turn.matches)
    snippets.push_back(match.session_id + ": " + match.snippet.value_or("none"));
  std::ranges::sort(snippets);
  std::vector<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    if (i < 8) expected.push_back(fmt::format("s{:02}: the rollout of s{:02}", i, i));
    if (i >= 8 && i % 4 == 0) expected.push_back(fmt::format("s{:02}: none", i));
  }
  EXPECT_EQ(snippets, expected);
  forget_cached_logs();
  const ChatSearchResult together = search(logs, rows, "rollout");
  EXPECT_EQ(chat_search_result_json(together), chat_search_result_json(in_turn));
}

TEST(ChatLogScan, OffersMainAgentTextsAndReadsAgainOnlyWhatChanged) {
  Logs logs;
  append(logs.log("s"),
         line("user_message", "Hello") + line("user_message", "from a helper", true) +
             line("tool_call_started", "x") +
             R"({"payload":{"type":"turn_completed","finalText":null}})" + "\n" +
             line("turn_completed", "Done") + "not json\n" + line("assistant_text", "After"));
  ChatSearchCache cache;
  Collected first;
  const auto outcome = scan(cache, logs, "s", first);
  EXPECT_EQ(outcome.kind, LogScanKind::kScanned);
  EXPECT_TRUE(outcome.partial);  // the line that is not JSON
  EXPECT_EQ(first.texts, (std::vector<std::string>{"Hello", "Done", "After"}));
  EXPECT_EQ(cache.size(), 1u);

  // A scan that stopped at a final hit is continued from where it stopped.
  ChatSearchCache stopped;
  std::atomic<std::uint64_t> counter{1};
  SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
  std::vector<std::string> until_final;
  scan_chat_log(stopped, logs.sessions(), "s", budget,
                [&](const std::string& text, const std::string&) {
                  until_final.push_back(text);
                  return true;
                });
  EXPECT_EQ(until_final, (std::vector<std::string>{"Hello"}));
  Collected again;
  scan(stopped, logs, "s", again);
  EXPECT_EQ(again.texts, first.texts);

  // A log that grew is read from its start again.
  append(logs.log("s"), line("assistant_text", "Later"));
  Collected grown;
  scan(cache, logs, "s", grown);
  EXPECT_EQ(grown.texts.back(), "Later");
  EXPECT_EQ(grown.texts.size(), 4u);

  // A last line without its line feed is not offered, and marks partial.
  append(logs.log("t"),
         line("user_message", "One") + R"({"payload":{"type":"user_message","text":"Two"}})");
  Collected unfinished;
  EXPECT_TRUE(scan(cache, logs, "t", unfinished).partial);
  EXPECT_EQ(unfinished.texts, (std::vector<std::string>{"One"}));
}

TEST(ChatLogScan, RefusesLinksSharedFilesBadIdsAndOverlongLines) {
  Logs logs;
  append(logs.dir.path() / "elsewhere.jsonl", line("user_message", "secret"));
  fs::create_symlink(logs.dir.path() / "elsewhere.jsonl", logs.log("linked"));
  fs::create_hard_link(logs.dir.path() / "elsewhere.jsonl", logs.log("shared"));
  ChatSearchCache cache;
  Collected seen;
  const struct {
    std::string_view id;
    LogScanKind kind;
    bool partial;
  } cases[] = {{"linked", LogScanKind::kUnreadable, true},
               {"shared", LogScanKind::kUnreadable, true},
               {"../elsewhere", LogScanKind::kUnreadable, true},
               {"", LogScanKind::kUnreadable, true},
               {"missing", LogScanKind::kMissing, false}};
  for (const auto& c : cases) {
    const auto outcome = scan(cache, logs, c.id, seen);
    EXPECT_EQ(outcome.kind, c.kind) << c.id;
    EXPECT_EQ(outcome.partial, c.partial) << c.id;
  }
  EXPECT_TRUE(seen.texts.empty());

  // A line of exactly 2 MiB with its line feed is read; one byte more is skipped.
  const std::string prefix = R"({"payload":{"type":"user_message","text":")";
  const std::string suffix = "\"}}\n";
  const std::string fits =
      prefix + std::string(kLongestLogLine - prefix.size() - suffix.size(), 'x') + suffix;
  const std::string over =
      prefix + std::string(kLongestLogLine - prefix.size() - suffix.size() + 1, 'y') + suffix;
  append(logs.log("long"), fits + over + line("user_message", "tail"));
  Collected long_lines;
  const auto outcome = scan(cache, logs, "long", long_lines);
  EXPECT_TRUE(outcome.partial);
  ASSERT_EQ(long_lines.texts.size(), 2u);
  EXPECT_EQ(long_lines.texts[0].size(), kLongestLogLine - prefix.size() - suffix.size());
  EXPECT_EQ(long_lines.texts[1], "tail");
}

// Lines whose text matches only through what the raw bytes hide: escaped
// letters, non-ASCII letters that lower-case to ASCII, words one edit away.
// The filter must let each through, and the search must then find it.
TEST(ChatLineFilter, NeverRulesOutALineThatMatches) {
  const auto raw = [](std::string_view escaped_text) {
    return fmt::format(R"({{"payload":{{"type":"user_message","text":"{}"}}}})", escaped_text) +
           "\n";
  };
  const struct {
    std::string line;
    std::string_view query;
  } cases[] = {
      {raw(R"(\u006aa\u007a\u007a)"), "jazz"},       // "jazz": both z only as escapes
      {raw(R"(\u004A\u0041\u005A\u005A)"), "jazz"},  // upper-case letters and hex digits
      {raw("JAZZ"), "jazz"},
      {raw("\u212Az"), "kz"},  // the Kelvin sign lower-cases to "k"
      {raw("\u0130"), "i"},    // "İ" lower-cases to "i" and a dot above
      {raw(R"(\u0130)"), "i"},
      {raw("\u00C9COLE"), "\u00E9cole"},  // a non-ASCII letter of the word is never looked for
      {raw("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
      {raw(R"(don\u0027t wait)"), "don't"},
      {raw(R"(one\nbzhv)"), "bzhvq"},  // one letter short: one edit apart
      {raw(R"(say \"bzhv\")"), "bzhv"},
      {raw(R"(\u212Az)"), "kz"},                    // the Kelvin sign as an escape
      {raw("\u201CJAZY\u201D caf\u00E9"), "jazz"},  // a near miss in a text outside ASCII
      {raw("na\u00EFve J\u00C4ZZ"), "jzz"},         // letters in order around a non-ASCII one
      // A key spelt with an escape is still "text".
      {R"({"payload":{"type":"user_message","t\u0065xt":"jazz"}})"
       "\n",
       "jazz"},
      // A turn's final text, spaces around its colon, after a string that
      // ends in an escaped backslash.
      {R"({"payload":{"type":"turn_completed","note":"a\\","finalText" : "jazz"}})"
       "\n",
       "jazz"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> words = query_words(c.query);
    EXPECT_TRUE(ChatLineFilter(words).may_match_line(c.line)) << c.line << " / " << c.query;
    Logs logs;
    append(logs.log("s"), c.line);
    const auto result = search(logs, {row("s", "T", "1", "/w")}, std::string(c.query));
    ASSERT_EQ(result.total, 1u) << c.line << " / " << c.query;
    EXPECT_EQ(result.matches[0].matched_in, "Message") << c.line;
  }

  // Lines that lack too many of a word's letters are ruled out.
  const struct {
    std::string line;
    std::string_view query;
  } ruled_out[] = {
      {raw("blues"), "jazz"},
      {raw("bzh"), "bzhvq"},  // two letters short
      {raw("bzhvq"), "bzhvq fjw"},
      {raw(R"(\u006a\u0041)"), "jazz"},
      {raw("\u00E9"), "kz"},  // only "k" may hide in a non-ASCII letter
      // The letters are there, but only outside the text.
      {R"({"id":"zz","payload":{"type":"user_message","text":"ja"}})"
       "\n",
       "jazz"},
      // What looks like a text's key inside another string is not one, nor
      // is a key that starts with a quote.
      {R"({"payload":{"type":"user_message","note":"\"text\":\"jazz","text":"blues"}})"
       "\n",
       "jazz"},
      {R"({"payload":{"type":"user_message","\"text":"jazz","text":"blues"}})"
       "\n",
       "jazz"},
  };
  for (const auto& c : ruled_out)
    EXPECT_FALSE(ChatLineFilter(query_words(c.query)).may_match_line(c.line))
        << c.line << " / " << c.query;
  // One filter judging line after line (it looks first for the letters it
  // last missed) answers each as a new one would.
  const ChatLineFilter reused(std::vector<std::string>{"jazz"});
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : ruled_out) {
      if (c.query == "jazz") {
        EXPECT_FALSE(reused.may_match_line(c.line)) << c.line;
      }
    }
    for (const auto& c : cases) {
      if (c.query == "jazz") {
        EXPECT_TRUE(reused.may_match_line(c.line)) << c.line;
      }
    }
  }
  // With the search's own test, an ASCII text is judged as the search would.
  const auto exact = [](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "jazz").has_value();
  };
  EXPECT_TRUE(ChatLineFilter({"jazz"}, exact).may_match_line(raw(R"(all \"JA\u005aZ\")")));
  EXPECT_FALSE(ChatLineFilter({"jazz"}, exact).may_match_line(raw("zaj")));
  EXPECT_FALSE(ChatLineFilter({"jazz"}, exact).may_match_line(raw("zaj \u2014 caf\u00E9")));
  // Bytes that are not UTF-8 are left to the full read, which skips the line.
  EXPECT_TRUE(ChatLineFilter({"jazz"}, exact).may_match_line(raw("zaj \xC3")));
}

// The strings of a line are found in blocks of bytes: the text is told from
// the other strings, and an escaped quote from its end, wherever they fall.
TEST(ChatLineFilter, FindsTheTextAtEveryOffsetInTheLine) {
  const ChatLineFilter filter(std::vector<std::string>{"jazz"});
  for (std::size_t pad = 0; pad < 140; ++pad) {
    const std::string id(pad, 'x');
    const auto at = [&](std::string_view escaped_text, std::string_view other = "") {
      return fmt::format(R"({{"id":"{}{}","payload":{{"type":"user_message","text":"{}"}}}})", id,
                         other, escaped_text) +
             "\n";
    };
    EXPECT_TRUE(filter.may_match_line(at("jazz"))) << pad;
    EXPECT_TRUE(filter.may_match_line(at(id + R"(\"quoted\" jazz)"))) << pad;
    EXPECT_FALSE(filter.may_match_line(at("blues", "jazz"))) << pad;
    EXPECT_FALSE(filter.may_match_line(at("blues", R"(\"text\":\"jazz\")"))) << pad;
    // A text's value that looks like a key is just a text.
    EXPECT_FALSE(filter.may_match_line(at(R"(text\":\"blues)", "jazz"))) << pad;
    EXPECT_FALSE(filter.may_match_line(at(R"(text\":\"blues)", R"(\t)"))) << pad;
    // Not a JSON value: left to the parser, which skips it.
    EXPECT_TRUE(filter.may_match_line(at(R"(text":"blues)"))) << pad;
  }
}

// The search's own test is handed each text as the search lowers it once
// the line is parsed: escapes decoded, letters lower-cased, wherever an
// escape, a quote or a character beyond ASCII falls against the blocks the
// line is read in; a text that cannot be told so is left to the letters.
TEST(ChatLineFilter, TheExactTestSeesTheTextAsTheSearchLowersIt) {
  // Pieces of a stored string: raw bytes as written, and what each means.
  const struct {
    std::string_view escaped;
    std::string_view meant;
  } told[] = {
      {"a", "a"},          {"Q", "Q"},           {"zZ", "zZ"},         {" ", " "},
      {R"(\n)", "\n"},     {R"(\t)", "\t"},      {R"(\")", "\""},      {R"(\\)", "\\"},
      {R"(\/)", "/"},      {R"(\u0041)", "A"},   {R"(\u007a)", "z"},   {R"(\u0022)", "\""},
      {R"(\u005C)", "\\"}, {"\u2014", "\u2014"}, {"\u00C9", "\u00C9"}, {"\u03A3", "\u03A3"},
      {"[@`{", "[@`{"},
  };
  // Pieces that leave a text to the letters test alone.
  const std::string_view untold[] = {R"(\u00e9)", R"(\x)", R"(\u12)", "\xC3("};
  Below next{11};
  for (int round = 0; round < 3000; ++round) {
    std::string escaped;
    std::string meant;
    const std::size_t pieces = next(60);
    const bool tellable = next(8) != 0;
    const std::size_t untold_at = tellable ? pieces + 1 : next(pieces + 1);
    for (std::size_t i = 0; i <= pieces; ++i) {
      if (i == untold_at) escaped += untold[next(std::size(untold))];
      if (i == pieces) break;
      const auto& piece = told[next(std::size(told))];
      escaped += piece.escaped;
      meant += piece.meant;
    }
    const std::string pad(next(40), 'x');
    const std::string raw =
        fmt::format(R"({{"id":"{}","payload":{{"type":"user_message","text":"{}"}}}})", pad,
                    escaped) +
        "\n";
    std::optional<std::string> seen;
    const auto exact = [&](std::string_view lower, ChatLineFilter::TextForm) {
      seen = std::string(lower);
      return false;
    };
    const bool possible = ChatLineFilter({"walrus"}, exact).may_match_line(raw);
    if (tellable) {
      ASSERT_TRUE(seen) << raw;
      EXPECT_EQ(*seen, lower_text(meant)) << raw;
      EXPECT_FALSE(possible) << raw;
    } else {
      EXPECT_FALSE(seen) << raw;
    }
  }
}

// Only the text the payload's type makes searchable is handed to the
// search's own test, whether the type comes before or after it: a payload's
// other "text" or "finalText" rules nothing in.
TEST(ChatLineFilter, OnlyTheTypesSearchableTextIsTried) {
  const struct {
    std::string_view payload;
    std::vector<std::string> tried;
    bool let_through;
  } cases[] = {
      {R"("type":"user_message","text":"the walrus","finalText":"a walrus")", {"the walrus"}, true},
      {R"("text":"the walrus","finalText":"a walrus","type":"user_message")", {"the walrus"}, true},
      {R"("type":"assistant_text","finalText":"a walrus","text":"no")", {}, false},
      {R"("type":"turn_completed","text":"a walrus","finalText":"no")", {}, false},
      {R"("finalText":"the walrus","text":"a walrus","type":"turn_completed")",
       {"the walrus"},
       true},
      {R"("type":"reasoning","text":"a walrus")", {}, false},
      {R"("type":"tool_call_completed","result":{"text":"a walrus"})", {}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tried;
    const ChatLineFilter filter(
        {"walrus"},
        [&](std::string_view lower, ChatLineFilter::TextForm) {
          tried.emplace_back(lower);
          return score_word(lower, "walrus").has_value();
        },
        true);
    const std::string line =
        fmt::format(R"({{"subagent":null,"payload":{{{}}}}})", c.payload) + "\n";
    EXPECT_EQ(filter.may_match_line(line), c.let_through) << line;
    EXPECT_EQ(tried, c.tried) << line;
  }
}

// Texts passed over by their runs of letters and digits, before they are
// lowered, are those the search's own test rules out: near misses, letters
// in either case, escapes, characters beyond ASCII (some lower-casing to
// "i" and "k") and runs cut by the blocks the text is read in.
TEST(ChatLineFilter, TheTokenTestRulesOutOnlyWhatTheSearchWould) {
  const std::string_view pieces[] = {"pendulum",  "PENDULUM",  "pendulm",
                                     "pendlum",   "pendulu",   "pndulum",
                                     "xendulum",  "pendu1um",  "pxexnxdxuxlxuxm",
                                     "penduluum", "Pen",       "dulum",
                                     "pe",        "walrus",    "WALRS",
                                     "wlrs",      "walrs",     "kiwi",
                                     "KIWI",      "k1w1",      "cat",
                                     "CAT",       "ct",        "c4t",
                                     "ab",        "AB",        "a",
                                     " ",         "  ",        ".",
                                     ",",         "-",         "_",
                                     R"(\n)",     R"(\t)",     R"(\")",
                                     R"(\\)",     R"(\/)",     R"(\u0070)",
                                     R"(\u0050)", R"(\u006d)", R"(\u0041)",
                                     "\u0130",    "\u212A",    "\u00E9",
                                     "\u2014",    "\u201C",    "\u00DF",
                                     "\u03A3",    "0",         "42",
                                     "time",      "make",      "from",
                                     "example",   "important", "problem",
                                     "complex",   "template",  "jazz",
                                     "JAZ",       "jzz",       "jaaz",
                                     "zaj",       "marmlade",  "MARMALADE"};
  // With whether a word's runs can be looked for: not for one whose only
  // letters but one are "i" and "k", nor for one with other characters.
  const std::pair<std::string_view, bool> queries[] = {
      {"pendulum", true},
      {"jazz", true},
      {"marmalade telescope", true},
      {"walrus pendulum", true},
      {"pendulum walrus", true},
      {"cat", true},
      {"ab", true},
      {"k1w1", true},
      {"c4t", true},
      {"kiwi", false},
      {"iiii", false},
      {"pendulum-clock", false},
      {"\u00E9t\u00E9", false},
  };
  Below next{17};
  for (const auto& [query, by_runs] : queries) {
    const std::vector<std::string> words = query_words(query);
    std::size_t tried[2] = {0, 0};
    const auto exact_counting = [&](std::size_t which) {
      return [&, which](std::string_view lower, ChatLineFilter::TextForm) {
        ++tried[which];
        return std::ranges::all_of(
            words, [&](const std::string& w) { return score_word(lower, w).has_value(); });
      };
    };
    const ChatLineFilter plain(words, exact_counting(0));
    const ChatLineFilter by_tokens(words, exact_counting(1), true);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (std::size_t n = next(round % 3 == 0 ? 80 : 12); n > 0; --n)
        text += pieces[next(std::size(pieces))];
      const std::string raw =
          fmt::format(R"({{"id":"{}","payload":{{"type":"user_message","text":"{}"}}}})",
                      std::string(next(70), 'x'), text) +
          "\n";
      ASSERT_EQ(by_tokens.may_match_line(raw), plain.may_match_line(raw)) << query << " " << raw;
    }
    // A near miss wherever the blocks the text is read in cut it.
    for (std::size_t pad = 0; pad < 140; ++pad) {
      for (std::string_view near : {"xendulum", "pendulm", "PENDULUM", "wxlrus", "c4t"}) {
        const std::string raw =
            fmt::format(R"({{"payload":{{"type":"user_message","text":"{}{}"}}}})",
                        std::string(pad, ' '), near) +
            "\n";
        ASSERT_EQ(by_tokens.may_match_line(raw), plain.may_match_line(raw)) << query << " " << raw;
      }
    }
    // The runs ruled some texts out before the search's test saw them.
    if (by_runs) {
      EXPECT_LT(tried[1], tried[0]) << query;
    } else {
      EXPECT_EQ(tried[1], tried[0]) << query;
    }
  }
}

// A turn's final text repeats its last reply: the same bytes, ruled out by
// their runs once as a whole string, are ruled out again at once by the
// same filter; other bytes of the same length, one of them a match, the
// same bytes in a string that is not whole, and the same line before
// another filter, are judged afresh.
TEST(ChatLineFilter, ARepeatedTextIsRuledOutOnlyForTheSameBytes) {
  const auto filter_for = [](std::string word) {
    return ChatLineFilter(
        {word},
        [word](std::string_view lower, ChatLineFilter::TextForm) {
          return score_word(lower, word).has_value();
        },
        true);
  };
  const ChatLineFilter pendulum = filter_for("pendulum");
  const ChatLineFilter swings = filter_for("swings");
  const auto raw = [](std::string_view type, std::string_view text) {
    return fmt::format(R"({{"payload":{{"type":"{}","{}":"{}"}}}})", type,
                       type == "turn_completed" ? "finalText" : "text", text) +
           "\n";
  };
  const struct {
    const ChatLineFilter* filter;
    std::string line;
    bool let_through;
  } lines[] = {
      {&pendulum, line("assistant_text", "the pendul swings"), false},
      {&pendulum, line("turn_completed", "the pendul swings"), false},
      {&pendulum, line("turn_completed", "a pendulum swings"), true},
      {&pendulum, line("user_message", "a pendulum swings"), true},
      {&pendulum, line("turn_completed", "the pendul swings"), false},
      {&pendulum, line("turn_completed", "the pendulum swin"), true},
      {&pendulum, line("assistant_text", "the pendul swings"), false},
      {&swings, line("turn_completed", "the pendul swings"), true},
      {&pendulum, line("turn_completed", "the pendul swings"), false},
      // Ruled out by its runs, then refused for its escape, twice.
      {&pendulum, raw("assistant_text", R"(the pendul \x swings)"), true},
      {&pendulum, raw("turn_completed", R"(the pendul \x swings)"), true},
      // The same bytes, then more before the quote: a match, and a line
      // whose string ends where the bytes do not.
      {&pendulum, raw("assistant_text", "the pendul"), false},
      {&pendulum, raw("turn_completed", "the pendulum"), true},
      {&pendulum, raw("assistant_text", "the pendul"), false},
      {&pendulum, raw("turn_completed", R"(the pendul0,"y":"z)"), true},
  };
  for (const auto& one : lines)
    EXPECT_EQ(one.filter->may_match_line(one.line), one.let_through) << one.line;
}

// Lines judged together in one block are judged each as alone: nothing of
// a line, a torn string, an escape or blanks before its line feed, reaches
// into the next one.
TEST(ChatLineFilter, LinesInABlockAreJudgedOneByOne) {
  const std::string_view lines[] = {
      R"({"payload":{"type":"user_message","text":"j)"
      "\n",
      R"(azz"}})"
      "\n",
      R"({"payload":{"type":"user_message","text":"blues\)"
      "\n",
      R"({"payload":{"type":"user_message","text":)"
      "\n",
      R"({"payload":{"type":"user_message","text" )"
      "\n",
      R"("jazz"}})"
      "\n",
      R"({"payload":{"type":"user_message","text":"jazz"}})"
      "\n",
      R"({"payload":{"type":"user_message","text":"blues"}})"
      "\n",
      R"({"payload":{"type":"user_message","text":"blues"}} "jazz")"
      "\n",
      R"({"payload":{"type":"user_message","t\u0065xt":"jazz"}})"
      "\n",
      R"({"payload":{"type":"turn_completed","finalText" : "ja\u007a)"
      "\n",
      "\n",
  };
  const auto exact = [](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "jazz").has_value();
  };
  const ChatLineFilter letters(std::vector<std::string>{"jazz"});
  const ChatLineFilter exactly(std::vector<std::string>{"jazz"}, exact);
  Below next{5};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string_view> picked(1 + next(5));
    for (auto& one : picked) one = lines[next(std::size(lines))];
    std::string block;
    for (std::string_view one : picked) block += one;
    for (const ChatLineFilter* filter : {&letters, &exactly}) {
      std::size_t expected = 0;
      for (std::string_view one : picked) {
        if (filter->may_match_line(one)) break;
        expected += one.size();
      }
      EXPECT_EQ(filter->lines_ruled_out(block), expected) << block;
    }
  }
}

TEST(ChatLineFilter, LinesRuledOutAreNeitherParsedNorCached) {
  Logs logs;
  const std::string kept = line("user_message", "jazz at the start");
  const std::string broken = "not json at all\n";
  append(logs.log("s"), kept + broken + line("assistant_text", "blues later") +
                            line("assistant_text", "jazz again"));
  ChatSearchCache cache;
  Collected seen;
  std::atomic<std::uint64_t> counter{1};
  SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
  const ChatLineFilter filter(std::vector<std::string>{"jazz"});
  const auto outcome = scan_chat_log(cache, logs.sessions(), "s", budget, seen.handler(), &filter);
  EXPECT_EQ(outcome.kind, LogScanKind::kScanned);
  // The broken line holds no "jazz", but it is skipped all the same.
  EXPECT_TRUE(outcome.partial);
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"jazz at the start", "jazz again"}));
  // The entry covers the lines before the first one ruled out, the skipped
  // one included.
  auto entry = cache.take(chat_log_path(logs.sessions(), "s"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->lines.size(), 1u);
  EXPECT_EQ(entry->offset, kept.size() + broken.size());
  EXPECT_EQ(entry->skipped_at, kept.size() + broken.size());
  EXPECT_FALSE(entry->complete);

  // A broken line marks the search partial, torn after its text or inside
  // it, whether or not it may hold the words.
  append(logs.log("v"), R"({"payload":{"type":"user_message","text":"all that jazz)"
                        "\n");
  EXPECT_TRUE(search(logs, {row("v", "T", "1", "/w")}, "jazz").partial);
  append(logs.log("t"), R"({"payload":{"type":"user_message","text":"jazz")"
                        "\n");
  append(logs.log("u"), R"({"payload":{"type":"user_message","text":"jazz")"
                        "\n");
  EXPECT_TRUE(search(logs, {row("t", "T", "1", "/w")}, "jazz").partial);
  EXPECT_TRUE(search(logs, {row("u", "T", "1", "/w")}, "blues").partial);
}

// Whether a fresh scan of log `id` with `filter` (none: every line parsed)
// was partial; the texts it offered go to `seen`.
bool partial_scan(const Logs& logs, std::string_view id, const ChatLineFilter* filter,
                  Collected& seen) {
  ChatSearchCache cache;
  std::atomic<std::uint64_t> counter{1};
  SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
  const auto outcome = scan_chat_log(cache, logs.sessions(), id, budget, seen.handler(), filter);
  EXPECT_EQ(outcome.kind, LogScanKind::kScanned) << id;
  return outcome.partial;
}

// Lines that are whole records and lines the parser refuses, a few of them
// valid JSON but not records. Passed over by the filter or parsed, a line
// marks the scan partial exactly when the scan without a filter is marked
// partial for it; a whole record whose text cannot match is passed over
// unparsed.
TEST(ChatLineFilter, ABrokenLineIsSkippedAsTheParserWouldSkipIt) {
  const struct {
    std::string_view line;
    bool readable;
  } lines[] = {
      {R"({"payload":{"type":"user_message","text":"blues"}})", true},
      {R"({"subagent":"helper","payload":{"type":"user_message","text":"blues"}})", true},
      {R"( [null, {"type":"assistant_text","text":"blues"}] )", true},
      {R"({"id":"x","seq":12,"n":-0.5e-3,"ok":true,"no":false,"turnId":null,"payload":)"
       R"({"type":"turn_completed","finalText":null,"usage":{"in":[1,2,{}],"out":[]}}})",
       true},
      {R"({"payload":{"type":"tool_call_started","text":7,"text":8}})", true},
      {R"({"payload":{"type":"turn_completed"}})", true},
      // The members of other objects are not the record's.
      {R"({"meta":{"type":7,"text":1,"text":2},"payload":{"type":"user_message","text":"blues"}})",
       true},
      {R"([{"payload":1,"payload":2},{"type":"turn_completed","x":{"finalText":1}}])", true},
      {R"({"p\u0061yload":{"t\u0079pe":"user_\u006dessage","text":"bl\u00fces \ud83d\ude00"}})",
       true},
      {"{\"payload\":{\"type\":\"user_message\",\"text\":\"caf\u00e9 \u2014 \u201cblues\u201d\"}}",
       true},
      {R"({"payload":{"type":"user_message","text":"blues"},"n":1e308,"m":-9223372036854775809})",
       true},
      // Torn, unbalanced, unterminated, trailing bytes.
      {R"({"payload":{"type":"user_message","text":"blues"})", false},
      {R"({"payload":{"type":"user_message","text":"blues"}}})", false},
      {R"({"payload":{"type":"user_message","text":"blues}})", false},
      {R"({"payload":{"type":"user_message","text":"blues"}} x)", false},
      {R"({"payload":{"type":"user_message","text":"blues"}}{})", false},
      {R"({"payload":[{"type":"user_message","text":"blues"}}])", false},
      {R"({"payload":{"type":"x","n":[1}},"m":2})", false},
      {R"({"payload":{"type":"x","n":{"a":1]}})", false},
      // Not an object or a pair.
      {R"("blues")", false},
      {R"([{"type":"user_message","text":"blues"}])", false},
      {R"([null,{"type":"user_message","text":"blues"},3])", false},
      {"", false},
      {"   ", false},
      // Bad escapes, bytes that are not UTF-8, control bytes, stray bytes
      // between tokens, bad literals and numbers.
      {R"({"payload":{"type":"user_message","text":"bl\xues"}})", false},
      {R"({"payload":{"type":"user_message","text":"bl\u00gues"}})", false},
      {R"({"payload":{"type":"user_message","text":"\ud83d blues"}})", false},
      {R"({"payload":{"type":"user_message","text":"\ude00 blues"}})", false},
      {"{\"payload\":{\"type\":\"user_message\",\"text\":\"bl\xC3ues\"}}", false},
      {"{\"payload\":{\"type\":\"user_message\",\"text\":\"bl\tues\"}}", false},
      {"{\"payload\":{\"type\":\"user_message\",\"text\":\"blues\"}\x01}", false},
      {R"({"payload":{"type":"user_message","text":"blues"},})", false},
      {R"({"payload":{"type":"user_message","text":"blues"}, "n":nul})", false},
      {R"({"payload":{"type":"user_message","text":"blues"}, "n":01})", false},
      {R"({"payload":{"type":"user_message","text":"blues"}, "n":1e400})", false},
      {R"({"payload":{"type":"user_message","text":"blues"}, "n":1.})", false},
      {R"({"payload":{"type":"user_message","text":"blues"} "n":1})", false},
      {R"({"payload":{"type":"user_message","text" "blues"}})", false},
      {R"({payload:{"type":"user_message","text":"blues"}})", false},
      // Valid JSON, not a readable record.
      {R"({"payload":{"text":"blues"}})", false},
      {R"({"payload":{"type":7,"text":"blues"}})", false},
      {R"({"payload":{"type":"user_message"}})", false},
      {R"({"payload":{"type":"user_message","text":null}})", false},
      {R"({"payload":{"type":"user_message","text":"blues","text":"more blues"}})", false},
      {R"({"payload":{"type":"user_message","type":"user_message","text":"blues"}})", false},
      {R"({"payload":{"type":"turn_completed","finalText":3}})", false},
      {R"({"payload":{"type":"turn_completed","finalText":null,"finalText":"x"}})", false},
      {R"({"payload":{"type":"user_message","text":"blues"},"payload":{"type":"x"}})", false},
      {R"({"subagent":null,"subagent":null,"payload":{"type":"x"}})", false},
      {R"({"payload":"blues"})", false},
      {R"({"subagent":null})", false},
      {R"({"p\u0061yload":{"type":"x"},"payload":{"type":"x"}})", false},
  };
  // A line as deep as the parser reads, and one level deeper.
  const auto nested = [](std::size_t depth) {
    return R"({"payload":{"type":"x","deep":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
  };
  std::vector<std::pair<std::string, bool>> table;
  for (const auto& one : lines) table.emplace_back(std::string(one.line) + "\n", one.readable);
  table.emplace_back(nested(json::kMaxDepth) + "\n", true);
  table.emplace_back(nested(json::kMaxDepth + 1) + "\n", false);

  const ChatLineFilter letters(std::vector<std::string>{"jazz"});
  const auto exact = [](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "jazz").has_value();
  };
  const ChatLineFilter exactly(std::vector<std::string>{"jazz"}, exact);
  const auto partial = [](const Logs& logs, std::string_view id, const ChatLineFilter* filter) {
    Collected seen;
    return partial_scan(logs, id, filter, seen);
  };
  Logs logs;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [text, readable] = table[i];
    const std::string id = fmt::format("l{}", i);
    append(logs.log(id), line("user_message", "some jazz") + text);
    EXPECT_EQ(partial(logs, id, nullptr), !readable) << text;
    EXPECT_EQ(partial(logs, id, &letters), !readable) << text;
    EXPECT_EQ(partial(logs, id, &exactly), !readable) << text;
    // A whole record is judged by the filter, not left to the parser.
    EXPECT_EQ(letters.may_match_line(text), !readable) << text;
  }
  // The same lines many to a log, as the filter meets them in its blocks,
  // some in reads whose bytes no text can match.
  Below next{3};
  for (int round = 0; round < 200; ++round) {
    std::string log;
    bool broken = false;
    for (std::size_t n = 1 + next(round % 2 == 0 ? 400 : 4); n > 0; --n) {
      const auto& [text, readable] = table[next(table.size())];
      log += text;
      broken = broken || !readable;
    }
    const std::string id = fmt::format("r{}", round);
    append(logs.log(id), log);
    ASSERT_EQ(partial(logs, id, nullptr), broken) << round;
    ASSERT_EQ(partial(logs, id, &letters), broken) << round;
    ASSERT_EQ(partial(logs, id, &exactly), broken) << round;
  }
}

// `line` with its byte at `at` deleted, or one of `bytes` added before it or
// put in its place.
std::string broken_at(std::string line, std::size_t at, std::string_view bytes, Below& next) {
  const char byte = bytes[next(bytes.size())];
  switch (next(3)) {
    case 0:
      line.erase(at, 1);
      break;
    case 1:
      line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), byte);
      break;
    default:
      line[at] = byte;
      break;
  }
  return line;
}

// Records as the session's event writer starts them, whole and with a byte
// deleted, added or changed anywhere in their first members: the filter
// lets through exactly the lines the parser refuses, the scan with it
// skips what the scan without it skips, and every text that holds the
// words still reaches the handler.
TEST(ChatLineFilter, WriterRecordsAndTheirBrokenFormsAreJudgedAsTheParserJudgesThem) {
  const std::string_view heads[] = {
      R"({"id":"s-1-7","sessionId":"s-1","harness":"pi","seq":7,"ts":"2026-12-26T19:00:00.000Z","turnId":null,"subagent":null,"payload":)",
      R"({"id":"s-1-8","sessionId":"s-1","harness":"pi","seq":0,"ts":"2026-12-26T19:00:00.000Z","turnId":"turn-0","subagent":null,"payload":)",
      R"({"id":"s-1-9","sessionId":"s-1","harness":"pi","seq":19,"ts":"t","turnId":"turn-0","subagent":"helper","payload":)",
      R"({"id":"a\"b\u0041","sessionId":"s\\1","harness":"pi","seq":3,"ts":"2026-12-26T19:00:00.000Z \u2014","turnId":"t\n","subagent":null,"payload":)",
  };
  const std::string_view payloads[] = {
      R"({"type":"user_message","text":"the blues here","images":[],"cwd":"/w"}})",
      R"({"type":"assistant_text","block":{"messageId":"m","index":0},"text":"more blues \u00e9 \"q\"\n caf)"
      "\xC3\xA9"
      R"("}})",
      R"({"type":"turn_completed","status":"success","finalText":"blues again","usage":{"inputTokens":5,"costUsd":0.88}}})",
      R"({"type":"turn_completed","finalText":null}})",
      R"({"type":"reasoning","block":null,"text":"blues thought","encrypted":false}})",
      R"({"type":"tool_call_completed","callId":"c","result":{"text":"out\tblues","exitCode":0}}})",
      R"({"type":"user_message","text":"blues"},"payload":{"type":"x"}})",
      R"({"type":"user_message","text":"blues"},"subagent":null})",
      R"({"type":"user_message","text":"blues","type":"x"}})",
  };
  std::vector<std::string> lines;
  for (std::string_view head : heads) {
    for (std::string_view payload : payloads)
      lines.push_back(std::string(head) + std::string(payload));
  }
  for (std::string_view seq : {"0",
                               "07",
                               "00",
                               "-0",
                               "-1",
                               "-",
                               "1.5",
                               "0.25",
                               "1.",
                               "1.5e",
                               "2.25E-3",
                               "1e3",
                               "x",
                               "\"7\"",
                               "123456789012345",
                               "1234567890123456",
                               "123456789012345678",
                               "1234567890123456789",
                               "99999999999999999999999",
                               "0.1234567890123456",
                               "1.000000000000000"}) {
    lines.push_back(fmt::format(
        R"({{"id":"s","sessionId":"s","harness":"pi","seq":{},"ts":"t","turnId":null,"subagent":null,"payload":{{"type":"user_message","text":"blues"}}}})",
        seq));
  }
  // Broken forms: one byte deleted, added or changed, most of them in the
  // members the writer puts first.
  const std::string_view bytes = "\"\\{}[],: 0n-x.e\t\x01\x80\xC3";
  Below next{41};
  const std::size_t whole = lines.size();
  for (std::size_t k = 0; k < whole; ++k) {
    for (int round = 0; round < 40; ++round) {
      const std::size_t at =
          next(std::min<std::size_t>(lines[k].size(), round % 4 == 0 ? 400 : 140));
      lines.push_back(broken_at(lines[k], at, bytes, next));
    }
  }

  const ChatLineFilter letters(std::vector<std::string>{"jazz"});
  const auto blues = [](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "blues").has_value();
  };
  const ChatLineFilter by_tokens(std::vector<std::string>{"blues"}, blues, true);
  Logs logs;
  const auto scan_with = [&](std::string_view id, const ChatLineFilter* filter, Collected& seen) {
    return partial_scan(logs, id, filter, seen);
  };
  std::size_t refused = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string text = lines[i] + "\n";
    // A stray line feed makes two lines of one.
    if (std::ranges::count(text, '\n') != 1) continue;
    const std::string id = fmt::format("w{}", i);
    append(logs.log(id), text);
    Collected all, through_letters, through_tokens;
    const bool skipped = scan_with(id, nullptr, all);
    refused += skipped ? 1 : 0;
    ASSERT_EQ(letters.may_match_line(text), skipped) << text;
    ASSERT_EQ(scan_with(id, &letters, through_letters), skipped) << text;
    ASSERT_EQ(scan_with(id, &by_tokens, through_tokens), skipped) << text;
    for (const std::string& found : all.texts) {
      if (!score_word(lower_text(found), "blues")) continue;
      ASSERT_NE(std::ranges::find(through_tokens.texts, found), through_tokens.texts.end()) << text;
    }
  }
  // Both kinds were met, in numbers.
  EXPECT_GT(refused, lines.size() / 4);
  EXPECT_LT(refused, lines.size() * 3 / 4);
}

// A writer's record whose payload has the shape of the last one of its
// type that the filter read, and the same record with one byte deleted,
// added or changed anywhere after the payload's type, or one value put in
// place of another: each judged right after a whole record of its shape,
// alone and with the scan, as the parser judges it, and every text that
// holds the words still reaching the handler.
TEST(ChatLineFilter, RecordsShapedAsTheLastOfTheirTypeAreJudgedAsTheParserJudgesThem) {
  constexpr std::string_view head =
      R"({"id":"s-1-7","sessionId":"s-1","harness":"pi","seq":7,"ts":"2026-12-26T19:00:00.000Z","turnId":"turn-0","subagent":null,"payload":)";
  const std::string_view payloads[] = {
      R"({"type":"user_message","text":"the blues here","images":[],"baseline":null,"queued":false,"from":null,"cwd":"/w"}})",
      R"({"type":"assistant_text","block":{"messageId":"m-1","index":0},"text":"more blues \"q\"\n\u00e9 caf)"
      "\xC3\xA9"
      R"("}})",
      R"({"type":"turn_completed","status":"success","finalText":"blues again","usage":{"inputTokens":67678,"cacheWriteTokens":null,"costUsd":0.34,"perModel":[]},"durationMs":56403,"authFailed":false}})",
      R"({"type":"turn_completed","finalText":null,"durationMs":5}})",
      R"({"type":"tool_call_completed","callId":"c","result":{"text":"out\tblues","isError":false,"exitCode":0,"images":[]}}})",
      R"({"type":"turn_started","tools":["read","bash"],"mcpServers":[],"settings":null, "n" : -1.5e3 }})",
      R"({"type":"reasoning","block":null,"text":"blues thought","encrypted":false},"extra":[1,{"payload":2}]})",
      R"({"type":"user_message","text":"blues","text":"more"}})",
  };
  // Values put in place of others, the shape kept: what, by what; some
  // begin with the bytes of the value they replace.
  const struct {
    std::string_view what;
    std::vector<std::string_view> by;
  } swaps[] = {
      {R"("text":"the blues here")",
       {R"("text":null)", R"("text":7)", R"("text":"")", R"("text":"\ud83d blues")",
        R"("text":"\ud83d\ude00 blues")", "\"text\":\"bl\x01ues\"", "\"text\":\"bl\xC3ues\""}},
      {R"("queued":false)",
       {R"("queued":"yes")", R"("queued":12)", R"("queued":nul)", R"("queued":01)",
        R"("queued":1e400)", R"("queued":-)", R"("queued":falsey)", R"("queued":fals)"}},
      {R"("baseline":null)", {R"("baseline":{})"}},
      {R"("images":[])", {R"("images":[1])"}},
      {R"("finalText":null)", {R"("finalText":"x")", R"("finalText":3)"}},
      {R"("finalText":"blues again")", {R"("finalText":true)"}},
      {R"("index":0)",
       {R"("index":123456789012345678901)", R"("index":"\u0041")", R"("index":"\x")"}},
      {R"("tools":["read","bash"])", {R"("tools":["read",null])", R"("tools":["read","bash",])"}},
      {R"("n" : -1.5e3 )", {R"("n" : -1.5e3  )", R"("n" : -1.5e3 x)"}},
      {R"("extra":[1,{"payload":2}])", {R"("extra":[1,{"payload":"2"}])"}},
      {R"("durationMs":5})",
       {R"("durationMs":56})", R"("durationMs":5.5})", R"("durationMs":5e})", R"("durationMs":5 })",
        R"("durationMs":5x})"}},
      {R"("index":0})", {R"("index":01})", R"("index":0.})", R"("index":0e1})"}},
      {R"("cwd":"/w"})", {R"("cwd":"/w"x})", R"("cwd":"/w\"})", R"("cwd":"/w\")"}},
      {R"("costUsd":0.34)", {R"("costUsd":0.345)", R"("costUsd":0.3)"}},
  };
  std::vector<std::pair<std::string, std::string>> pairs;  // a whole record, then one to judge
  for (std::string_view payload : payloads) {
    const std::string whole = std::string(head) + std::string(payload);
    pairs.emplace_back(whole, whole);
    for (std::string_view after : {" ", "\t\r ", "x", " x", "}", " ,", "\x01"})
      pairs.emplace_back(whole, whole + std::string(after));
    for (const auto& [what, replacements] : swaps) {
      const std::size_t at = whole.find(what);
      if (at == std::string::npos) continue;
      for (std::string_view by : replacements)
        pairs.emplace_back(whole, std::string(whole).replace(at, what.size(), by));
    }
  }
  const std::string_view bytes = "\"\\{}[],: 0n1-x.e\t\x01\x80\xC3";
  Below next{57};
  for (std::string_view payload : payloads) {
    const std::string whole = std::string(head) + std::string(payload);
    const std::size_t type_end = head.size() + payload.find(',');
    for (int round = 0; round < 60; ++round) {
      const std::size_t at = type_end + next(whole.size() - type_end);
      pairs.emplace_back(whole, broken_at(whole, at, bytes, next));
    }
  }

  const ChatLineFilter letters(std::vector<std::string>{"jazz"});
  const auto blues = [](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "blues").has_value();
  };
  const ChatLineFilter exactly(
      std::vector<std::string>{"jazz"},
      [](std::string_view lower, ChatLineFilter::TextForm) {
        return score_word(lower, "jazz").has_value();
      },
      true);
  const ChatLineFilter by_tokens(std::vector<std::string>{"blues"}, blues, true);
  Logs logs;
  std::size_t refused = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string whole = pairs[i].first + "\n";
    const std::string text = pairs[i].second + "\n";
    // A stray line feed makes two lines of one.
    if (std::ranges::count(text, '\n') != 1) continue;
    const std::string id = fmt::format("k{}", i);
    append(logs.log(id + "w"), whole);
    append(logs.log(id + "t"), text);
    append(logs.log(id), whole + text);
    Collected all, through_letters, through_tokens;
    const bool whole_skipped = partial_scan(logs, id + "w", nullptr, all);
    const bool skipped = partial_scan(logs, id + "t", nullptr, all);
    all.texts.clear();
    ASSERT_EQ(partial_scan(logs, id, nullptr, all), whole_skipped || skipped);
    refused += skipped ? 1 : 0;
    ASSERT_EQ(letters.may_match_line(whole), whole_skipped) << whole;
    ASSERT_EQ(letters.may_match_line(text), skipped) << text;
    (void)exactly.may_match_line(whole);
    ASSERT_EQ(exactly.may_match_line(text), skipped) << text;
    ASSERT_EQ(partial_scan(logs, id, &letters, through_letters), whole_skipped || skipped) << text;
    ASSERT_EQ(partial_scan(logs, id, &by_tokens, through_tokens), whole_skipped || skipped) << text;
    for (const std::string& found : all.texts) {
      if (!score_word(lower_text(found), "blues")) continue;
      ASSERT_NE(std::ranges::find(through_tokens.texts, found), through_tokens.texts.end()) << text;
    }
  }
  EXPECT_GT(refused, pairs.size() / 4);
  EXPECT_LT(refused, pairs.size() * 3 / 4);

  // Many to a log, of every shape in turn, judged in blocks.
  for (int round = 0; round < 100; ++round) {
    std::string log;
    bool broken = false;
    for (std::size_t n = 1 + next(300); n > 0; --n) {
      const std::string& one = pairs[next(pairs.size())].second;
      if (std::ranges::count(one, '\n') != 0) continue;
      const std::string id = "one";
      std::filesystem::remove(logs.log(id));
      append(logs.log(id), one + "\n");
      Collected seen;
      broken = broken || partial_scan(logs, id, nullptr, seen);
      log += one + "\n";
    }
    const std::string id = fmt::format("b{}", round);
    append(logs.log(id), log);
    Collected seen;
    ASSERT_EQ(partial_scan(logs, id, &letters, seen), broken) << round;
    ASSERT_EQ(partial_scan(logs, id, &by_tokens, seen), broken) << round;
  }
}

// A scan with the search's own filter for `query`: the texts it offered
// and the bytes it read.
struct ScannedFor {
  LogScanOutcome outcome;
  std::vector<std::string> texts;
  std::uint64_t read = 0;
};

ScannedFor scan_for(ChatSearchCache& cache, const Logs& logs, std::string_view id,
                    std::string_view query) {
  const std::vector<std::string> words = query_words(query);
  const ChatLineFilter filter(words, [&words](std::string_view lower, ChatLineFilter::TextForm) {
    return std::ranges::all_of(
        words, [&](const std::string& w) { return score_word(lower, w).has_value(); });
  });
  Collected seen;
  std::atomic<std::uint64_t> counter{1};
  SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
  const auto outcome = scan_chat_log(cache, logs.sessions(), id, budget, seen.handler(), &filter);
  return {outcome, seen.texts, budget.bytes_taken()};
}

TEST(ChatLogScan, ReadsNoMoreForWordsItFoundNowhere) {
  Logs logs;
  append(logs.log("s"),
         line("user_message", "the walrus sleeps") + line("assistant_text", "a pendulum swings"));
  ChatSearchCache cache;
  const struct {
    std::string_view query;
    bool reads;
    std::vector<std::string> texts;
  } steps[] = {
      {"walrus pendulum", true, {}},
      {"walrus pendulum", false, {}},
      {"pendulum clock walrus", false, {}},     // more words: still nowhere
      {"walrus", true, {"the walrus sleeps"}},  // fewer words may match
      // The text that scan cached is offered from memory; the rest is not read.
      {"walrus pendulum", false, {"the walrus sleeps"}},
  };
  for (const auto& step : steps) {
    const ScannedFor got = scan_for(cache, logs, "s", step.query);
    EXPECT_EQ(got.outcome.kind, LogScanKind::kScanned) << step.query;
    EXPECT_FALSE(got.outcome.partial) << step.query;
    EXPECT_EQ(got.read > 0, step.reads) << step.query;
    EXPECT_EQ(got.texts, step.texts) << step.query;
  }

  // A changed log is read again for the same words.
  append(logs.log("s"), line("user_message", "walrus and pendulum"));
  EXPECT_EQ(scan_for(cache, logs, "s", "walrus pendulum").texts,
            (std::vector<std::string>{"walrus and pendulum"}));

  // Four sets of words are kept: a fifth drops the oldest.
  for (std::string_view query : {"zebra", "yak", "gnu", "okapi", "lemur"})
    EXPECT_GT(scan_for(cache, logs, "s", query).read, 0u) << query;
  EXPECT_EQ(scan_for(cache, logs, "s", "lemur").read, 0u);
  EXPECT_GT(scan_for(cache, logs, "s", "zebra").read, 0u);
  auto entry = cache.take(chat_log_path(logs.sessions(), "s"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->unmatched.size(), kUnmatchedLimit);

  // A log that ends inside a line stays partial when it is not read again.
  append(logs.log("torn"), line("user_message", "nothing here") +
                               R"({"payload":{"type":"user_message","text":"walrus)");
  for (int round = 0; round < 2; ++round) {
    const ScannedFor got = scan_for(cache, logs, "torn", "walrus pendulum");
    EXPECT_TRUE(got.outcome.partial) << round;
    EXPECT_EQ(got.read > 0, round == 0);
  }
}

// Whatever a search keeps for the next, the next answer is the same: near
// misses that do not end a log's scan, a hit half way, a log without a
// match and one that ends inside a line.
TEST(ChatSearch, ARepeatedSearchGivesTheSameAnswer) {
  Logs logs;
  append(logs.log("near"), line("user_message", "tea") + line("user_message", "walrs pendulum") +
                               line("assistant_text", "walrus pendulm"));
  append(logs.log("half"), line("user_message", "tea") + line("user_message", "walrus pendulum") +
                               line("assistant_text", "more"));
  append(logs.log("none"), line("user_message", "walrus") + line("user_message", "pendulum"));
  append(logs.log("torn"), line("user_message", "walrus") + R"({"payload":{"type")");
  const std::vector<SearchRow> rows = {row("near", "A", "4"), row("half", "B", "3"),
                                       row("none", "C", "2"), row("torn", "D", "1")};
  const auto first = chat_search_result_json(search(logs, rows, "walrus pendulum"));
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["partial"], true);
  for (std::string_view again : {"walrus pendulum", "Pendulum  WALRUS"})
    EXPECT_EQ(chat_search_result_json(search(logs, rows, std::string(again))), first) << again;
}

// A search cancelled while the handler judged its last text ends as
// cancelled, and keeps nothing of that scan: the next scan reads again.
TEST(ChatLogScan, ACancelDuringTheLastTextEndsTheScanAsCancelled) {
  Logs logs;
  append(logs.log("s"), line("user_message", "alpha") + line("assistant_text", "beta"));
  const struct {
    std::string_view name;
    bool warm;            // the texts are cached by an earlier scan
    std::string_view at;  // the text whose judgement cancels
    bool final;           // the handler's answer for it
  } cases[] = {
      {"cached, final", true, "alpha", true},
      {"read, final", false, "alpha", true},
      {"read, last of the log", false, "beta", false},
      {"cached, last of the log", true, "beta", false},
  };
  for (const auto& c : cases) {
    ChatSearchCache cache;
    if (c.warm) {
      Collected seen;
      ASSERT_EQ(scan(cache, logs, "s", seen).kind, LogScanKind::kScanned) << c.name;
    }
    std::atomic<std::uint64_t> counter{1};
    SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
    const auto outcome = scan_chat_log(cache, logs.sessions(), "s", budget,
                                       [&](const std::string& text, const std::string&) {
                                         if (text != c.at) return false;
                                         counter.fetch_add(1);
                                         return c.final;
                                       });
    EXPECT_EQ(outcome.kind, LogScanKind::kCancelled) << c.name;
    EXPECT_FALSE(outcome.partial) << c.name;
    EXPECT_EQ(cache.size(), 0u) << c.name;
  }
}

// A log of records of every kind, some of them broken, too long or torn at
// the end, scanned for random queries by the search's filter and by the
// plain scan, each with its own cache, a few searches (some repeated, some
// narrowed by a word) and appends in turn:
// both offer the same matching texts in the same order, stop at the same
// hit, and report the same outcome and partial flag.
TEST(ChatLogScan, TheFilteredScanAnswersAsThePlainScan) {
  const std::vector<std::string> vocabulary = {
      "walrus", "walrs",     "pendulum",           "pendulm", "tea",  "jazz", "blues",
      "Walrus", "caf\u00e9", "\u03a3\u03bf\u03c2", "rollout", "roll", "out"};
  Below next{2027};
  const auto text_of = [&] {
    std::string text;
    for (std::size_t n = 1 + next(4); n > 0; --n) {
      if (!text.empty()) text += next(5) == 0 ? "\\n" : " ";
      text += vocabulary[next(vocabulary.size())];
    }
    return text;
  };
  const auto record = [&]() -> std::string {
    switch (next(12)) {
      case 0:
        return line("user_message", text_of(), true);
      case 1:
        return line("reasoning", text_of());
      case 2:
        return R"({"payload":{"type":"turn_completed","finalText":null}})"
               "\n";
      case 3:
        return "not json " + text_of() + "\n";
      case 4:
        return R"({"payload":{"type":"user_message","text":")" + text_of() +
               R"(","text":"x"}})"
               "\n";
      case 5:
        return R"({"seq":1,"subagent":null,"payload":{"type":"assistant_text","text":")" +
               text_of() +
               R"("},"ts":"t"})"
               "\n";
      case 6:
        return line("turn_completed", text_of());
      case 7:
        return next(8) == 0 ? line("user_message", std::string(kLongestLogLine, 'w'))
                            : line("assistant_text", text_of());
      default:
        return line(next(2) == 0 ? "user_message" : "assistant_text", text_of());
    }
  };
  Logs logs;
  for (int round = 0; round < 60; ++round) {
    const std::string id = fmt::format("r{}", round);
    std::string log;
    for (std::size_t n = next(40); n > 0; --n) log += record();
    append(logs.log(id), log);
    ChatSearchCache plain_cache, filtered_cache;
    std::vector<std::string> words;
    for (int search = 0; search < 4; ++search) {
      if (search == 2) {
        std::string more = record();
        if (next(3) == 0) more += R"({"payload":{"type":"user_message","text":"walrus)";
        append(logs.log(id), more);
      }
      // Every other search repeats the one before, some with a word more.
      if (search % 2 == 0) words.clear();
      if (words.empty() || next(2) == 0)
        for (std::size_t n = 1 + next(2); n > 0; --n)
          words.push_back(lower_text(vocabulary[next(vocabulary.size())]));
      const std::size_t stop_after = next(3);  // the hit that is final; 0: none
      // Some first searches of a log have only a few bytes of their budget
      // left. (A repeated search is not tried so: the filtered scan caches
      // less, so it may spend bytes where the plain scan reads memory.)
      const std::uint64_t bytes_left =
          search == 0 && next(2) == 0 ? next(log.size() + 400) : kSearchByteBudget;
      const auto matches = [&](const std::string& lower) {
        return std::ranges::all_of(
            words, [&](const std::string& w) { return score_word(lower, w).has_value(); });
      };
      const auto run = [&](ChatSearchCache& cache, const ChatLineFilter* filter,
                           std::vector<std::string>& hits) {
        std::atomic<std::uint64_t> counter{1};
        SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
        budget.take(kSearchByteBudget - bytes_left);
        return scan_chat_log(
            cache, logs.sessions(), id, budget,
            [&](const std::string& text, const std::string& lower) {
              if (!matches(lower)) return false;
              hits.push_back(text);
              return hits.size() == stop_after;
            },
            filter);
      };
      const ChatLineFilter filter(
          words,
          [&](std::string_view lower, ChatLineFilter::TextForm) {
            return matches(std::string(lower));
          },
          true);
      std::vector<std::string> plain_hits, filtered_hits;
      const auto plain = run(plain_cache, nullptr, plain_hits);
      const auto filtered = run(filtered_cache, &filter, filtered_hits);
      const std::string where = fmt::format("{} search {} for {} with {} bytes left", id, search,
                                            fmt::join(words, " "), bytes_left);
      ASSERT_EQ(filtered.kind, plain.kind) << where;
      ASSERT_EQ(filtered.partial, plain.partial) << where;
      ASSERT_EQ(filtered_hits, plain_hits) << where;
    }
  }
}

}  // namespace
}  // namespace quorvel::chat_search
