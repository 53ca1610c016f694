// Serving local files through the asset protocol, shared by the backends:
// the request's percent-encoded path is decoded, judged by the scope, opened
// exactly as judged (never following a link at the last step, never waiting
// on a FIFO or a device), and answered whole or, for a "Range: bytes=..."
// request, in part (206), as media players expect. The answer carries the
// open file and the part of it to send, not its bytes: the backend streams
// it in pieces away from its main loop, so a large file neither sits in
// memory whole nor holds up other calls. Any thread may call these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "platform/shell/asset_scope.h"

namespace quorvel::shell {

// `length` bytes of an open regular file from `offset`; shared by the
// answer's copies and closed with the last.
struct FilePart {
  std::shared_ptr<const UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Reads up to `capacity` bytes of `part` from `done` bytes into it; 0 at its
// end, an error when the file cannot be read (or ends early).
Result<std::size_t> read_file_piece(const FilePart& part, std::uint64_t done, char* into,
                                    std::size_t capacity);

// What the app scheme, the bridge's GET and the asset protocol answer.
struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// An asset request's answer: a file's part as the body, or none (a refusal,
// whose text is the response's bytes).
struct AssetFileResponse {
  AssetResponse response;
  std::optional<FilePart> file;
};

// The MIME type for a path's extension; "application/octet-stream" when unknown.
std::string_view mime_for_path(std::string_view path);

// Decodes "%XX" escapes; empty for a malformed escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);
std::string percent_encode_path(std::string_view path);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// The single range of a "bytes=a-b", "bytes=a-" or "bytes=-n" header for a file
// of `size` bytes. Empty for a header that cannot be satisfied (416); a header
// of another form is ignored by callers (the whole file).
std::optional<ByteRange> parse_byte_range(std::string_view header, std::uint64_t size);

// The most bytes one response carries; a longer range is answered in part.
inline constexpr std::uint64_t kMaxAssetChunk = 8ull << 20;

// Answers a request for `encoded_path` (the part after the host, "/home/u/a%20b.png").
AssetFileResponse serve_asset_file(const AssetScope& scope, std::string_view encoded_path,
                                   std::optional<std::string_view> range_header);

}  // namespace quorvel::shell
