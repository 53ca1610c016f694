// The reason phrases of HTTP status codes, for texts that name a status
// ("404 Not Found"). Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::http {

// The registered phrase of `status` ("Not Found"), or "" for a code without one.
std::string_view reason_phrase(long status);

// "{status} {phrase}"; for a code without a phrase, "{status}" followed by
// `when_unknown` after a space when that is not empty.
std::string status_with_phrase(long status, std::string_view when_unknown = {});

}  // namespace quorvel::http
