// The parts of an absolute URL, read by the URL standard's rules (WHATWG)
// where they matter for checks: outer blanks dropped, the scheme checked and
// lower-cased, "\\" read as "/" and any run of slashes after a special
// scheme as "//", host names lower-cased, a scheme's default port and an empty
// user name or password taken as none. libcurl's URL parser does the rest.
//
// Threads: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::http {

struct UrlParts {
  std::string scheme;  // lower case
  // An IPv6 literal in brackets; an internationalised name in its ASCII
  // ("xn--") form.
  std::string host;
  std::optional<std::string> port;
  std::string path;  // "/" at least
  bool has_user = false;
  bool has_password = false;
  bool has_query = false;
  bool has_fragment = false;
};

// Fails with a description when `text` is not an absolute URL; any scheme
// is read.
Result<UrlParts> parse_url(std::string_view text);

// The text as the URL standard reads it before splitting it: outer blanks,
// tabs and line breaks dropped, the scheme lower-cased, and for the special
// schemes "\\" read as "/" and the slashes after the scheme as "//" (so
// "http:host" is "http://host"). Fails when the text has no scheme.
Result<std::string> standard_form(std::string_view text);

// The scheme, lower-cased, of a text that starts with one ("{letter}{letter,
// digit, +, -, .}*:" after outer blanks), whether or not the rest parses.
std::optional<std::string> url_scheme(std::string_view text);

// An internationalised host name in its ASCII ("xn--") form (UTS #46,
// non-transitional, as the WHATWG URL parser maps it); an ASCII host as it
// stands. Fails for a name that has no ASCII form.
Result<std::string> ascii_host(std::string host);

// "{scheme}://{host}[:{port}]{path}"; the path is taken as it stands.
std::string compose_url(const UrlParts& parts);

// "localhost", "127.0.0.1" or "[::1]" (any case): this machine by name.
bool is_loopback_host(std::string_view host);

// An https URL, or an http one whose parsed host is this machine and that
// carries no user; false for text that is not a URL.
bool is_secure_or_loopback(std::string_view url);

}  // namespace quorvel::http
