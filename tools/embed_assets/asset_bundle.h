// The build step that embeds the web interface: reads every file of the
// built interface folder, compresses it with Brotli, computes the CSP hashes
// of the scripts and of each page's inline script, and writes the C++ source
// that holds these tables (see src/config/assets.h for their reader).
//
// Used by the `embed_assets` build tool and by its tests; single-threaded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::embed {

struct BundledAsset {
  std::string path;        // "/assets/index-1a2b3c4d.js"
  std::string compressed;  // Brotli
  std::size_t size = 0;    // before compression
};

struct AssetBundle {
  std::vector<BundledAsset> assets;        // sorted by path in byte order
  std::vector<std::string> script_hashes;  // one per ".js" file, in path order
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
};

// "'sha256-<Base64 of the SHA-256 of bytes>'", the CSP hash source form.
std::string csp_hash(std::string_view bytes);

// The text between the tags of the first script element of a page, exactly
// as written; nullopt when the page has no script element, or when the
// first one loads a file (its text would not run).
std::optional<std::string_view> first_inline_script(std::string_view html);

Result<std::string> brotli_compress(std::string_view bytes);

// Every regular file below `folder`, under "/" + its relative path.
Result<AssetBundle> collect_assets(const std::filesystem::path& folder);

// The C++ source defining `quorvel::config::embedded_assets()`.
std::string generate_source(const AssetBundle& bundle);

}  // namespace quorvel::embed
