/*
 * Runs one agent link from connect to close: it relays lines between the session's two descriptors
 * and the agent's WebSocket, and answers some of the agent's frames itself. Frames pass through
 * take_frame, which handles or relays them; the session's lines pass through take_client_line,
 * which picks out answers to the link's own asks and sends the rest on. Those asks wait in
 * link_asks_ for an answer, a withdrawal or the end. The work runs as callbacks on one io_context
 * driven by one thread, so the shared state has no locks. The first cause to reach end or
 * unreachable fixes the result.
 */
#include "sandbox/agent/link_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "base/hash.h"
#include "base/ids.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "base/time.h"
#include "sandbox/agent/agent_link.h"
#include "sandbox/agent/mac_tools.h"
#include "sandbox/agent/replay_exchange.h"
#include "sandbox/agent/result_review.h"

namespace quorvel::sandbox {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;

constexpr std::string_view kOverBudgetForSession = "lines for the session went over their budget";
constexpr std::string_view kOverBudgetForAgent = "lines for the agent went over their budget";
constexpr std::string_view kMacClosed = "this computer closed the link";
constexpr std::string_view kClientWent = "pi's client went";
constexpr std::string_view kReaderWent = "pi's reader went";

// The answer given to an ask that the session will not answer, because it was replaced, withdrawn,
// not queued or cut off by the end, so that its callback still runs.
const json kCancelled = json{{"cancelled", true}};

// Counts loans and awaited sign-ins together, so six loans and two waits already fill it.
constexpr std::size_t kMostLentProviders = 8;
// Shorter results never read as instructions.
constexpr std::size_t kInstructionMinUnits = 40;
constexpr std::size_t kMostRefusedNames = 16;
constexpr std::size_t kProviderNameMax = 64;
constexpr std::string_view kNotLendableReason = "not a provider this computer can lend";
constexpr std::string_view kLendingLimitReason =
    "the link already lends as many providers as it will";
constexpr std::string_view kCorpusCancelled = "Corpus query cancelled.";
constexpr std::string_view kWorkflowCancelled = "Workflow control request was cancelled.";
constexpr std::string_view kUnknownWorkflowOperation = "Unknown workflow operation";
constexpr std::array<std::string_view, 10> kWorkflowOperations = {
    "next", "start", "pulse", "trace", "guard", "probe", "judge", "resume", "detach", "release"};

// 1 to 64 ASCII letters, digits, "-", "_" or ".".
bool is_valid_provider_name(std::string_view name) {
  if (name.empty() || name.size() > kProviderNameMax) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The sign-in of this machine that serves an asked provider name.
std::string lending_key(std::string_view name) {
  if (name == "openai-codex") return "openai";
  if (name == "google-antigravity") return "google";
  return std::string(name);
}

std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(text::take_chars(text, count));
}

void log_line(std::string_view label, std::string_view text) {
  fmt::print(stderr, "[agent] {}: {}\n", label, text);
  std::fflush(stderr);
}

// A missing key, a value of another type and a non-object all give nullopt, which compares unequal
// to any literal; callers can therefore test a field with == and no check of their own.
std::optional<std::string> string_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A reset or a TLS stream cut short is classed with a plain end of file and gives kStreamEnded;
// other read errors give kSocketFailed. agent_link_dropped treats the two alike.
bool is_stream_end(const error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset;
}

using Answer = std::function<void(const json&)>;

// One link over a plain or a TLS stream. Pending operations hold a shared_ptr to it, so it lives
// until the last handler has run; it must be owned by a shared_ptr before start, since
// shared_from_this needs one. Its state goes one way: connecting, running_, ended_, or straight
// from connecting to ended_.
template <typename Ws>
class Link : public std::enable_shared_from_this<Link<Ws>> {
  // Selects the TLS steps at compile time; the plain stream has no TLS layer to call, so that
  // branch must not be instantiated for it.
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

 public:
  // The link takes over both descriptors: closing input_ and output_ closes them for the process.
  // The trailing arguments go to the stream's constructor and are the TLS context or nothing.
  template <typename... WsArgs>
  Link(asio::io_context& io, const AgentLinkConfig& config, AgentLinkTarget target, int input_fd,
       int output_fd, const LinkLimits& limits, WsArgs&... ws_args)
      : io_(io),
        ws_(io, ws_args...),
        resolver_(io),
        timer_(io),
        ping_timer_(io),
        reauth_timer_(io),
        close_timer_(io),
        drain_timer_(io),
        stop_signal_(io, SIGTERM),
        input_(io, input_fd),
        output_(io, output_fd),
        config_(config),
        target_(std::move(target)),
        limits_(limits),
        close_turn_check_(config.close_turn_on_replay),
        token_stamp_(config.token_stamp) {}

  void start() {
    auto self = this->shared_from_this();
    // A stop from this computer that could not wait for the pipe to close
    // still ends the link with its reason and its end steps.
    stop_signal_.async_wait([self](error_code ec, int) {
      if (ec) return;
      if (!self->running_) return self->unreachable("this computer stopped the link");
      self->end(LinkEnd::kMacClosed, std::string(kMacClosed));
    });
    // Armed before the name lookup, so this one limit spans lookup, connect, TLS and the WebSocket
    // upgrade.
    timer_.expires_after(limits_.handshake);
    timer_.async_wait([self](error_code ec) {
      // running_ is tested besides ec because a timer that has already expired can have its
      // handler queued when running cancels it; the handler then arrives without an error.
      if (ec || self->running_) return;
      self->unreachable(fmt::format(
          "no answer within {} s",
          std::chrono::duration_cast<std::chrono::seconds>(self->limits_.handshake).count()));
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [self](error_code ec, tcp::resolver::results_type found) {
                              if (ec) return self->unreachable(ec.message());
                              self->connect(std::move(found));
                            });
  }

  LinkEnd result() const { return result_; }

 private:
  // ---- connecting ----------------------------------------------------------
  void unreachable(std::string cause) {
    // Closing the sockets below makes pending handlers come back here with errors of their own;
    // the flag lets only the first cause be logged.
    if (ended_) return;
    ended_ = true;
    result_ = LinkEnd::kUnreachable;
    // Whatever is pending gets cancelled or closed from here on, because io.run returns only when
    // no operation is left. An open signal wait alone would keep the program alive.
    stop_signal_.cancel();
    log_line(config_.label, fmt::format("{}: {}", kAgentUnreachable, cause));
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
    timer_.cancel();
    input_.close();
    output_.close();
  }

  void connect(tcp::resolver::results_type endpoints) {
    if (ended_) return;
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).async_connect(
        endpoints, [self](error_code ec, const tcp::endpoint&) {
          if (ec) return self->unreachable(ec.message());
          if constexpr (kTls) {
            SSL* ssl = self->ws_.next_layer().native_handle();
            error_code not_address;
            asio::ip::make_address(self->target_.host, not_address);
            // Server Name Indication carries host names and not addresses, so it is sent only when
            // the host does not parse as an IP address. The certificate is checked against the
            // host in both cases, and both settings must be in place before the handshake starts.
            if (not_address) SSL_set_tlsext_host_name(ssl, self->target_.host.c_str());
            self->ws_.next_layer().set_verify_callback(
                asio::ssl::host_name_verification(self->target_.host));
            self->ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                   [self](error_code tls) {
                                                     if (tls)
                                                       return self->unreachable(tls.message());
                                                     self->handshake();
                                                   });
          } else {
            self->handshake();
          }
        });
  }

  void handshake() {
    if (ended_) return;
    auto self = this->shared_from_this();
    const std::string authorization = "Bearer " + config_.token;
    // The decorator runs when the upgrade request is built, after this function may have returned,
    // so it holds its own copy of the authorization value.
    ws_.set_option(
        websocket::stream_base::decorator([authorization](websocket::request_type& request) {
          request.erase(beast::http::field::user_agent);
          request.set(beast::http::field::authorization, authorization);
        }));
    // Beast's own timeouts and idle pings are switched off: timer_ bounds the handshake, and
    // schedule_ping sends the keepalives.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(limits_.message_max);
    ws_.async_handshake(response_, target_.host_header, target_.target, [self](error_code ec) {
      if (ec) return self->unreachable(ec.message());
      self->running();
    });
  }

  // ---- running ----------------------------------------------------------------
  void running() {
    if (ended_) return;
    running_ = true;
    timer_.cancel();
    ws_.text(true);
    // An absent header reads as empty and offers nothing, so reauth_ stays false and reauth_tick
    // is never started.
    const auto offered = response_[beast::string_view(kAgentCapabilitiesHeader.data(),
                                                      kAgentCapabilitiesHeader.size())];
    reauth_ =
        offers_capability(std::string_view(offered.data(), offered.size()), kReauthCapability);
    schedule_ping();
    // Reading the session has to begin before the lend_at_start question below: the answer arrives
    // on this input, and the first socket read waits for it.
    read_client();
    auto self = this->shared_from_this();
    auto go_on = [self] {
      if (self->ended_) return;
      if (self->reauth_) self->reauth_tick();
      self->read_socket();
    };
    if (!config_.lend_at_start) return go_on();
    // No frame is read before the provider to lend at start is handled.
    with_lendable([self, go_on, provider = *config_.lend_at_start](const ProviderSet& lendable) {
      self->handle_lease_request(provider, lendable);
      go_on();
    });
  }

  // One read is pending at a time. The next starts once the current frame is handled, either here
  // or in the continuation of a lease request, which keeps frames in order.
  void read_socket() {
    auto self = this->shared_from_this();
    ws_.async_read(frame_, [self](error_code ec, std::size_t) {
      if (self->ended_) return;
      if (ec == websocket::error::closed) {
        const auto& reason = self->ws_.reason();
        std::optional<std::uint16_t> code;
        if (reason.code != websocket::close_code::none)
          code = static_cast<std::uint16_t>(reason.code);
        return self->end(
            LinkEnd::kAgentClosed,
            agent_closed_text(code, std::string(reason.reason.data(), reason.reason.size())));
      }
      if (is_stream_end(ec))
        return self->end(LinkEnd::kStreamEnded, "the socket ended without a close frame");
      if (ec)
        return self->end(LinkEnd::kSocketFailed,
                         fmt::format("the socket failed: {}", ec.message()));
      bool read_on = true;
      // A binary frame is not passed on; it is consumed below and the next one is read.
      if (self->ws_.got_text())
        read_on = self->take_frame(beast::buffers_to_string(self->frame_.data()));
      // async_read appends to the buffer, so the frame must go before the next read. This holds
      // when take_frame returned false too: its continuation always comes through asio::post and
      // cannot start a read before this line.
      self->frame_.consume(self->frame_.size());
      if (read_on && !self->ended_) self->read_socket();
    });
  }

  // False when the frame's handling reads the next frame itself.
  bool take_frame(std::string text) {
    // Parsing serves routing only. What gets relayed is the original text and not a new dump of
    // the value, so the session sees the agent's own bytes, even when they are not JSON.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      queue_client(std::move(text));
      return true;
    }
    const auto type = string_at(value, "type");
    if (type == "response") {
      // Frames from send_link_frame carry ids such as "link:3", so a response with that prefix
      // answers the link and not the session. It is kept back, and a failure is logged.
      if (const auto id = string_at(value, "id");
          id && id->size() >= 5 && id->starts_with("link:")) {
        if (value.value("success", json()) != json(true)) {
          log_line(config_.label,
                   fmt::format("{} failed: {}", value.value("command", json()).dump(),
                               value.value("error", json()).dump()));
        }
        return true;
      }
    } else if (type == "fast_refused") {
      const auto provider = string_at(value, "provider");
      const auto model = string_at(value, "model");
      auto fits = [](const std::optional<std::string>& s) {
        return s && !s->empty() && s->size() <= 200;
      };
      // Both names must hold 1 to 200 bytes, or no notice is made. The frame itself is kept from
      // the session either way.
      if (fits(provider) && fits(model))
        notice(json{{"quorvel", "fast_refused"}, {"provider", *provider}, {"model", *model}},
               fmt::format("fast-refused:{}/{}", *provider, *model));
      return true;
    } else if (type == "lease_request") {
      auto provider = string_at(value, "provider");
      if (!provider) return true;
      // The next frame waits for the lendable set, so requests are decided in order.
      auto self = this->shared_from_this();
      with_lendable([self, provider = *provider](const ProviderSet& lendable) {
        self->handle_lease_request(provider, lendable);
        if (!self->ended_) self->read_socket();
      });
      return false;
    } else if (type == "mac_tool_cancel") {
      if (auto call = string_at(value, "callId")) withdraw_call_asks(*call);
      return true;
    } else if (type == "mac_tool_request") {
      run_mac_tool(value);
      return true;
    }
    // Settles once per link whether the session still has to be told that a turn is over. An
    // agent_start shows a run under way and ends the check; otherwise the first get_state response
    // decides.
    if (close_turn_check_) {
      if (type == "agent_start") {
        close_turn_check_ = false;
      } else if (type == "response" && string_at(value, "command") == "get_state") {
        close_turn_check_ = false;
        const auto* data = value.contains("data") ? &value["data"] : nullptr;
        const bool streaming =
            data && data->is_object() && data->value("isStreaming", json()) == json(true);
        // Only a successful state that is not streaming closes the turn, and an absent isStreaming
        // counts as not streaming. The agent_settled line is queued ahead of the response that
        // prompted it.
        if (value.value("success", json()) == json(true) && !streaming) {
          log_line(config_.label, "the run ended while no link was up; closing its turn");
          queue_client(R"({"type":"agent_settled"})");
        }
      }
    }
    // queue_client also returns false when it has just ended the link over budget; testing ended_
    // leaves kReaderWent for a session that stopped reading.
    if (!queue_client(std::move(text)) && !ended_)
      end(LinkEnd::kReaderWent, std::string(kReaderWent));
    return true;
  }

  // ---- the session's lines -------------------------------------------------------
  void read_client() {
    auto self = this->shared_from_this();
    // A line longer than message_max fills the buffer without a newline in it and fails the read,
    // which ends the client side. Bytes after a newline stay in input_buffer_, and the next read
    // looks there first.
    asio::async_read_until(input_, asio::dynamic_buffer(input_buffer_, limits_.message_max), '\n',
                           [self](error_code ec, std::size_t length) {
                             if (self->ended_) return;
                             if (ec == asio::error::eof) {
                               // A last line without its newline is still handled before the end
                               // of the pipe closes the link.
                               if (!self->input_buffer_.empty()) {
                                 std::string last = std::move(self->input_buffer_);
                                 self->input_buffer_.clear();
                                 if (!self->take_client_line(std::move(last))) return;
                               }
                               // Only a stop from this computer closes the pipe.
                               return self->end(LinkEnd::kMacClosed, std::string(kMacClosed));
                             }
                             if (ec)
                               return self->client_ended(fmt::format(
                                   "a line from the client did not read: {}", ec.message()));
                             // length counts the newline. With "ab\ncd" buffered it is 3: the line
                             // is "ab", and "cd" stays for the next read.
                             std::string line = self->input_buffer_.substr(0, length - 1);
                             self->input_buffer_.erase(0, length);
                             if (self->take_client_line(std::move(line))) self->read_client();
                           });
  }

  void client_ended(std::string why) {
    log_line(config_.label, fmt::format("client side ended: {}", why));
    end(LinkEnd::kMacClosed, std::string(kClientWent));
  }

  // False when the reader ended.
  bool take_client_line(std::string line) {
    if (line.ends_with('\r')) line.pop_back();
    // JSON text and WebSocket text frames both have to be UTF-8, so a line that is not ends the
    // client side instead of being sent.
    if (!text::is_valid_utf8(line)) {
      client_ended("a line from the client did not read: stream did not contain valid UTF-8");
      return false;
    }
    const json value = json::parse(line, nullptr, false);
    if (!value.is_discarded() && string_at(value, "type") == "extension_ui_response") {
      if (const auto id = string_at(value, "id")) {
        // An answer that crossed with a withdrawal is swallowed, once per withdrawn id. The agent
        // did not make that ask and must not see the answer.
        if (withdrawn_asks_.erase(*id) > 0) return true;
        if (auto ask = link_asks_.find(*id); ask != link_asks_.end()) {
          // Moved out and erased before it is posted: the responder may register new asks, and
          // posting lets the handling of this line finish first.
          auto responder = std::move(ask->second);
          link_asks_.erase(ask);
          asio::post(io_, [responder = std::move(responder), value] { responder(value); });
          return true;
        }
      }
    }
    // A response whose id the link does not hold belongs to an ask of the agent's, so it travels
    // on like other lines.
    if (!queue_socket(std::move(line))) {
      client_ended("the socket's writer had already gone");
      return false;
    }
    return true;
  }

  bool queue_client(std::string line) {
    if (!client_open_) return false;
    // The extra 1 is the newline. With a budget of 100 and 90 bytes waiting, a 10-byte line needs
    // 11 and ends the link.
    if (client_bytes_ + line.size() + 1 > limits_.queue_budget) {
      end(LinkEnd::kOverBudget, std::string(kOverBudgetForSession));
      return false;
    }
    line.push_back('\n');
    client_bytes_ += line.size();
    client_lines_.push_back(std::move(line));
    write_client();
    return true;
  }

  void write_client() {
    // One write at a time, since two async_write calls on one descriptor could mix their bytes.
    // The front line stays in the queue as the write's buffer, and push_back on a deque does not
    // move it.
    if (client_writing_) return;
    if (client_lines_.empty()) {
      // Closing the output is how the session learns of the end, so it waits until the queue has
      // emptied.
      if (draining_) {
        output_.close();
        drain_timer_.cancel();
      }
      return;
    }
    client_writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(output_, asio::buffer(client_lines_.front()),
                      [self](error_code ec, std::size_t) {
                        self->client_writing_ = false;
                        self->client_bytes_ -= self->client_lines_.front().size();
                        self->client_lines_.pop_front();
                        if (ec) {
                          // The session stopped reading: the next relayed line ends the link.
                          self->client_open_ = false;
                          self->client_lines_.clear();
                          self->client_bytes_ = 0;
                          self->output_.close();
                          return;
                        }
                        self->write_client();
                      });
  }

  // ---- the agent's frames ------------------------------------------------------------
  bool queue_socket(std::string text) {
    if (ended_ || !socket_open_) return false;
    if (socket_bytes_ + text.size() > limits_.queue_budget) {
      end(LinkEnd::kOverBudget, std::string(kOverBudgetForAgent));
      return false;
    }
    socket_bytes_ += text.size();
    socket_lines_.push_back(std::move(text));
    write_socket();
    return true;
  }

  // Numbers the frame so that take_frame can recognise its response. The queue's verdict is not
  // used: if it refuses the frame, the link has ended or its writer has failed, and the frame is
  // dropped.
  void send_link_frame(json frame) {
    frame["id"] = fmt::format("link:{}", frame_counter_++);
    queue_socket(frame.dump());
  }

  void write_socket() {
    if (socket_writing_ || !socket_open_) return;
    // When the link ended while a ping was in flight, the ping's completion comes here and the
    // close starts now.
    if (ended_) return close_socket();
    // A ping goes ahead of the waiting lines but takes the same single write slot, so it does not
    // overlap a line being written.
    if (ping_due_) {
      ping_due_ = false;
      socket_writing_ = true;
      auto self = this->shared_from_this();
      ws_.async_ping({}, [self](error_code ec) {
        self->socket_writing_ = false;
        if (ec) {
          log_line(self->config_.label,
                   fmt::format("a keepalive to the agent failed: {}", ec.message()));
          // A failed writer does not end the link by itself. A failing read does, or the session's
          // next line, which finds this queue closed.
          self->socket_open_ = false;
          return;
        }
        self->write_socket();
      });
      return;
    }
    if (socket_lines_.empty()) return;
    socket_writing_ = true;
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(socket_lines_.front()), [self](error_code ec, std::size_t) {
      self->socket_writing_ = false;
      const auto size = self->socket_lines_.front().size();
      self->socket_bytes_ -= size;
      self->socket_lines_.pop_front();
      if (ec) {
        log_line(self->config_.label,
                 fmt::format("a {}-byte line to the agent failed: {}", size, ec.message()));
        self->socket_open_ = false;
        return;
      }
      self->write_socket();
    });
  }

  void schedule_ping() {
    auto self = this->shared_from_this();
    ping_timer_.expires_after(limits_.ping_period);
    ping_timer_.async_wait([self](error_code ec) {
      if (ec || self->ended_) return;
      // A flag and not a queue: ticks that pass during one long write add up to a single ping.
      self->ping_due_ = true;
      self->write_socket();
      self->schedule_ping();
    });
  }

  // The first tick is due at once, so a token renewed while the link opened
  // goes out at its start; stamps are compared, never tokens.
  void reauth_tick() {
    auto self = this->shared_from_this();
    ask_service("task_token", json::object(), [self](const json& answer) {
      if (self->ended_) return;
      const auto token = string_at(answer, "token");
      const auto stamp = answer.is_object() ? answer.value("stamp", json()) : json();
      // Any other stamp counts as new, higher or lower. An answer without a token or without an
      // unsigned stamp sends nothing and still leads to the next tick.
      if (token && stamp.is_number_unsigned() && stamp.get<std::uint64_t>() != self->token_stamp_) {
        self->token_stamp_ = stamp.get<std::uint64_t>();
        self->send_link_frame(json{{"type", "reauth"}, {"token", *token}});
      }
      // The next wait starts only after the answer, so a slow session does not pile up token asks.
      self->reauth_timer_.expires_after(self->limits_.reauth_period);
      self->reauth_timer_.async_wait([self](error_code ec) {
        if (!ec && !self->ended_) self->reauth_tick();
      });
    });
  }

  void close_socket() {
    if (closing_) return;
    closing_ = true;
    socket_open_ = false;
    // After a close frame from the agent the WebSocket layer is already shut, and only the
    // connection below it is left to close.
    if (!ws_.is_open()) {
      beast::get_lowest_layer(ws_).close();
      return;
    }
    auto self = this->shared_from_this();
    // An agent that does not answer the close frame is cut off after close_wait; its silence would
    // otherwise keep io.run from returning.
    close_timer_.expires_after(limits_.close_wait);
    close_timer_.async_wait([self](error_code ec) {
      if (!ec) beast::get_lowest_layer(self->ws_).close();
    });
    ws_.async_close(websocket::close_reason{}, [self](error_code) {
      self->close_timer_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  // ---- asks and notices ----------------------------------------------------------------
  std::string sign(const json& payload) {
    // The MAC covers the sequence number, a colon and the payload's text: sequence 4 with payload
    // {"a":1} is signed as 4:{"a":1}. The text travels as a string inside the envelope, so the
    // receiver can check the very same bytes without writing the JSON again.
    const std::string payload_text =
        quorvel::json::write_sorted(nlohmann::ordered_json::parse(payload.dump()));
    // Asks and notices share this counter. It gives 1 first and rises with each envelope, so no
    // two envelopes of one link carry the same number.
    const auto sequence = ++link_sequence_;
    const auto mac =
        hash::hmac_sha256(config_.control_key, fmt::format("{}:{}", sequence, payload_text));
    return json{{"mac", hash::to_hex(std::span<const std::uint8_t>(mac))},
                {"payload", payload_text},
                {"quorvel", "control"},
                {"sequence", sequence}}
        .dump();
  }

  // A notice expects no answer and registers nothing in link_asks_. The caller picks an id that
  // names the subject, as in "sign-in:openai".
  void notice(const json& payload, std::string id) {
    const auto envelope = sign(payload);
    queue_client(json{
        {"type", "extension_ui_request"},
        {"id", std::move(id)},
        {"method", "notify"},
        {"message", envelope},
        {"notifyType",
         "info"}}.dump());
  }

  static json ui_request(const std::string& id, const std::string& method, const std::string& title,
                         const std::optional<std::vector<std::string>>& options) {
    json line{{"type", "extension_ui_request"}, {"id", id}, {"method", method}, {"title", title}};
    if (options) line["options"] = *options;
    return line;
  }

  // Holds one callback per id. A second ask under the same id, as when the agent repeats a call
  // id, cancels the earlier one; that goes through post, so the old callback runs after the new
  // one is in place.
  void register_ask(const std::string& id, Answer answer) {
    if (auto earlier = link_asks_.find(id); earlier != link_asks_.end()) {
      auto replaced = std::move(earlier->second);
      asio::post(io_, [replaced = std::move(replaced)] { replaced(kCancelled); });
    }
    link_asks_[id] = std::move(answer);
  }

  void plain_ask(const std::string& id, const std::string& method, const std::string& title,
                 const std::optional<std::vector<std::string>>& options, Answer answer) {
    if (ended_) {
      asio::post(io_, [answer = std::move(answer)] { answer(kCancelled); });
      return;
    }
    // Registered before it is queued: queueing can go over budget, and end then answers whatever
    // is in link_asks_, this ask included.
    register_ask(id, std::move(answer));
    if (!queue_client(ui_request(id, method, title, options).dump())) {
      // Looked up again because end may have run inside queue_client and emptied the map. A hit
      // means that the session's side was already closed, and the ask is cancelled here.
      auto taken = link_asks_.find(id);
      if (taken != link_asks_.end()) {
        auto responder = std::move(taken->second);
        link_asks_.erase(taken);
        asio::post(io_, [responder = std::move(responder)] { responder(kCancelled); });
      }
    }
  }

  void signed_ask(const std::string& id, const std::vector<std::string>& options,
                  const json& payload, Answer answer) {
    if (ended_) {
      asio::post(io_, [answer = std::move(answer)] { answer(kCancelled); });
      return;
    }
    register_ask(id, std::move(answer));
    // A closed queue leaves the ask registered; the link's end answers it.
    queue_client(ui_request(id, "select", sign(payload), options).dump());
  }

  // Carries out the agent's cancel of one call. Permission asks ("mac:") and workflow asks ("wf:")
  // are withdrawn; corpus, question, judge and service asks go on to their answer. For an open
  // permission question the session also gets a notice.
  void withdraw_call_asks(const std::string& call_id) {
    if (auto open = permission_asks_.find(call_id); open != permission_asks_.end()) {
      const auto agent = open->second;
      permission_asks_.erase(open);
      permission_cancelled(call_id, agent);
    }
    for (const auto& id : {"mac:" + call_id, "wf:" + call_id}) withdraw_ask(id);
  }

  void withdraw_ask(const std::string& id) {
    auto ask = link_asks_.find(id);
    if (ask == link_asks_.end()) return;
    auto responder = std::move(ask->second);
    link_asks_.erase(ask);
    // Remembered so that take_client_line can drop an answer the session sent before it knew of
    // the withdrawal.
    withdrawn_asks_.insert(id);
    asio::post(io_, [responder = std::move(responder)] { responder(kCancelled); });
  }

  void permission_cancelled(const std::string& call_id, const std::optional<std::string>& agent) {
    notice(json{{"quorvel", "permission_cancelled"},
                {"agent", agent ? json(*agent) : json(nullptr)},
                {"callId", call_id}},
           "withdraw:" + call_id);
  }

  // ---- what the application answers ------------------------------------------------------
  // A signed request to the session; `done` gets the parsed answer, null
  // when there was none (withdrawn, or the link ended).
  void ask_service(std::string_view service, json fields, std::function<void(const json&)> done) {
    fields["quorvel"] = "link_service";
    fields["service"] = std::string(service);
    const std::string id = fmt::format("svc:{}", service_counter_++);
    // No value and text that does not parse both reach done as null, so callers have a single
    // empty case to handle.
    signed_ask(id, {"Continue"}, fields, [done = std::move(done)](const json& answer) {
      const auto value = answer_value(answer);
      json parsed = value ? json::parse(*value, nullptr, false) : json();
      done(parsed.is_discarded() ? json() : parsed);
    });
  }

  using ProviderSet = std::set<std::string>;
  // `refresh`: the sign-in list is read afresh first (a provider is awaited).
  void with_lendable(std::function<void(const ProviderSet&)> done, bool refresh = false) {
    ask_service(
        "lendable_sign_ins", refresh ? json{{"refresh", true}} : json::object(),
        [done = std::move(done)](const json& answer) {
          // No answer, or one of another shape, leaves the set empty, and then no provider counts
          // as lendable.
          ProviderSet lendable;
          if (answer.is_object() && answer.contains("providers") && answer["providers"].is_array())
            for (const auto& provider : answer["providers"])
              if (provider.is_string()) lendable.insert(provider.get<std::string>());
          done(lendable);
        });
  }

  // ---- lending sign-ins ----------------------------------------------------------------------
  void task_line(std::string_view text) const {
    fmt::print(stderr, "[agent] task {}: {}\n", config_.label, text);
    std::fflush(stderr);
  }

  // One provider on loan to the agent, held in lending_ under its lending_key. lend_cycle and its
  // waits go round for as long as the entry exists; finish_lending stops them by removing it.
  struct LendingEntry {
    // The names the agent used for this key; a lease goes out under each. "openai" and
    // "openai-codex" share the key "openai".
    std::set<std::string> names;
    // True from a lease until the next cycle starts, which tells a renewal wait from a retry wait.
    bool lent = false;
    std::string label;
    int attempts = 0;
    bool unreachable_told = false;
    // Set once the session was told of a problem, so that the next lease also sends a "restored"
    // notice.
    bool restore_due = false;
    std::unique_ptr<asio::steady_timer> wait;
  };
  // A sign-in the agent asked for and this computer does not have yet. Callbacks hold the entry
  // themselves and test live, since the map may have dropped it or may hold a newer one under the
  // same key.
  struct AwaitingEntry {
    std::set<std::string> names;
    bool live = true;
    std::optional<std::string> last_change;
  };

  void handle_lease_request(const std::string& name, const ProviderSet& lendable) {
    if (ended_ || name == "zuf") return;
    const std::string key = lending_key(name);
    switch (decide_lease(name, lendable)) {
      case LeaseDecision::kStart:
        return start_lending(key);
      case LeaseDecision::kLimit:
        return announce_sign_in(key, "limit");
      case LeaseDecision::kNotLendable:
        break;
      case LeaseDecision::kSilent:
        return;
    }
    // A second name for the same key joins the wait under way. With no room left nothing waits,
    // but the notice still goes out.
    if (auto waiting = awaiting_.find(key); waiting != awaiting_.end()) {
      waiting->second->names.insert(name);
    } else if (lending_.size() + awaiting_.size() < kMostLentProviders) {
      auto entry = std::make_shared<AwaitingEntry>();
      entry->names.insert(name);
      awaiting_[key] = entry;
      await_sign_in(key, entry);
    }
    announce_sign_in(key, "missing");
  }

  enum class LeaseDecision { kStart, kLimit, kNotLendable, kSilent };
  // Decides and books in one step: on kStart the entry is already in lending_, so a request that
  // arrives before the loan is made joins it instead of starting another.
  LeaseDecision decide_lease(const std::string& name, const ProviderSet& lendable) {
    const bool valid = is_valid_provider_name(name);
    const std::string key = lending_key(name);
    if (valid && lendable.contains(key)) {
      if (auto entry = lending_.find(key); entry != lending_.end()) {
        entry->second->names.insert(name);
        // A request for a current loan asks for a new one at once.
        if (entry->second->lent && entry->second->wait) entry->second->wait->cancel();
        // An entry in a retry wait keeps waiting, so repeated requests do not cut the back-off
        // short.
        return LeaseDecision::kSilent;
      }
      std::set<std::string> names{name};
      // The awaited sign-in has turned up: its entry is retired and its names move to the loan.
      // Taking it out first also frees its place for the count below.
      if (auto waiting = awaiting_.find(key); waiting != awaiting_.end()) {
        waiting->second->live = false;
        names.insert(waiting->second->names.begin(), waiting->second->names.end());
        awaiting_.erase(waiting);
      }
      if (lending_.size() + awaiting_.size() >= kMostLentProviders)
        return note_refused_provider(name, kLendingLimitReason) ? LeaseDecision::kLimit
                                                                : LeaseDecision::kSilent;
      auto entry = std::make_shared<LendingEntry>();
      entry->names = std::move(names);
      lending_[key] = entry;
      return LeaseDecision::kStart;
    }
    const bool new_note = note_refused_provider(name, kNotLendableReason);
    // An invalid name is noted in the log but raises no notice in the session.
    return new_note && valid ? LeaseDecision::kNotLendable : LeaseDecision::kSilent;
  }

  // True only the first time a name is refused while there is room to note it. Callers announce on
  // true alone, which keeps a repeated request quiet. After 16 different names the 17th logs one
  // closing line, and later ones nothing.
  bool note_refused_provider(const std::string& name, std::string_view reason) {
    const std::string kept = first_chars(name, kProviderNameMax);
    if (refused_.contains(kept)) return false;
    if (refused_.size() >= kMostRefusedNames) {
      if (!refused_closed_) {
        refused_closed_ = true;
        task_line("further providers the agent asked for are refused without a line");
      }
      return false;
    }
    refused_.insert(kept);
    task_line(fmt::format("not lending {}: {}", kept, reason));
    return true;
  }

  void with_label(const std::string& key, std::function<void(const std::string&)> done) {
    ask_service("provider_label", json{{"provider", key}},
                [key, done = std::move(done)](const json& answer) {
                  done(string_at(answer, "label").value_or(key));
                });
  }

  void announce_sign_in(const std::string& key, std::string_view cause) {
    auto self = this->shared_from_this();
    with_label(key, [self, key, cause = std::string(cause)](const std::string& label) {
      if (!self->ended_) self->sign_in_notice(key, label, cause);
    });
  }

  void sign_in_notice(const std::string& key, const std::string& label, std::string_view cause) {
    notice(json{{"quorvel", "sign_in"},
                {"provider", key},
                {"label", label},
                {"cause", std::string(cause)}},
           "sign-in:" + key);
  }

  // Callers keep the shared_ptr while they work, so the references they pass on stay good even if
  // the map lets go of the entry.
  std::shared_ptr<LendingEntry> lending_entry(const std::string& key) {
    auto found = lending_.find(key);
    return found == lending_.end() ? nullptr : found->second;
  }

  void start_lending(const std::string& key) {
    auto self = this->shared_from_this();
    with_label(key, [self, key](const std::string& label) {
      if (auto entry = self->lending_entry(key)) {
        entry->label = label;
        self->lend_cycle(key);
      }
    });
  }

  void lend_cycle(const std::string& key) {
    auto entry = lending_entry(key);
    if (!entry) return;
    // The loop stops here after the end, or once the socket's writer has failed, since a lease
    // could no longer be sent.
    if (ended_ || !socket_open_) return finish_lending(key);
    entry->lent = false;
    auto self = this->shared_from_this();
    ask_service("lend_sign_in", json{{"provider", key}}, [self, key](const json& answer) {
      // Looked up by key again instead of captured, because the entry may have been removed while
      // the session was answering.
      auto entry = self->lending_entry(key);
      if (!entry) return;
      if (self->ended_) return self->finish_lending(key);
      if (answer.is_object() && answer.contains("lease") && answer["lease"].is_object())
        return self->lent(key, *entry, answer["lease"]);
      self->lend_failed(key, *entry, answer);
    });
  }

  void lent(const std::string& key, LendingEntry& entry, const json& lease) {
    entry.attempts = 0;
    const auto expires = lease.value("expires", json());
    // An absent or odd expiry becomes 0, which lies in the past: left turns negative, the log
    // shows 0 min, and the next loan is asked for after renewal_floor.
    const std::uint64_t expiry = expires.is_number_unsigned() ? expires.get<std::uint64_t>() : 0;
    const std::int64_t now = std::max<std::int64_t>(0, now_unix_millis());
    const std::int64_t left = static_cast<std::int64_t>(expiry) - now;
    task_line(fmt::format("lent {} as {}, expires at {} ms ({} min from now)", key,
                          fmt::join(entry.names, ", "), expiry, left > 0 ? left / 60'000 : 0));
    const json credential = lease.value("credential", json());
    for (const auto& name : entry.names)
      send_link_frame(json{
          {"type", "lend"},
          {"lease", json{{"credential", credential}, {"expires", expiry}, {"provider", name}}}});
    if (entry.restore_due) sign_in_notice(key, entry.label, "restored");
    entry.unreachable_told = false;
    entry.restore_due = false;
    entry.lent = true;
    // With 3,600,000 ms left and a margin of, say, 300,000, the next loan is asked for after
    // 3,300,000 ms. The floor keeps a short or expired lease from being renewed in a tight loop.
    const auto margin = std::chrono::milliseconds(left) - limits_.renewal_margin;
    wait_then_lend(key, entry, std::max(limits_.renewal_floor, margin));
  }

  void lend_failed(const std::string& key, LendingEntry& entry, const json& answer) {
    ++entry.attempts;
    const std::string kind = string_at(answer, "failure").value_or("Unreachable");
    const std::string error =
        string_at(answer, "error").value_or("this computer gave no answer for the loan");
    task_line(
        fmt::format("{} could not be lent (attempt {}, {}): {}", key, entry.attempts, kind, error));
    // Trying again on a timer cannot help while the sign-in is absent or expired, so these two
    // wait for a change of sign-ins instead. Resetting attempts starts the back-off afresh
    // afterwards.
    if (kind == "Missing" || kind == "Expired") {
      entry.unreachable_told = false;
      entry.restore_due = true;
      sign_in_notice(key, entry.label, kind == "Missing" ? "missing" : "expired");
      entry.attempts = 0;
      return wait_for_sign_in_then_lend(key);
    }
    const auto& retries = limits_.lend_retries;
    // The first failure uses retries[0], and failures past the end of the list stay on its last
    // delay: with three delays the fifth attempt uses retries[2]. attempts is at least 1 here, so
    // at - 1 wraps only for an empty list, which the call below tests for.
    const auto at = std::min<std::size_t>(static_cast<std::size_t>(entry.attempts), retries.size());
    // Two failures pass without a word to the session. The third sends one notice, and
    // unreachable_told holds back more until a lease succeeds or the sign-in is reported missing
    // or expired.
    if (entry.attempts >= 3 && !entry.unreachable_told) {
      entry.unreachable_told = true;
      entry.restore_due = true;
      sign_in_notice(key, entry.label, "unreachable");
    }
    wait_then_lend(key, entry, retries.empty() ? std::chrono::milliseconds(0) : retries[at - 1]);
  }

  // A wake-up (another request for a current loan) cancels the wait early.
  void wait_then_lend(const std::string& key, LendingEntry& entry,
                      std::chrono::milliseconds delay) {
    entry.wait = std::make_unique<asio::steady_timer>(io_, delay);
    auto self = this->shared_from_this();
    // The error code is left unread because a cancelled wait goes on to lend_cycle as well: that
    // renews the loan early or, after the end, removes the entry.
    entry.wait->async_wait([self, key](error_code) { self->lend_cycle(key); });
  }

  void wait_for_sign_in_then_lend(const std::string& key) {
    auto self = this->shared_from_this();
    ask_service("sign_in_change", json::object(), [self, key](const json& answer) {
      if (self->ended_ || !answer.is_object() || answer.contains("error"))
        return self->finish_lending(key);
      const auto provider = string_at(answer, "provider");
      // With "lagged" set the named provider is not relied on and the loan is simply tried. If the
      // sign-in is still absent, lend_failed leads back here.
      if (answer.value("lagged", false) || (provider && lending_key(*provider) == key))
        return self->lend_cycle(key);
      self->wait_for_sign_in_then_lend(key);
    });
  }

  void finish_lending(const std::string& key) { lending_.erase(key); }

  // Goes round until the key turns up: read the list afresh, test it, wait for a change, start
  // over. An error, a lost answer or the link's end stops it.
  void await_sign_in(const std::string& key, std::shared_ptr<AwaitingEntry> entry) {
    auto self = this->shared_from_this();
    with_lendable(
        [self, key, entry](ProviderSet lendable) {
          if (!entry->live) return;
          // The provider named by the last change counts as lendable even if the list just read
          // does not show it.
          if (entry->last_change) lendable.insert(lending_key(*entry->last_change));
          if (self->ended_) return self->finish_awaiting(key, entry);
          if (lendable.contains(key)) {
            // The wait is closed before its names are handed on, so decide_lease finds no waiting
            // entry. The first name starts the loan and the others join it.
            self->finish_awaiting(key, entry);
            self->task_line(fmt::format("{} is known here now; lending it", key));
            for (const auto& name : entry->names) self->handle_lease_request(name, lendable);
            return;
          }
          self->ask_service("sign_in_change", json::object(),
                            [self, key, entry](const json& answer) {
                              if (!entry->live) return;
                              if (self->ended_ || !answer.is_object() || answer.contains("error"))
                                return self->finish_awaiting(key, entry);
                              entry->last_change = string_at(answer, "provider");
                              self->await_sign_in(key, entry);
                            });
        },
        true);
  }

  void finish_awaiting(const std::string& key, const std::shared_ptr<AwaitingEntry>& entry) {
    entry->live = false;
    // The entry is compared and not just the key, so a late callback cannot remove a newer wait
    // under the same key.
    if (auto found = awaiting_.find(key); found != awaiting_.end() && found->second == entry)
      awaiting_.erase(found);
  }

  // ---- tools run on this machine ------------------------------------------------------------
  void run_mac_tool(const json& request) {
    // Each branch ends in send_tool_result, at once or when an ask is answered, and unknown names
    // get a refusal. A missing id or name becomes an empty string and does not drop the request.
    // The continuations copy what they need from these locals.
    const std::string call = string_at(request, "id").value_or("");
    const std::string name = string_at(request, "name").value_or("");
    const json arguments =
        request.is_object() && request.contains("arguments") ? request["arguments"] : json();
    if (name == "permission") return run_permission(call, arguments);
    if (name == "ask_user_question") {
      auto asks = std::make_shared<std::vector<QuestionAsk>>(question_asks(call, arguments));
      return ask_questions(call, asks, 0, std::make_shared<Answered>());
    }
    if (name == "workspace_corpus") return run_corpus(call, arguments);
    if (name == "workflow_request") return run_workflow_request(call, arguments);
    if (name == "route") return run_route(call, arguments);
    if (name == "review_result") return run_review(call, arguments);
    if (name == "project_notes" && !is_notes_read(arguments))
      return send_tool_result(call, {json{{"error", kProjectNotesReadOnly}}.dump(), true});
    if (name == "agent_definition" || name == "project_notes")
      return run_on_this_machine(call, name, arguments);
    send_tool_result(call, refused_tool(name));
  }

  // An absent op is not a read, so the request is refused like a write.
  static bool is_notes_read(const json& arguments) {
    const auto op = string_at(arguments, "op");
    return op == "list" || op == "read" || op == "search";
  }

  // A tool that reads this machine's files, run by the application.
  void run_on_this_machine(const std::string& call, const std::string& name,
                           const json& arguments) {
    auto self = this->shared_from_this();
    ask_service(
        "mac_tool", json{{"tool", name}, {"arguments", arguments}},
        [self, call](const json& answer) {
          const auto text = string_at(answer, "text");
          if (!text) return self->send_tool_result(call, {std::string(kToolCancelled), true});
          self->send_tool_result(call, {*text, answer.value("isError", json()) == json(true)});
        });
  }

  void run_corpus(const std::string& call, const json& arguments) {
    const json request{{"arguments", arguments.is_object() && arguments.contains("arguments")
                                         ? arguments["arguments"]
                                         : json::object()},
                       {"operation", arguments.is_object() && arguments.contains("operation")
                                         ? arguments["operation"]
                                         : json()},
                       {"quorvel", "workspace_corpus"}};
    auto self = this->shared_from_this();
    // The request travels as the title of a select line with the single option "Query". This ask
    // is unsigned, unlike the workflow and permission asks.
    plain_ask("corpus:" + call, "select", request.dump(), std::vector<std::string>{"Query"},
              [self, call](const json& answer) {
                const auto value = answer_value(answer);
                self->send_tool_result(call,
                                       value ? MacToolOutcome{*value, false}
                                             : MacToolOutcome{std::string(kCorpusCancelled), true});
              });
  }

  void run_workflow_request(const std::string& call, const json& arguments) {
    const auto op = string_at(arguments, "op");
    if (!op || std::ranges::find(kWorkflowOperations, *op) == kWorkflowOperations.end())
      return send_tool_result(call, {json{{"error", kUnknownWorkflowOperation}}.dump(), false});
    // op was found as a string, so arguments is an object and can take keys. The three keys below
    // are written after the copy and replace values the agent sent under the same names.
    json payload = arguments;
    payload["quorvel"] = "workflow";
    payload["v"] = 1;
    payload["scopeId"] = scope_id_;
    auto self = this->shared_from_this();
    signed_ask("wf:" + call, {"Continue"}, payload, [self, call](const json& answer) {
      // A cancelled request is reported as JSON with an "error" key while isError stays false, the
      // same form as for an unknown operation.
      const auto value = answer_value(answer);
      self->send_tool_result(call,
                             {value ? *value : json{{"error", kWorkflowCancelled}}.dump(), false});
    });
  }

  // The judge's "decision" for one hook's question; null for none.
  void ask_judge(const std::string& call, std::string_view set, json state,
                 std::function<void(const json&)> done) {
    const json payload{{"quorvel", "workflow"},
                       {"v", 1},
                       {"op", "judge"},
                       {"set", std::string(set)},
                       {"state", std::move(state)}};
    // The set is part of the id because one review can ask the judge twice for the same call,
    // first "guardrail" and then "result_relevance".
    signed_ask(fmt::format("judge:{}:{}", call, set), {"Continue"}, payload,
               [done = std::move(done)](const json& answer) {
                 const auto value = answer_value(answer);
                 const json reply = value ? json::parse(*value, nullptr, false) : json();
                 if (!reply.is_object() || !reply.contains("decision")) return done(json());
                 done(reply["decision"]);
               });
  }

  // The first step that changes the result ends the review; {} keeps it.
  void run_review(const std::string& call, const json& arguments) {
    const std::string tool = string_at(arguments, "tool").value_or("");
    const json content =
        arguments.is_object() && arguments.contains("content") && arguments["content"].is_array()
            ? arguments["content"]
            : json::array();
    const json input = arguments.is_object() ? arguments.value("input", json()) : json();
    auto self = this->shared_from_this();
    // changed answers with new content and stops the review; relevance, below, hands over to its
    // last step. Both own copies of what they need, since they may run after this call has
    // returned.
    auto changed = [self, call](json list) {
      self->send_tool_result(call, {json{{"content", std::move(list)}}.dump(), false});
    };
    if (tool == "read")
      if (auto explained = review_undecodable_image(input, content)) return changed(*explained);
    const std::string text = result_text(content);
    auto relevance = [self, call, tool, content, input, text,
                      goal = string_at(arguments, "goal").value_or("")] {
      self->review_relevance(call, tool, goal, input, content, text);
    };
    // Tools that are not guarded, and texts under 40 UTF-16 units, skip both instruction steps.
    if (!is_guarded_tool(tool) || text::count_utf16(text) < kInstructionMinUnits)
      return relevance();
    ask_service("instruction_check", json{{"text", text}},
                [self, call, content, text, relevance, changed](const json& answer) {
                  if (!answer.is_object() || answer.value("instruction", json()) != json(true))
                    return relevance();
                  // The session's own check decides whether the judge is asked at all. The judge
                  // sees at most 12,000 characters, while marked_content works on the whole
                  // content.
                  self->ask_judge(call, "guardrail", json{{"text", first_chars(text, 12'000)}},
                                  [content, relevance, changed](const json& decision) {
                                    const auto line = string_at(decision, "line");
                                    // A flag without a line to show changes nothing, and the
                                    // review goes on to relevance.
                                    if (decision.is_object() &&
                                        decision.value("flag", json()) == json(true) && line &&
                                        !line->empty())
                                      return changed(marked_content(content, *line));
                                    relevance();
                                  });
                });
  }

  void review_relevance(const std::string& call, const std::string& tool, const std::string& goal,
                        const json& input, const json& content, const std::string& text) {
    std::optional<std::vector<std::string>> chunks;
    // chunks stays unset for a tool that is not filtered, for an empty goal or when chunk_result
    // gives none; the result is then kept without asking the judge.
    if (is_filtered_tool(tool) && !goal.empty()) chunks = chunk_result(text);
    if (!chunks) return send_tool_result(call, {"{}", false});
    const json state{
        {"goal", first_chars(goal, 2'000)},
        {"call", first_chars(fmt::format("{} {}", tool, summarize_tool_input(input)), 1'000)},
        {"chunks", *chunks}};
    auto self = this->shared_from_this();
    // state already holds its own copy of the chunks, so the vector can move into the callback,
    // which needs the same pieces to leave some out.
    ask_judge(call, "result_relevance", state,
              [self, call, content, chunks = std::move(*chunks)](const json& decision) {
                std::optional<std::string> shorter;
                if (decision.is_object() && decision.contains("elide"))
                  shorter = elide_chunks(chunks, decision["elide"]);
                if (!shorter) return self->send_tool_result(call, {"{}", false});
                self->send_tool_result(
                    call, {json{{"content", filtered_content(content, *shorter)}}.dump(), false});
              });
  }

  void run_route(const std::string& call, const json& arguments) {
    auto self = this->shared_from_this();
    const json state{
        {"message", first_chars(string_at(arguments, "message").value_or(""), 6000)},
        {"previous", first_chars(string_at(arguments, "previous").value_or(""), 3000)}};
    ask_service("route_model", json::object(), [self, call, state](const json& answer) {
      const std::string route = string_at(answer, "routeModel").value_or("");
      // Split at the first slash: "a/b/c" is provider "a" and model "b/c". Without a slash, or
      // with nothing on one side of it, the judge is not asked and the answer is {}.
      const auto slash = route.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == route.size())
        return self->send_tool_result(call, {"{}", false});
      json model{{"provider", route.substr(0, slash)}, {"modelId", route.substr(slash + 1)}};
      self->ask_judge(call, "route", state, [self, call, model](const json& decision) {
        // Only a clear true names the other model; a null decision or another value answers {}.
        const bool cheap = decision.is_object() && decision.value("cheap", json()) == json(true);
        self->send_tool_result(call, {cheap ? json{{"model", model}}.dump() : "{}", false});
      });
    });
  }

  void run_permission(const std::string& call, const json& arguments) {
    // Noted before the ask goes out, so that a cancel or the link's end can name the agent in its
    // notice. The answer's callback removes the note, which does nothing if a withdrawal already
    // did.
    permission_asks_[call] = permission_agent(arguments);
    auto self = this->shared_from_this();
    signed_ask("mac:" + call, {"Allow", "Deny"}, permission_payload(call, arguments),
               [self, call, arguments](const json& answer) {
                 self->permission_asks_.erase(call);
                 self->send_tool_result(call, {permission_result(answer, arguments).dump(), false});
               });
  }

  using Answered = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Asks one question at a time: each answer starts the next, and the shared vectors live on in
  // the callbacks between them. A cancel is recorded like an answer and does not stop the rest. An
  // empty list gives the result at once.
  void ask_questions(const std::string& call, std::shared_ptr<std::vector<QuestionAsk>> asks,
                     std::size_t next, std::shared_ptr<Answered> answered) {
    if (next == asks->size())
      return send_tool_result(call, {questions_answer_text(*answered), false});
    const auto& ask = (*asks)[next];
    auto self = this->shared_from_this();
    plain_ask(ask.id, ask.method, ask.title, ask.options,
              [self, call, asks, next, answered](const json& answer) {
                answered->emplace_back((*asks)[next].question, answer_value(answer));
                self->ask_questions(call, asks, next + 1, answered);
              });
  }

  void send_tool_result(const std::string& call, const MacToolOutcome& outcome) {
    send_link_frame(json{{"type", "mac_tool_result"},
                         {"callId", call},
                         {"content", json::array({json{{"type", "text"}, {"text", outcome.text}}})},
                         {"isError", outcome.is_error}});
  }

  // ---- the end --------------------------------------------------------------------------------
  void end(LinkEnd kind, std::string text) {
    // The first cause wins. Later calls, such as those from a queue that runs over budget during
    // the steps below, return here.
    if (ended_) return;
    ended_ = true;
    result_ = kind;
    stop_signal_.cancel();
    log_line(config_.label, fmt::format("link ended: {}", text));
    socket_lines_.clear();
    socket_bytes_ = 0;
    ping_timer_.cancel();
    reauth_timer_.cancel();
    // Lending and waiting tasks see `ended_` at their next step.
    for (auto& [key, entry] : lending_)
      if (entry->wait) entry->wait->cancel();
    auto permissions = std::move(permission_asks_);
    permission_asks_.clear();
    // The notices are queued while client_open_ is still true, so they reach the queue before it
    // is shut below. The map was moved out first, so the loop runs over a list that nothing else
    // changes.
    for (const auto& [call, agent] : permissions) permission_cancelled(call, agent);
    auto asks = std::move(link_asks_);
    link_asks_.clear();
    for (auto& [id, responder] : asks) {
      withdrawn_asks_.insert(id);
      // Posted and not called: the callbacks run after this function has finished, find ended_ set
      // and wind down their own loops.
      asio::post(io_, [responder = std::move(responder)] { responder(kCancelled); });
    }
    // The session reads what was queued, then the end of its stream.
    draining_ = true;
    // With a write under way this returns at once, and the write's completion goes on through the
    // queue and closes the output after the last line.
    if (client_open_) write_client();
    // A session that no longer reads does not keep the program from ending.
    auto self = this->shared_from_this();
    drain_timer_.expires_after(limits_.close_wait);
    drain_timer_.async_wait([self](error_code ec) {
      if (!ec) self->output_.close();
    });
    // From here no new line is accepted for the session, while those queued before still go out.
    client_open_ = false;
    input_.close();
    if (!socket_writing_) close_socket();
  }

  asio::io_context& io_;
  Ws ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer reauth_timer_;
  asio::steady_timer close_timer_;
  asio::steady_timer drain_timer_;
  asio::signal_set stop_signal_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  AgentLinkConfig config_;
  AgentLinkTarget target_;
  LinkLimits limits_;
  websocket::response_type response_;
  beast::flat_buffer frame_;
  // The dynamic buffer of a pending read refers to this string, so only the read's handler may
  // change it.
  std::string input_buffer_;

  bool running_ = false;
  bool ended_ = false;
  bool closing_ = false;
  bool reauth_ = false;
  bool close_turn_check_ = false;
  LinkEnd result_ = LinkEnd::kMacClosed;
  std::uint64_t token_stamp_ = 0;

  std::deque<std::string> client_lines_;
  std::size_t client_bytes_ = 0;
  // Cleared by a failed write or near the close of end, and not by ended_ itself, so that last
  // notices can still be queued.
  bool client_open_ = true;
  bool client_writing_ = false;
  bool draining_ = false;

  std::deque<std::string> socket_lines_;
  std::size_t socket_bytes_ = 0;
  bool socket_open_ = true;
  bool socket_writing_ = false;
  bool ping_due_ = false;

  std::uint64_t frame_counter_ = 1;
  std::uint64_t link_sequence_ = 0;
  std::uint64_t service_counter_ = 1;
  // One id for the life of the link; workflow requests carry it as scopeId.
  const std::string scope_id_ = uuid_v4();
  std::map<std::string, std::shared_ptr<LendingEntry>> lending_;
  std::map<std::string, std::shared_ptr<AwaitingEntry>> awaiting_;
  std::set<std::string> refused_;
  bool refused_closed_ = false;
  std::map<std::string, Answer> link_asks_;
  std::map<std::string, std::optional<std::string>> permission_asks_;
  std::set<std::string> withdrawn_asks_;
};

template <typename Ws, typename... WsArgs>
LinkEnd run_with(const AgentLinkConfig& config, const AgentLinkTarget& target, int input_fd,
                 int output_fd, const LinkLimits& limits, WsArgs&... ws_args) {
  // Declared before the link, so the link's timers and streams are destroyed while their
  // io_context still exists. run returns once no operation is pending, which is why the ending
  // paths cancel timers and close descriptors.
  asio::io_context io;
  auto link =
      std::make_shared<Link<Ws>>(io, config, target, input_fd, output_fd, limits, ws_args...);
  link->start();
  io.run();
  return link->result();
}

}  // namespace

bool offers_capability(std::string_view header_value, std::string_view word) {
  // One byte outside printable ASCII, the tab aside, makes the whole header offer nothing, and not
  // just the piece it stands in.
  for (char c : header_value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte > 0x7E) return false;
  }
  // Pieces are compared whole after trimming: "a, bc" offers "bc" but not "b".
  while (!header_value.empty()) {
    const auto comma = header_value.find(',');
    const auto piece = text::trim(header_value.substr(0, comma));
    if (piece == word) return true;
    if (comma == std::string_view::npos) break;
    header_value.remove_prefix(comma + 1);
  }
  return false;
}

// Code 1000 without a reason gives "the agent closed the socket (1000)"; with the reason "bye" it
// ends in "(1000: bye)". Without a code the reason is not shown, as a close frame has no place for
// one then.
std::string agent_closed_text(std::optional<std::uint16_t> code, std::string_view reason) {
  if (!code) return "the agent closed the socket";
  if (reason.empty()) return fmt::format("the agent closed the socket ({})", *code);
  return fmt::format("the agent closed the socket ({}: {})", *code, reason);
}

LinkEnd run_agent_link(const AgentLinkConfig& config, int input_fd, int output_fd,
                       const LinkLimits& limits) {
  auto target = agent_link_target(config.address);
  // An address that does not parse is logged and reported as kUnusable before a connection is
  // tried.
  if (!target) {
    log_line(config.label, target.error().text());
    return LinkEnd::kUnusable;
  }
  if (target->tls) {
    // This local lives through run_with, which returns only when the link is over, so the stream
    // can use it by reference.
    asio::ssl::context tls = agent_link_tls_config();
    return run_with<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        config, *target, input_fd, output_fd, limits, tls);
  }
  return run_with<websocket::stream<beast::tcp_stream>>(config, *target, input_fd, output_fd,
                                                        limits);
}

}  // namespace quorvel::sandbox
