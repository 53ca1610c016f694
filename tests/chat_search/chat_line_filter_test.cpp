// The line filter's fast roads held to the slow ones: the byte classes of
// every way against the portable one, and lines whose strings, escapes and
// characters fall wherever the words and blocks they are read in cut them,
// judged as the scan's parser reads them.
#include "chat_search/chat_line_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "chat_search/chat_line_blocks.h"
#include "chat_search/chat_log_scan.h"
#include "chat_search/chat_search.h"
#include "seeded_below.h"
#include "testing/temp_dir.h"

namespace quorvel::chat_search {
namespace {

namespace fs = std::filesystem;

bool same(const StringBlock& a, const StringBlock& b) {
  return a.quotes == b.quotes && a.backslashes == b.backslashes && a.others == b.others;
}

bool same(const RunBlock& a, const RunBlock& b) {
  return a.hits == b.hits && a.backslashes == b.backslashes && a.run == b.run;
}

// Every way this processor runs gives the portable way's bits: for every
// byte value in every place of a block, and for blocks of the bytes that
// strings and runs turn on, one to a dozen in a call.
TEST(ChatLineBlocks, EveryWayGivesThePortableWaysBits) {
  const std::vector<BlockCode>& codes = block_codes();
  ASSERT_EQ(codes.front(), BlockCode::kPortable);
  EXPECT_EQ(codes.back(), best_block_code());
#if defined(__x86_64__)
  EXPECT_NE(std::ranges::find(codes, BlockCode::kSse2), codes.end());
#endif
  const auto compare = [&](const std::string& bytes, char first, char second) {
    const std::size_t blocks = bytes.size() / 64;
    std::vector<StringBlock> strings(blocks);
    std::vector<RunBlock> runs(blocks);
    classify_strings(BlockCode::kPortable, bytes.data(), blocks, strings.data());
    classify_runs(BlockCode::kPortable, bytes.data(), blocks, first, second, runs.data());
    for (BlockCode code : codes) {
      std::vector<StringBlock> strings_here(blocks);
      std::vector<RunBlock> runs_here(blocks);
      classify_strings(code, bytes.data(), blocks, strings_here.data());
      classify_runs(code, bytes.data(), blocks, first, second, runs_here.data());
      for (std::size_t b = 0; b < blocks; ++b) {
        ASSERT_TRUE(same(strings_here[b], strings[b])) << static_cast<int>(code) << " " << b;
        ASSERT_TRUE(same(runs_here[b], runs[b]))
            << static_cast<int>(code) << " " << b << " " << first << second;
      }
    }
  };
  const std::pair<char, char> looked_for[] = {
      {'a', 'z'}, {'p', 'm'}, {'q', 'q'}, {'0', '9'}, {'m', '5'}};
  std::string every(256, '\0');
  for (int c = 0; c < 256; ++c) every[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (std::size_t turn = 0; turn < 64; ++turn) {
    std::ranges::rotate(every, every.begin() + 1);
    for (const auto& [first, second] : looked_for) compare(every, first, second);
  }
  const std::string_view alphabet =
      "\"\\azAZ09mpq5`{@[/:~ \t\n\r\x01\x1F\x7F\x80\xBF\xC3\xE2\xF0\xFF";
  Below next{29};
  for (int round = 0; round < 400; ++round) {
    std::string bytes(64 * (1 + next(12)), ' ');
    for (char& c : bytes) c = alphabet[next(alphabet.size())];
    const auto& [first, second] = looked_for[next(std::size(looked_for))];
    compare(bytes, first, second);
  }
}

struct Logs {
  testing::TempDir dir;
  fs::path sessions() const { return dir.path() / "sessions"; }
  Logs() { fs::create_directories(sessions()); }
  void write(std::string_view id, std::string_view text) const {
    std::ofstream out(sessions() / (std::string(id) + ".jsonl"), std::ios::binary);
    out << text;
  }
};

bool scanned_partial(const Logs& logs, std::string_view id, const ChatLineFilter* filter) {
  ChatSearchCache cache;
  std::atomic<std::uint64_t> counter{1};
  SearchBudget budget(counter, 1, std::chrono::steady_clock::now());
  const auto outcome = scan_chat_log(
      cache, logs.sessions(), id, budget,
      [](const std::string&, const std::string&) { return false; }, filter);
  EXPECT_EQ(outcome.kind, LogScanKind::kScanned) << id;
  return outcome.partial;
}

// Pieces of a stored string's content, none of which spells "j" or "z":
// whole ones, and ones that break the line (a quote they escape, bytes
// that are not UTF-8, control bytes, bad escapes).
const std::string_view kWhole[] = {
    "blues",
    R"(\")",
    R"(\\)",
    R"(\\\\)",
    R"(\n)",
    R"(\u00e9)",
    R"(\ud83d\ude00)",
    R"(\u0041)",
    "\xC3\xA9",
    "\xE2\x80\x94",
    "\xF0\x9F\x98\x80",
    "\x7F",
    " ",
    "piano",
    "/",
    "[{:,}]",
};
const std::string_view kBreaking[] = {
    R"(\)", "\xC3", "\xE2\x80", "\xF0\x9F\x98", "\xC0\x80",  "\xED\xA0\x80", "\x01",
    "\t",   "\n",   R"(\x)",    R"(\u12)",      R"(\ud83d)", "\xFF",         "\x80",
};

// A string's content of up to `most` pieces, broken when `breaking`, with
// plain bytes between them so that each falls at many places.
std::string content(Below& next, std::size_t most, bool breaking) {
  std::string out;
  const std::size_t pieces = next(most + 1);
  const std::size_t broken_at = breaking ? next(pieces + 1) : pieces + 1;
  for (std::size_t i = 0; i <= pieces; ++i) {
    out.append(next(20), next(2) == 0 ? 'x' : ' ');
    if (i == broken_at) out += kBreaking[next(std::size(kBreaking))];
    if (i < pieces) out += kWhole[next(std::size(kWhole))];
  }
  return out;
}

// Lines whose every string, short or long, holds escapes, characters of
// several bytes and plain runs wherever the 16- and 32-byte words and the
// 64-byte blocks they are read in cut them; some are broken in one of
// their strings. The scan's parser decides which lines it reads: the scan
// with each filter is partial exactly when it is without one, every line
// it reads (no text in them can match) is ruled out, and lines judged
// together are judged as each alone.
TEST(ChatLineFilter, StringsAreToldWhereverTheWordsTheyAreReadInCutThem) {
  const std::vector<std::string> words{"jazz"};
  const auto exact = [&](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "jazz").has_value();
  };
  const ChatLineFilter letters(words);
  const ChatLineFilter exactly(words, exact);
  const ChatLineFilter by_tokens(words, exact, true);
  const ChatLineFilter* const filters[] = {&letters, &exactly, &by_tokens};
  const std::string matching = R"({"payload":{"type":"user_message","text":"some jazz"}})"
                               "\n";
  Logs logs;
  Below next{31};
  std::vector<std::pair<std::string, bool>> judged;  // with whether the parser reads it
  for (int round = 0; round < 600; ++round) {
    // Which of the line's strings breaks, if one does.
    const std::size_t broken = next(6);
    const std::string id = std::string(next(70), 'x') + content(next, 2, broken == 0);
    const std::string key = content(next, 1, broken == 1);
    const std::string text = content(next, round % 4 == 0 ? 90 : 6, broken == 2);
    const std::string line = fmt::format(
        R"({{"id":"{}","{}":[1,"{}"],"payload":{{"type":"assistant_text","text":"{}"}}}})", id, key,
        content(next, 2, broken == 3), text);
    const std::string whole = line + "\n";
    const std::string log_id = fmt::format("s{}", round);
    logs.write(log_id, matching + whole);
    const bool skipped = scanned_partial(logs, log_id, nullptr);
    if (broken > 3) {
      ASSERT_FALSE(skipped) << line;
    }
    for (const ChatLineFilter* filter : filters) {
      ASSERT_EQ(filter->may_match_line(whole), skipped) << line;
      ASSERT_EQ(scanned_partial(logs, log_id, filter), skipped) << line;
    }
    judged.emplace_back(whole, !skipped);
  }
  // Each whole and each breaking piece across every edge, near a long
  // text's start and where the blocks read at once end.
  std::vector<std::string_view> pieces(std::begin(kWhole), std::end(kWhole));
  pieces.insert(pieces.end(), std::begin(kBreaking), std::end(kBreaking));
  pieces.insert(pieces.end(), {R"(\\\")", R"(\\\\\")", R"(\\\)"});
  int edge_id = 0;
  for (std::size_t edge : {16, 32, 64, 128, 384, 896, 1408}) {
    for (std::size_t before = 0; before < 6; ++before) {
      for (std::string_view piece : pieces) {
        const std::string line =
            fmt::format(R"({{"payload":{{"type":"assistant_text","text":"{}{} tail"}}}})",
                        std::string(edge - before, 'x'), piece) +
            "\n";
        const std::string log_id = fmt::format("e{}", edge_id++);
        logs.write(log_id, matching + line);
        const bool skipped = scanned_partial(logs, log_id, nullptr);
        for (const ChatLineFilter* filter : filters) {
          ASSERT_EQ(filter->may_match_line(line), skipped) << line;
        }
        judged.emplace_back(line, !skipped);
      }
    }
  }
  for (int round = 0; round < 300; ++round) {
    std::string block;
    std::size_t expected = 0;
    bool ruled_out = true;
    for (std::size_t n = 1 + next(8); n > 0; --n) {
      const auto& [line, readable] = judged[next(judged.size())];
      block += line;
      ruled_out = ruled_out && readable;
      if (ruled_out) expected = block.size();
    }
    for (const ChatLineFilter* filter : filters)
      ASSERT_EQ(filter->lines_ruled_out(block), expected);
  }
}

// The runs of a long text, read many blocks at a time, tell a near miss as
// the search's own test does wherever it falls: across blocks, and across
// the edges of the blocks read at once.
TEST(ChatLineFilter, TheTokenTestReadsLongTextsAsShortOnes) {
  const std::vector<std::string> words = query_words("pendulum");
  const auto exact = [&](std::string_view lower, ChatLineFilter::TextForm) {
    return score_word(lower, "pendulum").has_value();
  };
  const ChatLineFilter plain(words, exact);
  const ChatLineFilter by_tokens(words, exact, true);
  const std::string_view near[] = {"xendulum", "pendulm",  "PENDULUM",
                                   "pndulum",  "pexdulum", "pendu\\u006cum"};
  const std::string_view far[] = {"xendulxm", "pendu", "lum", "p e n d u l u m", "pen-dulum"};
  for (std::size_t pad : {0, 1, 60, 63, 64, 65, 127, 500, 1000, 1017, 1020, 1023, 1024, 1030, 2040,
                          2045, 2048, 3000}) {
    for (std::size_t each = 0; each < std::size(near) + std::size(far); ++each) {
      const std::string_view piece =
          each < std::size(near) ? near[each] : far[each - std::size(near)];
      std::string filler;
      for (std::size_t i = 0; i < pad; ++i) filler += "ab cd "[i % 6];
      const std::string raw =
          fmt::format(R"({{"payload":{{"type":"user_message","text":"{} {} tail"}}}})", filler,
                      piece) +
          "\n";
      ASSERT_EQ(by_tokens.may_match_line(raw), plain.may_match_line(raw)) << pad << " " << piece;
      if (each < std::size(near)) {
        ASSERT_TRUE(plain.may_match_line(raw)) << pad << " " << piece;
      }
    }
  }
}

// Tokens near a query word and far from it, each judged by the runs of a
// text (a run of ASCII alone as the token the search reads there) as the
// search's own test judges the lowered text: for words of one to ten
// letters and digits, alone and beside another word, with tokens of the
// word's letters edited, reordered, cased, cut by escapes and by
// characters beyond ASCII (some that lower-case to ASCII letters), and
// longer than any token the search judges.
TEST(ChatLineFilter, RunsJudgeTokensAsTheSearchDoes) {
  Below next{41};
  const std::string_view letters = "eaolmnrstpduik0123z";
  const std::string_view around[] = {
      " ",    "-",      "_",        "\\n",          "\\t",          "\\\\",
      "\\\"", ".",      "\xC3\xA9", "\xE2\x80\x94", "\xE2\x84\xAA", "\xC4\xB0",
      "/",    "\\u006c"};
  const auto mutate = [&](std::string token) {
    for (std::size_t edits = next(4); edits > 0; --edits) {
      const std::size_t at = next(token.size() + 1);
      switch (next(7)) {
        case 0:
          if (at < token.size()) token.erase(at, 1);
          break;
        case 1:
          token.insert(at, 1, letters[next(letters.size())]);
          break;
        case 2:
          if (at < token.size()) token[at] = letters[next(letters.size())];
          break;
        case 3:
          if (at < token.size()) token[at] = static_cast<char>(std::toupper(token[at]));
          break;
        case 4:
          token.insert(at, std::string(next(3) == 0 ? 70 + next(250) : 1 + next(8), 'x'));
          break;
        case 5:
          // The signs that lower-case to "k" and to "i" (and a dot).
          if (const auto k = token.find('k'); k != std::string::npos) {
            token.replace(k, 1, "\xE2\x84\xAA");
          } else if (const auto i = token.find('i'); i != std::string::npos) {
            token.replace(i, 1, "\xC4\xB0");
          }
          break;
        default:
          token.insert(at, around[next(std::size(around))]);
          break;
      }
    }
    return token;
  };
  std::size_t near = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string word;
    for (std::size_t n = 1 + next(10); n > 0; --n) word += letters[next(letters.size())];
    std::vector<std::string> words{word};
    if (round % 5 == 0) words.push_back(round % 2 == 0 ? "pendulum" : "ab");
    const auto exact = [&](std::string_view lower, ChatLineFilter::TextForm) {
      return std::ranges::all_of(
          words, [&](const std::string& w) { return score_word(lower, w).has_value(); });
    };
    const ChatLineFilter plain(words, exact);
    const ChatLineFilter by_tokens(words, exact, true);
    std::string text;
    for (std::size_t n = 1 + next(4); n > 0; --n) {
      text += next(3) == 0 ? std::string(next(90), 'y') : "";
      text += around[next(std::size(around))];
      text += mutate(word);
    }
    if (round % 5 == 0) text += " " + mutate(words[1]);
    const std::string line =
        fmt::format(R"({{"payload":{{"type":"assistant_text","text":"{}"}}}})", text) + "\n";
    const bool expected = plain.may_match_line(line);
    near += expected ? 1 : 0;
    ASSERT_EQ(by_tokens.may_match_line(line), expected) << words[0] << " in " << text;
  }
  // Both sides of the table are met often.
  EXPECT_GT(near, 300u);
  EXPECT_LT(near, 2700u);
  // The token alone, as a whole text.
  for (const auto& [token, word] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"pendulum", "pendulum"},
           {"xpendulumx", "pendulum"},
           {"pendulm", "pendulum"},
           {"pendulmu", "pendulum"},
           {"pxndulum", "pendulum"},
           {"ppendulumm", "pendulum"},
           {"pexndulumqqqqqqqq", "pendulum"},
           {"pexndulumqqqqqqqqq", "pendulum"},
           {"ab", "ab"},
           {"axb", "ab"},
           {"abc", "abc"},
           {"axbxc", "abc"},
           {"ac", "abc"},
           {"cab", "abc"}}) {
    EXPECT_EQ(token_scores(token, word), score_word(token, word).has_value())
        << token << " " << word;
  }
}

}  // namespace
}  // namespace quorvel::chat_search
