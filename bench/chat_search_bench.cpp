// The chat search over generated session logs of real turns, side by side
// with ripgrep (Debian's `rg -F -i -c`, given the query as one phrase, as a
// user would type it) over the same files in the same run. The logs: 150
// sessions, about 130 MB, of turns with a shell call, every event such a
// turn stores (the prompt, the turn's start, requests, reasoning, replies of
// 6 to 14 sentences, the call and its result of several lines, usage, the
// turn's end), written by the session's own event writer. Their words come
// from a real vocabulary with the skewed frequencies of real text: about 660
// common English and programming words and identifiers first, then 30,000
// words of the system's English word list (Debian's wamerican) in a fixed
// random order, so that the logs hold as many distinct words as real turns
// do (the letters of a short vocabulary rule out far more than real text's).
//
// Two queries of two real words: one that a few messages hold (planted in
// three sessions) and one that none holds. For each, the first search of a
// fresh process (this program started again to run one search, as the
// first search a user meets runs in a program that has searched nothing
// yet), the first search of this process once its cache is emptied, and a
// repeated one take turns with rg, seven times (QV_CHAT_BENCH_RUNS sets how
// many); the medians of wall and CPU time are compared. A fresh process's
// search is timed from its call to its answer, inside that process. A
// repeated search reads again only what the last one could not rule out for
// the same words. rg's figure includes starting it, which is what a user of
// rg pays per search, on every core; it only finds bytes, while the search
// parses what may match and ranks the sessions. Then: a query that matches
// titles, and how soon a running search stops once it is cancelled.
//
// Every search's answer is checked (the planted sessions found, with their
// snippet, and nothing else); a wrong answer counts as a failed operation.
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat_search/chat_search.h"
#include "chat_search/chat_search_cache.h"
#include "events/agent_event.h"
#include "figures.h"
#include "outcome.h"
#include "platform/process/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::bench::load_average;
using quorvel::bench::median;
using namespace quorvel::chat_search;

// Roughly in order of how often they occur; drawn with weights 1 / (rank+1).
const char* const kVocabulary[] = {
    "the",       "to",        "of",       "and",        "a",          "in",        "is",
    "it",        "that",      "for",      "you",        "this",       "on",        "with",
    "be",        "as",        "not",      "are",        "we",         "can",       "file",
    "if",        "or",        "from",     "by",         "at",         "but",       "have",
    "so",        "an",        "now",      "use",        "what",       "which",     "will",
    "then",      "there",     "all",      "one",        "when",       "your",      "do",
    "would",     "was",       "should",   "function",   "test",       "here",      "just",
    "code",      "like",      "new",      "line",       "also",       "value",     "make",
    "change",    "error",     "need",     "only",       "way",        "first",     "because",
    "each",      "check",     "into",     "time",       "out",        "how",       "other",
    "run",       "see",       "more",     "these",      "some",       "could",     "type",
    "may",       "any",       "return",   "set",        "them",       "case",      "data",
    "call",      "where",     "way",      "after",      "before",     "does",      "build",
    "its",       "state",     "up",       "list",       "next",       "fix",       "our",
    "still",     "same",      "good",     "look",       "read",       "write",     "work",
    "path",      "name",      "key",      "server",     "request",    "module",    "version",
    "update",    "config",    "because",  "event",      "output",     "input",     "string",
    "object",    "array",     "thread",   "process",    "query",      "result",    "script",
    "quick",     "quite",     "question", "queue",      "require",    "quality",   "exact",
    "example",   "index",     "next",     "box",        "context",    "expect",    "explain",
    "fixture",   "syntax",    "complex",  "mixed",      "just",       "json",      "major",
    "project",   "object",    "subject",  "adjust",     "reject",     "jump",      "job",
    "keep",      "know",      "kind",     "look",       "token",      "break",     "check",
    "mark",      "back",      "link",     "think",      "size",       "zero",      "lazy",
    "organize",  "analyze",   "buzz",     "zone",       "frozen",     "sized",     "serialize",
    "prize",     "very",      "every",    "move",       "have",       "give",      "value",
    "view",      "level",     "valid",    "save",       "yes",        "you",       "yet",
    "by",        "may",       "any",      "why",        "type",       "style",     "key",
    "copy",      "ready",     "really",   "easy",       "try",        "layer",     "library",
    "history",   "buffer",    "cache",    "block",      "branch",     "commit",    "merge",
    "rebase",    "review",    "comment",  "column",     "table",      "row",       "field",
    "record",    "schema",    "database", "storage",    "memory",     "pointer",   "reference",
    "handler",   "callback",  "promise",  "async",      "await",      "loop",      "window",
    "screen",    "button",    "click",    "scroll",     "render",     "layout",    "width",
    "height",    "color",     "font",     "image",      "picture",    "network",   "socket",
    "client",    "header",    "body",     "status",     "response",   "timeout",   "retry",
    "failure",   "success",   "warning",  "message",    "report",     "logging",   "debug",
    "trace",     "profile",   "measure",  "faster",     "slower",     "simple",    "better",
    "worse",     "large",     "small",    "long",       "short",      "old",       "young",
    "early",     "late",      "right",    "wrong",      "true",       "false",     "empty",
    "full",      "open",      "close",    "start",      "stop",       "begin",     "end",
    "finish",    "step",      "stage",    "phase",      "plan",       "goal",      "task",
    "issue",     "problem",   "answer",   "reason",     "cause",      "effect",    "option",
    "setting",   "default",   "choice",   "prefer",     "suggest",    "consider",  "remember",
    "forget",    "notice",    "happen",   "appear",     "remove",     "delete",    "insert",
    "append",    "replace",   "rename",   "parse",      "format",     "encode",    "decode",
    "compile",   "link",      "install",  "package",    "dependency", "import",    "export",
    "include",   "variable",  "constant", "parameter",  "argument",   "method",    "class",
    "interface", "template",  "generic",  "struct",     "enum",       "union",     "integer",
    "float",     "double",    "boolean",  "character",  "number",     "user",      "account",
    "password",  "login",     "session",  "permission", "folder",     "directory", "repository",
    "document",  "page",      "section",  "paragraph",  "sentence",   "word",      "letter",
    "space",     "tab",       "morning",  "evening",    "weekend",    "holiday",   "office",
    "meeting",   "customer",  "product",  "market",     "price",      "money",     "budget",
    "people",    "family",    "friend",   "child",      "water",      "garden",    "kitchen",
    "window",    "journey",   "village",  "mountain",   "river",      "weather",   "winter",
    "summer",    "autumn",    "spring",   "yellow",     "purple",     "orange",    "green",
    "black",     "white",     "brown",    "quiet",      "loud",       "gentle",    "brave",
    "clever",    "honest",    "puzzle",   "dozen",      "citizen",    "amazing",   "horizon",
    "blaze",     "oxygen",    "galaxy",   "luxury",     "anxiety",    "vivid",     "velvet",
    "wizard",    "jacket",    "joke",     "juice",      "jungle",     "kettle",    "knife",
    "knock",     "quest",     "quote",    "squash",     "equal",      "frequent",  "unique",
    "technique", "adequate",  "sequence", "liquid",     "whisper",    "shadow",    "thunder",
    "lightning", "harvest",   "journal",  "important",  "different",  "possible",  "available",
    "necessary", "probably",  "actually", "usually",    "exactly",    "together",  "without",
    "between",   "through",   "around",   "against",    "during",     "although",  "however",
    "therefore", "otherwise", "instead",  "perhaps",    "already",    "always",    "never",
    "sometimes", "often",     "again",    "almost",     "enough",
};

// The query words that only the planted messages hold, and two that no
// message holds; none of them is one edit from a vocabulary word, nor are
// their letters in order in one.
constexpr std::string_view kPlanted[] = {"walrus", "pendulum"};
constexpr std::string_view kNowhere[] = {"marmalade", "telescope"};
constexpr int kSessions = 150;
constexpr std::uint64_t kLogBytes = 130'000'000 / kSessions;

struct Random {
  std::uint64_t seed;
  std::uint64_t next() {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Identifiers of code, as replies, commands and tool output name them: 190
// made of two vocabulary words, in snake case, camel case or as a call.
std::vector<std::string> identifiers() {
  std::vector<std::string> out;
  Random random{11};
  // Drawn from the programming words, which come before the everyday ones.
  constexpr std::size_t kProgrammingWords = 340;
  while (out.size() < 190) {
    std::string first = kVocabulary[random.below(kProgrammingWords)];
    std::string second = kVocabulary[random.below(kProgrammingWords)];
    if (first.size() < 3 || second.size() < 3 || first == second) continue;
    switch (out.size() % 3) {
      case 0:
        out.push_back(first + "_" + second);
        break;
      case 1:
        second[0] = static_cast<char>(std::toupper(second[0]));
        out.push_back(first + second);
        break;
      default:
        out.push_back(first + "_" + second + "()");
        break;
    }
  }
  return out;
}

constexpr const char* kWordList = "/usr/share/dict/american-english";
constexpr std::size_t kListWords = 30'000;

// Whether a text's token could score against a query word: the word within
// it, one edit apart, or the word's letters in order in it (the search's
// own rules, for plain lower-case ASCII).
bool could_match(std::string_view token, std::string_view word) {
  const auto one_edit = [](std::string_view a, std::string_view b) {
    if (a.size() < b.size()) std::swap(a, b);
    if (a.size() - b.size() > 1) return false;
    std::size_t i = 0;
    while (i < b.size() && a[i] == b[i]) ++i;
    if (i == a.size()) return true;
    return a.substr(i + 1) == b.substr(a.size() == b.size() ? i + 1 : i);
  };
  std::size_t at = 0;
  for (char c : token) {
    if (at < word.size() && word[at] == c) ++at;
  }
  return (at == word.size() && token.size() <= 2 * word.size()) ||
         token.find(word) != std::string_view::npos || (word.size() >= 4 && one_edit(token, word));
}

// The word list's plain lower-case words, none of which could match a
// query word of the bench, in a fixed random order.
std::vector<std::string> listed_words(const std::set<std::string_view>& known) {
  std::ifstream list(kWordList);
  std::vector<std::string> out;
  for (std::string word; std::getline(list, word);) {
    if (word.size() < 2 || word.size() > 14 || known.contains(word) ||
        !std::ranges::all_of(word, [](char c) { return c >= 'a' && c <= 'z'; }))
      continue;
    const auto matches = [&](std::string_view query) { return could_match(word, query); };
    if (std::ranges::any_of(kPlanted, matches) || std::ranges::any_of(kNowhere, matches)) continue;
    out.push_back(std::move(word));
  }
  Random random{23};
  for (std::size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[random.below(i)]);
  if (out.size() > kListWords) out.resize(kListWords);
  return out;
}

// Words and identifiers drawn with the skewed frequencies of real text.
class Words {
 public:
  Words() : identifiers_(identifiers()) {
    const std::set<std::string_view> known(std::begin(kVocabulary), std::end(kVocabulary));
    words_.assign(std::begin(kVocabulary), std::end(kVocabulary));
    for (std::string& word : listed_words(known)) words_.push_back(std::move(word));
    double total = 0;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      total += 1.0 / static_cast<double>(i + 1);
      cumulative_.push_back(total);
    }
  }
  // Whether the word list was there to draw from.
  bool real() const { return words_.size() > std::size(kVocabulary) + kListWords / 2; }
  std::string_view draw(Random& random) const {
    const double at = static_cast<double>(random.next() % 1'000'000'000) / 1e9 * cumulative_.back();
    const auto found = std::ranges::upper_bound(cumulative_, at);
    return words_[std::min<std::size_t>(found - cumulative_.begin(), words_.size() - 1)];
  }
  const std::string& identifier(Random& random) const {
    return identifiers_[random.below(identifiers_.size())];
  }
  std::size_t size() const { return words_.size() + identifiers_.size(); }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
  std::vector<std::string> identifiers_;
};

// One sentence of 6 to 22 words, some of them identifiers in code spans.
std::string sentence(const Words& words, Random& random, bool typographic) {
  const std::size_t count = 6 + random.below(17);
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string word;
    if (random.below(12) == 0) {
      word = fmt::format("`{}`", words.identifier(random));
    } else {
      word = words.draw(random);
      if (i == 0) word[0] = static_cast<char>(std::toupper(word[0]));
    }
    if (!out.empty()) out += ' ';
    out += word;
    if (i + 1 < count && random.below(10) == 0) out += typographic ? " \u2014" : ",";
  }
  return out + (random.below(8) == 0 ? "?" : ".");
}

// Sentences in paragraphs; `planted`, when given, is woven into the middle one.
std::string prose(const Words& words, Random& random, std::size_t sentences,
                  std::string_view planted = {}) {
  const bool typographic = random.below(10) == 0;
  std::string out;
  for (std::size_t i = 0; i < sentences; ++i) {
    if (!out.empty()) out += random.below(4) == 0 ? "\n\n" : " ";
    std::string next = sentence(words, random, typographic);
    if (!planted.empty() && i == sentences / 2) {
      next.insert(next.find(' ') + 1, std::string(planted) + " ");
    }
    out += next;
  }
  return out;
}

// A shell command of the kind an agent runs, and the lines it prints.
std::string shell_command(const Words& words, Random& random) {
  switch (random.below(4)) {
    case 0:
      return fmt::format("grep -rn \"{}\" src/{} | head -20", words.identifier(random),
                         words.draw(random));
    case 1:
      return fmt::format("cd build && ctest -R {} --output-on-failure", words.draw(random));
    case 2:
      return fmt::format("git diff --stat HEAD~1 -- src/{}/", words.draw(random));
    default:
      return fmt::format("sed -n '{},{}p' src/{}/{}.cpp", 10 + random.below(300),
                         320 + random.below(300), words.draw(random), words.draw(random));
  }
}

std::string shell_output(const Words& words, Random& random) {
  std::string out;
  const std::size_t lines = 3 + random.below(14);
  for (std::size_t i = 0; i < lines; ++i) {
    switch (random.below(3)) {
      case 0:
        out += fmt::format("src/{}/{}.cpp:{}:  {}({}, \"{}\");\n", words.draw(random),
                           words.draw(random), 1 + random.below(900), words.identifier(random),
                           words.draw(random), words.draw(random));
        break;
      case 1:
        out += fmt::format("{}/{} Test #{}: {}.{} ....   Passed    0.{:02} sec\n", i + 1, lines,
                           1 + random.below(400), words.identifier(random), words.draw(random),
                           random.below(100));
        break;
      default:
        out += fmt::format("\t{} {} {} {}\n", words.draw(random), words.identifier(random),
                           words.draw(random), words.draw(random));
        break;
    }
  }
  return out;
}

struct Corpus {
  std::vector<SearchRow> rows;
  std::set<std::string> planted_in;
  std::uint64_t bytes = 0;
};

std::string session_id(int s) { return fmt::format("bench-{:05}", s); }

// Planted in the newest session, one in the middle and the oldest.
const std::set<int> kPlantedSessions{0, 75, kSessions - 1};

// The sessions' index rows and where the words are planted, without their logs.
Corpus corpus_rows() {
  Corpus corpus;
  for (int s = 0; s < kSessions; ++s) {
    if (kPlantedSessions.contains(s)) corpus.planted_in.insert(session_id(s));
    // The first sessions are the newest.
    corpus.rows.push_back({session_id(s), fmt::format("Session {}", s), "/work/project",
                           std::string("main"), std::nullopt, false,
                           fmt::format("2026-12-{:02}T{:05}", 28 - s % 28, kSessions - s)});
  }
  return corpus;
}

// The events of one turn with a shell call, as the session's writer stores
// them: the prompt, the turn's start, a request, reasoning, a reply, the
// call and its result, the usage, a second request and reply, the turn's end.
class Turns {
 public:
  Turns(std::string id, const Words& words, Random& random)
      : id_(std::move(id)), words_(words), random_(random) {}

  // Appends one turn's lines to `out`; `planted` goes into its first reply.
  void turn(std::string& out, std::string_view planted) {
    namespace payload = quorvel::events::payload;
    const std::string turn_id = fmt::format("turn-{}", turns_++);
    payload::UserMessage prompt;
    prompt.text = prose(words_, random_, 1 + random_.below(3));
    prompt.cwd = "/work/project";
    append(out, std::nullopt, prompt);
    payload::TurnStarted started;
    started.cwd = "/work/project";
    started.model = "model-large";
    started.harness_version = "0.70.2";
    started.tools = {"read", "bash", "edit", "write", "grep", "find", "ls"};
    append(out, turn_id, started);
    append(out, turn_id, payload::ModelRequestStarted{});
    payload::Reasoning reasoning;
    reasoning.text = prose(words_, random_, 2 + random_.below(3));
    append(out, turn_id, reasoning);
    payload::AssistantText reply;
    reply.block = quorvel::events::BlockRef{fmt::format("{}-m1", turn_id), 0};
    reply.text = prose(words_, random_, 6 + random_.below(9), planted);
    append(out, turn_id, reply);
    const std::string call_id = fmt::format("call-{}", seq_);
    payload::ToolCallStarted call;
    call.call_id = call_id;
    call.name = "bash";
    call.tool_type = quorvel::events::ToolKind::Shell;
    call.input = {{"command", shell_command(words_, random_)}};
    call.title = call.input["command"].get<std::string>();
    append(out, turn_id, call);
    payload::ToolCallCompleted result;
    result.call_id = call_id;
    result.result.text = shell_output(words_, random_);
    result.result.exit_code = 0;
    result.result.duration_ms = 20 + random_.below(3000);
    append(out, turn_id, result);
    payload::UsageUpdate usage;
    usage.input_tokens = 10'000 + random_.below(90'000);
    usage.output_tokens = 100 + random_.below(4'000);
    usage.cached_input_tokens = random_.below(50'000);
    usage.cost_usd = 0.01 * static_cast<double>(1 + random_.below(90));
    usage.context_window = quorvel::events::ContextWindow{*usage.input_tokens, 200'000};
    append(out, turn_id, usage);
    append(out, turn_id, payload::ModelRequestStarted{});
    reply.block = quorvel::events::BlockRef{fmt::format("{}-m2", turn_id), 0};
    reply.text = prose(words_, random_, 6 + random_.below(9));
    append(out, turn_id, reply);
    payload::TurnCompleted completed;
    completed.status = quorvel::events::TurnStatus::Success;
    completed.stop_reason = "stop";
    completed.final_text = reply.text;
    completed.usage = usage;
    completed.duration_ms = 2'000 + random_.below(60'000);
    completed.head = fmt::format("{:040x}", random_.next() * random_.next());
    append(out, turn_id, completed);
  }

 private:
  template <typename Payload>
  void append(std::string& out, std::optional<std::string> turn_id, Payload payload) {
    quorvel::events::AgentEvent event{fmt::format("{}-{}", id_, seq_),
                                      id_,
                                      quorvel::events::HarnessKind::pi(),
                                      seq_,
                                      "2026-12-26T19:00:00.000Z",
                                      std::move(turn_id),
                                      std::nullopt,
                                      std::move(payload),
                                      std::nullopt};
    ++seq_;
    quorvel::events::serialize_agent_event_into(out, event);
    out += '\n';
  }

  std::string id_;
  const Words& words_;
  Random& random_;
  std::uint64_t seq_ = 0;
  std::uint64_t turns_ = 0;
};

Corpus make_logs(const fs::path& sessions) {
  fs::create_directories(sessions);
  const Words words;
  if (!words.real())
    quorvel::bench::outcomes().failed(fmt::format(
        "{} is missing: the logs were written from the short vocabulary alone", kWordList));
  Random random{7};
  Corpus corpus = corpus_rows();
  const std::string planted = fmt::format("{} {}", kPlanted[0], kPlanted[1]);
  for (int s = 0; s < kSessions; ++s) {
    const std::string id = session_id(s);
    std::string log;
    Turns turns(id, words, random);
    bool plant = kPlantedSessions.contains(s);
    while (log.size() < kLogBytes) {
      const bool here = plant && log.size() > kLogBytes / 2;
      turns.turn(log, here ? std::string_view(planted) : std::string_view());
      if (here) plant = false;
    }
    std::ofstream(sessions / (id + ".jsonl"), std::ios::binary) << log;
    corpus.bytes += log.size();
  }
  return corpus;
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time, user and system, of this process's threads or of its reaped
// children, in milliseconds.
double cpu_ms(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::atomic<std::uint64_t> generation{0};

struct Timed {
  double ms = 0;
  double cpu = 0;
  ChatSearchResult result;
};

Timed search(const SearchInput& input) {
  const double cpu_before = cpu_ms(RUSAGE_SELF);
  const auto start = Clock::now();
  auto result = run_chat_search(input, generation, ++generation);
  Timed timed{elapsed_ms(start), cpu_ms(RUSAGE_SELF) - cpu_before, {}};
  if (!result) {
    quorvel::bench::outcomes().failed("search \"" + input.query + "\": " + result.error().text());
    return timed;
  }
  timed.result = std::move(*result);
  return timed;
}

// Whether the answer holds exactly the sessions `expected`, each matched in
// a message with a snippet that shows the words.
bool answer_is(const ChatSearchResult& result, const std::set<std::string>& expected) {
  std::set<std::string> found;
  for (const ChatSearchMatch& match : result.matches) {
    if (match.matched_in != "Message" || !match.snippet ||
        match.snippet->find(kPlanted[0]) == std::string::npos)
      return false;
    found.insert(match.session_id);
  }
  return found == expected && result.total == expected.size() && !result.partial;
}

Timed ripgrep(const fs::path& sessions, const std::string& phrase) {
  quorvel::process::Command command("rg");
  command.args({"-F", "-i", "-c", "-e", phrase, sessions.string()});
  const double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  auto output = quorvel::process::run(std::move(command), {});
  Timed timed{elapsed_ms(start), cpu_ms(RUSAGE_CHILDREN) - cpu_before, {}};
  // rg exits 1 when nothing matched: an answer too.
  if (!output || (output->status.code != 0 && output->status.code != 1)) {
    quorvel::bench::outcomes().failed("rg did not run");
  } else {
    quorvel::bench::outcomes().succeeded();
  }
  return timed;
}

void forget_cache() {
  (void)release_idle_chat_search_cache(Clock::now() + kCacheIdle + std::chrono::seconds(1));
}

struct Side {
  std::vector<double> wall, cpu;
  void add(const Timed& timed) {
    wall.push_back(timed.ms);
    cpu.push_back(timed.cpu);
  }
};

constexpr std::string_view kFreshProcess = "--first-search";
constexpr std::string_view kLogsOnly = "--logs-only";

// The first search of a fresh process: this program, started again, runs
// one search (`fresh_process_search`) and says how long it took.
Timed first_in_fresh_process(const fs::path& sessions, const std::string& query,
                             const std::set<std::string>& expected) {
  quorvel::process::Command command(fs::read_symlink("/proc/self/exe").string());
  command.args({std::string(kFreshProcess), sessions.string(), query});
  auto output = quorvel::process::run(std::move(command), {});
  Timed timed;
  if (!output || output->status.code != 0) {
    quorvel::bench::outcomes().failed("the fresh process's search did not run");
    return timed;
  }
  const auto figures = nlohmann::json::parse(output->standard_output, nullptr, false);
  if (figures.is_discarded() || !figures.contains("answer")) {
    quorvel::bench::outcomes().failed("the fresh process's search said nothing");
    return timed;
  }
  timed.ms = figures["wall"].get<double>();
  timed.cpu = figures["cpu"].get<double>();
  const std::set<std::string> found = figures["answer"].get<std::set<std::string>>();
  quorvel::bench::outcomes().count(
      figures["right"].get<bool>() && found == expected,
      "the fresh process's search \"" + query + "\" gave a wrong answer");
  return timed;
}

// In the fresh process: one search over the logs, timed from the call to
// the answer; its figures and answer as JSON on standard output.
int fresh_process_search(const fs::path& sessions, std::string query) {
  Corpus corpus = corpus_rows();
  SearchInput input;
  input.sessions_dir = sessions;
  input.rows = std::move(corpus.rows);
  input.query = std::move(query);
  const Timed timed = search(input);
  std::set<std::string> found;
  for (const ChatSearchMatch& match : timed.result.matches) found.insert(match.session_id);
  const bool right = answer_is(timed.result, found);
  fmt::print(
      "{}\n",
      nlohmann::json{{"wall", timed.ms}, {"cpu", timed.cpu}, {"answer", found}, {"right", right}}
          .dump());
  return 0;
}

// One query's turns: the first search of a fresh process, the first of
// this one (its cache emptied), a repeated one, then rg.
void compare(SearchInput& input, const std::vector<std::string_view>& words,
             const std::set<std::string>& expected, const fs::path& sessions, int runs) {
  input.query.clear();
  for (std::string_view word : words) {
    if (!input.query.empty()) input.query += ' ';
    input.query += word;
  }
  Side first, warm_first, repeated, rg;
  for (int run = 0; run < runs; ++run) {
    first.add(first_in_fresh_process(sessions, input.query, expected));
    forget_cache();
    for (Side* side : {&warm_first, &repeated}) {
      const Timed timed = search(input);
      quorvel::bench::outcomes().count(answer_is(timed.result, expected),
                                       "search \"" + input.query + "\" gave a wrong answer");
      side->add(timed);
    }
    rg.add(ripgrep(sessions, input.query));
  }
  const auto line = [&](const char* name, const Side& side) {
    fmt::print("  {:<16} wall {:7.1f} ms ({:5.2f} x rg)   CPU {:7.1f} ms ({:5.2f} x rg)\n", name,
               median(side.wall), median(side.wall) / median(rg.wall), median(side.cpu),
               median(side.cpu) / median(rg.cpu));
  };
  fmt::print("query \"{}\" ({} sessions hold it), medians of {}, load average {}\n", input.query,
             expected.size(), runs, load_average());
  line("first search", first);
  line("warm first", warm_first);
  line("repeated search", repeated);
  fmt::print("  {:<16} wall {:7.1f} ms                CPU {:7.1f} ms\n", "rg -F -i -c",
             median(rg.wall), median(rg.cpu));
  // The first search of a process is what a user meets most: it has the
  // same limits as a repeated one.
  const auto verdict = [](double ratio, double limit) { return ratio <= limit ? "ok" : "OVER"; };
  const double first_wall = median(first.wall) / median(rg.wall);
  const double first_cpu = median(first.cpu) / median(rg.cpu);
  const double repeated_wall = median(repeated.wall) / median(rg.wall);
  const double repeated_cpu = median(repeated.cpu) / median(rg.cpu);
  fmt::print(
      "  limits: first wall 1.50 ({}), first CPU 3.00 ({}), repeated wall 1.50 ({}), repeated CPU "
      "3.00 ({})\n",
      verdict(first_wall, 1.5), verdict(first_cpu, 3.0), verdict(repeated_wall, 1.5),
      verdict(repeated_cpu, 3.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == kFreshProcess) return fresh_process_search(argv[2], argv[3]);
  // The logs alone, into a folder of one's choosing, for a profiler's runs
  // of `--first-search` on them.
  if (argc == 3 && argv[1] == kLogsOnly) {
    fmt::print("{:.1f} MB of logs\n", make_logs(argv[2]).bytes / 1e6);
    return 0;
  }
  const char* wanted_runs = std::getenv("QV_CHAT_BENCH_RUNS");
  const int runs = std::max(1, wanted_runs ? std::atoi(wanted_runs) : 7);
  // Under TMPDIR, as every temporary folder of the program is.
  const auto folder = quorvel::bench::temporary_folder("quorvel-chat-search-bench");
  if (!folder) return 1;
  const fs::path root = *folder;
  const fs::path sessions = root / "sessions";
  SearchInput input;
  input.sessions_dir = sessions;
  Corpus corpus = make_logs(sessions);
  input.rows = corpus.rows;
  fmt::print("{} sessions, {:.1f} MB of logs under {}\n", input.rows.size(), corpus.bytes / 1e6,
             root.string());
  // The files in the page cache for both sides.
  (void)ripgrep(sessions, std::string(kNowhere[0]));

  compare(input, {kPlanted[0], kPlanted[1]}, corpus.planted_in, sessions, runs);
  compare(input, {kNowhere[0], kNowhere[1]}, {}, sessions, runs);

  input.query = "Session 3";
  const Timed titled = search(input);
  quorvel::bench::outcomes().count(titled.result.total > 0, "the title query found nothing");
  fmt::print("query matching titles: {:.1f} ms ({} matches; limit 100 ms: {})\n", titled.ms,
             titled.result.total, titled.ms <= 100 ? "ok" : "OVER");

  // A search with no match cancelled soon after it started (50 ms at most).
  forget_cache();
  input.query = fmt::format("{} {}", kNowhere[0], kNowhere[1]);
  const std::uint64_t mine = ++generation;
  auto running =
      std::async(std::launch::async, [&] { return run_chat_search(input, generation, mine); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto cancelled_at = Clock::now();
  ++generation;
  auto stopped = running.get();
  const double stop_ms = elapsed_ms(cancelled_at);
  fmt::print("stopped {:.2f} ms after the cancel ({}) (limit 50 ms: {})\n", stop_ms,
             stopped ? "it had finished" : stopped.error().text(), stop_ms <= 50 ? "ok" : "OVER");
  fmt::print("load average {}\n", load_average());
  fs::remove_all(root);
  return quorvel::bench::outcomes().finish();
}
