// The HTTP form of command calls, shared by the WebKit command scheme and the
// bridge: the command name from the request path, the payload from the body,
// and the response for a reply (200 with a JSON body; an error is 400 with
// the sentence as a text body and the header "x-qv-error: 1").
// Plain functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace quorvel::shell {

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  bool error = false;
};

// The reply's text moves into the answer: a long one is not copied.
HttpAnswer http_answer(ReplyValue reply);
HttpAnswer http_refusal(int status, std::string sentence);

// The command name of a path after its prefix ("send_msg", "plugin%3Aevent%7Clisten").
std::optional<std::string> command_from_path(std::string_view encoded);

// A request's headers (names lower-case) for the command, without the
// bridge's own "x-qv-" ones.
CallHeaders call_headers(const std::map<std::string, std::string>& headers);

// A JSON object body, or raw bytes with the request's `call_headers`.
Result<Payload> payload_from_body(std::string_view content_type, std::string body,
                                  const std::map<std::string, std::string>& headers);

}  // namespace quorvel::shell
