// Serving local files through the asset protocol, shared by the backends:
// the request's percent-encoded path is decoded, judged by the scope, opened
// exactly as judged (never following a link at the last step), and answered
// whole or, for a "Range: bytes=..." request, in part (206), as media players
// expect. Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/asset_scope.h"

namespace quorvel::shell {

// What the app scheme, the bridge's GET and the asset protocol answer.
struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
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
AssetResponse serve_asset_file(const AssetScope& scope, std::string_view encoded_path,
                               std::optional<std::string_view> range_header);

}  // namespace quorvel::shell
