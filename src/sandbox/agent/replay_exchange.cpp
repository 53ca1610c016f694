/*
 * Fetches the stored messages of an agent over a WebSocket, driving asynchronous socket calls from
 * one blocking thread. `replay_agent_link` gathers credentials, address and headers, opens a plain
 * or TLS stream and hands it to `Replay`. There `connect` brings the link up, `exchange` sends the
 * state request and passes each text frame to `take_replay_message`, and `finish` takes the link
 * down on success and failure alike. The steps up to the answer share one deadline, and the lines
 * reach the caller only if the answer arrives in time.
 */
#include "sandbox/agent/replay_exchange.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "sandbox/agent/agent_link.h"

namespace quorvel::sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Real time, not an injected clock: the deadlines bound the socket's I/O,
// which asio times on the steady clock.
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::string_view kRefusedGetState = "the cloud agent refused get_state: {}";
constexpr std::size_t kMaxFastRefusalText = 200;
// How long the handlers of a dropped connection get to finish.
constexpr std::chrono::seconds kDrainLimit{1};

using Header = std::pair<std::string_view, std::string>;

// The length is counted in bytes of UTF-8, not in characters, and an empty string does not pass.
bool is_fast_refusal_text(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::size_t size = value.get_ref<const std::string&>().size();
  return size >= 1 && size <= kMaxFastRefusalText;
}

// Messages of these types are dropped; without this test `take_replay_message` would keep them as
// lines.
bool is_ignored_type(std::string_view type) {
  return type == "agent_start" || type == "lease_request" || type == "mac_tool_request" ||
         type == "mac_tool_cancel";
}

// Covers a WebSocket close, an end at the HTTP or TCP level, and a TLS stream cut without its
// closing alert. The result only picks the error text in `exchange`: an end before the answer is a
// failure either way.
bool is_end_of_stream(const error_code& ec) {
  return ec == websocket::error::closed || ec == beast::http::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// One connection of the exchange. Each step starts an asynchronous
// operation and runs the exchange's own io_context until its handler ran or
// the deadline passed; `finish` always drops the connection and lets every
// pending handler end before the objects they refer to go away.
template <typename Ws>
class Replay {
 public:
  // Lets `connect` compile its TLS step only for the TLS stream; the plain stream has no handshake
  // or SSL handle to call.
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

  // The deadline starts here, not in `run`. `io`, `ws` and `target` are held by reference and must
  // outlive this object.
  Replay(asio::io_context& io, Ws& ws, const AgentLinkTarget& target, const ReplayLimits& limits)
      : io_(io),
        ws_(ws),
        resolver_(io),
        target_(target),
        limits_(limits),
        deadline_(SteadyClock::now() + limits.time_limit) {}

  Result<ReplayOutcome> run(const std::vector<Header>& headers) {
    Result<ReplayOutcome> outcome = exchange(headers);
    finish();
    return outcome;
  }

 private:
  // Runs until `done` or `until`; false when `until` came first.
  bool run_until(const bool& done, SteadyClock::time_point until) {
    // `done` is a reference that a handler sets while the context runs, so it is read anew on each
    // pass. A context that ran out of work stays stopped and would run nothing more until
    // `restart`. If it stops again with `done` still unset, no handler is left that could set it,
    // and waiting on would be pointless.
    while (!done) {
      if (io_.stopped()) io_.restart();
      if (io_.run_one_until(until) == 0 && !done) {
        if (SteadyClock::now() >= until || io_.stopped()) return false;
      }
    }
    return true;
  }

  // Turns one asynchronous operation into a blocking step. False means that the handler did not
  // run in time; `result` is then untouched, so callers must test the return value before the
  // error code.
  template <typename Start>
  // The handler owns what it writes: an operation cut off by the time limit
  // completes later, while the connection is closed, after this frame is gone.
  bool wait(Start start, error_code& result, SteadyClock::time_point until) {
    auto outcome = std::make_shared<std::pair<bool, error_code>>(false, error_code{});
    // The trailing pack swallows what else an operation reports, such as a byte count or the
    // connected endpoint, so one handler serves connecting, handshakes, reading, writing and
    // closing.
    start([outcome](error_code ec, auto&&...) {
      outcome->second = ec;
      outcome->first = true;
    });
    if (!run_until(outcome->first, until)) return false;
    result = outcome->second;
    return true;
  }

  // Names the configured limit, not the time spent, and drops fractions: 30000 ms reads "30s",
  // 1500 ms reads "1s".
  Error time_limit() const {
    return replay_time_limit_error(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.time_limit).count()));
  }

  // Resolves the name, connects, does the TLS handshake if there is one, then the WebSocket
  // upgrade. Each step needs the one before it. Running out of time gives the time-limit error;
  // other failures give `kAgentUnreachable` with the cause.
  Result<void> connect(const std::vector<Header>& headers) {
    struct Resolved {
      bool done = false;
      error_code ec;
      tcp::resolver::results_type endpoints;
    };
    // `wait` keeps only an error code, and this step needs the endpoints too. The state is shared
    // with the handler because that may still run in `finish`, after this function has returned.
    auto resolved = std::make_shared<Resolved>();
    resolver_.async_resolve(target_.host, target_.port,
                            [resolved](error_code result, tcp::resolver::results_type found) {
                              resolved->ec = result;
                              resolved->endpoints = std::move(found);
                              resolved->done = true;
                            });
    if (!run_until(resolved->done, deadline_)) return fail(time_limit());
    error_code ec = resolved->ec;
    const tcp::resolver::results_type endpoints = resolved->endpoints;
    if (ec)
      return fail(Error::with_cause(std::string(kAgentUnreachable), Error::message(ec.message())));

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    // Given the whole list, the stream tries the endpoints in turn until one accepts.
    if (!wait([&](auto handler) { tcp_layer.async_connect(endpoints, handler); }, ec, deadline_)) {
      return fail(time_limit());
    }
    if (ec)
      return fail(Error::with_cause(std::string(kAgentUnreachable), Error::message(ec.message())));

    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      error_code parse_error;
      asio::ip::make_address(target_.host, parse_error);
      if (parse_error) SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      // Has to be set before the handshake, which is when the certificate is compared with the
      // host.
      ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification(target_.host));
      if (!wait(
              [&](auto handler) {
                ws_.next_layer().async_handshake(asio::ssl::stream_base::client, handler);
              },
              ec, deadline_)) {
        return fail(time_limit());
      }
      if (ec)
        return fail(
            Error::with_cause(std::string(kAgentUnreachable), Error::message(ec.message())));
    }

    // The decorator runs when the upgrade request is built, so it must be installed before
    // `async_handshake`. It holds its own copy of the headers, and `set` replaces a field of the
    // same name instead of adding a second one.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) {
        request.set(beast::string_view(name.data(), name.size()), value);
      }
    }));
    if (!wait(
            [&](auto handler) {
              ws_.async_handshake(target_.host_header, target_.target, handler);
            },
            ec, deadline_)) {
      return fail(time_limit());
    }
    if (ec)
      return fail(Error::with_cause(std::string(kAgentUnreachable), Error::message(ec.message())));
    // Set only after the upgrade succeeded, because `finish` can send a close frame only on an
    // open WebSocket.
    connected_ = true;
    return ok();
  }

  Result<ReplayOutcome> exchange(const std::vector<Header>& headers) {
    QV_TRY_VOID(connect(headers));
    error_code ec;
    ws_.text(true);
    if (!wait(
            [&](auto handler) {
              // The buffer points at a constant with static storage, so a write cut off by the
              // deadline still has valid bytes to refer to.
              ws_.async_write(asio::buffer(kReplayStateRequest.data(), kReplayStateRequest.size()),
                              handler);
            },
            ec, deadline_)) {
      return fail(time_limit());
    }
    if (ec)
      return fail(
          Error::with_cause(std::string(kStateRequestFailed), Error::message(ec.message())));

    ReplayOutcome outcome;
    beast::flat_buffer& buffer = buffer_;
    // Bounds a single frame. One that exceeds it fails the read and is reported as
    // `kAgentSocketFailed`, whereas many smaller lines that add up to too much give
    // `kReplayOverBudget`.
    ws_.read_message_max(limits_.kept_budget);
    std::size_t kept = 0;
    for (;;) {
      // A read appends to the buffer, so without this the next message would be glued to the last
      // one.
      buffer.clear();
      if (!wait([&](auto handler) { ws_.async_read(buffer, handler); }, ec, deadline_)) {
        return fail(time_limit());
      }
      if (ec) {
        const std::string_view text = is_end_of_stream(ec) ? kAgentClosedEarly : kAgentSocketFailed;
        return fail(Error::with_cause(std::string(text), Error::message(ec.message())));
      }
      if (!ws_.got_text()) continue;
      // One message adds at most one line, so a grown list means that the last line is new. Only
      // kept lines count: with a budget of 10, lines of 6 and 4 bytes pass and one more byte fails
      // the replay.
      const std::size_t lines_before = outcome.lines.size();
      const ReplayStep step =
          QV_TRY(take_replay_message(beast::buffers_to_string(buffer.data()), outcome));
      if (step == ReplayStep::kAnswered) return outcome;
      if (outcome.lines.size() > lines_before) kept += outcome.lines.back().size();
      if (kept > limits_.kept_budget) return fail(std::string(kReplayOverBudget));
    }
  }

  // A close frame without a code once connected, waited for a little; then
  // the connection is dropped whatever happened.
  void finish() {
    // The outcome of the close is ignored, as the result of the exchange is already settled.
    if (connected_) {
      error_code ignored;
      wait([&](auto handler) { ws_.async_close(websocket::close_reason{}, handler); }, ignored,
           SteadyClock::now() + limits_.close_wait);
    }
    // Cancelling and closing make pending operations complete with an error. The context may have
    // stopped by now, hence the restart; `run_for` then lets those handlers run while the stream
    // and the buffer still exist, and returns early once no work is left.
    resolver_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    io_.restart();
    io_.run_for(kDrainLimit);
  }

  asio::io_context& io_;
  Ws& ws_;
  tcp::resolver resolver_;
  const AgentLinkTarget& target_;
  ReplayLimits limits_;
  SteadyClock::time_point deadline_;
  // Outlives a read cut off by the time limit.
  beast::flat_buffer buffer_;
  bool connected_ = false;
};

}  // namespace

Error replay_time_limit_error(std::uint64_t seconds) {
  return Error::message(fmt::format("the cloud agent did not finish its replay in {}s", seconds));
}

Result<ReplayStep> take_replay_message(std::string_view text, ReplayOutcome& outcome) {
  // Parsing without exceptions yields a discarded value for bad JSON, which is no object, so a
  // malformed message is skipped and does not end the replay.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return ReplayStep::kGoOn;
  const auto type_at = message.find("type");
  if (type_at == message.end() || !type_at->is_string()) return ReplayStep::kGoOn;
  const std::string& type = type_at->get_ref<const std::string&>();
  if (type == "response") {
    const auto id = message.find("id");
    // Answers to other requests are dropped, not kept as lines.
    if (id == message.end() || *id != "replay:get_state") return ReplayStep::kGoOn;
    const auto success = message.find("success");
    // Only the JSON value true counts as success; a missing field, 1 or "true" is a refusal. The
    // error is printed as JSON, so a string keeps its quotes: the cloud agent refused get_state:
    // "busy".
    if (success == message.end() || *success != true) {
      const auto error = message.find("error");
      return fail(fmt::format(kRefusedGetState,
                              error == message.end() ? std::string("null") : error->dump()));
    }
    const auto data = message.find("data");
    if (data != message.end() && data->is_object()) {
      const auto streaming = data->find("isStreaming");
      outcome.streaming = streaming != data->end() && *streaming == true;
    }
    return ReplayStep::kAnswered;
  }
  if (is_ignored_type(type)) return ReplayStep::kGoOn;
  if (type == "fast_refused") {
    const auto provider = message.find("provider");
    const auto model = message.find("model");
    // A notice with a missing or unfit field is dropped whole and does not fall through to the
    // kept lines.
    if (provider != message.end() && model != message.end() && is_fast_refusal_text(*provider) &&
        is_fast_refusal_text(*model)) {
      outcome.fast_refusals.push_back({provider->get<std::string>(), model->get<std::string>()});
    }
    return ReplayStep::kGoOn;
  }
  // The text is kept byte for byte as it arrived, not written out again from the parsed value.
  outcome.lines.emplace_back(text);
  return ReplayStep::kGoOn;
}

Result<ReplayOutcome> replay_agent_link(SandboxCloudServices& cloud, std::string_view session_id,
                                        std::optional<std::uint64_t> cursor,
                                        const ReplayLimits& limits) {
  const CloudClientCredentials client = QV_TRY(cloud.cloud_client_for_sandbox(session_id));
  const std::string address = QV_TRY(agent_replay_address(client.base_url, session_id, cursor));
  const AgentLinkTarget target = QV_TRY(agent_link_target(address));
  std::vector<Header> headers{{kAuthorizationHeader, "Bearer " + client.bearer}};
  if (client.vault) headers.emplace_back(kVaultHeader, *client.vault);
  // Checked before a socket is opened, since these values go into the upgrade request as they are.
  // The error is given the header's name only, not its value.
  for (const auto& [name, value] : headers) {
    if (!is_header_value(value)) return fail(not_a_header_value_error(name));
  }

  // The order of declaration matters: locals are destroyed in reverse, so the stream goes before
  // the TLS context and the io_context it uses. `run` has drained the handlers by then.
  asio::io_context io;
  if (target.tls) {
    asio::ssl::context tls = agent_link_tls_config();
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
    return Replay(io, ws, target, limits).run(headers);
  }
  websocket::stream<beast::tcp_stream> ws(io);
  return Replay(io, ws, target, limits).run(headers);
}

Result<ReplayOutcome> replay_agent_link(std::string_view session_id,
                                        std::optional<std::uint64_t> cursor) {
  // Uses the default limits: 30 s for the exchange and 2 s for the close.
  return replay_agent_link(*installed_sandbox_cloud_services(), session_id, cursor);
}

}  // namespace quorvel::sandbox
