// The round trip of a command that does nothing: through the shell's call
// path alone (the in-process shell), and through the loopback bridge over one
// kept-alive HTTP connection, as a scripted client or the browser page makes it.
// And a 1 GiB asset fetched through the bridge while commands go on: the
// slowest command's round trip meanwhile and the process's peak memory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_outcome.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/bridge/bridge_app.h"
#include "platform/shell/null/null_app.h"

namespace {

using namespace quorvel::shell;

ShellSettings noop_settings() {
  ShellSettings settings;
  settings.command_handler = [](CommandCall&& call) {
    if (call.name != "noop") return false;
    call.reply.ok(nullptr);
    return true;
  };
  return settings;
}

void BM_CallPath(benchmark::State& state) {
  NullApp app(noop_settings());
  for (auto _ : state) {
    auto reply = app.invoke("noop").get();
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_CallPath);

// One keep-alive connection; each request waits for its whole answer.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { ::close(fd_); }

  bool call(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      return false;
    std::string data;
    char chunk[4096];
    while (true) {
      auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto at = data.find("Content-Length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) return data.starts_with("HTTP/1.1 200");
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

void BM_BridgeRoundTrip(benchmark::State& state) {
  std::promise<void> started;
  BridgeOptions options;
  options.announce = [&](const std::string&) { started.set_value(); };
  BridgeApp app(noop_settings(), options);
  std::thread runner([&] { (void)app.run(); });
  started.get_future().wait();
  std::string request = "POST /ipc/noop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
                        "\r\nx-qv-token: " + app.token() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  {
    Connection connection(app.port());
    for (auto _ : state) {
      if (!connection.call(request)) {
        state.SkipWithError("the bridge did not answer");
        break;
      }
    }
  }
  app.request_exit(0);
  runner.join();
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

// The peak resident size so far, in MiB (VmHWM).
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Reads a whole answer of the asset, counting its bytes; false on a short one.
bool fetch_counting(std::uint16_t port, const std::string& request, std::uint64_t expected) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  ::send(fd, request.data(), request.size(), 0);
  std::uint64_t received = 0;
  std::vector<char> chunk(1 << 20);
  while (true) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return received > expected;  // the head comes on top
}

void BM_BridgeAssetWhileCommands(benchmark::State& state) {
  constexpr std::uint64_t kSize = 1ull << 30;
  const auto folder = std::filesystem::temp_directory_path() / "quorvel-shell-bench-assets";
  std::filesystem::create_directories(folder);
  const auto file = folder / "big.bin";
  // Sparse: the bytes come from the page cache, so the figure is the bridge's.
  std::ofstream(file, std::ios::binary).close();
  std::filesystem::resize_file(file, kSize);
  std::promise<void> started;
  BridgeOptions options;
  options.announce = [&](const std::string&) { started.set_value(); };
  BridgeApp app(noop_settings(), options);
  app.asset_scope().allow_directory(folder, true);
  std::thread runner([&] { (void)app.run(); });
  started.get_future().wait();
  const std::string host = "127.0.0.1:" + std::to_string(app.port());
  const std::string call = "POST /ipc/noop HTTP/1.1\r\nHost: " + host +
                           "\r\nx-qv-token: " + app.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string get = "GET /asset" + percent_encode_path(file.string()) + "?t=" + app.token() +
                          " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const double before = peak_resident_mib();
  double slowest_ms = 0;
  for (auto _ : state) {
    Connection connection(app.port());
    auto fetched =
        std::async(std::launch::async, [&] { return fetch_counting(app.port(), get, kSize); });
    while (fetched.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      const auto at = std::chrono::steady_clock::now();
      if (!connection.call(call)) break;
      slowest_ms = std::max(
          slowest_ms,
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!fetched.get()) {
      state.SkipWithError("the asset did not arrive whole");
      break;
    }
  }
  state.counters["slowest_call_ms"] = slowest_ms;
  state.counters["peak_growth_MiB"] = peak_resident_mib() - before;
  app.request_exit(0);
  runner.join();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_BridgeAssetWhileCommands)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

QUORVEL_BENCHMARK_MAIN()
