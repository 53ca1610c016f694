#include "settings/team_service_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "platform/http/url.h"

namespace quorvel::settings {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::optional<std::string> part_of(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The path percent-encode set of the URL standard: controls, space, the
// characters a path may not hold and every byte past ASCII; a "%" already
// there stays as written.
std::string encode_path(std::string_view path) {
  std::string out;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool encoded = byte <= 0x20 || byte >= 0x7f || c == '"' || c == '#' || c == '<' ||
                         c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    if (encoded)
      out += fmt::format("%{:02X}", byte);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::string> nimbra_api_url(std::string_view base_url, std::string_view path) {
  const auto invalid = [] { return fail(std::string(kInvalidTeamServiceUrl)); };
  const auto unsafe = [] { return fail(std::string(kUnsafeTeamServiceUrl)); };

  Url url(curl_url());
  if (!url) return fail("out of memory");
  // "http:localhost:8787", outer blanks and "\\" read as the standard reads them.
  const auto standard = http::standard_form(base_url);
  if (!standard) return invalid();
  const std::string& text = *standard;
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                                        CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  // A file: address with a host is a file address all the same, not a typo.
  if (parsed == CURLUE_BAD_FILE_URL) return unsafe();
  if (parsed != CURLUE_OK) return invalid();

  const std::string scheme = lowered(part_of(url.get(), CURLUPART_SCHEME).value_or(""));
  // An internationalised name is sent in its ASCII form, as parse_url gives it.
  const auto ascii = http::ascii_host(lowered(part_of(url.get(), CURLUPART_HOST).value_or("")));
  if (!ascii) return invalid();
  const std::string& host = *ascii;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (scheme != "https" && !(scheme == "http" && loopback)) return unsafe();
  if (host.empty()) return invalid();
  // An empty user name or password is none, as the standard reads "https://:@host";
  // curl drops a lone "#", which the standard counts as a fragment.
  if (!part_of(url.get(), CURLUPART_USER).value_or("").empty() ||
      !part_of(url.get(), CURLUPART_PASSWORD).value_or("").empty() ||
      part_of(url.get(), CURLUPART_QUERY) || part_of(url.get(), CURLUPART_FRAGMENT) ||
      text.find('#') != std::string::npos)
    return unsafe();

  std::string base_path = part_of(url.get(), CURLUPART_PATH).value_or("");
  while (base_path.ends_with('/')) base_path.pop_back();
  std::string out = scheme + "://" + host;
  if (auto port = part_of(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  out += encode_path(base_path + std::string(path));
  return out;
}

}  // namespace quorvel::settings
