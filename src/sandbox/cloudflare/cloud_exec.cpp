/*
 * Runs shell commands and file calls inside a cloud task and turns the service's answers into
 * results. A command is posted once per round; the bytes of a 2xx answer go through an event
 * reader that cuts them into blocks, hands decoded output to the caller's sink and keeps the exit
 * code or error text until the stream ends. Around that exchange a loop renews a refused task
 * token and waits while no sandbox is free. Capturing a command's output is a sink on top of the
 * same stream, while file calls skip the stream and use the shared waiting functions.
 */
#include "sandbox/cloudflare/cloud_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/hash.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/cloudflare/free_sandbox_wait.h"
#include "sandbox/cloudflare/task_credential.h"

namespace quorvel::sandbox {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

// Added to the command's own limit to get the request's limit, so the limit sent to the service
// runs out first: a command limited to 60 000 ms gets a request limited to 90 000 ms.
constexpr milliseconds kExecGrace{30'000};
// Of an answer outside 2xx, enough to read its "error" text.
constexpr std::size_t kErrorBodyLimit = 65'536;

// Text of nothing but whitespace gives an empty view. The result points into the argument and must
// not outlive it.
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The UTF-8 text with every invalid sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: E0 80 80
    // decodes to 0, below 0x800, and is rejected.
    std::uint32_t lowest = 0;
    if (c < 0x80)
      length = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      length = 2, lowest = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      length = 3, lowest = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      length = 4, lowest = 0x10000;
    // The length test comes before the loop below, which could otherwise read past the end on a
    // sequence cut short.
    bool valid = length > 0 && i + length <= bytes.size();
    // The shift leaves only the payload bits of the lead byte, 0x0F for three bytes: E2 82 AC
    // starts as 2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t code = length == 1 ? c : (c & (0x7F >> length));
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && length > 1 &&
        (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)))
      valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // One replacement for the longest invalid prefix of a sequence.
    std::size_t skip = 1;
    // Only continuation bytes are skipped, so E2 82 41 gives one U+FFFD and keeps the "A", and a
    // newline after a broken sequence still ends its line. At least one byte is consumed each
    // time, which keeps the outer loop moving.
    while (length > 1 && skip < length && i + skip < bytes.size() &&
           (static_cast<unsigned char>(bytes[i + skip]) & 0xC0) == 0x80)
      ++skip;
    i += skip;
  }
  return out;
}

// Text that is not JSON becomes null instead of throwing. The callers test for an object first, so
// a malformed "exit" yields no code and a malformed "error" the default text.
Json parse_data(const std::string& data) {
  auto value = Json::parse(data, nullptr, false);
  return value.is_discarded() ? Json(nullptr) : value;
}

// The event stream of one 2xx answer.
class EventReader {
 public:
  explicit EventReader(const OutputSink& sink) : sink_(sink) {}

  // False when reading must stop (the collector is gone, or an event is too long).
  bool feed(std::string_view piece) {
    // Pieces may break anywhere, even inside a separator, so bytes collect here until a blank line
    // closes a block. One piece may also complete several blocks, hence the loop.
    buffer_.append(piece);
    while (buffer_.size() >= 2) {
      std::size_t at = std::string::npos;
      std::size_t separator = 0;
      for (std::size_t i = scanned_; i + 1 < buffer_.size(); ++i) {
        if (buffer_[i] == '\n' && buffer_[i + 1] == '\n') {
          at = i, separator = 2;
          break;
        }
        // Near the end of the buffer compare sees fewer than four bytes and reports a difference,
        // so half a separator does not match.
        if (buffer_.compare(i, 4, "\r\n\r\n") == 0) {
          at = i, separator = 4;
          break;
        }
      }
      if (at == std::string::npos) {
        // A separator may begin in the last three bytes.
        scanned_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
        // Reached only when no complete block is left, so the limit applies to the one pending
        // event and not to a large piece holding many short ones.
        if (buffer_.size() > kLongestEvent) {
          too_long_ = true;
          return false;
        }
        return true;
      }
      const std::string block = buffer_.substr(0, at);
      buffer_.erase(0, at + separator);
      scanned_ = 0;
      // Blocks without a name are skipped. A false from act comes from the sink alone.
      if (const auto event = read_event_block(block); event && !act(*event)) {
        collector_gone_ = true;
        return false;
      }
    }
    return true;
  }

  bool too_long() const { return too_long_; }
  bool collector_gone() const { return collector_gone_; }
  // An error event wins over an exit code, whichever came first. Without either, the result is a
  // success with no code.
  Result<std::optional<std::int32_t>> result() const {
    if (error_text_) return fail(*error_text_);
    return exit_code_;
  }

 private:
  // Events with other names are ignored and reading goes on.
  bool act(const ServerEvent& event) {
    if (event.name == "stdout" || event.name == "stderr") {
      OutputChunk chunk;
      chunk.stream =
          event.name == "stdout" ? OutputChunk::Stream::kStdout : OutputChunk::Stream::kStderr;
      chunk.bytes = hash::base64_decode(trim_space(event.data)).value_or(std::string());
      return sink_(std::move(chunk));
    }
    if (event.name == "exit") {
      const auto value = parse_data(event.data);
      // Cleared first so that the last "exit" event decides, even when it carries no usable code.
      exit_code_.reset();
      if (value.is_object())
        if (const auto code = value.find("exitCode"); code != value.end()) {
          // The JSON library also calls unsigned numbers integers, hence the second test. Both
          // branches keep the low 32 bits, so 4294967295 becomes -1; a fraction or a string leaves
          // the code unset.
          if (code->is_number_integer() && !code->is_number_unsigned())
            exit_code_ =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(code->get<std::int64_t>()));
          else if (code->is_number_unsigned() &&
                   code->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            exit_code_ =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(code->get<std::uint64_t>()));
        }
    } else if (event.name == "error") {
      const auto value = parse_data(event.data);
      error_text_ = std::string(kCouldNotRunCommand);
      if (value.is_object())
        if (const auto text = value.find("error"); text != value.end() && text->is_string())
          error_text_ = text->get<std::string>();
    }
    return true;
  }

  // Held by reference, so the sink must outlive the reader.
  const OutputSink& sink_;
  std::string buffer_;
  // No separator starts before this offset, which spares searching a long pending event again for
  // each piece. It must return to 0 whenever a block is cut from the front.
  std::size_t scanned_ = 0;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::string> error_text_;
  bool too_long_ = false;
  bool collector_gone_ = false;
};

// One send and what came of it. With `result` set the event stream has decided; otherwise
// `outcome.end` tells whether the exchange broke off, and if it did not, the status and
// `error_body` explain the refusal.
struct ExecTry {
  http::StreamOutcome outcome;
  std::string error_body;
  std::optional<Result<std::optional<std::int32_t>>> result;  // set for a 2xx answer
};

ExecTry send_exec(const CloudSandboxClient& client, const http::Request& request,
                  milliseconds silence, const OutputSink& sink) {
  ExecTry attempt;
  EventReader reader(sink);
  http::StreamControl control;
  control.silence_limit = silence;
  control.cancelled = [] { return cloud_waits_stopped(); };
  // The status decides where the bytes go: events for 2xx, plain error text for the rest. A piece
  // that would pass the error limit is dropped whole and ends the reading.
  control.on_piece = [&](const http::Response& head, std::string_view piece) {
    if (head.status >= 200 && head.status <= 299) return reader.feed(piece);
    if (attempt.error_body.size() + piece.size() > kErrorBodyLimit) return false;
    attempt.error_body.append(piece);
    return true;
  };
  const auto& http = client.http ? *client.http : sandbox_http_client();
  attempt.outcome = http.stream(request, control);
  const auto status = attempt.outcome.head.status;
  if (attempt.outcome.head_received && status >= 200 && status <= 299) {
    // The reader's own reasons for stopping are tested first, because a stream it stopped has not
    // run to completion. A sink that wanted no more is a success without a code, not an error.
    if (reader.too_long())
      attempt.result = fail(std::string(kEventTooLong));
    else if (reader.collector_gone())
      attempt.result = std::optional<std::int32_t>();
    else if (attempt.outcome.end == http::StreamEnd::kComplete)
      attempt.result = reader.result();
  }
  return attempt;
}

// The failure of an exchange that did not end with a whole answer.
std::optional<Error> exchange_failure(const ExecTry& attempt, milliseconds silence) {
  const auto& outcome = attempt.outcome;
  switch (outcome.end) {
    case http::StreamEnd::kComplete:
    case http::StreamEnd::kStopped:
      return std::nullopt;
    case http::StreamEnd::kSilent:
      return silence_error(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(silence).count()));
    case http::StreamEnd::kCancelled:
      return Error::message(std::string(kCloudWaitsStopped));
    case http::StreamEnd::kFailed:
      break;
  }
  const auto cause = Error::message(outcome.failure);
  // Whether a head arrived separates a service that gave no answer from one that broke off midway;
  // both keep the transport's text as the cause.
  if (!outcome.head_received) return Error::with_cause(std::string(kNoAnswer), cause);
  return Error::with_cause(std::string(kStoppedAnswering), cause);
}

std::string fs_call_path(std::string_view task_id, std::string_view operation) {
  return "/v1/tasks/" + std::string(task_id) + "/fs/" + std::string(operation);
}

}  // namespace

// Within single quotes a POSIX shell expands nothing, so "$", "*" and spaces arrive literally. A
// quote must close the string, add an escaped quote and reopen: it's becomes 'it'\''s'. An empty
// argument becomes '' and so keeps its place.
std::string shell_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (const char c : argument) {
      if (c == '\'')
        line += "'\\''";
      else
        line += c;
    }
    line += '\'';
  }
  return line;
}

std::optional<ServerEvent> read_event_block(std::string_view block) {
  // Cleaned before splitting, so names and data are valid UTF-8. The lines below are views into
  // this copy, and the returned event owns its strings.
  const std::string text = lossy_utf8(block);
  std::string name;
  std::optional<std::string> data;
  std::size_t start = 0;
  // With "<=" a start equal to the size still yields one empty last line; the next start is then
  // past the end and the loop stops.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      name = std::string(trim_space(line.substr(6)));
    } else if (line.starts_with("data:")) {
      auto rest = line.substr(5);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      // The optional tells no data from empty data: lines "a" and "b" give "a\nb", and an empty
      // first line followed by "b" gives "\nb".
      data = data ? *data + "\n" + std::string(rest) : std::string(rest);
    }
    start = end + 1;
  }
  if (name.empty()) return std::nullopt;
  return ServerEvent{std::move(name), data.value_or(std::string())};
}

// Adding 59 rounds up: 1920 seconds give 32 minutes, and 61 seconds give 2.
Error silence_error(std::uint64_t seconds) {
  return Error::message(
      fmt::format("The cloud sandbox sent nothing for {} minutes, so quorvel stopped waiting.",
                  (seconds + 59) / 60));
}

Result<std::optional<std::int32_t>> stream_cloud_exec(
    const CloudSandboxClient& client, std::string_view task_id, std::string_view command,
    std::string_view cwd, const nlohmann::ordered_json& env, std::optional<milliseconds> time_limit,
    const OutputSink& sink) {
  Json body = Json::object();
  body["command"] = std::string(command);
  body["cwd"] = std::string(cwd);
  body["env"] = env;
  body["timeoutMs"] = time_limit ? Json(time_limit->count()) : Json(nullptr);
  const std::string path = "/v1/tasks/" + std::string(task_id) + "/exec";
  // Zero: no overall limit.
  const milliseconds request_limit = time_limit ? *time_limit + kExecGrace : milliseconds{0};
  // Applies even when the command has no time limit, so a stream that goes quiet still ends.
  const milliseconds silence = client.silence_limit.value_or(kDefaultSilenceLimit);

  FreeSandboxWait wait(client, std::string(task_id));
  // A private copy, so that adopting a newer credential leaves the caller's client alone. one_try
  // holds it by reference and sees the change.
  CloudSandboxClient clone = client;
  auto one_try = [&](const std::optional<TaskToken>& token) {
    auto request = token ? task_token_request(clone, "POST", path, token->token)
                         : workspace_key_request(clone, "POST", path);
    prepare_cloud_request(request, request_limit, &body);
    request.headers.emplace_back("accept", "text/event-stream");
    return send_exec(clone, request, silence, sink);
  };
  for (bool first = true;; first = false) {
    if (!first) wait.adopt_newer_credential(clone);
    // Looked up again each round because the wait may have brought the copy another credential.
    // Without an entry the request carries the workspace key.
    const auto entry = task_call_credential(clone, "POST", path);
    std::optional<TaskToken> token;
    if (entry) token = QV_TRY(task_token_for_request(entry));
    auto attempt = one_try(token);
    // A broken exchange ends the call instead of starting another round, so a command that may
    // already have begun is not sent twice.
    if (auto failure = exchange_failure(attempt, silence)) return fail(*failure);
    // Only a refused task token is renewed, and once per round; the generation names the token
    // that was refused. A 401 to the workspace key falls through to the status error below.
    if (token && attempt.outcome.head.status == 401) {
      const auto renewed = QV_TRY(renew_task_credential(entry, token->generation));
      attempt = one_try(renewed);
      if (auto failure = exchange_failure(attempt, silence)) return fail(*failure);
      if (attempt.outcome.head.status == 401) return fail(std::string(kTaskCredentialRefused));
    }
    if (attempt.result) {
      // Noted for any decided 2xx answer, even one whose stream carried an error event.
      wait.note_success();
      return *attempt.result;
    }
    const auto status = static_cast<std::uint16_t>(attempt.outcome.head.status);
    const auto error_body = parse_cloud_body(attempt.error_body);
    // Only an answer that says no sandbox is free leads to another round; any other status ends
    // the call.
    if (!FreeSandboxWait::is_capacity_answer(status, error_body))
      return fail(*cloud_sandbox_status_error(status, error_body));
    const auto delay = QV_TRY(wait.next_wait(retry_after_delay(attempt.outcome.head)));
    // A pause that returns false means the waits were stopped, so the command is not sent again.
    if (!wait.pause(delay)) return fail(std::string(kCloudWaitsStopped));
  }
}

Result<std::string> run_cloud_command(const CloudSandboxClient& client, std::string_view task_id,
                                      const std::vector<std::string>& arguments,
                                      std::string_view cwd, const nlohmann::ordered_json& env,
                                      const CaptureLimits& limits) {
  std::string out;
  std::string err;
  std::optional<std::string> overflow;
  const OutputSink collect = [&](OutputChunk chunk) {
    const bool is_out = chunk.stream == OutputChunk::Stream::kStdout;
    std::string& buffer = is_out ? out : err;
    const std::size_t limit = is_out ? limits.output_limit : limits.diagnostics_limit;
    // Compared before subtracting because the sizes are unsigned. With a limit of 10 and 8 bytes
    // held, the room is 2, and a chunk of 3 bytes is dropped whole.
    const std::size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
    if (chunk.bytes.size() > room) {
      // The first stream to overflow chooses the message; later overflows do not replace it.
      if (!overflow)
        overflow = std::string(is_out ? limits.output_exceeded : limits.diagnostics_exceeded);
    } else {
      buffer += chunk.bytes;
    }
    return true;  // keeps draining after an overflow
  };
  const auto code = QV_TRY(stream_cloud_exec(client, task_id, shell_command_line(arguments), cwd,
                                             env, limits.time_limit, collect));
  // Checked before the exit code, since the collected output is incomplete even if the command
  // succeeded.
  if (overflow) return fail(*overflow);
  // An absent code does not equal 0, so a stream that ended without an "exit" event counts as
  // failed.
  if (code == 0) return out;
  // Decoded only now, on the whole text, because a character may be split between two chunks.
  return fail(fmt::format("{}: {}", limits.failed, lossy_utf8(err)));
}

Result<nlohmann::ordered_json> cloud_task_fs_call(const CloudSandboxClient& client,
                                                  std::string_view task_id,
                                                  std::string_view operation,
                                                  const nlohmann::ordered_json& body) {
  return wait_for_free_cloud_sandbox(client.request_time_limit, client, task_id,
                                     fs_call_path(task_id, operation), &body);
}

Result<std::optional<nlohmann::ordered_json>> cloud_task_fs_call_within(
    std::chrono::milliseconds limit, const CloudSandboxClient& client, std::string_view task_id,
    std::string_view operation, const nlohmann::ordered_json& body) {
  return wait_for_free_cloud_sandbox_within(limit, client, task_id,
                                            fs_call_path(task_id, operation), &body);
}

// The returned function owns the task's client and id, so it may outlive the caller's copy.
TaskFileCall cloud_task_file_call(CloudTaskClient task) {
  return [task = std::move(task)](std::string_view operation, const nlohmann::json& body,
                                  Clock::MonotonicTime deadline) -> Result<nlohmann::json> {
    // Copied for each call, so one call's time limit does not reach another's.
    CloudSandboxClient client = task.client;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - client.clock->monotonic_now());
    // A deadline already passed gives a negative rest, for example -250 ms, which becomes 1 ms.
    // Zero must not get through either, since it stands for no overall limit on a request.
    client.request_time_limit = std::max(left, std::chrono::milliseconds(1));
    // The two JSON types differ in how they store objects, so the body is converted through text
    // here and the reply is converted back the same way.
    auto reply = QV_TRY(cloud_task_fs_call(client, task.task_id, operation,
                                           nlohmann::ordered_json::parse(body.dump())));
    return nlohmann::json::parse(reply.dump());
  };
}

}  // namespace quorvel::sandbox
