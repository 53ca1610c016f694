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

Result<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return fail("out of memory");
  const std::string owned(text);
  const CURLUcode code =
      curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(std::string(curl_url_strerror(code)));
  UrlParts parts;
  parts.scheme = part_of(url.get(), CURLUPART_SCHEME).value_or("");
  parts.host = QV_TRY(ascii_host(part_of(url.get(), CURLUPART_HOST).value_or("")));
  parts.port = part_of(url.get(), CURLUPART_PORT);
  parts.path = part_of(url.get(), CURLUPART_PATH).value_or("/");
  parts.has_user = part_of(url.get(), CURLUPART_USER).has_value();
  parts.has_password = part_of(url.get(), CURLUPART_PASSWORD).has_value();
  parts.has_query = part_of(url.get(), CURLUPART_QUERY).has_value();
  parts.has_fragment = part_of(url.get(), CURLUPART_FRAGMENT).has_value();
  if (parts.host.empty()) return fail("No host part in the URL");
  return parts;
}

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
