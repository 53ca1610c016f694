/*
 * Pins the built-in configuration to exact expected values: policy text, window settings, updater
 * key, version parsing, icon pixels and the assembled application context. Most tests call one
 * function and compare its result with literals, so a deliberate change to a setting has to be
 * made here as well. The last tests follow create_app_context, first called directly, then through
 * build_context_on_thread, which runs a builder on a separate thread and hands its context back.
 * The death test covers the other outcome, where the builder throws and the process ends.
 */
#include "config/app_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "base/hash.h"
#include "config/app_context.h"

namespace quorvel::config {
namespace {

TEST(ContentSecurityPolicy, ProductionTextInTheWindowAndOnTheBridge) {
  EXPECT_EQ(
      production_policy(Backend::Window).text(),
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: asset: asset://localhost https:; font-src 'self' data:; "
      "connect-src 'self' ipc: ipc://localhost; worker-src 'self' blob:; "
      "media-src 'self' asset: asset://localhost; object-src 'none'; base-uri 'self'; "
      "frame-src 'none'; form-action 'none'");
  EXPECT_EQ(
      production_policy(Backend::Bridge).text(),
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: asset: https:; font-src 'self' data:; connect-src 'self' ipc:; "
      "worker-src 'self' blob:; media-src 'self' asset:; object-src 'none'; base-uri 'self'; "
      "frame-src 'none'; form-action 'none'");
}

#ifndef NDEBUG
// Compiled only when NDEBUG is not defined. The dev server's http origin joins seven directives,
// connect-src also gets its ws origin, and script-src gains 'unsafe-inline'. media-src stays as in
// production.
TEST(ContentSecurityPolicy, DevelopmentTextAddsTheDevServer) {
  EXPECT_EQ(
      development_policy(Backend::Window).text(),
      "default-src 'self' http://localhost:1420; "
      "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' http://localhost:1420; "
      "style-src 'self' 'unsafe-inline' http://localhost:1420; "
      "img-src 'self' data: blob: asset: asset://localhost https: http://localhost:1420; "
      "font-src 'self' data: http://localhost:1420; "
      "connect-src 'self' ipc: ipc://localhost http://localhost:1420 ws://localhost:1420; "
      "worker-src 'self' blob: http://localhost:1420; media-src 'self' asset: asset://localhost; "
      "object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'none'");
}
#endif

TEST(BuiltInConfig, HoldsTheProductsSettings) {
  auto config = built_in_config();
  EXPECT_EQ(config.product_name, "quorvel");
  // The same version is expected again from package_info() in the SemanticVersion test, so a
  // version bump has to change both expectations.
  EXPECT_EQ(config.version, "1.0.20");
  EXPECT_EQ(config.identifier, "com.pelgra.quorvel");
  const auto& window = config.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Quorvel");
  EXPECT_EQ(window.entry_page, "index.html");
  EXPECT_EQ(window.size.width, 1200);
  EXPECT_EQ(window.size.height, 800);
  EXPECT_EQ(window.min_size.width, 720);
  EXPECT_EQ(window.min_size.height, 480);
  EXPECT_FALSE(window.max_size.has_value());
  EXPECT_TRUE(window.transparent);
  EXPECT_TRUE(window.hidden_title);
  EXPECT_EQ(window.title_bar_style, "overlay");
  EXPECT_DOUBLE_EQ(window.traffic_light_position.y, 22.5);
  EXPECT_FALSE(window.theme.has_value());
  EXPECT_EQ(config.security.policy.text(), production_policy(Backend::Window).text());
  // Browsers ignore 'unsafe-inline' in a directive that also carries a nonce or a hash, so
  // style-src has to stay free of both for inline styles to keep working.
  EXPECT_EQ(config.security.rewrite_exempt, std::vector<std::string>{"style-src"});
  EXPECT_TRUE(config.security.asset_scope_allow.empty());
  EXPECT_TRUE(config.security.asset_scope_forbid.empty());
}

TEST(BuiltInConfig, TheUpdaterKeyIsTheOnlyPluginSettingAndNamesNoEndpoint) {
  auto config = built_in_config();
  ASSERT_EQ(config.plugins.size(), 1u);
  // The key, and the rule that every release is signed with its version.
  ASSERT_EQ(config.plugins.at("updater").size(), 2u);
  EXPECT_EQ(config.plugins.at("updater").at("requireSignedVersion"), true);
  auto key = config.plugins.at("updater").at("pubkey").get<std::string>();
  // The length follows from the two lines inside: 39 characters of comment, 16 hex digits and a
  // newline make 56 bytes, and 56 base64 characters with a newline make 57. Those 113 bytes encode
  // to 38 groups of four, which is 152.
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(config.plugins.dump().find("endpoint"), std::string::npos);

  // A minisign public-key file: a comment naming the key id, then the key.
  auto file = hash::base64_decode(key);
  ASSERT_TRUE(file.has_value());
  auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  auto comment = file->substr(0, newline);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key ")) << comment;
  auto line = file->substr(newline + 1);
  ASSERT_TRUE(line.ends_with('\n'));
  // The final newline is not part of the base64 text, so it is cut off before decoding. The ASSERT
  // above guarantees there is a character to cut.
  auto decoded = hash::base64_decode(line.substr(0, line.size() - 1));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 42u);  // "Ed", key id, Ed25519 key
  EXPECT_TRUE(decoded->starts_with("Ed"));
  std::string key_id;
  // The key id sits in bytes 2 to 9, lowest byte first, while the comment prints it highest byte
  // first, hence the loop from 9 down to 2. Bytes 01 02 03 04 05 06 07 08 become
  // "0807060504030201".
  for (int i = 9; i >= 2; --i)
    key_id += fmt::format("{:02X}", static_cast<unsigned char>((*decoded)[i]));
  EXPECT_TRUE(comment.ends_with(key_id)) << comment << " vs " << key_id;
}

TEST(SemanticVersion, ParsesOnlyWellFormedVersions) {
  auto version = parse_semantic_version("1.0.20");
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, (SemanticVersion{1, 0, 20, "", ""}));
  auto full = parse_semantic_version("2.10.3-beta.1+build-7");
  ASSERT_TRUE(full.has_value());
  // The hyphen in "build-7" belongs to the build part, because the plus sign has already ended the
  // pre-release part.
  EXPECT_EQ(*full, (SemanticVersion{2, 10, 3, "beta.1", "build-7"}));
  // The less obvious entries are "01.0.0" for its leading zero, "1.0.0-a..b" for an empty
  // identifier between two dots, and the last one for a number too large for 32 bits.
  for (auto bad : {"", "1", "1.0", "1.0.", "1..0", "01.0.0", "1.0.0-", "1.0.0+", "1.0.x", "1.0.0.0",
                   "-1.0.0", "1.0.0-a..b", "99999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
  }
  EXPECT_EQ(package_info().version, (SemanticVersion{1, 0, 20, "", ""}));
}

TEST(DefaultWindowIcon, IsABlackRoundedSquareWithAWhiteMark) {
  auto icon = default_window_icon();
  ASSERT_EQ(icon.size(), 4096u);
  // Four bytes per pixel, row by row, with alpha at offset 3. Pixel (16, 16) starts at (16 * 32 +
  // 16) * 4 = 2112, and (31, 31) at 4092, the last four of the 4096 bytes.
  auto pixel = [&](int x, int y) { return &icon[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // rounded corner
  EXPECT_EQ(pixel(31, 31)[3], 0);
  EXPECT_EQ(pixel(16, 0)[3], 255);  // edge
  EXPECT_EQ(pixel(16, 0)[0], 0);
  EXPECT_EQ(pixel(16, 16)[0], 0);  // the middle stays black
  int white = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) white += pixel(x, y)[0] == 255 && pixel(x, y)[3] == 255;
  }
  EXPECT_GT(white, 50);
}

TEST(AppContext, CarriesConfigPackageAuthorityAndTheGivenAssets) {
  AssetTable assets{};
  auto context = create_app_context(assets);
  // Compared by address: the context points at the caller's table, so the table has to outlive it.
  EXPECT_EQ(context.assets, &assets);
  EXPECT_EQ(context.config.identifier, "com.pelgra.quorvel");
  EXPECT_EQ(context.package.name, "quorvel");
  EXPECT_EQ(context.authority.allowed_commands().size(), 103u);
  EXPECT_EQ(context.default_icon, default_window_icon());
}

TEST(ContextThread, BuildsOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  // The builder fills these locals by reference from its own thread. They are read only after
  // build_context_on_thread has returned, when the builder is done with them.
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id builder;
  std::size_t stack = 0;
  // Linux limits a thread name to 15 characters and a terminating zero, so 16 bytes hold any name.
  char name[16] = {};
  auto context = build_context_on_thread([&] {
    builder = std::this_thread::get_id();
    pthread_attr_t attributes;
    // Fills the attributes with those of the running thread, so the stack size read is the one in
    // force. The attributes own memory, which pthread_attr_destroy releases.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return create_app_context(embedded_assets());
  });
  EXPECT_NE(builder, caller);
  EXPECT_GE(stack, kContextThreadStackBytes);
  EXPECT_EQ(std::string(name), kContextThreadName);
  EXPECT_EQ(context.assets, &embedded_assets());
  EXPECT_EQ(context.authority.allowed_commands().size(), 103u);
}

TEST(ContextThreadDeathTest, AFaultWhileBuildingEndsTheProcessWithStatus101) {
  // This style runs the test binary anew for the child process instead of continuing from a plain
  // fork, which matters here because the statement under test starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      build_context_on_thread([]() -> AppContext { throw std::runtime_error("broken table"); }),
      ::testing::ExitedWithCode(101),
      "the generated configuration context panicked while it was being created: broken table");
}

}  // namespace
}  // namespace quorvel::config
