#include "platform/shell/bridge/loopback_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <list>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/log_targets.h"

namespace quorvel::shell::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kServerName = "quorvel-bridge";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Children are started with every descriptor above 2 closed; this keeps a
// connection from leaking into anything started another way.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool out_of_descriptors(const beast::error_code& error) {
  return error == asio::error::no_descriptors ||
         error == beast::errc::too_many_files_open_in_system;
}

// A descriptor held back for the moment the process has none left: freed,
// it lets the server take the connection that waits, rather than leave it
// in the backlog until something else lets a descriptor go.
int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(RequestHandler request_handler, ServerLimits server_limits, Vouch vouch_for)
      : handler(std::move(request_handler)),
        vouch(std::move(vouch_for)),
        limits(server_limits),
        acceptor(io),
        retry(io) {}
  ~Core() {
    if (reserve >= 0) ::close(reserve);
  }

  void accept_next();
  void admit(tcp::socket socket);
  void after_failed_accept(const beast::error_code& error);
  // Closes the connection not vouched for that has waited longest; false when there is none.
  bool close_oldest_pending();
  // Makes room for one more WebSocket by closing the ones open longest.
  void make_room_for_socket();

  RequestHandler handler;
  Vouch vouch;
  const ServerLimits limits;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> sockets{0};
  // Answers handed to the server and not yet written or dropped.
  std::atomic<std::size_t> answers_owed{0};
  // Connections not vouched for that wait on their client, longest first
  // (server thread). Each connection removes itself when it leaves.
  std::list<std::weak_ptr<Connection>> pending;
  // Open WebSockets, oldest first (server thread); each removes itself.
  std::list<std::weak_ptr<SocketSession>> open_sockets;
  int reserve = -1;
  // Whether the last accept failed (said once, not at every retry).
  bool accept_failing = false;
  // Destroyed first: queued handlers (and the connections they hold) go
  // with it, while the members above are still there.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// One open WebSocket on the server's thread.
class SocketSession : public std::enable_shared_from_this<SocketSession> {
 public:
  SocketSession(Core& core, beast::tcp_stream stream, SocketCallbacks callbacks)
      : core_(core), socket_(std::move(stream)), callbacks_(std::move(callbacks)) {
    ++core_.sockets;
  }
  ~SocketSession() {
    if (place_) core_.open_sockets.erase(*place_);
    --core_.sockets;
  }

  void start(http::request<http::string_body> request) {
    core_.make_room_for_socket();
    place_ = core_.open_sockets.insert(core_.open_sockets.end(), weak_from_this());
    request_ = std::move(request);
    beast::get_lowest_layer(socket_).expires_never();
    auto timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeout.idle_timeout = core_.limits.socket_idle_timeout;
    socket_.set_option(timeout);
    socket_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, kServerName);
    }));
    socket_.read_message_max(core_.limits.max_incoming_message_bytes);
    socket_.async_accept(request_, [self = shared_from_this()](beast::error_code error) {
      if (error) return;
      self->open_ = true;
      if (self->callbacks_.opened) {
        self->callbacks_.opened(
            std::make_shared<WebSocket>(self->core_.shared_from_this(), self->weak_from_this()));
      }
      self->read();
    });
  }

  void send(std::string frame) {
    if (!open_) return;
    queued_bytes_ += frame.size();
    if (queued_bytes_ > core_.limits.max_queued_bytes) {
      log::warn(log::kAppLogTarget, "[bridge] closing a page socket that stopped reading");
      finish();
      return;
    }
    outgoing_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void close() { finish(); }

  bool is_open() const { return open_.load(); }
  // Until it is closed, also while its handshake is under way (server thread).
  bool holds_socket() const { return beast::get_lowest_layer(socket_).socket().is_open(); }

 private:
  // Reading finds the end of the socket, and the page's heartbeat.
  void read() {
    socket_.async_read(
        incoming_, [self = shared_from_this()](beast::error_code error, std::size_t) {
          if (error) {
            self->finish();
            return;
          }
          if (self->socket_.got_text() && self->open_ && self->callbacks_.received) {
            self->callbacks_.received(beast::buffers_to_string(self->incoming_.data()));
          }
          self->incoming_.consume(self->incoming_.size());
          self->read();
        });
  }

  void write_next() {
    writing_ = true;
    socket_.text(true);
    socket_.async_write(asio::buffer(outgoing_.front()),
                        [self = shared_from_this()](beast::error_code error, std::size_t) {
                          self->writing_ = false;
                          if (!self->outgoing_.empty()) {
                            self->queued_bytes_ -= self->outgoing_.front().size();
                            self->outgoing_.pop_front();
                          }
                          if (error) {
                            self->finish();
                            return;
                          }
                          if (self->open_ && !self->outgoing_.empty()) self->write_next();
                        });
  }

  // Whatever ended the socket (either side, an error, a time-out, a client
  // too slow), its connection is closed here: a WebSocket stream that failed
  // leaves its connection open, and a socket marked closed but left open
  // would be silent to a page that still waits on it.
  void finish() {
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().close(ignored);
    if (!open_.exchange(false)) return;
    // The frame being written stays until its write has ended.
    while (outgoing_.size() > (writing_ ? 1u : 0u)) outgoing_.pop_back();
    queued_bytes_ = outgoing_.empty() ? 0 : outgoing_.front().size();
    if (callbacks_.closed) callbacks_.closed();
  }

  Core& core_;
  websocket::stream<beast::tcp_stream> socket_;
  SocketCallbacks callbacks_;
  http::request<http::string_body> request_;
  beast::flat_buffer incoming_;
  std::deque<std::string> outgoing_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  std::atomic<bool> open_{false};
  std::optional<std::list<std::weak_ptr<SocketSession>>::iterator> place_;
};

// One HTTP connection: requests one at a time, each answered before the next is read.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {
    ++core_.connections;
  }
  ~Connection() {
    leave_line();
    --core_.connections;
  }

  void read_next() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_.limits.max_header_bytes));
    parser_->body_limit(core_.limits.max_body_bytes);
    if (vouched_) {
      stream_.expires_after(core_.limits.idle_timeout);
    } else {
      join_line();
      stream_.expires_after(core_.limits.request_timeout);
    }
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->on_header(error);
                            });
  }

  // `owed`: the answer was counted in `answers_owed`, to be settled once written.
  void answer(HttpResponse response, bool owed = false) {
    if (answered_) {
      if (owed) --core_.answers_owed;
      return;
    }
    answered_ = true;
    if (response.file && !head_) return answer_file(std::move(response), owed);
    auto message = std::make_shared<http::response<http::string_body>>();
    fill_head(*message, response);
    message->body() = std::move(response.body);
    message->prepare_payload();
    // A HEAD answer carries the length of the body it leaves out.
    if (response.file) message->content_length(response.file->length);
    if (head_) message->body().clear();
    stream_.expires_after(core_.limits.idle_timeout);
    http::async_write(
        stream_, *message,
        [self = shared_from_this(), message, written = std::move(response.written), owed](
            beast::error_code error, std::size_t) { self->after_answer(error, written, owed); });
  }

  template <class Message>
  void fill_head(Message& message, const HttpResponse& response) const {
    message.version(version_);
    message.result(static_cast<unsigned>(response.status));
    message.set(http::field::server, kServerName);
    for (const auto& [name, value] : response.headers) {
      if (lower(name) == "content-type") continue;
      message.insert(name, value);
    }
    if (!response.content_type.empty())
      message.set(http::field::content_type, response.content_type);
    message.set(http::field::cache_control, "no-store");
    message.keep_alive(keep_alive_);
  }

  void after_answer(const beast::error_code& error, const std::function<void()>& written,
                    bool owed) {
    if (owed) --core_.answers_owed;
    if (!error && written) written();
    if (error) return;
    if (!keep_alive_) {
      linger();
      return;
    }
    read_next();
  }

  // A file's part: the head, then one piece at a time, each read only once
  // the one before has been written, so at most a piece is held per answer.
  struct FileAnswer {
    explicit FileAnswer(FilePart file_part)
        : part(std::move(file_part)), serializer(message), piece(kFilePiece) {}
    static constexpr std::size_t kFilePiece = 256 * 1024;
    FilePart part;
    http::response<http::buffer_body> message;
    http::response_serializer<http::buffer_body> serializer;
    std::vector<char> piece;
    std::uint64_t sent = 0;
    std::function<void()> written;
  };

  void answer_file(HttpResponse response, bool owed) {
    auto state = std::make_shared<FileAnswer>(std::move(*response.file));
    fill_head(state->message, response);
    state->message.content_length(state->part.length);
    state->message.body().data = nullptr;
    state->message.body().more = true;
    state->written = std::move(response.written);
    stream_.expires_after(core_.limits.idle_timeout);
    http::async_write_header(
        stream_, state->serializer,
        [self = shared_from_this(), state, owed](beast::error_code error, std::size_t) {
          if (error) return self->after_answer(error, state->written, owed);
          self->write_file_piece(state, owed);
        });
  }

  void write_file_piece(const std::shared_ptr<FileAnswer>& state, bool owed) {
    auto& body = state->message.body();
    auto got = read_file_piece(state->part, state->sent, state->piece.data(), state->piece.size());
    if (!got) {
      // The length is already promised: the client must see the answer cut.
      log::warn(log::kAppLogTarget, "[bridge] a file answer stopped: {}", got.error().text());
      beast::error_code ignored;
      stream_.socket().close(ignored);
      return after_answer(asio::error::broken_pipe, state->written, owed);
    }
    state->sent += *got;
    body.data = *got ? state->piece.data() : nullptr;
    body.size = *got;
    body.more = *got != 0;
    stream_.expires_after(core_.limits.idle_timeout);
    http::async_write(
        stream_, state->serializer,
        [self = shared_from_this(), state, owed](beast::error_code error, std::size_t) {
          if (error == http::error::need_buffer) error = {};
          if (error || state->serializer.is_done())
            return self->after_answer(error, state->written, owed);
          self->write_file_piece(state, owed);
        });
  }

  // After the last answer: no more is sent, and what the client still sends
  // (the rest of a refused body) is read and dropped for a moment, so that
  // closing does not reset the connection before the client has read the answer.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    join_line();
    discard();
  }

  void discard() {
    discarded_.consume(discarded_.size());
    stream_.async_read_some(discarded_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              if (!error) self->discard();
                            });
  }

  void accept_socket(SocketCallbacks callbacks) {
    if (answered_) return;
    if (!upgrade_) {
      answer(HttpResponse{
          400, "text/plain; charset=utf-8", "This is not a WebSocket request.", {}, {}, {}});
      return;
    }
    answered_ = true;
    auto session = std::make_shared<SocketSession>(core_, std::move(stream_), std::move(callbacks));
    session->start(std::move(*upgrade_));
  }

  // The exchange was dropped unanswered: the connection ends.
  void drop() {
    if (answered_) return;
    answered_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Makes room for another connection: what this one waits for ends with an error.
  void evict() {
    leave_line();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void join_line() {
    if (place_) return;
    place_ = core_.pending.insert(core_.pending.end(), weak_from_this());
  }

  void leave_line() {
    if (!place_) return;
    core_.pending.erase(*place_);
    place_.reset();
  }

  void on_header(beast::error_code error) {
    if (error) return refuse_or_end(error);
    const auto& request = parser_->get();
    request_head_ = head_of(request);
    if (!vouched_ && core_.vouch && core_.vouch(request_head_)) {
      // The rest of this request and the later ones have the patience a known client gets.
      vouched_ = true;
      leave_line();
      stream_.expires_after(core_.limits.idle_timeout);
    }
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code failed, std::size_t) {
                          if (failed) return;
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                       if (error) return self->refuse_or_end(error);
                       self->hand_over();
                     });
  }

  // A body past the cap is answered; any other failure (the peer gone, a
  // time-out, bytes that are not HTTP) ends the connection.
  void refuse_or_end(beast::error_code error) {
    if (error == http::error::body_limit) {
      keep_alive_ = false;
      answered_ = false;
      answer(HttpResponse{
          413, "text/plain; charset=utf-8", "The request body is too large.", {}, {}, {}});
    }
  }

  static HttpRequest head_of(const http::request<http::string_body>& request) {
    HttpRequest out;
    out.method = std::string(request.method_string());
    std::string_view target(request.target().data(), request.target().size());
    const auto question = target.find('?');
    out.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) out.query = std::string(target.substr(question + 1));
    for (const auto& field : request) {
      std::string name =
          lower(std::string_view(field.name_string().data(), field.name_string().size()));
      std::string value(field.value().data(), field.value().size());
      auto [it, inserted] = out.headers.try_emplace(std::move(name), value);
      if (!inserted) it->second += ", " + value;
    }
    return out;
  }

  void hand_over() {
    // The request is with the handler now, not waiting on its client.
    leave_line();
    http::request<http::string_body> request = parser_->release();
    parser_.reset();
    HttpRequest out = std::move(request_head_);
    request_head_ = {};
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    head_ = request.method() == http::verb::head;
    out.websocket_upgrade = websocket::is_upgrade(request);
    if (out.websocket_upgrade) {
      upgrade_ = std::move(request);
    } else {
      out.body = std::move(request.body());
    }
    answered_ = false;
    stream_.expires_never();
    try {
      core_.handler(std::move(out),
                    std::make_shared<Exchange>(core_.shared_from_this(), shared_from_this()));
    } catch (const std::exception& fault) {
      log::error(log::kAppLogTarget, "[bridge] request handler failed: {}", fault.what());
    }
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  beast::flat_buffer discarded_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::request<http::string_body>> upgrade_;
  HttpRequest request_head_;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> place_;
  bool vouched_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  bool answered_ = true;
};

void Core::accept_next() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (error) return after_failed_accept(error);
    admit(std::move(socket));
    accept_next();
  });
}

// A newcomer has not shown the credential yet either: it takes the place of
// the connection that has waited longest without showing it, so a crowd of
// idle connections never locks a real client out.
void Core::admit(tcp::socket socket) {
  close_on_exec(socket.native_handle());
  // A short frame written behind a long one (a turn's status after its
  // reply) would otherwise wait for the page's delayed acknowledgement of
  // the long one, some 40 ms on loopback.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const bool full = pending.size() >= limits.max_pending_connections ||
                    connections.load() >= limits.max_connections;
  accept_failing = false;
  if (full && !close_oldest_pending()) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<Connection>(*this, std::move(socket))->read_next();
  if (reserve < 0) reserve = open_reserve();
}

void Core::make_room_for_socket() {
  // A socket that was closed stays listed until its last handler lets go of it.
  std::size_t held = 0;
  for (const auto& entry : open_sockets) {
    auto socket = entry.lock();
    if (socket && socket->holds_socket()) ++held;
  }
  for (auto it = open_sockets.begin(); held >= limits.max_sockets && it != open_sockets.end();
       ++it) {
    auto oldest = it->lock();
    if (!oldest || !oldest->holds_socket()) continue;
    oldest->close();
    --held;
  }
}

void Core::after_failed_accept(const beast::error_code& error) {
  if (out_of_descriptors(error)) {
    // Descriptors held by connections not vouched for are given back first.
    if (close_oldest_pending()) return accept_next();
    if (reserve >= 0) {
      ::close(reserve);
      reserve = -1;
      return accept_next();
    }
  }
  // Try again shortly rather than spin.
  if (!accept_failing) log::warn(log::kAppLogTarget, "[bridge] accept failed: {}", error.message());
  accept_failing = true;
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([this](beast::error_code waited) {
    if (!waited) accept_next();
  });
}

bool Core::close_oldest_pending() {
  // An entry that no longer locks belongs to a connection being destroyed,
  // which removes it itself.
  for (const auto& entry : pending) {
    if (auto oldest = entry.lock()) {
      oldest->evict();
      return true;
    }
  }
  return false;
}

void WebSocket::send_text(std::string frame) {
  asio::post(core_->io, [session = session_, frame = std::move(frame)]() mutable {
    if (auto live = session.lock()) live->send(std::move(frame));
  });
}

void WebSocket::close() {
  asio::post(core_->io, [session = session_] {
    if (auto live = session.lock()) live->close();
  });
}

bool WebSocket::open() const {
  auto live = session_.lock();
  return live && live->is_open();
}

Exchange::~Exchange() {
  if (!connection_) return;
  asio::post(core_->io, [connection = std::move(connection_)] { connection->drop(); });
}

void Exchange::respond(HttpResponse response) {
  if (!connection_) return;
  ++core_->answers_owed;
  asio::post(core_->io,
             [connection = std::move(connection_), response = std::move(response)]() mutable {
               connection->answer(std::move(response), true);
             });
}

void Exchange::accept(SocketCallbacks callbacks) {
  if (!connection_) return;
  asio::post(core_->io,
             [connection = std::move(connection_), callbacks = std::move(callbacks)]() mutable {
               connection->accept_socket(std::move(callbacks));
             });
}

LoopbackServer::LoopbackServer(RequestHandler handler, ServerLimits limits, Vouch vouch)
    : core_(std::make_shared<Core>(std::move(handler), limits, std::move(vouch))) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::uint16_t> LoopbackServer::start() {
  beast::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto& acceptor = core_->acceptor;
  acceptor.open(endpoint.protocol(), error);
  if (!error) close_on_exec(acceptor.native_handle());
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return fail(Error::with_cause("The browser bridge could not listen on 127.0.0.1.",
                                  Error::message(error.message())));
  }
  const std::uint16_t port = acceptor.local_endpoint(error).port();
  if (core_->reserve < 0) core_->reserve = open_reserve();
  core_->accept_next();
  core_->work.emplace(core_->io.get_executor());
  core_->thread = std::thread([core = core_.get()] { core->io.run(); });
  return port;
}

void LoopbackServer::stop() {
  if (!core_->thread.joinable()) return;
  core_->work.reset();
  core_->io.stop();
  core_->thread.join();
  // The thread has ended, so its objects may be touched here. Connections
  // end with the last handler that holds them, at the latest with the core.
  beast::error_code ignored;
  core_->acceptor.close(ignored);
  core_->retry.cancel();
}

void LoopbackServer::finish_answers(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (core_->answers_owed.load() > 0 && core_->thread.joinable() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::size_t LoopbackServer::connection_count() const {
  return core_->connections.load() + core_->sockets.load();
}

}  // namespace quorvel::shell::bridge
