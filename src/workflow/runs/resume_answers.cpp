/*
 * Words the refusal for a checkout another run holds, and decides whether a resume request carries
 * a usable limit choice that the user's last message really states. The choice check turns quote
 * and message into lower-case words, finds the quote in the message, then requires the chosen
 * phrase inside it and nothing but filler elsewhere. Parsing the request and judging the message
 * are separate steps: the first yields the trimmed words that the second can take as its quote.
 * Nothing here keeps state between calls.
 */
#include "workflow/runs/resume_answers.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"

namespace quorvel::workflow {
namespace {

std::string_view holder_word(HolderState state) {
  // Running leaves the switch and shares the final return, so a value outside the enum also reads
  // as still running.
  switch (state) {
    case HolderState::paused:
      return "paused";
    case HolderState::cancelling:
      return "still being cancelled";
    case HolderState::running:
      break;
  }
  return "still running";
}

// Takes milliseconds and rounds down to whole units: 5,400,000 ms is 90 minutes and reads "1 h
// ago".
std::string age_text(std::uint64_t elapsed) {
  if (elapsed < 60'000) return "moments ago";
  if (elapsed < 3'600'000) return fmt::format("{} min ago", elapsed / 60'000);
  if (elapsed < 86'400'000) return fmt::format("{} h ago", elapsed / 3'600'000);
  return fmt::format("{} days ago", elapsed / 86'400'000);
}

// Phrases are matched against the output of words_of, so they must be lower case with single
// spaces between words.
constexpr std::array<std::string_view, 8> kExtendPhrases = {
    "extend", "resume", "continue", "keep going", "go on", "carry on", "more tokens", "more time"};
constexpr std::array<std::string_view, 11> kSynthesizePhrases = {
    "synthesize", "synthesise", "synthesis", "answer now", "summarize", "summarise",
    "wrap up",    "wrap it up", "stop",      "enough",     "finish"};
// Holds contractions typed without their apostrophe; those with one, such as "don't", are caught
// by ends_with_nt instead.
constexpr std::array<std::string_view, 27> kRefusalWords = {
    "not",   "no",     "never",  "without", "nope",    "nah",      "neither", "nor",     "cannot",
    "dont",  "doesnt", "didnt",  "wont",    "wouldnt", "shouldnt", "cant",    "couldnt", "isnt",
    "arent", "wasnt",  "werent", "havent",  "hasnt",   "hadnt",    "mustnt",  "neednt",  "aint"};
// Words that may surround a choice without changing it. Any word missing here makes the answer
// unusable, so "extend by 50" is refused because of "by" and "50".
constexpr std::array<std::string_view, 61> kFillerWords = {
    "yes",     "yeah",    "yep",      "yup",      "ok",           "okay",   "sure",   "alright",
    "fine",    "good",    "great",    "sounds",   "please",       "pls",    "thanks", "thank",
    "you",     "just",    "now",      "then",     "go",           "ahead",  "and",    "do",
    "let's",   "lets",    "i",        "i'd",      "we",           "can",    "could",  "would",
    "will",    "want",    "like",     "to",       "give",         "it",     "that",   "this",
    "the",     "a",       "with",     "from",     "what",         "have",   "you've", "found",
    "so",      "far",     "more",     "pool",     "run",          "budget", "tokens", "time",
    "reading", "readers", "research", "analysis", "investigation"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Typed, typographic and full-width apostrophes count as one, so "don’t" and "don't" give the same
// word and both are seen as refusals.
bool is_apostrophe_like(char32_t c) {
  return c == U'\'' || c == 0x60 || c == 0xB4 || c == 0x2BC || c == 0x2018 || c == 0x2019 ||
         c == 0x2032 || c == 0xFF07;
}

// Splits at every character that is neither alphanumeric nor an apostrophe, so punctuation never
// reaches the word lists: "Yes, KEEP going!" gives "yes", "keep", "going".
std::vector<std::string> words_of(std::string_view input) {
  const std::string valid = text::to_valid_utf8(input);
  std::vector<std::string> words;
  std::string current;
  auto finish = [&] {
    // Apostrophes at the edges are quotation marks and are stripped, while inner ones stay:
    // "'let's'" becomes "let's". A word of apostrophes alone is dropped.
    std::size_t begin = 0;
    std::size_t end = current.size();
    while (begin < end && current[begin] == '\'') ++begin;
    while (end > begin && current[end - 1] == '\'') --end;
    if (end > begin) words.push_back(current.substr(begin, end - begin));
    current.clear();
  };
  for (std::size_t pos = 0; pos < valid.size();) {
    char32_t c = 0;
    pos += text::decode(valid, pos, c);
    if (is_apostrophe_like(c)) {
      current += '\'';
    } else if (g_unichar_isalnum(static_cast<gunichar>(c))) {
      // Full lower-casing: one character may become several.
      const std::string one = [&] {
        std::string utf8;
        text::append_utf8(utf8, c);
        return utf8;
      }();
      // GLib returns a newly allocated string, which has to be freed with g_free once it is
      // appended.
      gchar* lowered = g_utf8_strdown(one.data(), static_cast<gssize>(one.size()));
      current += lowered;
      g_free(lowered);
    } else {
      finish();
    }
  }
  finish();
  return words;
}

// A half-open range of word indexes: begin is included, end is not.
struct Span {
  std::size_t begin;
  std::size_t end;
};

template <std::size_t N>
std::vector<Span> phrase_occurrences(const std::vector<std::string>& message,
                                     const std::array<std::string_view, N>& phrases) {
  std::vector<Span> found;
  for (const auto phrase : phrases) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const auto space = phrase.find(' ', start);
      // For the last part, space is npos and the huge count is clamped by substr to the rest of
      // the phrase.
      parts.emplace_back(phrase.substr(start, space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    // Adding on the left avoids an unsigned wrap when the message has fewer words than the phrase.
    for (std::size_t at = 0; at + parts.size() <= message.size(); ++at) {
      if (std::equal(parts.begin(), parts.end(),
                     message.begin() + static_cast<std::ptrdiff_t>(at))) {
        found.push_back({at, at + parts.size()});
      }
    }
  }
  return found;
}

bool ends_with_nt(std::string_view word) {
  return word.size() >= 3 && word.substr(word.size() - 3) == "n't";
}

// Reads the digits in [start, end). An empty range, a sign, a space or any other non-digit gives
// none rather than zero.
std::optional<std::uint64_t> decimal(std::string_view text, std::size_t start, std::size_t end) {
  if (start > end || end > text.size() || start == end) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, so that value * 10 + 9 still fits in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date; tolerant of a day
// past the month's end ("Feb 31" runs into March).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
  // 1969, era 4 and year-of-era 369; the day of year is 306, the day of era 135080, and 4 * 146097
  // + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string describe_checkout_holder(const WorktreeOwned& holder,
                                     const std::optional<std::string>& task_title,
                                     std::uint64_t now_ms) {
  const std::string run =
      holder.title.empty() ? fmt::format("workflow {}", holder.run_id)
                           : fmt::format("the workflow \xE2\x80\x9C{}\xE2\x80\x9D", holder.title);
  const std::string workflow =
      holder.workflow.empty() ? std::string() : fmt::format(" ({})", holder.workflow);
  // A title of blanks only is treated like a missing one, and the task is then named by its
  // session id.
  const std::string_view title = task_title ? text::trim(*task_title) : std::string_view();
  const std::string task = title.empty()
                               ? fmt::format("task {}", holder.session_id)
                               : fmt::format("the task \xE2\x80\x9C{}\xE2\x80\x9D", title);
  std::string age;
  // Zero stands for an unknown time, so the sentence then carries no age.
  if (holder.updated_at != 0) {
    // A stamp later than now_ms counts as no time elapsed; the unsigned subtraction would
    // otherwise wrap to an enormous age.
    const std::uint64_t elapsed = now_ms > holder.updated_at ? now_ms - holder.updated_at : 0;
    age = fmt::format("; last active {}", age_text(elapsed));
  }
  return fmt::format(
      "This checkout is reserved by {}{} in {}, which is {}{}. Open that task's runs in "
      "Workflows and finish or cancel the run, then send this request again.",
      run, workflow, task, holder_word(holder.status), age);
}

// A limitChoice that is absent, blank or not a string means no choice at all. Once a word is
// there, it must be exactly "extend" or "synthesize" and come with a non-blank userChoice, or the
// refusal sentence is returned.
std::variant<std::monostate, LimitChoice, std::string> parse_limit_choice(
    const nlohmann::json& request) {
  if (!request.is_object()) return std::monostate{};
  const auto choice = request.find("limitChoice");
  if (choice == request.end() || !choice->is_string()) return std::monostate{};
  const std::string_view word = text::trim(choice->get_ref<const std::string&>());
  if (word.empty()) return std::monostate{};
  const auto quoted = request.find("userChoice");
  if ((word == "extend" || word == "synthesize") && quoted != request.end() &&
      quoted->is_string()) {
    const std::string_view words = text::trim(quoted->get_ref<const std::string&>());
    if (!words.empty()) return LimitChoice{std::string(word), std::string(words)};
  }
  return std::string(kPausedForChoice);
}

// Every test must pass. With "extend", the quote "keep going" and the message "Yes, please keep
// going", the quote covers words 2 to 4 (end excluded), the phrase lies inside it, and "yes" and
// "please" are filler, so the result is true.
bool user_answer_is_choice(std::string_view user_choice, std::string_view last_message,
                           std::string_view choice) {
  // Looks at the raw text, because words_of drops punctuation; the second pattern is the
  // full-width question mark.
  if (last_message.find('?') != std::string_view::npos ||
      last_message.find("\xEF\xBC\x9F") != std::string_view::npos) {
    return false;
  }
  const auto quote = words_of(user_choice);
  const auto message = words_of(last_message);
  if (quote.empty() || message.size() < quote.size()) return false;
  std::optional<Span> window;
  for (std::size_t at = 0; at + quote.size() <= message.size(); ++at) {
    if (std::equal(quote.begin(), quote.end(), message.begin() + static_cast<std::ptrdiff_t>(at))) {
      window = Span{at, at + quote.size()};
      break;
    }
  }
  if (!window) return false;
  // Scans the whole message and not just the quote, so a refusal left out of the quote still
  // counts.
  for (const auto& word : message) {
    if (ends_with_nt(word) || listed(kRefusalWords, word)) return false;
  }
  // Any choice other than "extend" is judged as "synthesize".
  const bool extend = choice == "extend";
  const auto other = extend ? phrase_occurrences(message, kSynthesizePhrases)
                            : phrase_occurrences(message, kExtendPhrases);
  // Naming both choices is no answer: "continue, then stop" fails for either one.
  if (!other.empty()) return false;
  const auto chosen = extend ? phrase_occurrences(message, kExtendPhrases)
                             : phrase_occurrences(message, kSynthesizePhrases);
  // The phrase must lie wholly within the quoted words; quoting only "keep" from "keep going" is
  // not enough.
  const bool inside = std::any_of(chosen.begin(), chosen.end(), [&](const Span& span) {
    return span.begin >= window->begin && span.end <= window->end;
  });
  if (!inside) return false;
  // Marks the words of every chosen phrase, also those outside the quote. "on" is not filler, so
  // it passes only as part of "go on" or "carry on".
  std::vector<bool> covered(message.size(), false);
  for (const auto& span : chosen) {
    for (std::size_t i = span.begin; i < span.end; ++i) covered[i] = true;
  }
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (!covered[i] && !listed(kFillerWords, message[i])) return false;
  }
  return true;
}

// None means the adoption is allowed. A run with no attempts qualifies; one whose latest attempt
// is still running does not.
std::optional<std::string> check_executor_adoption(const WorkflowRun& run) {
  const bool last_running = !run.attempts.empty() && run.attempts.back().status == "running";
  if (run.adoption_pending && run.status == WorkflowStatus::running && !last_running) {
    return std::nullopt;
  }
  return std::string(kAdoptFirst);
}

std::optional<std::uint64_t> parse_event_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  const auto year = decimal(text, 0, 4);
  const auto month = decimal(text, 5, 7);
  const auto day = decimal(text, 8, 10);
  const auto hours = decimal(text, 11, 13);
  const auto minutes = decimal(text, 14, 16);
  const auto seconds = decimal(text, 17, 19);
  if (!year || !month || !day || !hours || !minutes || !seconds) return std::nullopt;
  std::uint64_t millis = 0;
  if (text.size() > 20) {
    if (text[19] != '.') return std::nullopt;
    const std::size_t end = text.size() - 1;
    if (!decimal(text, 20, end)) return std::nullopt;
    // Only the first three fraction digits count, padded on the right: ".5" gives 500 ms and
    // ".123456" gives 123 ms.
    std::string digits(text.substr(20, std::min<std::size_t>(3, end - 20)));
    digits.resize(3, '0');
    millis = *decimal(digits, 0, 3);
  } else if (text[19] != 'Z') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hours >= 24 || *minutes >= 60 ||
      *seconds > 60 || *year < 1970) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(
      static_cast<std::int64_t>(*year), static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  if (days < 0) return std::nullopt;
  // A second of 60 runs into the next minute. "1970-01-02T00:00:01.5Z" is 1 day and 1 second,
  // 86,401 s, and returns 86,401,500.
  const std::uint64_t total_seconds =
      static_cast<std::uint64_t>(days) * 86'400 + *hours * 3'600 + *minutes * 60 + *seconds;
  return total_seconds * 1'000 + millis;
}

}  // namespace quorvel::workflow
