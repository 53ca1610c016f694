/*
 * Rewrites tool results before an agent reads them, working on the result's array of content
 * elements. `review_undecodable_image` swaps a picture that was read as text for an explanation.
 * For long output, `result_text` joins the text elements, `chunk_result` cuts text into pieces of
 * whole lines, `elide_chunks` puts markers in place of chosen pieces, and `filtered_content` sets
 * the new text beside the elements that are not text. An empty optional from a step means that it
 * has no replacement to offer.
 */
#include "sandbox/agent/result_review.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <span>

#include "base/text.h"

namespace quorvel::sandbox {
namespace {

using nlohmann::json;

constexpr std::string_view kPictureExplanation =
    "{} is a {} image. The read tool here cannot decode it, so its bytes are left out rather "
    "than shown as text, and you have not seen the picture. If you need to see it, ask the "
    "reader to attach it in the composer, which sends it to you as an image, or convert it to "
    "PNG with a tool in the sandbox if one is installed.";

bool is_text_element(const json& element) {
  // `contains` must come first: reading an absent key of a const JSON object with [] is undefined.
  return element.is_object() && element.contains("type") && element["type"] == "text";
}

// Bytes 4 to 7 hold "ftyp" in this container family and bytes 8 to 11 the brand that tells HEIC
// from AVIF, so fewer than 12 bytes decide nothing. The views returned point at literals and stay
// valid.
std::optional<std::string_view> format_from_bytes(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") {
    if (bytes.size() < 12) return std::nullopt;
    const auto brand = bytes.substr(8, 4);
    for (std::string_view heic :
         {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs", "mif1", "mif2", "msf1"})
      if (brand == heic) return "HEIC";
    if (brand == "avif" || brand == "avis") return "AVIF";
    return std::nullopt;
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero byte inside the literal; a plain C string would end there and
  // never equal four bytes.
  if (bytes.size() >= 4 &&
      (bytes.substr(0, 4) == "II\x2a\x00"sv || bytes.substr(0, 4) == "MM\x00\x2a"sv))
    return "TIFF";
  return std::nullopt;
}

// Only the last path component counts: "shots.heic/notes" has no extension, "a/IMG.HEIC" gives
// "HEIC", and a dot file such as ".heic" gives none.
std::optional<std::string_view> format_from_extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension == "tif" || extension == "tiff") return "TIFF";
  if (extension == "heic" || extension == "heif") return "HEIC";
  if (extension == "avif") return "AVIF";
  return std::nullopt;
}

std::string with_thousands(std::size_t number) {
  std::string digits = std::to_string(number);
  // Works from the right, so an inserted comma does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567.
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

}  // namespace

bool is_guarded_tool(std::string_view tool) {
  for (std::string_view guarded :
       {"read", "bash", "grep", "find", "workspace_corpus", "workspace_memory"})
    if (tool == guarded) return true;
  return false;
}

// These three names are also in the guarded list, which holds further tools whose output is not
// filtered.
bool is_filtered_tool(std::string_view tool) {
  return tool == "bash" || tool == "grep" || tool == "find";
}

std::string result_text(const json& content) {
  std::string text;
  bool first = true;
  if (!content.is_array()) return text;
  for (const auto& element : content) {
    if (!is_text_element(element) || !element.contains("text") || !element["text"].is_string())
      continue;
    // The flag, not an empty `text`, decides on the separator, so an empty first element still
    // counts: "" and "a" give a line feed and "a".
    if (!first) text += '\n';
    text += element["text"].get<std::string>();
    first = false;
  }
  return text;
}

// Looks at the first text element alone. A known signature in its bytes is enough; a file
// extension counts only together with signs of binary data, so a readable text file named
// "notes.tiff" is left as it is. The new content replaces all elements, not just that one.
std::optional<json> review_undecodable_image(const json& input, const json& content) {
  if (!content.is_array()) return std::nullopt;
  const json* first = nullptr;
  for (const auto& element : content)
    if (is_text_element(element)) {
      first = &element;
      break;
    }
  if (!first || !first->contains("text") || !(*first)["text"].is_string()) return std::nullopt;
  const std::string text = (*first)["text"].get<std::string>();
  std::string path;
  if (input.is_object() && input.contains("path") && input["path"].is_string())
    path = input["path"].get<std::string>();
  auto format = format_from_bytes(text);
  if (!format) {
    format = format_from_extension(path);
    // Either the UTF-8 form of the replacement character U+FFFD, which stands where bytes could
    // not be decoded, or a zero byte.
    const bool garbled =
        text.find("\xEF\xBF\xBD") != std::string::npos || text.find('\0') != std::string::npos;
    if (!format || !garbled) return std::nullopt;
  }
  const std::string explanation =
      fmt::format(fmt::runtime(kPictureExplanation), path.empty() ? "This file" : path, *format);
  return json::array({json{{"type", "text"}, {"text", explanation}}});
}

// The line becomes a text element of its own in front, and the original elements follow unchanged.
// Content that is no array is dropped, leaving the line alone.
json marked_content(const json& content, std::string_view line) {
  json marked = json::array({json{{"type", "text"}, {"text", std::string(line)}}});
  if (content.is_array())
    for (const auto& element : content) marked.push_back(element);
  return marked;
}

std::optional<std::vector<std::string>> chunk_result(std::string_view text) {
  const std::size_t length = text::count_utf16(text);
  if (length < kFilterMinUnits) return std::nullopt;
  const std::size_t target =
      std::max(kFilterChunkUnits, (length + kFilterMaxChunks - 1) / kFilterMaxChunks);
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_units = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The line keeps its line feed, so the chunks joined together give the input exactly. A chunk
    // closes only at the end of a line and may therefore run past the target.
    const auto line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    current += line;
    current_units += text::count_utf16(line);
    if (current_units >= target) {
      chunks.push_back(std::move(current));
      current.clear();
      current_units = 0;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  // `elide_chunks` never removes the first or the last chunk, so two chunks would leave nothing to
  // choose from.
  if (chunks.size() <= 2 || chunks.size() > kFilterMaxChunks) return std::nullopt;
  return chunks;
}

std::string elision_marker(std::span<const std::string> run) {
  std::size_t lines = 0;
  std::size_t units = 0;
  for (const auto& chunk : run) {
    // Counts line feeds, so a final line without one is not included. The marker ends in a line
    // feed itself, which starts the next chunk on a new line.
    lines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    units += text::count_utf16(chunk);
  }
  return fmt::format(
      "[quorvel: {} line{} ({} characters) elided here as unrelated to the task. Rerun the call "
      "with a narrower command, pattern or range to read them.]\n",
      lines, lines == 1 ? "" : "s", with_thousands(units));
}

std::optional<std::string> elide_chunks(const std::vector<std::string>& chunks, const json& elide) {
  if (!elide.is_array() || chunks.size() < 3) return std::nullopt;
  std::set<std::size_t> left_out;
  for (const auto& index : elide)
    if (index.is_number_unsigned() ||
        (index.is_number_integer() && index.get<std::int64_t>() >= 0)) {
      const auto at = index.get<std::uint64_t>();
      // Keeps the first and last chunk: of five chunks, 1 to 3 may go, while 0 and 4 are ignored.
      // The set also absorbs duplicates and puts no demand on the order of the indices.
      if (at >= 1 && at + 2 <= chunks.size()) left_out.insert(static_cast<std::size_t>(at));
    }
  if (left_out.empty()) return std::nullopt;
  std::string text;
  std::size_t cut = 0;
  std::size_t run_start = 0;
  bool in_run = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (left_out.contains(i)) {
      if (!in_run) run_start = i;
      in_run = true;
      cut += text::count_utf16(chunks[i]);
      continue;
    }
    // Neighbouring chunks share one marker, written when the next kept chunk is reached. As the
    // last chunk is always kept, no run is still open after the loop.
    if (in_run)
      text +=
          elision_marker(std::span<const std::string>(chunks).subspan(run_start, i - run_start));
    in_run = false;
    text += chunks[i];
  }
  // Measures the text removed, without subtracting the markers added; a cut that is too small is
  // given up entirely.
  if (cut < kFilterMinimumCut) return std::nullopt;
  return text;
}

// All text elements collapse into the one in front, even if they stood between other elements; the
// rest, such as images, keep their order behind it.
json filtered_content(const json& content, std::string_view text) {
  json filtered = json::array({json{{"type", "text"}, {"text", std::string(text)}}});
  if (content.is_array())
    for (const auto& element : content)
      if (!is_text_element(element)) filtered.push_back(element);
  return filtered;
}

}  // namespace quorvel::sandbox
