/*
 * Checks the "arguments" object of a hosted memory request and returns either the arguments to
 * send or the sentence of the first broken rule. check_memory_arguments works on a copy: key
 * names, path and limit are checked for every operation, then the extra rules for writes and
 * appends, and last the encoded size. is_safe_memory_path does the path part, first character by
 * character and then piece by piece. Callers must send the returned copy if they want the source
 * label it sets.
 */
#include "memory/memory_arguments.h"

#include <array>

#include "base/text.h"
#include "harness/extension_requests.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> kArgumentKeys = {
    "path", "query", "limit", "source", "content", "revision", "mutationId"};

bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Refusing a leading dot covers "." and ".." as well as names like ".git". The length is in bytes,
// so a piece may have at most 255.
bool safe_piece(std::string_view piece) {
  return !piece.empty() && piece.size() < 256 && piece.front() != '.';
}

// The JSON library keeps parsed non-negative integers as unsigned and int values set in code as
// signed, so both forms are accepted. A float such as 10.0 or the text "10" is refused.
bool limit_ok(const Json& limit) {
  if (limit.is_number_unsigned()) {
    auto value = limit.get<std::uint64_t>();
    return value >= 1 && value <= 50;
  }
  if (limit.is_number_integer()) {
    auto value = limit.get<std::int64_t>();
    return value >= 1 && value <= 50;
  }
  return false;
}

// The view points into the object, which must outlive it. Missing or non-text members give an
// empty view.
std::string_view text_of(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return found->get_ref<const std::string&>();
}

}  // namespace

bool is_safe_memory_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < path.size();) {
    char32_t c = 0;
    const std::size_t length = text::decode(path, pos, c);
    // A zero length is refused, and has to be: pos would not move on and the loop would not end.
    if (length == 0) return false;
    if (c == '\\' || c == '[' || c == ']' || control_character(c)) return false;
    // Characters above 0xFFFF take two UTF-16 units, so 200 emoji of that kind reach the limit of
    // 400 exactly and one more is refused.
    units += c > 0xFFFF ? 2 : 1;
    pos += length;
  }
  if (units > kMemoryPathUnits) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // The text after the last slash is checked too, so "notes/" fails on its empty final piece,
    // just as "a//b" fails in the middle.
    if (!safe_piece(path.substr(start, slash == std::string_view::npos ? slash : slash - start)))
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::variant<Json, std::string> check_memory_arguments(const Json& request,
                                                       std::string_view source_label) {
  // A request without "arguments" is treated as having an empty object, which is valid for
  // operations such as list or status.
  Json arguments = Json::object();
  if (request.is_object()) {
    if (auto found = request.find("arguments"); found != request.end()) {
      if (!found->is_object()) return std::string("Memory arguments must be an object.");
      arguments = *found;
    }
  }
  // An unknown key refuses the whole request instead of being dropped, so the caller learns that
  // it had no effect.
  for (const auto& [key, value] : arguments.items()) {
    bool known = false;
    for (auto name : kArgumentKeys) known = known || key == name;
    if (!known)
      return std::string(
          "Memory arguments cannot select a workspace, member, repository or credential.");
  }
  if (auto path = arguments.find("path"); path != arguments.end()) {
    if (!path->is_string()) return std::string("Memory path must be text.");
    if (!is_safe_memory_path(path->get_ref<const std::string&>()))
      return std::string("Use a relative memory path without traversal.");
  }
  if (auto limit = arguments.find("limit"); limit != arguments.end() && !limit_ok(*limit))
    return std::string("Memory result limit must be 1–50.");

  const std::string_view operation = request.is_object() ? text_of(request, "operation") : "";
  if (operation == "write" || operation == "append") {
    auto content = arguments.find("content");
    if (content == arguments.end() || !content->is_string())
      return std::string("Memory writes need content.");
    // size() counts UTF-8 bytes, not characters, so accented or non-Latin text reaches the limit
    // sooner.
    const std::size_t bytes = content->get_ref<const std::string&>().size();
    if (bytes > kMemoryFileBytes)
      return std::string("A memory file is limited to 64 KiB. Split it into linked topic files.");
    auto path = arguments.find("path");
    // Only the exact path "MEMORY.md" has the smaller limit; "topics/MEMORY.md" may use the full
    // 64 KiB.
    if (path != arguments.end() && *path == "MEMORY.md" && bytes > kMemoryIndexBytes)
      return std::string(
          "MEMORY.md is limited to 8 KiB. Keep it to short context and links; move detail into "
          "linked topic files.");
    // The revision must be given outright: null is accepted, but leaving the member out is not.
    auto revision = arguments.find("revision");
    if (revision == arguments.end() || !(revision->is_null() || revision->is_string()))
      return std::string(
          "Read the current repository revision first; use null for a new repository.");
    auto mutation = arguments.find("mutationId");
    if (mutation == arguments.end() || !mutation->is_string() ||
        !harness::reads_as_uuid(mutation->get_ref<const std::string&>()))
      return std::string("A memory write needs a stable UUID mutationId for safe retries.");
    // Replaces whatever source the caller gave. It is set before the size check, so the label
    // counts towards the limit.
    arguments["source"] = std::string(source_label);
  }
  if (arguments.dump().size() > kMemoryArgumentsBytes)
    return std::string(
        "Encoded memory arguments exceed 512 KB; split the entry into smaller topic files.");
  return arguments;
}

}  // namespace quorvel::memory
