#include "workflow/stages/redaction.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/text.h"

namespace quorvel::workflow::stages {
namespace {

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kMaxPemLabelBytes = 60;

// End of a private-key boundary whose prefix starts at `at`, or npos when the
// boundary is not a private key's (certificates, public keys, requests).
std::size_t pem_private_label_end(std::string_view text, std::size_t at,
                                  std::size_t prefix_length) {
  const std::size_t label_start = at + prefix_length;
  const std::size_t run = text.find(kDashes, label_start);
  if (run == std::string_view::npos) return std::string_view::npos;
  const std::string_view label = text.substr(label_start, run - label_start);
  if (label.size() > kMaxPemLabelBytes || label.find('\n') != std::string_view::npos ||
      label.find("PRIVATE KEY") == std::string_view::npos) {
    return std::string_view::npos;
  }
  return run + kDashes.size();
}

std::string redact_private_keys(std::string_view text) {
  if (text.find(kPemBegin) == std::string_view::npos &&
      text.find(kPemEnd) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  const auto npos = std::string_view::npos;
  while (true) {
    const std::size_t open = text.find(kPemBegin, pos);
    const std::size_t close = text.find(kPemEnd, pos);
    if (open == npos && close == npos) {
      out.append(text.substr(pos));
      return out;
    }
    if (close != npos && (open == npos || close < open)) {
      const std::size_t end = pem_private_label_end(text, close, kPemEnd.size());
      if (end == npos) {
        out.append(text.substr(pos, close + kPemEnd.size() - pos));
        pos = close + kPemEnd.size();
        continue;
      }
      // A block whose beginning was cut away loses everything back to the cut.
      const std::string_view before = text.substr(pos, close - pos);
      const std::size_t marker = before.rfind(kClipMarker);
      if (marker != npos) out.append(before.substr(0, marker + kClipMarker.size()));
      out.append(kPrivateKeyLabel);
      pos = end;
      continue;
    }
    const std::size_t end = pem_private_label_end(text, open, kPemBegin.size());
    if (end == npos) {
      out.append(text.substr(pos, open + kPemBegin.size() - pos));
      pos = open + kPemBegin.size();
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out.append(kPrivateKeyLabel);
    pos = end;
    const std::size_t closing = text.find(kPemEnd, pos);
    if (closing != npos) {
      const std::size_t closing_end = pem_private_label_end(text, closing, kPemEnd.size());
      pos = closing_end != npos ? closing_end : closing + kPemEnd.size();
    } else {
      // The end of the block was cut away: drop up to the cut, which stays.
      const std::size_t marker = text.find(kClipMarker, pos);
      pos = marker != npos ? marker : text.size();
    }
  }
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_word_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_body_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }
bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct TokenForm {
  std::array<std::string_view, 5> prefixes;
  std::size_t min_body;
  bool aws;
  std::string_view label;
};

// Tried in order; the first whose prefix and body match wins.
constexpr std::array<TokenForm, 10> kTokenForms{{
    {{"AKIA", "ASIA"}, 16, true, "AWS access key"},
    {{"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, 36, false, "GitHub token"},
    {{"github_pat_"}, 50, false, "GitHub token"},
    {{"xoxa-", "xoxb-", "xoxp-", "xoxr-", "xoxs-"}, 10, false, "Slack token"},
    {{"sk_live_"}, 20, false, "Stripe live key"},
    {{"rk_live_"}, 20, false, "Stripe live key"},
    {{"sk-ant-"}, 32, false, "Anthropic API key"},
    {{"sk-proj-"}, 32, false, "API key"},
    {{"sk-"}, 32, false, "API key"},
    {{"AIza"}, 35, false, "Google API key"},
}};

bool body_matches(const TokenForm& form, std::string_view body) {
  if (form.aws) {
    if (body.size() != form.min_body) return false;
    for (char c : body) {
      if (!is_upper_or_digit(c)) return false;
    }
    return true;
  }
  if (body.size() < form.min_body) return false;
  for (char c : body) {
    if (!is_body_char(c)) return false;
  }
  return true;
}

std::optional<std::string_view> token_label(std::string_view segment) {
  for (const TokenForm& form : kTokenForms) {
    for (std::string_view prefix : form.prefixes) {
      if (prefix.empty() || !segment.starts_with(prefix)) continue;
      if (body_matches(form, segment.substr(prefix.size()))) return form.label;
    }
  }
  return std::nullopt;
}

bool is_jwt(std::string_view run) {
  // "eyJ" is the base64url of `{"`, the start of every token header.
  if (run.size() < 3 || !run.starts_with("eyJ")) return false;
  const std::size_t first = run.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = run.find('.', first + 1);
  if (second == std::string_view::npos || run.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  return first >= 10 && second - first - 1 >= 10;
}

void redact_token_word(std::string_view run, std::string& out) {
  std::size_t stop = run.size();
  while (stop > 0 && run[stop - 1] == '.') --stop;
  const std::string_view word = run.substr(0, stop);
  const std::string_view full_stops = run.substr(stop);
  if (is_jwt(word)) {
    out.append(kJwtLabel);
  } else {
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = word.find('.', start);
      const std::string_view segment =
          word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (auto label = token_label(segment)) {
        out.append(fmt::format("[REDACTED:{}]", *label));
      } else {
        out.append(segment);
      }
      if (dot == std::string_view::npos) break;
      out.push_back('.');
      start = dot + 1;
    }
  }
  out.append(full_stops);
}

std::string redact_token_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_word_char(text[end])) ++end;
    redact_token_word(text.substr(i, end - i), out);
    i = end;
  }
  return out;
}

bool is_quote_or_blank(char c) {
  return c == '\t' || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '`';
}
bool is_value_char(char c) {
  return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

// Start of the character that ends just before `end`, and whether it is a
// key character (Unicode alphanumeric, "-", "." or "_"). Invalid UTF-8 is
// never a key character.
bool key_char_before(std::string_view text, std::size_t end, std::size_t& start) {
  const char last = text[end - 1];
  if (static_cast<unsigned char>(last) < 0x80) {
    start = end - 1;
    return is_ascii_alnum(last) || last == '-' || last == '.' || last == '_';
  }
  std::size_t lead = end - 1;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
    --lead;
  const std::string_view sequence = text.substr(lead, end - lead);
  if (!text::is_valid_utf8(sequence)) return false;
  char32_t c = 0;
  if (text::decode(sequence, 0, c) != sequence.size()) return false;
  start = lead;
  return g_unichar_isalnum(static_cast<gunichar>(c));
}

bool has_credential_word(const std::string& key) {
  static constexpr std::array<std::string_view, 7> kWords{"key", "secret",     "token", "passw",
                                                          "pwd", "credential", "auth"};
  for (std::string_view word : kWords) {
    if (key.find(word) != std::string::npos) return true;
  }
  return false;
}

bool value_is_secret(std::string_view value) {
  if (value.size() < 16) return false;
  std::size_t digits = 0;
  for (char c : value) digits += (c >= '0' && c <= '9') ? 1 : 0;
  return digits >= 2 && shannon_entropy(value) >= 3.5;
}

bool starts_with_lowercased(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

std::string redact_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out.push_back(c);
    ++i;
    if ((c != '=' && c != ':') || (i < text.size() && text[i] == '=')) continue;
    // The key: back over quotes and blanks, then the run of key characters.
    std::size_t key_end = i - 1;
    while (key_end > 0 && is_quote_or_blank(text[key_end - 1])) --key_end;
    std::size_t key_start = key_end;
    std::size_t previous = 0;
    while (key_start > 0 && key_char_before(text, key_start, previous)) key_start = previous;
    if (key_start == key_end) continue;
    std::string key(text.substr(key_start, key_end - key_start));
    for (char& k : key) {
      if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    }
    if (!has_credential_word(key)) continue;
    // The value: over quotes and blanks, then the scheme words, each once.
    std::size_t value_start = i;
    while (value_start < text.size() && is_quote_or_blank(text[value_start])) ++value_start;
    for (std::string_view scheme :
         {std::string_view("bearer "), std::string_view("basic "), std::string_view("token ")}) {
      if (starts_with_lowercased(text, value_start, scheme)) value_start += scheme.size();
    }
    std::size_t value_end = value_start;
    while (value_end < text.size() && is_value_char(text[value_end])) ++value_end;
    if (!value_is_secret(text.substr(value_start, value_end - value_start))) continue;
    out.append(text.substr(i, value_start - i));
    out.append(kCredentialLabel);
    i = value_end;
  }
  return out;
}

}  // namespace

double shannon_entropy(std::string_view text) {
  if (text.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (char c : text) ++counts[static_cast<unsigned char>(c)];
  double entropy = 0.0;
  const double length = static_cast<double>(text.size());
  for (std::size_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / length;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

nlohmann::json redact_json_strings(const nlohmann::json& value) {
  // Iterative, so a deeply nested value cannot exhaust the stack.
  nlohmann::json copy = value;
  std::vector<nlohmann::json*> pending{&copy};
  while (!pending.empty()) {
    nlohmann::json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      *node = redact_credentials(node->get_ref<const std::string&>());
    } else if (node->is_structured()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
  return copy;
}

std::string redact_credentials(std::string_view text) {
  return redact_assignments(redact_token_words(redact_private_keys(text)));
}

std::string cut_text_with_ellipsis(std::string_view text, std::size_t limit) {
  if (limit == 0) limit = 1;
  if (text::count_chars(text) <= limit) return std::string(text);
  std::string out(text::take_chars(text, limit - 1));
  out.append("\xE2\x80\xA6");
  return out;
}

std::string redacted_one_line(std::string_view text, std::size_t limit) {
  std::string out = cut_text_with_ellipsis(redact_credentials(text), limit);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string clip_redacted(std::string_view text) {
  return cut_text_with_ellipsis(redact_credentials(text), kExcerptChars);
}

std::vector<std::string> clip_redacted_fields(std::span<const std::string> texts, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < texts.size() && k < n; ++k) {
    std::string clipped = clip_redacted(text::trim(texts[k]));
    if (!clipped.empty()) out.push_back(std::move(clipped));
  }
  return out;
}

std::string redact_and_clip(std::string_view text, std::size_t limit) {
  std::string out = redact_credentials(text);
  if (text::count_chars(out) <= limit) return out;
  std::string cut(text::take_chars(out, limit));
  cut.append(
      " [\xE2\x80\xA6"
      "cut]");
  return cut;
}

void format_check_excerpts(
    std::vector<CheckExcerpt>& out, std::string_view code,
    std::span<const std::pair<std::optional<std::string>, std::string>> items) {
  for (std::size_t k = 0; k < items.size() && k < 3; ++k) {
    CheckExcerpt excerpt{std::string(code), clip_redacted(items[k].second), std::nullopt};
    if (items[k].first) excerpt.path = clip_redacted(*items[k].first);
    out.push_back(std::move(excerpt));
  }
  if (items.size() > 3) {
    out.push_back({std::string(code),
                   fmt::format("{} more paths read the same way", items.size() - 3), std::nullopt});
  }
}

std::vector<std::pair<std::string, std::string>> gate_check_reasons(
    std::span<const nlohmann::json> values, std::size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const nlohmann::json& value : values) {
    if (out.size() >= limit) break;
    if (!value.is_object()) continue;
    const auto check = value.find("check");
    if (check == value.end() || !check->is_string()) continue;
    const auto why = value.find("why");
    const std::string why_text =
        why != value.end() && why->is_string() ? why->get<std::string>() : "";
    out.emplace_back(clip_redacted(check->get<std::string>()), clip_redacted(why_text));
  }
  return out;
}

}  // namespace quorvel::workflow::stages

namespace quorvel::workflow::stages {

std::size_t longest_backtick_run(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

std::string markdown_code_span(std::string_view text, std::size_t budget) {
  const std::string line = redacted_one_line(text, budget);
  const std::size_t fence_chars = 2 * longest_backtick_run(line) + 4;
  const std::size_t inner = budget > fence_chars + 1 ? budget - fence_chars : 1;
  const std::string inside = cut_text_with_ellipsis(line, inner);
  const std::size_t run = longest_backtick_run(inside);
  const std::string fence(run + 1, '`');
  const std::string pad = run > 0 ? " " : "";
  return fence + pad + inside + pad + fence;
}

std::string code_span_list(std::span<const std::string> texts, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < texts.size() && k < count; ++k) {
    if (!out.empty()) out += ", ";
    out += markdown_code_span(texts[k], 200);
  }
  if (texts.size() > count) {
    if (!out.empty()) out += ", ";
    out += fmt::format("and {} more", texts.size() - count);
  }
  return out;
}

}  // namespace quorvel::workflow::stages
