/*
 * Runs a one-connection WebSocket server on a thread of its own. The constructor binds and listens
 * before the thread starts, so a client may connect as soon as the object exists. The thread fills
 * visit_ under mutex_, and visit() joins it before copying the record. The client has to end the
 * connection, or a kClose step has to, for visit() and the destructor to return.
 */
#include "fake_agent_link.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeAgentLink::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<AgentLinkFrame> script;
  bool accepted = false;
};

namespace {

// The cast to unsigned char in the lambda's parameter keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

AgentLinkFrame text_frame(std::string json) { return {AgentLinkFrame::kText, std::move(json)}; }

FakeAgentLink::FakeAgentLink(std::vector<AgentLinkFrame> script) : impl_(new Impl) {
  impl_->script = std::move(script);
  // Port 0 lets the system choose a free port; the real number is read back after bind.
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    {
      std::lock_guard hold(mutex_);
      // Set even when accept failed, since the destructor only needs to know that the thread is
      // past the blocking call.
      impl_->accepted = true;
    }
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The request is read by hand so that its target and headers can be recorded; ws.accept then
    // finishes the handshake from it.
    beast::http::read(ws.next_layer(), buffer, request, ec);
    if (ec || !websocket::is_upgrade(request)) return;
    {
      std::lock_guard hold(mutex_);
      visit_.target = std::string(request.target());
      for (const auto& field : request) {
        visit_.headers[lower(std::string(field.name_string()))] = std::string(field.value());
      }
    }
    ws.accept(request, ec);
    if (ec) return;
    {
      std::lock_guard hold(mutex_);
      visit_.connected = true;
    }
    bool first = true;
    bool silent = false;
    for (;;) {
      beast::flat_buffer frame;
      ws.read(frame, ec);
      if (ec) {
        std::lock_guard hold(mutex_);
        // True only for a proper WebSocket close; a reset or a bare end of stream leaves it false.
        visit_.client_closed = ec == websocket::error::closed;
        return;
      }
      {
        std::lock_guard hold(mutex_);
        if (ws.got_text()) visit_.texts.push_back(beast::buffers_to_string(frame.data()));
      }
      // The first message starts the script; later ones are just recorded.
      if (!first || silent) continue;
      first = false;
      for (const AgentLinkFrame& step : impl_->script) {
        if (step.kind == AgentLinkFrame::kSilence) {
          silent = true;
          break;
        }
        if (step.kind == AgentLinkFrame::kClose) {
          // The TCP socket is shut without a close frame, so the client sees the stream end.
          ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
          ws.next_layer().close(ec);
          return;
        }
        if (step.kind == AgentLinkFrame::kPing) {
          ws.ping({}, ec);
        } else {
          // Chooses the type of the next write: text for kText, binary otherwise.
          ws.text(step.kind == AgentLinkFrame::kText);
          ws.write(asio::buffer(step.data), ec);
        }
        if (ec) return;
      }
    }
  });
}

FakeAgentLink::~FakeAgentLink() {
  bool accepted;
  {
    std::lock_guard hold(mutex_);
    accepted = impl_->accepted;
  }
  if (!accepted) {
    // Nobody came: a connection of our own ends the blocked accept.
    asio::io_context io;
    tcp::socket poke(io);
    boost::system::error_code ec;
    // The listening socket queues this even if the thread has not reached accept yet. The thread
    // then finds no request to read and returns.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    poke.close(ec);
    if (thread_.joinable()) thread_.join();
  } else if (thread_.joinable()) {
    thread_.join();
  }
  // The thread uses impl_, so this must come after the join.
  delete impl_;
}

std::string FakeAgentLink::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

AgentLinkVisit FakeAgentLink::visit() {
  // A second call finds nothing to join and returns the same record.
  if (thread_.joinable()) thread_.join();
  std::lock_guard hold(mutex_);
  return visit_;
}

}  // namespace quorvel::testing
