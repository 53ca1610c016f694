// The bridge's transport: an HTTP/1.1 and WebSocket server on 127.0.0.1
// (Boost.Beast) running on a thread of its own. It reads requests and hands
// each one, with an `Exchange` to answer it through, to the request handler;
// what a request means is decided elsewhere (on the bridge's main loop).
//
// Its resources stay flat whatever clients do: a connection whose peer has
// gone is closed as soon as the server next reads or writes it, one that
// stays idle between requests is closed after `idle_timeout`, at most
// `max_connections` are held at once, request bodies are capped, and a
// WebSocket whose client stops reading is closed once `max_queued_bytes`
// wait for it; one the server gives up on for any reason is closed, never
// left open and silent.
//
// Any web page in the user's browser can open connections to a loopback
// port, so connections that have not shown the caller's credential (the
// `Vouch` predicate) are held apart: they must send each whole request
// within `request_timeout`, at most `max_pending_connections` of them are
// held (a new one closes the one that has waited longest), and they are the
// first closed when the cap or the process's descriptors run out. Connections
// that have shown it keep their slots. Open WebSockets have a cap of their own
// (`max_sockets`, past which the oldest is closed), so pages that keep their
// event sockets open never take the slots that command calls are served in.
//
// Threads: `start` and `stop` from one owning thread. The request handler and
// the socket callbacks run on the server's thread and must not block.
// `Exchange` and `WebSocket` may be used, and dropped, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/shell/asset_protocol.h"

namespace quorvel::shell::bridge {

struct HttpRequest {
  std::string method;
  std::string path;                            // as sent, percent-encoded, without the query
  std::string query;                           // after "?", as sent
  std::map<std::string, std::string> headers;  // names lower-case
  std::string body;
  bool websocket_upgrade = false;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs on the server's thread once the response is written.
  std::function<void()> written;
  // When set, the body is this part of a file instead, read and written in
  // pieces on the server's thread (a regular file's reads do not wait long).
  std::optional<FilePart> file;
};

class Core;
class Connection;
class SocketSession;

// An open WebSocket. `send_text` queues a frame; once the socket has closed
// (either side, or a client too slow to read) frames are dropped.
class WebSocket {
 public:
  WebSocket(std::shared_ptr<Core> core, std::weak_ptr<SocketSession> session)
      : core_(std::move(core)), session_(std::move(session)) {}
  void send_text(std::string frame);
  void close();
  bool open() const;

 private:
  std::shared_ptr<Core> core_;
  std::weak_ptr<SocketSession> session_;
};

struct SocketCallbacks {
  // Server thread, once the handshake is done.
  std::function<void(std::shared_ptr<WebSocket>)> opened;
  // Server thread, for each text message the client sends.
  std::function<void(std::string text)> received;
  // Server thread, once, when the socket ends (after `opened`).
  std::function<void()> closed;
};

// One request waiting for its answer. The first `respond` (or `accept`)
// counts; an exchange dropped unanswered closes its connection.
class Exchange {
 public:
  Exchange(std::shared_ptr<Core> core, std::shared_ptr<Connection> connection)
      : core_(std::move(core)), connection_(std::move(connection)) {}
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void respond(HttpResponse response);
  // Completes a WebSocket handshake (only for a request that asked for one).
  void accept(SocketCallbacks callbacks);

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Connection> connection_;
};

using RequestHandler = std::function<void(HttpRequest, std::shared_ptr<Exchange>)>;
// Whether a request's head (no body yet) shows the caller's credential; runs
// on the server's thread and must not block.
using Vouch = std::function<bool(const HttpRequest& head)>;

struct ServerLimits {
  // HTTP connections; WebSockets are counted apart.
  std::size_t max_connections = 256;
  // Open WebSockets; a new one past this closes the one open longest.
  std::size_t max_sockets = 64;
  // Of those, the ones not vouched for (waiting for or reading a request).
  std::size_t max_pending_connections = 64;
  std::size_t max_body_bytes = 64u << 20;
  std::size_t max_header_bytes = 64u << 10;
  std::size_t max_queued_bytes = 64u << 20;
  std::size_t max_incoming_message_bytes = 16u << 10;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // For a connection not vouched for: each whole request, from the moment
  // the server waits for it.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(5);
  // A WebSocket that hears nothing for half this is pinged, and closed when
  // the other half passes in silence too.
  std::chrono::milliseconds socket_idle_timeout = std::chrono::seconds(60);
};

class LoopbackServer {
 public:
  LoopbackServer(RequestHandler handler, ServerLimits limits = {}, Vouch vouch = {});
  ~LoopbackServer();  // stops
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Listens on 127.0.0.1 on a port the system picks and starts the thread.
  Result<std::uint16_t> start();
  // Closes every connection and joins the thread; answers given later are dropped.
  void stop();
  // Waits, at most `limit`, until every answer given so far is written (or
  // its connection has gone).
  void finish_answers(std::chrono::milliseconds limit);
  // Connections held now, WebSockets included (server thread's count; for
  // tests and benchmarks).
  std::size_t connection_count() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorvel::shell::bridge
