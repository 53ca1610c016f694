/*
 * Rewrites the folder named in a conversation file's header line when it differs from the folder a
 * launch will use. The whole file is read into memory, the header's byte range is found, and that
 * range alone is replaced before the file is written back atomically. header_naming serves twice,
 * first as the test for a header and then to build the new line.
 */
#include "harness/conversation_folder.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/atomic_file.h"
#include "base/text.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

// pi looks no further than this for the header; neither do we.
constexpr std::size_t kHeaderScanLimit = 1 << 20;

// Offsets into the text that was searched; `line` is a view of the same bytes, so changing the
// text invalidates it.
struct HeaderSpan {
  std::size_t begin = 0;  // first byte of the header line
  std::size_t end = 0;    // its line feed, or the end of the file
  std::string_view line;
};

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The header line as pi finds it: the first line that parses, skipping
// blank and malformed lines. None when that first entry is not a header.
std::optional<HeaderSpan> find_header(std::string_view text) {
  std::size_t start = 0;
  // The limit applies to where a line starts; a header that begins below it is read to its end.
  while (start < text.size() && start < kHeaderScanLimit) {
    auto newline = text.find('\n', start);
    std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    std::string_view line = text.substr(start, end - start);
    if (!is_blank(line) && nlohmann::json::accept(line)) {
      // Called for its verdict alone; the "/" is a throwaway folder. The first line that parses
      // settles the search, so a header further down is not looked for.
      if (!header_naming(line, "/")) return std::nullopt;
      return HeaderSpan{start, end, line};
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Plain text is compared first. Otherwise links are resolved: a header naming a symbolic link to
// the folder counts as the same. A named folder that no longer exists cannot be resolved and
// counts as different, which leads to the rewrite.
bool names_folder(const std::string& named, const fs::path& folder) {
  if (named == folder.native()) return true;
  std::error_code error;
  auto canonical = fs::canonical(named, error);
  return !error && canonical == folder;
}

Result<std::optional<std::string>> read_conversation(const fs::path& conversation) {
  std::error_code error;
  auto status = fs::status(conversation, error);
  if (error || !fs::is_regular_file(status)) {
    // A missing file, or something that is not a regular file, is an empty result; other errors,
    // such as a denied directory, are failures.
    if (!error || error == std::errc::no_such_file_or_directory)
      return std::optional<std::string>();
    return fail(Error::with_cause(
        fmt::format("could not read {}", text::to_valid_utf8(conversation.native())),
        Error::message(error.message())));
  }
  std::ifstream in(conversation, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open())
    return fail(fmt::format("could not read {}", text::to_valid_utf8(conversation.native())));
  return std::optional<std::string>(std::move(text));
}

}  // namespace

// Parsing is told not to throw, so malformed text ends as none. The ordered JSON type keeps the
// other keys in place.
std::optional<std::string> header_naming(std::string_view line, std::string_view folder) {
  auto entry = nlohmann::ordered_json::parse(line, nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
  auto type = entry.find("type");
  auto id = entry.find("id");
  auto cwd = entry.find("cwd");
  if (type == entry.end() || *type != "session" || id == entry.end() || !id->is_string() ||
      cwd == entry.end() || !cwd->is_string())
    return std::nullopt;
  *cwd = text::to_valid_utf8(folder);
  // Invalid UTF-8 in other members is replaced, where the library's default would throw.
  return entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<bool> align_conversation_folder(const fs::path& conversation, const fs::path& working_dir) {
  std::error_code error;
  auto folder = fs::canonical(working_dir, error);
  if (error) return false;
  auto text = QV_TRY(read_conversation(conversation));
  if (!text || text->empty()) return false;
  auto span = find_header(*text);
  if (!span) return false;
  // Cannot fail here: find_header accepted this line as an object whose "cwd" is a string.
  auto named = nlohmann::ordered_json::parse(span->line)["cwd"].get<std::string>();
  if (names_folder(named, folder)) return false;
  auto header = header_naming(span->line, folder.native());
  if (!header) return false;
  // The range stops before the line feed, so the new header may be longer or shorter and the
  // entries after it still start on their own line. span->line must not be used after this.
  text->replace(span->begin, span->end - span->begin, *header);
  QV_TRY_VOID(write_file_atomic(conversation, *text));
  return true;
}

}  // namespace quorvel::harness
