/*
 * Answers requests for the interface's embedded files. A request target is cut at its query,
 * percent-decoded, looked up in a table sorted by path with fallbacks down to the entry page, then
 * decompressed and given a MIME type from the path of the entry found. HTML responses also get a
 * policy header built around a new nonce. A lookup that finds nothing becomes a 404 and a failed
 * decompression a 500, both as plain text.
 */
#include "config/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/hash.h"
#include "base/ids.h"
#include "base/log.h"

namespace quorvel::config {

namespace {

constexpr std::string_view kLogTarget = "quorvel::assets";
constexpr std::string_view kEntryPage = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path part of a request target, percent-decoded, always starting with "/".
std::string request_path(std::string_view target) {
  // The cut comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives "/a?b".
  target = target.substr(0, target.find_first_of("?#"));
  std::string path;
  if (!target.starts_with('/')) path += '/';
  for (std::size_t i = 0; i < target.size(); ++i) {
    // An escape needs two characters after the percent sign; a cut-off "%4" or a non-hex "%zz" is
    // copied as it stands. "%41" gives 4 * 16 + 1 = 65, "A". Decoded text is not scanned again, so
    // "%2541" gives "%41".
    if (target[i] == '%' && i + 2 < target.size()) {
      int high = hex_value(target[i + 1]);
      int low = hex_value(target[i + 2]);
      if (high >= 0 && low >= 0) {
        path += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    path += target[i];
  }
  return path;
}

// P, P.html, P/index.html, then the entry page: every route of the
// single-page interface yields the entry page.
const AssetEntry* find_with_fallbacks(const AssetTable& table, const std::string& path) {
  if (const auto* found = table.find(path)) return found;
  log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html", path, path);
  if (const auto* found = table.find(path + ".html")) return found;
  std::string_view base = path;
  // Avoids a double slash: "/docs/" looks for "/docs/index.html", and "/" becomes an empty base
  // that gives "/index.html".
  if (base.ends_with('/')) base.remove_suffix(1);
  log::debug(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", path, base);
  if (const auto* found = table.find(fmt::format("{}/index.html", base))) return found;
  log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", path);
  return table.find(kEntryPage);
}

AssetResponse plain_response(int status, std::string body) {
  return {status, "text/plain", {}, std::move(body)};
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  // Binary search, which holds only while entries stay sorted by path in byte order. It stops at
  // the first path not less than the key, which may be a different path, hence the equality test
  // below.
  auto found = std::lower_bound(
      entries.begin(), entries.end(), path,
      [](const AssetEntry& entry, std::string_view key) { return entry.path < key; });
  if (found == entries.end() || found->path != path) return nullptr;
  return &*found;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  // A failed decompression also ends as nullopt here; serve_asset calls find and decompress itself
  // so that it can tell the two cases apart.
  auto bytes = decompress(*entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::span<const std::string_view> AssetTable::hashes_of_page(std::string_view path) const {
  for (const auto& page : page_hashes) {
    if (page.path == path) return page.hashes;
  }
  return {};
}

Result<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // Gives the decoder a real address to write to when the entry is empty.
  char spare = 0;
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t decoded = entry.size;
  auto* target = reinterpret_cast<std::uint8_t*>(out.empty() ? &spare : out.data());
  auto status = BrotliDecoderDecompress(
      entry.compressed.size(), reinterpret_cast<const std::uint8_t*>(entry.compressed.data()),
      &decoded, target);
  // A stream shorter than the recorded size decodes successfully but would leave zero bytes at the
  // end of out, so the length is compared too.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) {
    return fail(fmt::format("The interface file {} could not be decompressed.", entry.path));
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  // The count must match the rows: a smaller one does not compile, and a larger one adds empty
  // pairs that would match a name ending in a dot.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"}, {"woff2", "font/woff2"},
      {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"wav", "audio/wav"},
      {"mp3", "audio/mpeg"},        {"txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  // Only the last segment counts, so the dot in "/v1.2/readme" is not taken for an extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

std::string page_policy(const AssetTable& table, std::string_view page_path, Backend backend,
                        std::string_view nonce) {
  // Only script-src is rewritten; style-src stays exactly as configured.
  ContentSecurityPolicy policy = production_policy(backend);
  auto& sources = policy.find(kScriptSrc)->sources;
  sources.push_back(fmt::format("'nonce-{}'", nonce));
  // Table hashes already carry their single quotes, so they go in unchanged, while the nonce is
  // quoted above.
  for (auto hash : table.script_hashes) sources.emplace_back(hash);
  for (auto hash : table.hashes_of_page(page_path)) sources.emplace_back(hash);
  return policy.text();
}

std::string new_nonce() {
  std::array<char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  return hash::base64_encode(std::string_view(bytes.data(), bytes.size()));
}

AssetResponse serve_asset(const AssetTable& table, std::string_view target, Backend backend) {
  std::string path = request_path(target);
  const AssetEntry* entry = find_with_fallbacks(table, path);
  if (!entry) return plain_response(404, "Not found");
  auto bytes = decompress(*entry);
  if (!bytes) {
    log::error(kLogTarget, "[assets] {}", bytes.error().text());
    return plain_response(500, bytes.error().text());
  }
  // The type follows the entry found, not the request: "/settings" answered by the entry page must
  // be text/html and carry the policy.
  AssetResponse response{200, std::string(mime_type_for(entry->path)), {}, std::move(*bytes)};
  if (entry->path.ends_with(".html")) {
    response.headers.emplace_back(kContentSecurityPolicyHeader,
                                  page_policy(table, entry->path, backend, new_nonce()));
  }
  return response;
}

AssetResponse serve_app_asset(std::string_view path, Backend backend) {
  return serve_asset(embedded_assets(), path, backend);
}

}  // namespace quorvel::config
