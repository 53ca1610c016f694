// The chat search proper: the sessions of one workspace whose title,
// project, branch or conversation match every word of a query, ranked
// (lower scores first), at most 100 of them, each with where it matched and,
// for a message, a snippet around the match. Words match as substrings, or
// fuzzily against the text's words (one edit apart, or the word's letters in
// order within a word at most twice as long). The conversation is read
// through the log cache; a search stops with "Search cancelled" once the
// generation counter moves on.
//
// Threads: `run_chat_search` blocks (it waits for the cache and reads logs,
// the newest that fit the byte budget on one thread per usable core, at
// most sixteen, all joined before it returns); run it on the pool. The rest
// is pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::chat_search {

inline constexpr std::size_t kQueryCharLimit = 128;
inline constexpr std::size_t kQueryWordLimit = 8;
inline constexpr std::size_t kMatchLimit = 100;
inline constexpr std::string_view kSearchCancelled = "Search cancelled";
inline constexpr std::string_view kQueryTooLong = "Use a search of at most 128 characters.";
inline constexpr std::string_view kTooManyWords = "Use up to eight search words.";
inline constexpr std::string_view kSearchUnavailable =
    "Chat search is unavailable. Restart quorvel.";

// What the search reads of a session's index row.
struct SearchRow {
  std::string session_id;
  std::string title;
  std::string project_path;
  std::optional<std::string> branch;
  std::optional<std::string> worktree_name;
  bool archived = false;
  std::string modified;
};

struct ChatSearchMatch {
  std::string session_id;
  std::string title;
  std::string project_path;
  std::string project_name;
  std::optional<std::string> branch;
  bool archived = false;
  std::string modified;
  std::optional<std::string> snippet;
  std::string matched_in;
  std::uint32_t score = 0;
};

struct ChatSearchResult {
  std::vector<ChatSearchMatch> matches;
  std::uint64_t total = 0;
  bool partial = false;
};

// {"matches": [{"sessionId",...,"matchedIn"}], "total", "partial"}
nlohmann::ordered_json chat_search_result_json(const ChatSearchResult& result);

struct SearchInput {
  std::filesystem::path sessions_dir;
  std::vector<SearchRow> rows;
  // Project path to project name.
  std::map<std::string, std::string> project_names;
  std::string query;
  std::optional<std::string> project_path;
  bool include_archived = false;
};

// Holds the log cache for the whole search.
Result<ChatSearchResult> run_chat_search(const SearchInput& input,
                                         const std::atomic<std::uint64_t>& generation_counter,
                                         std::uint64_t generation);

struct WordScore {
  std::uint32_t score = 0;
  std::size_t position = 0;
};
// Both lower-cased: 0 for a substring, 3 for a word one edit apart, 5 for
// the letters in order; none otherwise.
std::optional<WordScore> score_word(std::string_view text, std::string_view word);
// Whether one token of lower-case ASCII letters and digits scores against a
// word of them: what `score_word` answers for a text of that token alone.
bool token_scores(std::string_view token, std::string_view word);
// The stored text around a byte position of its lower-cased form.
std::string make_snippet(std::string_view text, std::size_t lower_position);
// The query's words, lower-cased, in order.
std::vector<std::string> query_words(std::string_view query);

}  // namespace quorvel::chat_search
