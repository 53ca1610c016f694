// The interface's files, embedded in the executable: each built file of the
// web interface compressed with Brotli under its request path, the CSP
// hashes of every script, and the hashes of each page's inline script.
//
// `serve_asset` answers a request of the web view for the app's own scheme
// (or the bridge's GET): lookup with the single-page fallbacks, Brotli
// decoding, MIME type by extension, and for pages a Content-Security-Policy
// carrying a fresh nonce and every script hash.
//
// Threads: the tables are immutable; every function may be called from any
// thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"

namespace quorvel::config {

struct AssetEntry {
  std::string_view path;        // "/index.html", "/assets/index-1a2b3c4d.js"
  std::string_view compressed;  // Brotli
  std::size_t size = 0;         // decompressed
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // "'sha256-...'"
};

// A view over tables that live as long as the program (the generated ones)
// or as long as their owner (tests). Entries are sorted by path in byte order.
struct AssetTable {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;

  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes; nullopt when the path is not in the table.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const std::string_view> hashes_of_page(std::string_view path) const;
};

// The tables built from the interface at build time.
const AssetTable& embedded_assets();

Result<std::string> decompress(const AssetEntry& entry);

// MIME type from the path's extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

inline constexpr std::string_view kContentSecurityPolicyHeader = "Content-Security-Policy";

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The policy of one HTML response: the production policy with the nonce
// source and every script hash (and the page's own) added to script-src.
std::string page_policy(const AssetTable& table, std::string_view page_path, Backend backend,
                        std::string_view nonce);

// A fresh nonce for one response: 16 random bytes in Base64.
std::string new_nonce();

// `path` is the request path, with or without a query; percent escapes are
// decoded. A missing path falls back to P.html, P/index.html, then
// "/index.html"; 404 only when the table has no entry page.
AssetResponse serve_asset(const AssetTable& table, std::string_view path, Backend backend);

// The shell's hook: `serve_asset` over the embedded tables.
AssetResponse serve_app_asset(std::string_view path, Backend backend);

}  // namespace quorvel::config
