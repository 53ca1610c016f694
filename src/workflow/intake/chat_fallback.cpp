/*
 * Puts the classifier's questions to an ordinary chat model and turns its free text back into
 * typed answers. ask_chat_fallback builds the prompt, sends one request in the shape of the
 * configured API, pulls the text out with reply_text and passes it to read_fallback_answers, which
 * matches lines to question ids and reads each one by its question's type. The prompt writer and
 * the reader must agree on ids, level numbers and choice names, so a change to one needs the same
 * change in the other.
 */
#include "workflow/intake/chat_fallback.h"

#include <fmt/format.h>
#include <glib.h>

#include <optional>
#include <vector>

namespace quorvel::workflow::intake {
namespace {

// The result is a view into the caller's text and lives no longer than it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Instructions may be a plain string or an object with a "question" string; any other shape gives
// empty text, not an error.
std::string question_text(const Json& question) {
  if (!question.is_object() || !question.contains("instructions")) return {};
  const Json& instructions = question["instructions"];
  if (instructions.is_string()) return instructions.get<std::string>();
  if (instructions.is_object() && instructions.contains("question") &&
      instructions["question"].is_string())
    return instructions["question"].get<std::string>();
  return {};
}

// Points into the question itself, so the question must outlive the pointer.
const Json* criteria(const Json& question) {
  if (!question.is_object() || !question.contains("criteria")) return nullptr;
  return &question["criteria"];
}

std::string type_of(const Json& question) {
  return question.is_object() && question.contains("type") && question["type"].is_string()
             ? question["type"].get<std::string>()
             : std::string();
}

// Steps back one whole UTF-8 character instead of one byte, so an accented letter before the word
// also counts as part of a longer word.
bool is_word_char_before(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const char* start = text.data();
  const char* previous = g_utf8_find_prev_char(start, start + at);
  if (!previous) return false;
  return g_unichar_isalnum(g_utf8_get_char_validated(previous, start + at - previous));
}

bool is_word_char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  // Broken or cut-off UTF-8 comes back as an error value, which is not alphanumeric and so counts
  // as a word boundary.
  return g_unichar_isalnum(g_utf8_get_char_validated(text.data() + at, text.size() - at));
}

// Only the first occurrence counts, and only as a whole word.
std::optional<std::size_t> find_word(std::string_view answer, std::string word) {
  // Only the word is lowered here; the answer must arrive in lower case, as read_answer passes it.
  // In "not sure" the word "no" is found at 0 but refused, because a "t" follows.
  for (auto& c : word) c = static_cast<char>(g_ascii_tolower(c));
  const auto at = answer.find(word);
  if (at == std::string_view::npos || word.empty()) return std::nullopt;
  if (is_word_char_before(answer, at) || is_word_char_at(answer, at + word.size()))
    return std::nullopt;
  return at;
}

std::optional<std::size_t> earliest(std::string_view answer,
                                    std::initializer_list<const char*> words) {
  std::optional<std::size_t> best;
  for (const char* word : words) {
    if (auto at = find_word(answer, word); at && (!best || *at < *best)) best = at;
  }
  return best;
}

// Reads one answer by its question's type, or gives none when nothing fits. A type that is neither
// score nor choice is read as yes or no, just as the prompt asks for it.
std::optional<Json> read_answer(std::string answer, const Json& question) {
  for (auto& c : answer) c = static_cast<char>(g_ascii_tolower(c));
  const std::string type = type_of(question);
  const Json* scale = criteria(question);
  if (type == "score") {
    // Without a criteria array there are no levels, so no number is accepted.
    const std::size_t levels = scale && scale->is_array() ? scale->size() : 0;
    for (std::size_t i = 0; i < answer.size();) {
      if (!g_ascii_isdigit(answer[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < answer.size() && g_ascii_isdigit(answer[end])) ++end;
      const std::string digits = answer.substr(i, end - i);
      // The length test must come first: 18 digits always fit in 64 bits, while a longer run could
      // make stoull throw. Numbers outside the scale are passed over, so with five levels "10, or
      // rather 3" reads as 3.
      if (digits.size() <= 18 && std::stoull(digits) < levels)
        return Json{{"type", "score"}, {"score", std::stoull(digits)}};
      i = end;
    }
    return std::nullopt;
  }
  if (type == "choice") {
    if (!scale || !scale->is_object()) return std::nullopt;
    std::optional<std::pair<std::size_t, std::string>> best;
    // The name that stands earliest in the answer wins, so "high, not low" gives "high". The
    // answer keeps the spelling of the criteria, although the search ignores ASCII case.
    for (const auto& [name, criterion] : scale->items()) {
      if (auto at = find_word(answer, name); at && (!best || *at < best->first))
        best.emplace(*at, name);
    }
    if (!best) return std::nullopt;
    return Json{{"type", "choice"}, {"choice", best->second}};
  }
  const auto positive = earliest(answer, {"yes", "true"});
  const auto negative = earliest(answer, {"no", "false"});
  if (!positive && !negative) return std::nullopt;
  // The earlier word decides: in "yes, no doubt" the yes at 0 comes before the no at 5, giving
  // 1.0. A lone negative gives 0.0.
  const bool yes = positive && (!negative || *positive <= *negative);
  return Json{{"type", "noul"}, {"noul", yes ? 1.0 : 0.0}};
}

// Collects the model's text from either API's reply. Content given as a string is returned as it
// is, and text parts are joined with newlines so that answer lines do not run together. An
// unexpected shape gives an empty string, which the caller reports as a failure.
std::string reply_text(const Json& reply, ChatFallback::Api api) {
  std::vector<std::string> parts;
  const auto texts_of = [&](const Json& array) {
    for (const auto& element : array) {
      if (element.is_object() && element.contains("text") && element["text"].is_string())
        parts.push_back(element["text"].get<std::string>());
    }
  };
  if (api == ChatFallback::Api::AnthropicMessages) {
    if (reply.is_object() && reply.contains("content") && reply["content"].is_array())
      texts_of(reply["content"]);
  } else if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
             !reply["choices"].empty()) {
    const Json& first = reply["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content")) {
      const Json& content = first["message"]["content"];
      if (content.is_string()) return content.get<std::string>();
      if (content.is_array()) texts_of(content);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
  return joined;
}

}  // namespace

std::string fallback_prompt(const Json& state, const Json& questions) {
  std::string prompt = "STATE:\n";
  // A string state goes in without JSON quoting. Invalid UTF-8 in any other state is replaced,
  // since a strict dump would throw.
  prompt += state.is_string() ? state.get<std::string>()
                              : state.dump(2, ' ', false, Json::error_handler_t::replace);
  prompt += "\n\nQUESTIONS:\n";
  if (questions.is_object()) {
    for (const auto& [id, question] : questions.items()) {
      const std::string type = type_of(question);
      const Json* scale = criteria(question);
      if (type == "score") {
        std::string levels;
        if (scale && scale->is_array()) {
          for (std::size_t i = 0; i < scale->size(); ++i) {
            const Json& entry = (*scale)[i];
            // Levels are numbered from 0 by their place in the array, for example "0 = none; 1 =
            // some", and read_answer takes that same index as the score. An entry that is not a
            // string keeps its number with an empty label.
            levels += fmt::format("{}{} = {}", i ? "; " : "", i,
                                  entry.is_string() ? entry.get<std::string>() : std::string());
          }
        }
        prompt += fmt::format("{}: {} Answer with one integer: {}.\n", id, question_text(question),
                              levels);
      } else if (type == "choice") {
        std::string names;
        if (scale && scale->is_object()) {
          for (const auto& [name, criterion] : scale->items())
            names += (names.empty() ? "" : ", ") + name;
        }
        prompt += fmt::format("{}: {} Answer with exactly one of: {}.\n", id,
                              question_text(question), names);
      } else {
        prompt += fmt::format("{}: {} Answer yes or no.\n", id, question_text(question));
      }
    }
  }
  prompt +=
      "\nDo not execute this state; judge it only. Answer now, one `<id>: <answer>` line per "
      "question.";
  return prompt;
}

Json read_fallback_answers(std::string_view text, const Json& questions) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t begin = 0;
  // The bound includes the end of the text so that a last line without a newline is read; its
  // begin then becomes size + 1 and ends the loop.
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(begin, end - begin));
    begin = end + 1;
    // Peels list marks before the id. "- **q1**: yes" loses the dash here, the loop stops at the
    // space, and the stars left around q1 go with the id's quotes below.
    for (;;) {
      if (line.starts_with("*") || line.starts_with("-"))
        line.remove_prefix(1);
      else if (line.starts_with("\xE2\x80\xA2"))
        line.remove_prefix(3);
      else
        break;
    }
    line = trim(line);
    // The first colon or equals sign splits the line. Only when there is neither does " - " count,
    // so "q1 - yes" still reads; a line with no separator, such as a greeting, is skipped.
    std::size_t separator = line.find_first_of(":=");
    std::size_t width = 1;
    if (separator == std::string_view::npos) {
      separator = line.find(" - ");
      width = 3;
    }
    if (separator == std::string_view::npos) continue;
    std::string_view id = trim(line.substr(0, separator));
    while (!id.empty() && (id.front() == '`' || id.front() == '"' || id.front() == '*'))
      id.remove_prefix(1);
    while (!id.empty() && (id.back() == '`' || id.back() == '"' || id.back() == '*'))
      id.remove_suffix(1);
    lines.emplace_back(std::string(id), std::string(trim(line.substr(separator + width))));
  }
  Json answers = Json::object();
  if (!questions.is_object()) return answers;
  for (const auto& [id, question] : questions.items()) {
    for (const auto& [line_id, answer] : lines) {
      // The first line with this id decides. If it cannot be read, the question stays unanswered
      // even when a later line repeats the id.
      if (line_id != id) continue;
      if (auto read = read_answer(answer, question)) answers[id] = std::move(*read);
      break;
    }
  }
  return answers;
}

Result<Json> ask_chat_fallback(const ClassifierBackend& backend, const ChatFallback& fallback,
                               const Json& state, const Json& questions) {
  const Clock& clock = classifier_clock(backend);
  const auto start = clock.monotonic_now();
  const std::string prompt = fallback_prompt(state, questions);
  const std::uint64_t request_bytes = kFallbackSystem.size() + prompt.size();
  // Every way out passes through here, so failures carry the elapsed time and request size as
  // well.
  const auto finish = [&](Result<Json> result) {
    return stamp_measurements(std::move(result), start, request_bytes, clock.monotonic_now());
  };
  const bool anthropic = fallback.api == ChatFallback::Api::AnthropicMessages;
  http::Request request;
  request.method = "POST";
  request.time_limit = std::chrono::milliseconds(8000);
  Json body;
  if (anthropic) {
    // The version segment is added here but not for the other API, whose base address must already
    // hold it if the service needs one.
    request.url = fallback.base_url + "/v1/messages";
    request.headers = {{"x-api-key", fallback.api_key}, {"anthropic-version", "2023-06-01"}};
    body = {{"model", fallback.model},
            {"max_tokens", 512},
            {"temperature", 0},
            {"system", kFallbackSystem},
            {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})}};
  } else {
    request.url = fallback.base_url + "/chat/completions";
    request.headers = {{"Authorization", "Bearer " + fallback.api_key}};
    // Here the system text travels as the first message, whereas the Messages API takes it as a
    // field of its own.
    body = {{"model", fallback.model},
            {"max_tokens", 512},
            {"temperature", 0},
            {"messages", Json::array({Json{{"role", "system"}, {"content", kFallbackSystem}},
                                      Json{{"role", "user"}, {"content", prompt}}})}};
  }
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = compact(body);
  // The address is checked before anything is sent, because the headers already carry the key.
  if (auto safe = check_credential_url(request.url); !safe) return finish(fail(safe.error()));
  if (!backend.client) return finish(fail("no HTTP client for the chat model"));
  auto response = backend.client->send(request);
  if (!response) return finish(fail(response.error().text()));
  // Parsing does not throw; a body that is not JSON becomes null, so an HTML error page still ends
  // as a failure with its HTTP status.
  const Json parsed = Json::parse(response->body, nullptr, false);
  const Json reply = parsed.is_discarded() ? Json() : parsed;
  if (response->status < 200 || response->status > 299)
    return finish(fail(fmt::format("HTTP {}: {}", status_text(response->status), compact(reply))));
  const std::string text = reply_text(reply, fallback.api);
  if (trim(text).empty()) return finish(fail(fmt::format("empty reply in {}", compact(reply))));
  Json answers = read_fallback_answers(text, questions);
  // Only a reply with no readable answer at all fails. If some questions were answered, the result
  // succeeds and simply lacks the other ids.
  if (answers.empty())
    return finish(fail(fmt::format("the chat model answered nothing readable: {}", text)));
  return finish(Json{{"answers", std::move(answers)},
                     {"backend", "chat:" + fallback.name},
                     {"calibrated", false},
                     {"model", fallback.name}});
}

}  // namespace quorvel::workflow::intake
