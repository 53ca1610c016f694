// Request headers of libsoup (the bridge) and WebKitGTK (the command scheme)
// as a map with lower-case names. Header-only: the core does not link libsoup.
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <string>

namespace quorvel::shell {

inline std::map<std::string, std::string> lower_case_headers(SoupMessageHeaders* headers) {
  std::map<std::string, std::string> all;
  if (!headers) return all;
  soup_message_headers_foreach(
      headers,
      [](const char* key, const char* value, gpointer out) {
        std::string lower(key);
        for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
        static_cast<std::map<std::string, std::string>*>(out)->emplace(lower, value);
      },
      &all);
  return all;
}

}  // namespace quorvel::shell
