// The built program in browser mode, reached as its page reaches it: the
// program started on a private home, its commands posted to the bridge with
// its token, its events read on a page socket. Each frame is handed to
// `on_frame` on the socket's reader thread, and `on_closed` runs there once
// the socket ends. The program's group is stopped when this ends.
#pragma once

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "platform/process/child.h"
#include "real_pi_fixture.h"

namespace quorvel::bench {

// "send_msg" as the page posts it for a session of the mock model in the
// home's repository, with every tool call allowed.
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

class PageProgram {
 public:
  using FrameHandler = std::function<void(std::string_view)>;

  // QV_BENCH_QUORVEL names another build of the program, to compare two.
  static Result<std::unique_ptr<PageProgram>> start(const harness::fixture::PiHome& home,
                                                    FrameHandler on_frame,
                                                    std::function<void()> on_closed) {
    using namespace std::chrono_literals;
    constexpr std::string_view kStartLine = "QV_BRIDGE url=http://127.0.0.1:";
    std::unique_ptr<PageProgram> program(new PageProgram());
    program->on_frame_ = std::move(on_frame);
    program->on_closed_ = std::move(on_closed);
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
    program->child_ = QV_TRY(process::spawn(command));
    auto output = *program->child_->take_stdout();
    std::string seen;
    std::vector<char> chunk(4096);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::size_t at = std::string::npos;
    while ((at = seen.find(kStartLine)) == std::string::npos ||
           seen.find('\n', at) == std::string::npos) {
      auto count = output.read(chunk);
      if (!count || *count == 0 || std::chrono::steady_clock::now() > deadline)
        return fail("the application printed no start line");
      seen.append(chunk.data(), *count);
    }
    const std::string line = seen.substr(at, seen.find('\n', at) - at);
    program->port_ = std::atoi(line.c_str() + kStartLine.size());
    program->token_ = line.substr(line.find("#t=") + 3);
    program->output_ = std::thread([output = std::move(output)]() mutable {
      std::vector<char> rest(4096);
      while (true) {
        auto count = output.read(rest);
        if (!count || *count == 0) return;
      }
    });
    QV_TRY_VOID(program->open_socket());
    return program;
  }

  ~PageProgram() {
    using namespace std::chrono_literals;
    if (child_) {
      (void)child_->kill_group(SIGTERM);
      if (!child_->wait_for(10s).value_or(std::nullopt)) (void)child_->kill_group();
    }
    if (reader_.joinable()) reader_.join();
    if (output_.joinable()) output_.join();
  }
  PageProgram(const PageProgram&) = delete;
  PageProgram& operator=(const PageProgram&) = delete;

  pid_t pid() const { return child_->pid(); }

  // A command as the page posts it; its answer's text.
  Result<std::string> post(std::string_view name, const nlohmann::json& args) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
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

 private:
  PageProgram() = default;

  Result<void> open_socket() {
    namespace asio = boost::asio;
    try {
      socket_.next_layer().connect(
          asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      socket_.handshake(fmt::format("127.0.0.1:{}", port_), "/events?t=" + token_);
    } catch (const std::exception& error) {
      return fail(fmt::format("the page socket did not open: {}", error.what()));
    }
    reader_ = std::thread([this] { read_events(); });
    return ok();
  }

  void read_events() {
    boost::beast::flat_buffer buffer;
    while (true) {
      boost::beast::error_code error;
      socket_.read(buffer, error);
      if (error) break;
      on_frame_(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
      buffer.consume(buffer.size());
    }
    on_closed_();
  }

  FrameHandler on_frame_;
  std::function<void()> on_closed_;
  std::optional<process::Child> child_;
  std::thread output_;
  int port_ = 0;
  std::string token_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_{io_};
  std::thread reader_;
};

}  // namespace quorvel::bench
