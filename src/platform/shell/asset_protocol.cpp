/*
 * Answers requests for local files with a status, headers and a part of an open file.
 * `serve_asset_file` decodes the path, asks the scope for the canonical one, opens that, and
 * narrows the answer when a byte range is asked for. It reads no content itself: the caller
 * fetches the body through `read_file_piece`, passing how much it already has. Refusals carry a
 * short text and no file.
 */
#include "platform/shell/asset_protocol.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/log.h"
#include "base/log_targets.h"
#include "base/unique_fd.h"

namespace quorvel::shell {
namespace {

AssetResponse plain(int status, std::string text) {
  return AssetResponse{status, "text/plain; charset=utf-8", {}, std::move(text)};
}

AssetFileResponse refusal(int status, std::string text) {
  return AssetFileResponse{plain(status, std::move(text)), std::nullopt};
}

// Accepts digits alone and the whole text: "12x", "+5", "-5" and a value beyond 64 bits all give
// nothing.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view mime_for_path(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a directory: "/a.b/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},        {"json", "application/json"},
      {"map", "application/json"},  {"txt", "text/plain"},      {"md", "text/markdown"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},       {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/x-icon"},    {"bmp", "image/bmp"},
      {"tif", "image/tiff"},        {"tiff", "image/tiff"},     {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},       {"oga", "audio/ogg"},
      {"opus", "audio/opus"},       {"m4a", "audio/mp4"},       {"aac", "audio/aac"},
      {"flac", "audio/flac"},       {"mp4", "video/mp4"},       {"m4v", "video/mp4"},
      {"webm", "video/webm"},       {"mov", "video/quicktime"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},        {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"xml", "application/xml"},
  };
  for (const auto& [name, type] : kTypes) {
    if (ext == name) return type;
  }
  return "application/octet-stream";
}

// Turns "a%20b" into "a b" and leaves a plus sign as it is. A cut or non-hex escape such as "%4"
// or "%zz" fails the whole text instead of passing through.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    int value = 0;
    std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // A zero byte would end the path early once it is handed on as a C string.
    if (value == 0) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". Slashes stay, which keeps the path's
// segments apart, and a percent sign is itself escaped, so `percent_decode` gives the same path
// back.
std::string percent_encode_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Both ends of the result are inclusive and lie inside the file. For a size of 1000,
// "bytes=990-2000" gives 990 to 999, "bytes=200-" gives 200 to 999, and "bytes=1000-" gives
// nothing. An empty file has no valid range, and `size - 1` would wrap around for it.
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit) || size == 0) return std::nullopt;
  std::string_view spec = header.substr(kUnit.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // one range only
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = spec.substr(0, dash);
  auto last_text = spec.substr(dash + 1);
  if (first_text.empty()) {  // the last n bytes
    auto count = parse_number(last_text);
    if (!count || *count == 0) return std::nullopt;
    // For a size of 1000, "bytes=-200" gives 800 to 999; a count of 5000 is cut to the size and
    // gives 0 to 999.
    return ByteRange{size - std::min(*count, size), size - 1};
  }
  auto first = parse_number(first_text);
  if (!first || *first >= size) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!last_text.empty()) {
    auto given = parse_number(last_text);
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, size - 1);
  }
  return ByteRange{*first, last};
}

AssetFileResponse serve_asset_file(const AssetScope& scope, std::string_view encoded_path,
                                   std::optional<std::string_view> range_header) {
  auto decoded = percent_decode(encoded_path);
  if (!decoded || !decoded->starts_with('/')) return refusal(400, "The asset path is not valid.");
  // The scope judges the decoded text, and the open below uses the path it returns, not the one
  // requested.
  auto canonical = scope.resolve(*decoded);
  if (!canonical) {
    log::warn(log::kAppLogTarget, "asset protocol not configured to allow the path: {}", *decoded);
    return refusal(403, "The file may not be shown.");
  }
  // The path is canonical, so no link may appear at the last step any more;
  // without O_NONBLOCK a FIFO's open would wait for a writer.
  auto fd = std::make_shared<UniqueFd>(
      ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat info {};
  // The check is made on the open descriptor, so type and size belong to the very file that will
  // be read, even if the path is replaced meanwhile. Directories, FIFOs and devices are refused
  // here.
  if (!fd->valid() || fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return refusal(404, "The file cannot be read.");
  }
  auto size = static_cast<std::uint64_t>(info.st_size);
  // Starts as an answer with the whole file; a range below only changes the status, the part and
  // the headers. The part takes over the descriptor, which must stay open until the body has been
  // read.
  AssetFileResponse answer{plain(200, {}), FilePart{std::move(fd), 0, size}};
  AssetResponse& response = answer.response;
  response.mime = std::string(mime_for_path(canonical->string()));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  // A header in another unit is ignored and the whole file is answered with 200.
  if (range_header && range_header->starts_with("bytes=")) {
    auto range = parse_byte_range(*range_header, size);
    if (!range) {
      AssetFileResponse refused = refusal(416, "The range cannot be served.");
      // Tells the client the real size, so it can ask again with a range that fits.
      refused.response.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return refused;
    }
    // Cuts a long range to `kMaxAssetChunk` bytes. If that were 100, "bytes=50-" on a 1000-byte
    // file would give 50 to 149, a length of 100. `Content-Range` names the shortened end, so the
    // client can see that more remains. An answer without a range is not cut.
    std::uint64_t last = std::min(range->last, range->first + kMaxAssetChunk - 1);
    response.status = 206;
    answer.file->offset = range->first;
    answer.file->length = last - range->first + 1;
    response.headers.emplace_back("Content-Range",
                                  fmt::format("bytes {}-{}/{}", range->first, last, size));
  }
  return answer;
}

// Reads the next piece of the part after `done` bytes and returns its size, which may be less than
// asked; 0 means the part is complete. `capacity` must be above zero, or the empty read would be
// taken for an early end of the file.
Result<std::size_t> read_file_piece(const FilePart& part, std::uint64_t done, char* into,
                                    std::size_t capacity) {
  if (done >= part.length) return std::size_t{0};
  // With a length of 100, 64 bytes done and a capacity of 64, this asks for 36, so the read never
  // runs past the part.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, part.length - done));
  while (true) {
    const ssize_t got =
        ::pread(part.file->get(), into, want, static_cast<off_t>(part.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(Error::from_errno(errno));
    // The file shrank under the answer, whose length is already said.
    if (got == 0) return fail("the file ended before its length");
    return static_cast<std::size_t>(got);
  }
}

}  // namespace quorvel::shell
