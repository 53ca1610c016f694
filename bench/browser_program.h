// The built program in browser mode for the benches: started in a private
// home pointed at a model server, its loopback address and token read from
// its start line, and commands posted as the page posts them.
#pragma once

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/launch_arguments.h"
#include "harness/launch_context.h"
#include "platform/process/child.h"
#include "real_pi_fixture.h"

namespace quorvel::bench {

// The application's folders and the agents' environment for a bench
// process: everything in a private home, nothing from outside loopback.
inline void isolate_environment(const harness::fixture::PiHome& home) {
  for (auto name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "HTTP_PROXY", "HTTPS_PROXY",
                    "http_proxy", "https_proxy"})
    unsetenv(name);
  setenv("HOME", (home.root / "home").c_str(), 1);
  setenv("QUORVEL_HOME", home.app().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.root / "cache").c_str(), 1);
  setenv("TMPDIR", (home.root / "tmp").c_str(), 1);
  setenv("PI_OFFLINE", "1", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
}

// The launch the application prepares for a new session of the mock model
// in the home's repository (its extension bundle and inputs, its appended
// system texts); nothing is started.
inline Result<harness::SpawnedLocal> new_session_launch(const harness::fixture::PiHome& home,
                                                        const std::string& id) {
  harness::LocalLaunchRequest request;
  request.session_id = id;
  request.working_dir = home.repo();
  request.is_new_session = true;
  request.session_file = home.root / "bare-sessions" / (id + ".jsonl");
  request.inputs.model = harness::fixture::mock_model();
  request.permission_mode = "bypassPermissions";
  return harness::spawn_local_pi(std::move(request));
}

// "send_msg" as the page posts it for a session of the mock model in the
// home's repository.
inline nlohmann::json send_msg_args(const harness::fixture::PiHome& home, const std::string& id,
                                    std::string_view prompt, bool is_new) {
  return {{"sessionId", id},
          {"prompt", prompt},
          {"attachmentPaths", nlohmann::json::array()},
          {"harness", "pi"},
          {"model", fmt::format("{}/{}", harness::fixture::kProvider, harness::fixture::kModel)},
          {"effort", nullptr},
          {"permissionMode", "bypassPermissions"},
          {"fast", false},
          {"cwd", home.repo().string()},
          {"branch", nullptr},
          {"useWorktree", false},
          {"worktreeName", nullptr},
          {"isNewSession", is_new}};
}

class BrowserProgram {
 public:
  // Prepares `home` for `server` and starts the program in it.
  // QV_BENCH_QUORVEL names another build of the program, to compare two.
  static Result<std::unique_ptr<BrowserProgram>> start(
      const harness::fixture::PiHome& home, const harness::fixture::ModelServer& server) {
    QV_TRY_VOID(harness::fixture::prepare_home(home, server.base_url()));
    const auto& root = home.root;
    const char* other = std::getenv("QV_BENCH_QUORVEL");
    process::Command command(other && *other ? other : QUORVEL_EXECUTABLE);
    command.arg("--browser")
        .env("HOME", (root / "home").string())
        .env("TMPDIR", (root / "tmp").string())
        .env("QUORVEL_HOME", home.app().string())
        .env("XDG_STATE_HOME", (root / "home" / "state").string())
        .env("XDG_CONFIG_HOME", (root / "home" / "config").string())
        .env("XDG_CACHE_HOME", (root / "home" / "cache").string())
        .env("QUORVEL_NO_ANALYTICS", "1")
        .standard_input(process::Stdio::null)
        .standard_output(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    std::unique_ptr<BrowserProgram> program(new BrowserProgram());
    program->child_ = QV_TRY(process::spawn(command));
    auto output = *program->child_->take_stdout();
    std::string seen;
    std::vector<char> chunk(4096);
    constexpr std::string_view kStart = "QV_BRIDGE url=http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t at = std::string::npos;
    while ((at = seen.find(kStart)) == std::string::npos ||
           seen.find('\n', at) == std::string::npos) {
      auto count = output.read(chunk);
      if (!count || *count == 0 || std::chrono::steady_clock::now() > deadline)
        return fail("the application printed no start line");
      seen.append(chunk.data(), *count);
    }
    const std::string line = seen.substr(at, seen.find('\n', at) - at);
    program->port_ = std::atoi(line.c_str() + kStart.size());
    program->token_ = line.substr(line.find("#t=") + 3);
    program->output_ = std::thread([output = std::move(output)]() mutable {
      std::vector<char> rest(4096);
      while (true) {
        auto count = output.read(rest);
        if (!count || *count == 0) return;
      }
    });
    return program;
  }

  ~BrowserProgram() {
    if (child_) {
      (void)child_->kill_group(SIGTERM);
      if (!child_->wait_for(std::chrono::seconds(10)).value_or(std::nullopt))
        (void)child_->kill_group();
    }
    if (output_.joinable()) output_.join();
  }
  BrowserProgram(const BrowserProgram&) = delete;
  BrowserProgram& operator=(const BrowserProgram&) = delete;

  // A command as the page posts it; its answer's text.
  Result<std::string> post(std::string_view name, const nlohmann::json& args) const {
    namespace beast = boost::beast;
    namespace asio = boost::asio;
    namespace http = beast::http;
    try {
      asio::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      http::request<http::string_body> request{http::verb::post, fmt::format("/ipc/{}", name), 11};
      request.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
      request.set(http::field::content_type, "application/json");
      request.set("x-qv-token", token_);
      request.body() = args.dump();
      request.prepare_payload();
      http::write(stream, request);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      if (response.result_int() != 200)
        return fail(
            fmt::format("{} answered {}: {}", name, response.result_int(), response.body()));
      return std::move(response.body());
    } catch (const std::exception& error) {
      return fail(fmt::format("{} could not be posted: {}", name, error.what()));
    }
  }

  // A connection kept open between calls, as a browser keeps its own to the
  // page's origin; one caller at a time.
  class Connection {
   public:
    explicit Connection(const BrowserProgram& program) : program_(program) {}
    Result<std::string> post(std::string_view name, const nlohmann::json& args) {
      namespace beast = boost::beast;
      namespace http = beast::http;
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          if (!stream_) {
            stream_.emplace(io_);
            stream_->connect(boost::asio::ip::tcp::endpoint(
                boost::asio::ip::make_address("127.0.0.1"), program_.port_));
          }
          http::request<http::string_body> request{http::verb::post, fmt::format("/ipc/{}", name),
                                                   11};
          request.set(http::field::host, fmt::format("127.0.0.1:{}", program_.port_));
          request.set(http::field::content_type, "application/json");
          request.keep_alive(true);
          request.set("x-qv-token", program_.token_);
          request.body() = args.dump();
          request.prepare_payload();
          http::write(*stream_, request);
          http::response<http::string_body> response;
          http::read(*stream_, buffer_, response);
          if (!response.keep_alive()) stream_.reset();
          if (response.result_int() != 200)
            return fail(
                fmt::format("{} answered {}: {}", name, response.result_int(), response.body()));
          return std::move(response.body());
        } catch (const std::exception& error) {
          // A connection the program closed meanwhile is opened again once.
          stream_.reset();
          buffer_.clear();
          if (attempt == 1)
            return fail(fmt::format("{} could not be posted: {}", name, error.what()));
        }
      }
      return fail(fmt::format("{} could not be posted", name));
    }

   private:
    const BrowserProgram& program_;
    boost::asio::io_context io_;
    std::optional<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
  };

  pid_t pid() const { return child_->pid(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  BrowserProgram() = default;
  std::optional<process::Child> child_;
  std::thread output_;
  int port_ = 0;
  std::string token_;
};

// The page's socket on the program's events: each frame is handed to
// `on_frame` on its reader thread, and `on_closed` runs there once the
// socket ends (when the program does).
class PageSocket {
 public:
  using FrameHandler = std::function<void(std::string_view)>;

  static Result<std::unique_ptr<PageSocket>> open(const BrowserProgram& program,
                                                  FrameHandler on_frame = {},
                                                  std::function<void()> on_closed = {}) {
    namespace asio = boost::asio;
    std::unique_ptr<PageSocket> events(new PageSocket());
    try {
      events->socket_.next_layer().connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), program.port()));
      events->socket_.handshake(fmt::format("127.0.0.1:{}", program.port()),
                                "/events?t=" + program.token());
    } catch (const std::exception& error) {
      return fail(fmt::format("the page socket did not open: {}", error.what()));
    }
    events->reader_ = std::thread([socket = &events->socket_, on_frame = std::move(on_frame),
                                   on_closed = std::move(on_closed)] {
      boost::beast::flat_buffer buffer;
      while (true) {
        boost::beast::error_code error;
        socket->read(buffer, error);
        if (error) break;
        if (on_frame)
          on_frame(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        buffer.consume(buffer.size());
      }
      if (on_closed) on_closed();
    });
    return events;
  }
  // Joins the reader; the program must have ended first.
  ~PageSocket() {
    if (reader_.joinable()) reader_.join();
  }
  PageSocket(const PageSocket&) = delete;
  PageSocket& operator=(const PageSocket&) = delete;

 private:
  PageSocket() = default;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_{io_};
  std::thread reader_;
};

}  // namespace quorvel::bench
