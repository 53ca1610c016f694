#include "asset_bundle.h"

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/hash.h"

namespace quorvel::embed {

namespace {

std::size_t find_case_insensitive(std::string_view haystack, std::string_view needle,
                                  std::size_t from) {
  auto found =
      std::search(haystack.begin() + static_cast<std::ptrdiff_t>(std::min(from, haystack.size())),
                  haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                  });
  return found == haystack.end() ? std::string_view::npos
                                 : static_cast<std::size_t>(found - haystack.begin());
}

// The first "<script" that is a whole tag name (not "<scripts" or "<script-x").
std::size_t find_script_open(std::string_view html, std::size_t from) {
  while (true) {
    auto at = find_case_insensitive(html, "<script", from);
    if (at == std::string_view::npos) return at;
    auto next = at + 7;
    if (next < html.size() && (std::isspace(static_cast<unsigned char>(html[next])) ||
                               html[next] == '>' || html[next] == '/')) {
      return at;
    }
    from = next;
  }
}

// The end of the opening tag that starts at `at`; quoted attribute values may hold ">".
std::size_t find_tag_end(std::string_view html, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool has_src_attribute(std::string_view tag) {
  for (std::size_t at = find_case_insensitive(tag, "src", 0); at != std::string_view::npos;
       at = find_case_insensitive(tag, "src", at + 3)) {
    bool starts = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
    auto after = tag.find_first_not_of(" \t\r\n", at + 3);
    if (starts && after != std::string_view::npos && tag[after] == '=') return true;
  }
  return false;
}

Result<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("Could not open {}.", file.string()));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail(fmt::format("Could not read {}.", file.string()));
  return std::move(out).str();
}

// A C++ string literal, split into lines; octal escapes are always three
// digits, so a following digit never joins an escape, and "?" is escaped so
// that no two of them begin a trigraph.
void append_literal(std::string& out, std::string_view bytes) {
  constexpr std::size_t kBytesPerLine = 96;
  out += '"';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % kBytesPerLine == 0) out += "\"\n    \"";
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += '"';
}

void append_hash_array(std::string& out, std::string_view name,
                       const std::vector<std::string>& hashes) {
  out += fmt::format("constexpr std::string_view {}[] = {{\n", name);
  for (const auto& hash : hashes) out += fmt::format("    \"{}\",\n", hash);
  out += "};\n";
}

}  // namespace

std::string csp_hash(std::string_view bytes) {
  auto digest = hash::sha256(bytes);
  auto raw = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  return fmt::format("'sha256-{}'", hash::base64_encode(raw));
}

std::optional<std::string_view> first_inline_script(std::string_view html) {
  auto open = find_script_open(html, 0);
  if (open == std::string_view::npos) return std::nullopt;
  auto tag_end = find_tag_end(html, open);
  if (tag_end == std::string_view::npos) return std::nullopt;
  if (has_src_attribute(html.substr(open, tag_end - open))) return std::nullopt;
  auto close = find_case_insensitive(html, "</script", tag_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return html.substr(tag_end + 1, close - tag_end - 1);
}

Result<std::string> brotli_compress(std::string_view bytes) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(bytes.size());
  if (capacity == 0) capacity = bytes.size() + 1024;
  std::string out(capacity, '\0');
  std::size_t written = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &written, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("Brotli could not compress a file.");
  }
  out.resize(written);
  return out;
}

Result<AssetBundle> collect_assets(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(folder, error);
  if (error)
    return fail(fmt::format("Could not read the folder {}: {}.", folder.string(), error.message()));
  AssetBundle bundle;
  std::vector<std::pair<std::string, std::string>> scripts;  // path, hash
  std::vector<std::pair<std::string, std::string>> pages;    // path, html
  for (const auto& item : walk) {
    if (item.is_symlink(error) || !item.is_regular_file(error)) continue;
    std::string path = "/";
    path += item.path().lexically_relative(folder).generic_string();
    auto bytes = QV_TRY(read_whole(item.path()));
    if (path.ends_with(".js")) scripts.emplace_back(path, csp_hash(bytes));
    if (path.ends_with(".html")) pages.emplace_back(path, bytes);
    auto compressed = brotli_compress(bytes);
    if (!compressed)
      return fail(compressed.error().context(fmt::format("Could not embed {}.", path)));
    bundle.assets.push_back({path, std::move(*compressed), bytes.size()});
  }
  if (error)
    return fail(fmt::format("Could not read the folder {}: {}.", folder.string(), error.message()));

  // Byte order of paths: the order the reader's binary search expects, and
  // the same tables for the same files on every build.
  std::sort(bundle.assets.begin(), bundle.assets.end(),
            [](const BundledAsset& a, const BundledAsset& b) { return a.path < b.path; });
  std::sort(scripts.begin(), scripts.end());
  for (auto& [path, hash] : scripts) bundle.script_hashes.push_back(std::move(hash));
  std::sort(pages.begin(), pages.end());
  for (const auto& [path, html] : pages) {
    if (auto script = first_inline_script(html))
      bundle.page_hashes.push_back({path, {csp_hash(*script)}});
  }
  return bundle;
}

std::string generate_source(const AssetBundle& bundle) {
  std::string out =
      "// Generated by the embed_assets build tool from the built interface. Do not edit.\n"
      "#include \"config/assets.h\"\n\n"
      "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
      "namespace quorvel::config {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < bundle.assets.size(); ++i) {
    out += fmt::format("// {}\nconstexpr char kAsset{}[] =\n    ", bundle.assets[i].path, i);
    append_literal(out, bundle.assets[i].compressed);
    out += ";\n\n";
  }
  if (!bundle.assets.empty()) {
    out += "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < bundle.assets.size(); ++i) {
      out += "    {";
      append_literal(out, bundle.assets[i].path);
      out +=
          fmt::format(", {{kAsset{0}, sizeof(kAsset{0}) - 1}}, {1}}},\n", i, bundle.assets[i].size);
    }
    out += "};\n\n";
  }
  if (!bundle.script_hashes.empty()) append_hash_array(out, "kScriptHashes", bundle.script_hashes);
  for (std::size_t i = 0; i < bundle.page_hashes.size(); ++i) {
    append_hash_array(out, fmt::format("kPage{}", i), bundle.page_hashes[i].second);
  }
  if (!bundle.page_hashes.empty()) {
    out += "constexpr PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < bundle.page_hashes.size(); ++i) {
      out += "    {";
      append_literal(out, bundle.page_hashes[i].first);
      out += fmt::format(", kPage{}}},\n", i);
    }
    out += "};\n";
  }
  out += fmt::format("\nconstexpr AssetTable kTable{{{}, {}, {}}};\n\n}}  // namespace\n\n",
                     bundle.assets.empty() ? "{}" : "kEntries",
                     bundle.script_hashes.empty() ? "{}" : "kScriptHashes",
                     bundle.page_hashes.empty() ? "{}" : "kPages");
  out +=
      "const AssetTable& embedded_assets() { return kTable; }\n\n}  // namespace quorvel::config\n";
  return out;
}

}  // namespace quorvel::embed
