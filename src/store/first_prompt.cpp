/*
 * Answers from a process-wide bounded table and, on a miss, scans the head of the session's log
 * line by line. The first user message that still has text once its white space is tidied becomes
 * the prompt, which is stored under the session id. Only a found prompt is stored, so the table
 * never answers "none".
 */
#include "store/first_prompt.h"

#include <nlohmann/json.hpp>

#include "base/bounded_cache.h"
#include "base/text.h"
#include "events/session_log_reader.h"

namespace quorvel::store {
namespace {

BoundedCache<std::string>& found_prompts() {
  static BoundedCache<std::string> cache(1024);
  return cache;
}

std::string one_line(std::string_view text) {
  std::string out;
  // Blanks are only remembered, then written as one space before the next character, so "a \n\t b"
  // becomes "a b".
  bool space = false;
  for (char c : text::trim(text)) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (blank) {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  if (text::count_chars(out) <= kFirstPromptChars) return out;
  // A 200-character line keeps its first 139 characters, less trailing blanks, and the "…" brings
  // it to at most 140.
  std::string cut(text::trim_end(text::take_chars(out, kFirstPromptChars - 1)));
  return cut + "…";
}

}  // namespace

std::optional<std::string> read_first_prompt(const std::filesystem::path& log) {
  std::optional<std::string> prompt;
  events::LogReadOptions options;
  options.most = kFirstPromptScanBytes;
  auto read = events::for_each_log_line(log, options, [&](const events::LogLine& line) {
    // The callback returns nothing that could end the scan, so lines after the hit leave here; the
    // substring test saves parsing lines without those bytes.
    if (prompt || line.cut || line.bytes.find("\"user_message\"") == std::string_view::npos) return;
    const auto event = nlohmann::json::parse(line.bytes, nullptr, false);
    if (!event.is_object()) return;
    const auto payload = event.find("payload");
    if (payload == event.end() || !payload->is_object()) return;
    const auto type = payload->find("type");
    const auto text = payload->find("text");
    if (type == payload->end() || *type != "user_message" || text == payload->end() ||
        !text->is_string()) {
      return;
    }
    std::string shown = one_line(text->get_ref<const std::string&>());
    if (!shown.empty()) prompt = std::move(shown);
  });
  if (!read) return std::nullopt;
  return prompt;
}

std::optional<std::string> first_prompt(std::string_view session_id,
                                        const std::filesystem::path& log) {
  if (auto known = found_prompts().get(session_id)) return known;
  auto prompt = read_first_prompt(log);
  if (prompt) found_prompts().put(std::string(session_id), *prompt);
  return prompt;
}

void forget_first_prompt(std::string_view session_id) { found_prompts().erase(session_id); }

}  // namespace quorvel::store
