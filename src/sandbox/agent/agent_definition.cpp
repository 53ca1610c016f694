/*
 * Looks up one agent's Markdown file by name and returns its header and body as a JSON object in
 * text form. The requested name is validated before it becomes a file name, then the file is read,
 * checked as UTF-8 and split into header fields, a tool list and a prompt. An unavailable folder
 * has its own message; the later failures share one "no agent" answer, so the caller cannot tell a
 * missing file from a malformed one.
 */
#include "sandbox/agent/agent_definition.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>

#include "base/text.h"

namespace quorvel::sandbox {
namespace {

using nlohmann::json;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An ASCII letter or digit, then letters, digits, ".", "_" or "-".
bool is_agent_name(std::string_view name) {
  // Refusing "/" and a leading "." keeps the name a plain file name within the folder: "../x" and
  // "a/b" both fail.
  if (name.empty() || !is_ascii_alnum(name.front())) return false;
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// "key: value" with a key of ASCII letters and "_"; none for any other line.
std::optional<std::pair<std::string, std::string>> header_line(std::string_view line) {
  // Splits at the first colon, so a value may contain more of them: "model: a:b" gives "a:b".
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : line.substr(0, colon)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter) return std::nullopt;
  }
  std::string value(text::trim(line.substr(colon + 1)));
  // The length test stops a lone quote from counting as both ends. One pair is removed, and spaces
  // inside the quotes survive because trimming came first.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::pair{std::string(line.substr(0, colon)), std::move(value)};
}

// Gives null for a key that is absent, empty or equal to `left_out`, so "thinking: default" reads
// the same as no thinking line.
json text_or_null(const std::map<std::string, std::string>& header, const std::string& key,
                  std::string_view left_out = {}) {
  auto found = header.find(key);
  if (found == header.end() || found->second.empty()) return nullptr;
  if (!left_out.empty() && found->second == left_out) return nullptr;
  return found->second;
}

MacToolOutcome no_agent(std::string_view name) {
  return {fmt::format("No agent named {}.", name), true};
}

}  // namespace

std::optional<json> parse_agent_definition(std::string_view name, std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  // Starts at 3, the newline of the opening line, so that an empty header is found too. For
  // "---\n---\nHi", `close` is 3, the header is empty and the prompt is "Hi".
  const auto close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string> header;
  // With `close` at 3 the subtraction would wrap round to a huge length, hence the guard.
  std::string_view lines = text.substr(4, close >= 4 ? close - 4 : 0);
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    // Lines that are not "key: value" are skipped, and the last of repeated keys wins.
    if (auto entry = header_line(lines.substr(0, end))) header[entry->first] = entry->second;
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  std::string_view body = text.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  json tools = json::array();
  const auto listed = header.find("tools");
  std::string_view list = "read, grep, find, ls";
  // An absent "tools" line keeps the default four, but an empty one replaces them and gives an
  // empty array. Blank pieces are dropped: "read, , ls" gives two tools.
  if (listed != header.end()) list = listed->second;
  while (true) {
    const auto comma = list.find(',');
    if (auto piece = text::trim(list.substr(0, comma)); !piece.empty())
      tools.push_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return json{{"name", std::string(name)},
              {"provider", text_or_null(header, "provider")},
              {"model", text_or_null(header, "model")},
              {"thinking", text_or_null(header, "thinking", "default")},
              {"tools", std::move(tools)},
              {"prompt", std::string(text::trim(body))}};
}

MacToolOutcome read_agent_definition(const Result<std::filesystem::path>& agents_dir,
                                     const json& arguments) {
  // Stays empty when the argument is missing or not a string, and the name check below then
  // refuses it.
  std::string name;
  if (arguments.is_object())
    if (auto given = arguments.find("name"); given != arguments.end() && given->is_string())
      name = std::string(text::trim(given->get<std::string>()));
  if (!agents_dir)
    return {fmt::format("The defined agents could not be read: {}", agents_dir.error().chain()),
            true};
  if (!is_agent_name(name)) return no_agent(name);
  std::ifstream in(*agents_dir / (name + ".md"), std::ios::binary);
  if (!in) return no_agent(name);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Must precede `dump`, which throws on strings that are not valid UTF-8.
  if (!text::is_valid_utf8(text)) return no_agent(name);
  auto definition = parse_agent_definition(name, text);
  if (!definition) return no_agent(name);
  return {definition->dump(), false};
}

}  // namespace quorvel::sandbox
