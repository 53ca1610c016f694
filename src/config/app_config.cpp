/*
 * Turns the constants of the configuration header into the values start-up uses: the content
 * security policies, the plugin settings, the parsed package version and an icon computed pixel by
 * pixel. Both policies begin as the same directive list, and the development one then edits it by
 * directive name, so names must agree between the two. The version text goes through the strict
 * parser below, and a text it refuses becomes an exception. The functions share no mutable state
 * and can be called in any order.
 */
#include "config/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace quorvel::config {

namespace {

// Sources shared by both policies; `asset` and `command` are the protocol
// addresses, empty on the bridge where 'self' covers them.
std::vector<Directive> base_directives(Backend backend) {
  const bool window = backend == Backend::Window;
  auto with_address = [&](std::vector<std::string> sources, std::string_view address,
                          std::string_view after = {}) {
    if (window) sources.emplace_back(address);
    if (!after.empty()) sources.emplace_back(after);
    return sources;
  };
  return {
      {"default-src", {"'self'"}},
      {std::string(kScriptSrc), {"'self'", "'wasm-unsafe-eval'"}},
      {std::string(kStyleSrc), {"'self'", "'unsafe-inline'"}},
      {"img-src",
       with_address({"'self'", "data:", "blob:", "asset:"}, kAssetProtocolAddress, "https:")},
      {"font-src", {"'self'", "data:"}},
      {"connect-src", with_address({"'self'", "ipc:"}, kCommandProtocolAddress)},
      {"worker-src", {"'self'", "blob:"}},
      {"media-src", with_address({"'self'", "asset:"}, kAssetProtocolAddress)},
      {"object-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"frame-src", {"'none'"}},
      {"form-action", {"'none'"}},
  };
}

bool parse_number(std::string_view text, unsigned& out) {
  // A lone "0" passes but "01" does not. from_chars accepts no sign for an unsigned type and
  // reports overflow as an error; comparing the end pointer refuses trailing text such as "3x".
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool is_identifier_text(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    auto piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Covers empty text and a leading, doubled or trailing dot: for "rc." the second round starts
    // at the end of the text and gets an empty piece.
    if (piece.empty()) return false;
    for (char c : piece) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// The pointer refers into the vector, so adding or removing directives can invalidate it.
Directive* ContentSecurityPolicy::find(std::string_view name) {
  for (auto& directive : directives) {
    if (directive.name == name) return &directive;
  }
  return nullptr;
}

ContentSecurityPolicy production_policy(Backend backend) { return {base_directives(backend)}; }

#ifndef NDEBUG
ContentSecurityPolicy development_policy(Backend backend) {
  ContentSecurityPolicy policy{base_directives(backend)};
  for (auto name : {"default-src", "style-src", "img-src", "font-src", "worker-src"}) {
    // Each name listed here must exist in base_directives: find returns nullptr for an unknown
    // one, and the result is dereferenced unchecked.
    policy.find(name)->sources.emplace_back(kDevServerUrl);
  }
  // Replaces the list instead of extending it, so a source added to script-src in base_directives
  // does not reach this policy by itself.
  policy.find(kScriptSrc)->sources = {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'",
                                      std::string(kDevServerUrl)};
  auto& connect = policy.find("connect-src")->sources;
  connect.emplace_back(kDevServerUrl);
  connect.emplace_back(kDevServerSocketUrl);
  return policy;
}
#endif

BuiltInConfig built_in_config() {
  BuiltInConfig config;
  config.security.policy = production_policy(Backend::Window);
#ifndef NDEBUG
  config.build.dev_url = std::string(kDevServerUrl);
#endif
  Json updater = Json::object();
  updater["pubkey"] = std::string(kUpdaterPublicKey);
  // A feed cannot serve an older, validly signed archive as a newer one:
  // every release is signed with its version.
  updater["requireSignedVersion"] = true;
  config.plugins = Json::object();
  config.plugins["updater"] = std::move(updater);
  return config;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first because it may itself contain a dash: in "1.0.0+a-b", looking
  // for the dash first would take "b" as the pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!is_identifier_text(text.substr(plus + 1))) return std::nullopt;
    version.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  // Splits at the first dash, so "1.0.0-rc-1" keeps "rc-1" whole.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    if (!is_identifier_text(text.substr(dash + 1))) return std::nullopt;
    version.pre_release = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, first), version.major) ||
      !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
      !parse_number(text.substr(second + 1), version.patch)) {
    return std::nullopt;
  }
  return version;
}

AppPackageInfo package_info() {
  auto version = parse_semantic_version(kVersion);
  if (!version)
    throw std::logic_error(fmt::format("the version {} is not a semantic version", kVersion));
  AppPackageInfo info;
  info.version = *version;
  info.authors = "The Quorvel developers";
  info.description = "A desktop application that runs coding agents on your own git repositories";
  return info;
}

WindowIcon default_window_icon() {
  // A black rounded square with a white ring, drawn rather than stored.
  WindowIcon icon{};
  constexpr double kRadius = 6.0;
  // The centre is 15.5, between two pixels, which keeps the ring symmetric on an even side.
  constexpr double kCentre = (kIconSide - 1) / 2.0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      // Distance beyond the inner span 6 to 25, and zero within it; only near a corner are both dx
      // and dy positive. Pixel (0,10) gives 36 + 0, which is inside; (1,1) gives 25 + 25, over 36,
      // and is cut away.
      double dx = std::max({kRadius - x, 0.0, x - (kIconSide - 1 - kRadius)});
      double dy = std::max({kRadius - y, 0.0, y - (kIconSide - 1 - kRadius)});
      bool inside = dx * dx + dy * dy <= kRadius * kRadius;
      double cx = x - kCentre;
      double cy = y - kCentre;
      double distance_squared = cx * cx + cy * cy;
      // Squared distances avoid a square root. At x = 8, y = 15 the sum is 56.25 + 0.25, between
      // 36 and 81, so the pixel is white.
      bool mark = distance_squared >= 6.0 * 6.0 && distance_squared <= 9.0 * 9.0;
      unsigned char* pixel = &icon[static_cast<std::size_t>((y * kIconSide + x) * 4)];
      unsigned char shade = mark ? 255 : 0;
      pixel[0] = pixel[1] = pixel[2] = shade;
      pixel[3] = inside ? 255 : 0;
    }
  }
  return icon;
}

}  // namespace quorvel::config
