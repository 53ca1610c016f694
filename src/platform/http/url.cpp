/*
 * Turns URL text into checked parts. The text is first rewritten by standard_form, then split by
 * libcurl, and parse_url finally normalises host, port and user flags. url_scheme needs just the
 * first step, and is_secure_or_loopback judges the parsed parts, not the raw text. No state is
 * shared between calls, and failures come back as a failed Result or as nothing.
 */
#include "platform/http/url.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

namespace quorvel::http {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part, or none when the URL has none (or curl cannot give it).
std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
  // curl allocates this string, so it is copied and then released with curl_free; callers never
  // hold curl's memory.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

// libidn2 directly and not curl's CURLU_PUNYCODE: curl 7.88 reads the host
// in the process's locale, and fails on non-ASCII names under the C locale.
Result<std::string> ascii_host(std::string host) {
  // Pure ASCII passes unchanged and unchecked, which covers IPv6 literals and the empty host.
  if (std::ranges::all_of(host, [](unsigned char c) { return c < 0x80; })) return host;
  std::uint8_t* mapped = nullptr;
  const int code = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()), &mapped,
                                  IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (code != IDN2_OK)
    return fail(
        fmt::format("The host is not a valid internationalised name ({})", idn2_strerror(code)));
  std::string ascii(reinterpret_cast<const char*>(mapped));
  idn2_free(mapped);
  return ascii;
}

namespace {

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

char ascii_lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

Result<std::string> standard_form(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  const auto colon = cleaned.find(':');
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Whatever precedes the first colon counts as the scheme, so "localhost:8080" passes with the
  // scheme "localhost".
  if (colon == std::string::npos || colon == 0 || !alpha(cleaned.front()))
    return fail("The URL has no scheme");
  std::string scheme;
  for (const char c : std::string_view(cleaned).substr(0, colon)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return fail("The URL has no scheme");
    scheme.push_back(ascii_lower(c));
  }
  std::string rest = cleaned.substr(colon + 1);
  if (!is_special_scheme(scheme)) return scheme + ":" + rest;
  // Backslashes after "?" or "#" are data and stay. With neither present `end` is npos, and the
  // min below stops the loop at the end of the text.
  const auto end = rest.find_first_of("?#");
  for (std::size_t i = 0; i < std::min(end, rest.size()); ++i)
    if (rest[i] == '\\') rest[i] = '/';
  if (scheme != "file") {
    const auto authority = rest.find_first_not_of('/');
    rest = "//" + (authority == std::string::npos ? std::string() : rest.substr(authority));
  }
  return scheme + ":" + rest;
}

std::optional<std::string> url_scheme(std::string_view text) {
  auto form = standard_form(text);
  if (!form) return std::nullopt;
  // A successful form contains a colon, so find cannot miss here.
  return form->substr(0, form->find(':'));
}

Result<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail("out of memory");
  const std::string owned = QV_TRY(standard_form(text));
  // The flag lets curl accept schemes it has no support for; callers must check the scheme
  // themselves.
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(std::string(curl_url_strerror(code)));
  UrlParts parts;
  parts.scheme = part_of(url.get(), CURLUPART_SCHEME).value_or("");
  std::string host = part_of(url.get(), CURLUPART_HOST).value_or("");
  // Lower-casing comes first because ascii_host returns an ASCII name as it stands.
  std::ranges::transform(host, host.begin(), ascii_lower);
  parts.host = QV_TRY(ascii_host(std::move(host)));
  parts.port = part_of(url.get(), CURLUPART_PORT);
  // The standard keeps no port that is the scheme's own.
  if (parts.port && default_port(parts.scheme) == *parts.port) parts.port.reset();
  parts.path = part_of(url.get(), CURLUPART_PATH).value_or("/");
  // An empty user name or password is none, as the standard reads "https://:@host".
  parts.has_user = !part_of(url.get(), CURLUPART_USER).value_or("").empty();
  parts.has_password = !part_of(url.get(), CURLUPART_PASSWORD).value_or("").empty();
  parts.has_query = part_of(url.get(), CURLUPART_QUERY).has_value();
  parts.has_fragment = part_of(url.get(), CURLUPART_FRAGMENT).has_value();
  // A missing host was replaced by an empty string above, and is refused here.
  if (parts.host.empty()) return fail("No host part in the URL");
  return parts;
}

// User, password, query and fragment are known only as flags, so they do not appear in the result.
std::string compose_url(const UrlParts& parts) {
  std::string out = parts.scheme + "://" + parts.host;
  if (parts.port) out += ":" + *parts.port;
  out += parts.path;
  return out;
}

bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

bool is_secure_or_loopback(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host) && !parts->has_user;
}

}  // namespace quorvel::http
