// A cheap test on the raw bytes of session log lines, before any of them is
// parsed: whether some searchable text in them could match every word of a
// query. Every way a word can match (a substring, one edit apart, its
// letters in order) needs all of its letters, or all but one for a word of
// four or more characters, in the text; so bytes that lack more of a word's
// ASCII letters and digits than that, in either case, cannot hold a match.
// The test only ever answers "cannot" when that is certain: letters that a
// "\u" escape may spell, and the "i" and "k" that non-ASCII letters may
// lower-case to, count as present, and a word's other characters are never
// looked for.
//
// A line is ruled out only when its pass also shows it to be a record the
// scan's parser reads (a whole JSON value of the parser's language, shaped
// as a log line), so that passing over it unparsed skips nothing: a line
// the parser would refuse, or one the pass cannot tell, is let through for
// the parser to skip. A record whose bytes between its values are those of
// the last readable one of its type the thread read is read by that shape:
// only its values are walked.
//
// Threads: one at a time; a filter reorders its letters as it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::chat_search {

class ChatLineFilter {
 public:
  // What is known of a text's bytes when it is tried.
  enum class TextForm {
    kAscii,      // every byte is ASCII
    kUtf8,       // valid UTF-8 without NUL
    kUnchecked,  // nothing
  };
  // Whether a lower-cased text matches the query, as the search decides.
  using ExactTest = std::function<bool(std::string_view lower, TextForm form)>;

  // The query's words, lower-cased; with `exact`, a line's text is tried
  // as the search would try it, unless an escape in it spells a character
  // outside ASCII or its bytes are not UTF-8. With `by_tokens` (only for an
  // `exact` that is the search's own test), a text none of whose runs of
  // letters and digits could hold a match of one word is ruled out before
  // it is lowered, as that test would rule it out.
  explicit ChatLineFilter(const std::vector<std::string>& words, ExactTest exact = {},
                          bool by_tokens = false);

  // False only when no text in `raw` (whole log lines as stored) can match.
  bool may_match(std::string_view raw) const;
  // False only when the line is a record the scan's parser reads (so that
  // passing over it unparsed skips nothing) and its searchable text, if it
  // has one, cannot match. A line the parser might refuse is let through.
  bool may_match_line(std::string_view line) const;
  // How many bytes of `lines` (whole lines, each ending in a line feed)
  // come before the first line `may_match_line` lets through; with
  // `texts_ruled_out` (their bytes were ruled out whole), before the first
  // that is not a readable record.
  std::size_t lines_ruled_out(std::string_view lines, bool texts_ruled_out = false) const;

  // The query's words, as given.
  const std::vector<std::string>& words() const { return given_; }
  // Whether lines are tried with the search's own test.
  bool exact() const { return static_cast<bool>(exact_); }

 private:
  struct Letter {
    char lower;
    std::size_t positions;  // how often the word holds it
  };
  struct Word {
    std::vector<Letter> letters;  // the last found missing, then rarest first
    std::size_t absent_allowed;
  };
  // `may_match_line` for the first line of `text`, with that line's length
  // (its line feed included).
  std::pair<bool, std::size_t> judge_first_line(std::string_view text, bool texts_ruled_out) const;
  // `may_match` for bytes that hold escapes only when `escapes` says so.
  bool may_match_text(std::string_view raw, bool escapes) const;

  // A word whose every match lies in one run of the text's letters and
  // digits: at least `shortest` bytes long, holding `first` or `second`
  // and lacking at most `absent_allowed` of the word's letters; a run of
  // ASCII alone is its token, judged as the search judges it.
  struct Runs {
    char first = 0;  // 0: no word serves
    char second = 0;
    std::uint64_t letters = 0;
    std::size_t shortest = 0;
    std::size_t absent_allowed = 0;
    std::string word;
    // Two more of the word's letters (the same one twice when it lacks
    // none), neither "i" nor "k", one of which such a run holds too; 0: none.
    char also_first = 0;
    char also_second = 0;
  };
  // Whether some run of `content` (a string's raw content, of which and
  // after which `readable` bytes may be read) could hold a match of the
  // word of `runs` (a `Runs`).
  static bool runs_may_match(const void* runs, std::string_view content, std::size_t readable);
  static Runs runs_of(const std::vector<std::string>& words);

  mutable std::vector<Word> words_;
  Runs runs_;
  // Never the same for two filters: what a thread's walks remember of the
  // texts this one ruled out is told by it.
  std::uint64_t id_;
  std::vector<std::string> given_;
  ExactTest exact_;
};

}  // namespace quorvel::chat_search
