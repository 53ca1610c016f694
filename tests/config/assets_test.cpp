/*
 * Checks how a built interface folder becomes an asset table and how requests are answered from
 * it, with a content security policy on each HTML page. BuiltInterface writes a small folder, runs
 * embed::collect_assets over it and exposes the result as an AssetTable, which the tests pass to
 * serve_asset. The helpers take a served policy apart again and compute the expected script hashes
 * from the text itself, so the hashes in the table are checked against an independent result. The
 * last test applies the same checks to the tables compiled into the build.
 */
#include "config/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "asset_bundle.h"
#include "base/hash.h"
#include "testing/temp_dir.h"

namespace quorvel::config {
namespace {

using testing::TempDir;
using testing::write_file;

// The newlines at both ends matter: a script hash covers every byte between the tags, so trimming
// either one would give another hash.
constexpr std::string_view kInline = "\n  document.documentElement.dataset.ready = \"yes\";\n";

// Our own reading of the text between the first script element's tags.
std::string inline_text(const std::string& html) {
  // Needs a script element in the page and no '>' inside its attributes. For
  // "<script>a()</script>" the text starts at 8, the closing tag is found at 11, and "a()" is
  // returned.
  auto open = html.find("<script");
  auto start = html.find('>', open) + 1;
  return html.substr(start, html.find("</script>", start) - start);
}

// Builds a hash source as it is written in a policy, quotes included. The raw 32 digest bytes are
// encoded, not their hex form: 8 characters of prefix, 44 of base64 and the closing quote make 53.
std::string sha256_source(std::string_view text) {
  auto digest = hash::sha256(text);
  return "'sha256-" +
         hash::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) +
         "'";
}

// The inline script comes first because the page hash is taken from the first script element. The
// module script after it has a src, so its hash comes from the .js file instead.
std::string entry_page(std::string_view script) {
  return "<!doctype html><html><head><script>" + std::string(script) +
         "</script><script type=\"module\" src=\"/assets/app-1a2b3c4d.js\"></script></head>"
         "<body><div id=\"root\"></div></body></html>";
}

// A built interface folder, embedded the way the build does it, with an
// `AssetTable` view over the result.
class BuiltInterface {
 public:
  explicit BuiltInterface(std::string_view script = kInline) {
    write_file(dir_ / "index.html", entry_page(script));
    write_file(dir_ / "about.html", "<html><body>About</body></html>");
    std::filesystem::create_directories(dir_ / "docs");
    write_file(dir_ / "docs/index.html", "<html><body>Docs</body></html>");
    std::filesystem::create_directories(dir_ / "assets");
    write_file(dir_ / "assets/app-1a2b3c4d.js", "console.log('app');\n");
    write_file(dir_ / "assets/lazy-9f8e7d6c.js", "export const lazy = 1;\n");
    write_file(dir_ / "assets/app-1a2b3c4d.css", "body{color:red}");
    // The explicit length keeps the zero bytes, at which a plain C string would end. The literal
    // spells out 15 characters, and the sixteenth is its own terminating zero.
    write_file(dir_ / "assets/font-00112233.woff2", std::string("wOF2\0\x01\xff\x00 binary", 16));
    write_file(dir_ / "assets/empty.txt", "");
    write_file(dir_ / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    auto bundle = embed::collect_assets(dir_.path());
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // collection is reported with EXPECT.
    EXPECT_TRUE(bundle.has_value()) << (bundle ? "" : bundle.error().chain());
    bundle_ = std::move(*bundle);
    for (const auto& asset : bundle_.assets)
      entries_.push_back({asset.path, asset.compressed, asset.size});
    for (const auto& hash : bundle_.script_hashes) scripts_.push_back(hash);
    // Reserving first keeps the inner lists from being moved while the loop below records them in
    // pages_.
    page_lists_.reserve(bundle_.page_hashes.size());
    for (const auto& [path, hashes] : bundle_.page_hashes) {
      page_lists_.emplace_back(hashes.begin(), hashes.end());
      pages_.push_back({path, page_lists_.back()});
    }
    // Built last, once the vectors have stopped growing, because the table only views them and a
    // later push_back could move their storage.
    table_ = AssetTable{entries_, scripts_, pages_};
  }

  const AssetTable& table() const { return table_; }
  const embed::AssetBundle& bundle() const { return bundle_; }

 private:
  TempDir dir_;
  // Owns the text that the hash lists below view. Members are destroyed in reverse order, so
  // declaring it ahead of them keeps that text alive until the views are gone.
  embed::AssetBundle bundle_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> scripts_;
  std::vector<std::vector<std::string_view>> page_lists_;
  std::vector<PageHashes> pages_;
  AssetTable table_;
};

// Splits a policy at "; " and each directive at its first space: "base-uri 'self'; frame-src
// 'none'" gives base-uri with 'self' and frame-src with 'none'. Each directive needs at least one
// source, and a repeated name keeps the last value.
std::map<std::string, std::string> directives_of(const std::string& policy) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find("; ", start);
    auto directive =
        policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto space = directive.find(' ');
    out[directive.substr(0, space)] = directive.substr(space + 1);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Returns one more element than there are spaces, so an empty text gives a single empty string and
// a doubled space shows up as an empty source. Tests that count sources therefore notice stray
// spaces.
std::vector<std::string> split_sources(const std::string& sources) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= sources.size()) {
    auto end = sources.find(' ', start);
    out.push_back(
        sources.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// An empty result means the response carries no policy header.
std::string policy_of(const AssetResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name == kContentSecurityPolicyHeader) return value;
  }
  return {};
}

TEST(AssetLookup, FallsBackThroughHtmlAndIndexToTheEntryPage) {
  BuiltInterface ui;
  struct Case {
    std::string request;
    std::string body_from;  // the asset whose bytes are served
    std::string mime;
  };
  // Exact paths win. "/about" has no file of that name and gets "/about.html", "/docs" gets its
  // index page, and whatever matches nothing gets the entry page, so that routes handled inside
  // the interface load. That includes a missing script, answered with status 200 and HTML. Query
  // and fragment are cut off, and %2D is decoded to a hyphen before the lookup.
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/sessions/42/changes", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/app-1a2b3c4d.js", "/assets/app-1a2b3c4d.js", "text/javascript"},
      {"/assets/app-1a2b3c4d.js?v=2#top", "/assets/app-1a2b3c4d.js", "text/javascript"},
      {"/assets/app%2D1a2b3c4d.js", "/assets/app-1a2b3c4d.js", "text/javascript"},
      {"/assets/app-1a2b3c4d.css", "/assets/app-1a2b3c4d.css", "text/css"},
      {"/assets/font-00112233.woff2", "/assets/font-00112233.woff2", "font/woff2"},
      {"/assets/empty.txt", "/assets/empty.txt", "text/plain"},
      {"/icon.svg", "/icon.svg", "image/svg+xml"},
      {"/assets/missing-00000000.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto response = serve_asset(ui.table(), c.request, Backend::Window);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.mime, c.mime) << c.request;
    EXPECT_EQ(response.body, ui.table().get(c.body_from).value()) << c.request;
    // A policy belongs to HTML responses alone, so its presence has to agree with the MIME type in
    // both directions.
    EXPECT_EQ(!policy_of(response).empty(), c.mime == "text/html") << c.request;
  }
}

TEST(AssetLookup, DecompressesEveryFileByteForByte) {
  BuiltInterface ui;
  EXPECT_EQ(ui.table().get("/assets/font-00112233.woff2"),
            std::string("wOF2\0\x01\xff\x00 binary", 16));
  // An empty file is found and gives an empty string, which differs from the missing path below,
  // where the optional has no value.
  EXPECT_EQ(ui.table().get("/assets/empty.txt"), std::string());
  EXPECT_EQ(ui.table().get("/index.html"), entry_page(kInline));
  EXPECT_FALSE(ui.table().get("/nothing").has_value());
  for (const auto& asset : ui.bundle().assets)
    EXPECT_LT(asset.compressed.size(), asset.size + 16) << asset.path;
}

TEST(AssetLookup, ReportsACorruptEntryAndAnEmptyTable) {
  const AssetEntry entries[] = {{"/index.html", "not brotli at all", 100}};
  AssetTable corrupt{entries, {}, {}};
  EXPECT_FALSE(decompress(entries[0]).has_value());
  // An entry that is found but cannot be decompressed is a server error. Status 404 is left for a
  // table in which not even the entry page exists.
  EXPECT_EQ(serve_asset(corrupt, "/", Backend::Window).status, 500);
  EXPECT_EQ(serve_asset(AssetTable{}, "/", Backend::Window).status, 404);
}

TEST(AssetLookup, MimeTypesByExtension) {
  // The extension is matched without regard to case, as "/a.JS" shows. In "/v1.2/readme" the dot
  // belongs to a folder, so the file has no extension and gets the general binary type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a.html", "text/html"},
      {"/a.JS", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.wasm", "application/wasm"},
      {"/a.wav", "audio/wav"},
      {"/a.png", "image/png"},
      {"/a.json", "application/json"},
      {"/a.woff", "font/woff"},
      {"/a", "application/octet-stream"},
      {"/v1.2/readme", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

TEST(PagePolicy, AddsNonceAndEveryScriptHashToScriptSrcOnly) {
  BuiltInterface ui;
  auto response = serve_asset(ui.table(), "/", Backend::Window);
  auto served = directives_of(policy_of(response));
  auto configured = directives_of(production_policy(Backend::Window).text());
  // The loop below visits configured names only, so an added directive would go unnoticed without
  // this comparison of sizes. A dropped one would read as an empty string through operator[].
  ASSERT_EQ(served.size(), configured.size());
  for (const auto& [name, sources] : configured) {
    if (name != "script-src") {
      EXPECT_EQ(served[name], sources) << name;
    }
  }
  EXPECT_EQ(served["style-src"], "'self' 'unsafe-inline'");

  auto sources = split_sources(served["script-src"]);
  ASSERT_GE(sources.size(), 3u);
  EXPECT_EQ(sources[0], "'self'");
  EXPECT_EQ(sources[1], "'wasm-unsafe-eval'");
  EXPECT_TRUE(sources[2].starts_with("'nonce-") && sources[2].ends_with("'")) << sources[2];
  std::set<std::string> listed(sources.begin(), sources.end());
  // The lazy script is not mentioned in the page, yet its hash has to be listed, since the
  // application may load it later while the same policy is in force.
  for (auto script : {"/assets/app-1a2b3c4d.js", "/assets/lazy-9f8e7d6c.js"}) {
    EXPECT_TRUE(listed.contains(sha256_source(*ui.table().get(script)))) << script;
  }
  EXPECT_TRUE(listed.contains(sha256_source(kInline)));
  // Two configured sources and the nonce, then one hash for each of the two .js files and one for
  // the inline script: six in all, with nothing listed twice.
  EXPECT_EQ(sources.size(), 3u + 2u + 1u);
}

TEST(PagePolicy, EachResponseHasAFreshNonceAndOnlyItsOwnPageHash) {
  BuiltInterface ui;
  auto nonce_of = [](const AssetResponse& response) {
    // split_sources returns strings of its own, so the loop does not depend on the temporary map
    // that the policy was split into.
    for (const auto& source : split_sources(directives_of(policy_of(response))["script-src"])) {
      if (source.starts_with("'nonce-")) return source;
    }
    return std::string();
  };
  auto first = serve_asset(ui.table(), "/", Backend::Window);
  auto second = serve_asset(ui.table(), "/", Backend::Window);
  EXPECT_NE(nonce_of(first), nonce_of(second));
  // The wrapper 'nonce-' with both quotes is 8 characters, so with 24 characters of nonce the
  // source is 32 long.
  EXPECT_EQ(nonce_of(first).size(), std::string("'nonce-'").size() + 24);

  auto about = policy_of(serve_asset(ui.table(), "/about", Backend::Window));
  // The about page has no inline script, so the entry page's hash must be absent from its policy.
  // Hashes of script files are shared by all pages, which the next check shows.
  EXPECT_EQ(about.find(sha256_source(kInline)), std::string::npos);
  EXPECT_NE(about.find(sha256_source(*ui.table().get("/assets/app-1a2b3c4d.js"))),
            std::string::npos);

  auto bridge = directives_of(policy_of(serve_asset(ui.table(), "/", Backend::Bridge)));
  EXPECT_EQ(bridge["connect-src"], "'self' ipc:");
  EXPECT_EQ(bridge["img-src"], "'self' data: blob: asset: https:");
}

TEST(PageHashes, TheEntryPageHashIsTheHashOfItsInlineScriptAndFollowsAnyEdit) {
  BuiltInterface ui;
  auto hashes = ui.table().hashes_of_page("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  auto stored = *ui.table().get("/index.html");
  EXPECT_EQ(hashes[0], sha256_source(inline_text(stored)));
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_TRUE(ui.table().hashes_of_page("/about.html").empty());
  EXPECT_TRUE(ui.table().hashes_of_page("/docs/index.html").empty());

  std::string edited(kInline);
  // One changed letter, "yes" to "Yes", is enough to need a new hash.
  edited[edited.find("yes")] = 'Y';
  BuiltInterface changed(edited);
  auto changed_hashes = changed.table().hashes_of_page("/index.html");
  ASSERT_EQ(changed_hashes.size(), 1u);
  EXPECT_NE(changed_hashes[0], hashes[0]);
  EXPECT_EQ(changed_hashes[0], sha256_source(edited));
  // The old hash no longer admits the edited page's script.
  auto policy = policy_of(serve_asset(changed.table(), "/", Backend::Window));
  EXPECT_EQ(policy.find(std::string(hashes[0])), std::string::npos);
}

TEST(PageHashes, FirstInlineScriptIsTheExactTextOfTheFirstScriptElement) {
  // Tag names match in any case, and a '>' inside a quoted attribute does not end the tag. Only
  // the first script element counts: when it is empty the result is an empty text, and when it has
  // a src there is no result, even if an inline script follows. An unclosed element gives none
  // either.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"<script>a()</script>", "a()"},
      {"<head><SCRIPT type=\"text/javascript\">\n x \n</SCRIPT></head>", "\n x \n"},
      {"<script data-note=\"a>b\">c</script>", "c"},
      {"<script></script><script>late()</script>", ""},
      {"<scripts>no</scripts><script>yes</script>", "yes"},
      {"<script src=\"/a.js\"></script><script>b</script>", std::nullopt},
      {"<script type=module src=/a.js></script>", std::nullopt},
      {"<script>unclosed", std::nullopt},
      {"<p>no script</p>", std::nullopt},
  };
  for (const auto& [html, expected] : cases) {
    auto found = embed::first_inline_script(html);
    // Copied into owned strings so that both sides of the comparison have the same optional type.
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, expected)
        << html;
  }
}

// The tables compiled into this build, from ui/dist.
TEST(EmbeddedInterface, ServesTheEntryPageAndItsScriptUnderThePolicy) {
  const AssetTable& table = embedded_assets();
  // The generated table has to be in ascending path order.
  ASSERT_TRUE(
      std::is_sorted(table.entries.begin(), table.entries.end(),
                     [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  auto entry = serve_app_asset("/", Backend::Window);
  ASSERT_EQ(entry.status, 200);
  EXPECT_EQ(entry.mime, "text/html");
  EXPECT_NE(entry.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(entry.body.find("<title>Quorvel</title>"), std::string::npos);
  // A path that names no file gets the same body as "/".
  EXPECT_EQ(serve_app_asset("/settings/appearance", Backend::Window).body, entry.body);

  // The page's own inline script: the hash is of the text as stored, which is
  // the text of ui/index.html unchanged by the build.
  auto page_hashes = table.hashes_of_page("/index.html");
  ASSERT_EQ(page_hashes.size(), 1u);
  EXPECT_EQ(page_hashes[0], sha256_source(inline_text(entry.body)));
  auto source = testing::read_file(QUORVEL_UI_INDEX_HTML);
  ASSERT_FALSE(source.empty());
  // Equality with the source page shows that the build left the inline script untouched, so its
  // hash can be predicted from ui/index.html.
  EXPECT_EQ(inline_text(source), inline_text(entry.body));
  std::string policy = policy_of(entry);
  EXPECT_NE(policy.find(std::string(page_hashes[0])), std::string::npos);

  // The module script the page loads.
  auto at = entry.body.find("src=\"/assets/");
  ASSERT_NE(at, std::string::npos);
  // Skips the five characters of src=" to start at the slash, and stops before the closing quote.
  // Taking the path from the page keeps the test independent of the hash in the built file name.
  auto path = entry.body.substr(at + 5, entry.body.find('"', at + 5) - at - 5);
  ASSERT_TRUE(path.ends_with(".js")) << path;
  auto script = serve_app_asset(path, Backend::Window);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.mime, "text/javascript");
  // Scripts are served without extra headers; the policy that governs them arrives with the page.
  EXPECT_TRUE(script.headers.empty());
  auto hash = sha256_source(script.body);
  EXPECT_NE(std::find(table.script_hashes.begin(), table.script_hashes.end(), hash),
            table.script_hashes.end());
  EXPECT_NE(policy.find(hash), std::string::npos);

  std::size_t scripts = 0;
  // Adds one for each path ending in .js, so the comparison below demands exactly one hash per
  // script file.
  for (const auto& asset : table.entries) scripts += asset.path.ends_with(".js");
  EXPECT_EQ(table.script_hashes.size(), scripts);
}

}  // namespace
}  // namespace quorvel::config
