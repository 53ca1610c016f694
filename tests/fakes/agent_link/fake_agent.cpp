/*
 * Runs a WebSocket server on a loopback port with its own thread, and lets other threads script it
 * and see what reached it. An accept loop gives each socket to a Connection, which reads the
 * upgrade request, refuses or accepts it, then reads frames until an error. Connection's queue and
 * flags have no lock because they are touched on the io_context's thread alone; FakeAgent's send,
 * close and drop get there by posting. What callers observe is changed through State::note, under
 * the mutex. Pending handlers own their Connection, and State keeps only a weak_ptr to the latest
 * open one.
 */
#include "fake_agent.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using nlohmann::json;

class Connection;

struct FakeAgent::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Holding these sockets keeps the connections open, so the client sees silence and not a close.
  std::vector<std::shared_ptr<tcp::socket>> stalled;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> received;
  std::string target;
  std::string authorization;
  int opened = 0;
  int handshakes = 0;
  int pings = 0;
  bool closed_by_peer = false;
  std::weak_ptr<Connection> current;

  // Runs the change under the mutex, then wakes the waiting calls, which test their conditions
  // again. The change must not call anything that takes this mutex.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(FakeAgent::State* state, tcp::socket socket) : state_(state), ws_(std::move(socket)) {}

  void start() {
    auto self = shared_from_this();
    // The request is read as plain HTTP first, so that its target and token can be recorded and a
    // refusal can carry any status. The parsed request is later passed to async_accept, since its
    // bytes have left the socket.
    http::async_read(ws_.next_layer().socket(), buffer_, request_,
                     [self](error_code ec, std::size_t) {
                       if (ec) return;
                       self->handshake();
                     });
  }

  void send(std::string text) {
    outgoing_.push_back(std::move(text));
    write();
  }

  void close(std::uint16_t code, std::string reason) {
    closing_ = true;
    auto self = shared_from_this();
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self](error_code) {});
  }

  void drop() {
    error_code ignored;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
  }

 private:
  void handshake() {
    auto& options = state_->options;
    int refusal = options.refuse_status;
    // The turn is taken and the counter raised under one lock. With handshake_statuses {503, 0},
    // turn 0 is refused with 503, turn 1 is taken, and turn 2 is past the list and taken too. A
    // nonzero refuse_status wins over the list.
    state_->note([&] {
      state_->target = std::string(request_.target());
      state_->authorization = std::string(request_[http::field::authorization]);
      const auto turn = static_cast<std::size_t>(state_->handshakes++);
      if (refusal == 0 && turn < options.handshake_statuses.size())
        refusal = options.handshake_statuses[turn];
    });
    if (options.stall_handshake) return;
    const bool authorised = request_[http::field::authorization] == "Bearer " + options.token;
    if (refusal != 0 || !authorised || !websocket::is_upgrade(request_)) {
      // The response is shared with the handler because async_write only refers to it, and it must
      // last until the write ends. A wrong token or a request that is no upgrade gets 401 when no
      // other status was chosen; 11 stands for HTTP/1.1.
      auto response = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(refusal != 0 ? refusal : 401), 11);
      response->body() = "refused";
      response->prepare_payload();
      auto self = shared_from_this();
      http::async_write(ws_.next_layer().socket(), *response,
                        [self, response](error_code, std::size_t) {
                          error_code ignored;
                          self->ws_.next_layer().socket().close(ignored);
                        });
      return;
    }
    const auto capabilities = options.capabilities;
    ws_.set_option(
        websocket::stream_base::decorator([capabilities](websocket::response_type& response) {
          if (capabilities) response.set("x-quorvel-agent", *capabilities);
        }));
    // Beast calls this from within a read, so pings are counted only while read() keeps one
    // pending. It captures the state and not the Connection, which would otherwise own itself
    // through ws_.
    ws_.control_callback([state = state_](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) state->note([&] { ++state->pings; });
    });
    auto self = shared_from_this();
    ws_.async_accept(request_, [self](error_code ec) {
      if (ec) return;
      // A newer link takes the place of the older one as current; the older one stays open and
      // keeps reading, but send, close and drop no longer reach it.
      self->state_->note([&] {
        ++self->state_->opened;
        self->state_->current = self;
      });
      self->ws_.text(true);
      // These lines are queued before the first read and before a posted send can run, so they
      // precede every answer and scripted line.
      for (const auto& line : self->state_->options.on_open) self->send(line);
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    ws_.async_read(frames_, [self](error_code ec, std::size_t) {
      if (ec) {
        // A connection that is merely cut ends the read with a different error and leaves the flag
        // as it was.
        if (ec == websocket::error::closed)
          self->state_->note([&] { self->state_->closed_by_peer = true; });
        return;
      }
      std::string text = beast::buffers_to_string(self->frames_.data());
      // Beast appends to the buffer, so without this the next frame would arrive with the old text
      // in front of it.
      self->frames_.consume(self->frames_.size());
      self->state_->note([&] { self->state_->received.push_back(text); });
      // The frame is recorded before the callback runs, and the callback runs on the server's
      // thread without the mutex, so it may call received().
      if (self->state_->options.answer) {
        const json frame = json::parse(text, nullptr, false);
        for (auto& line : self->state_->options.answer(frame.is_discarded() ? json() : frame))
          self->send(line);
      }
      self->read();
    });
  }

  // Keeps one write in flight, as Beast requires: send() starts it if none is running, and each
  // completion starts the next, in queue order. The text stays at the front of the deque until its
  // write ends, because the buffer points into it. Once closing_ is set, lines still queued are
  // not sent.
  void write() {
    if (writing_ || outgoing_.empty() || closing_) return;
    writing_ = true;
    auto self = shared_from_this();
    ws_.async_write(asio::buffer(outgoing_.front()), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      self->outgoing_.pop_front();
      if (!ec) self->write();
    });
  }

  // The server's state outlives every connection: they go with its io_context.
  FakeAgent::State* state_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer frames_;
  http::request<http::string_body> request_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool closing_ = false;
};

namespace {

// Takes one connection and then arms itself again; an error, such as a closed acceptor, ends the
// loop.
void accept(FakeAgent::State* state) {
  state->acceptor.async_accept([state](error_code ec, tcp::socket socket) {
    if (ec) return;
    if (state->options.stall_handshake)
      state->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    if (!state->options.stall_handshake)
      std::make_shared<Connection>(state, std::move(socket))->start();
    accept(state);
  });
}

// Runs the action on the server's thread with the latest open link. The link is looked up when the
// posted work runs, not when the caller asks, and the action is dropped if that link is gone.
template <typename Action>
void on_current(FakeAgent::State* state, Action action) {
  asio::post(state->io, [state, action]() mutable {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(state->mutex);
      connection = state->current.lock();
    }
    if (connection) action(*connection);
  });
}

}  // namespace

std::unique_ptr<FakeAgent> FakeAgent::start(Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // Port 0 lets the system pick a free one, which base_url() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol());
  state->acceptor.set_option(asio::socket_base::reuse_address(true));
  state->acceptor.bind(endpoint);
  state->acceptor.listen();
  // The first accept must be pending before the thread starts, since run() returns at once when it
  // has no work.
  accept(state.get());
  state->thread = std::thread([raw = state.get()] { raw->io.run(); });
  return std::unique_ptr<FakeAgent>(new FakeAgent(state));
}

FakeAgent::~FakeAgent() {
  asio::post(state_->io, [state = state_.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->stalled.clear();
  });
  // Makes run() return without waiting for pending reads. After the join no handler can touch the
  // state; those left over are destroyed unrun with the io_context, and release their Connections.
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string FakeAgent::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

void FakeAgent::send(std::string text) {
  on_current(state_.get(),
             [text = std::move(text)](Connection& c) mutable { c.send(std::move(text)); });
}
void FakeAgent::close(std::uint16_t code, std::string reason) {
  on_current(state_.get(), [code, reason = std::move(reason)](Connection& c) mutable {
    c.close(code, std::move(reason));
  });
}
void FakeAgent::drop() {
  on_current(state_.get(), [](Connection& c) { c.drop(); });
}

std::vector<std::string> FakeAgent::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

// Looks at frames from the first one recorded, so one that came before the call also counts. The
// index outlives each wake-up, so no frame is matched twice. The match runs with the mutex held
// and must not call this object's locking members. Gives nothing at the deadline.
std::optional<json> FakeAgent::wait_for(const std::function<bool(const json&)>& match,
                                        std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  std::size_t seen = 0;
  std::optional<json> found;
  state_->changed.wait_for(lock, deadline, [&] {
    for (; seen < state_->received.size(); ++seen) {
      const json frame = json::parse(state_->received[seen], nullptr, false);
      if (!frame.is_discarded() && match(frame)) {
        found = frame;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string FakeAgent::last_target() const {
  std::lock_guard lock(state_->mutex);
  return state_->target;
}
std::string FakeAgent::last_authorization() const {
  std::lock_guard lock(state_->mutex);
  return state_->authorization;
}
int FakeAgent::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}
int FakeAgent::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}
int FakeAgent::pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}
// The flag is never cleared, so a close on any earlier link satisfies this at once.
bool FakeAgent::wait_closed_by_peer(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->closed_by_peer; });
}

// The frame must be an object, as value() throws on anything else, null included. A frame
// {"id":"7","type":"get_state"} with null data gives command "get_state", id "7" and success true,
// with no "data" key.
std::string agent_response(const json& frame, const json& data) {
  json response{{"type", "response"}, {"command", frame.value("type", "")}, {"success", true}};
  if (frame.contains("id")) response["id"] = frame["id"];
  if (!data.is_null()) response["data"] = data;
  return response.dump();
}

}  // namespace quorvel::testing
