// The loopback bridge over real sockets: who may call, what a call answers,
// how events and channel messages reach a page, and the test hooks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "loopback_client.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/bridge/bridge_app.h"
#include "testing/temp_dir.h"

namespace quorvel::shell {
namespace {

using testing::http_request;
using testing::WebSocketClient;

constexpr std::string_view kPage = "<html><head><title>t</title></head><body>hi</body></html>";
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellSettings settings;
    settings.serve_app_asset = [](std::string_view path) {
      if (path == "/index.html")
        return AssetResponse{200,
                             "text/html",
                             {{"Content-Security-Policy", std::string(kPolicy)}},
                             std::string(kPage)};
      return AssetResponse{200, "text/javascript", {}, "/* " + std::string(path) + " */"};
    };
    settings.check_plugin_invocation = [](std::string_view name, std::string_view window,
                                          bool local) {
      return local && window == "main" && name != "plugin:window|set_title";
    };
    settings.command_handler = [this](CommandCall&& call) { return dispatch(std::move(call)); };
    settings.menu_event_handler = [this](App&, std::string_view id) {
      note("menu " + std::string(id));
    };
    settings.presentation_handler = [this](App& app, std::optional<bool> sleeping) {
      auto occluded = app.window("main")->occluded();
      note(fmt::format("presentation occluded={} sleeping={}", occluded.value_or(false),
                       sleeping ? (*sleeping ? "true" : "false") : "unchanged"));
    };
    settings.run_event_handler = [this](App&, const RunEvent& event) {
      if (auto* reopen = std::get_if<Reopen>(&event))
        note(reopen->has_visible_windows ? "reopen visible" : "reopen hidden");
      else
        note("exit");
    };
    settings.window_event_handler = [](App&, Window& window, const WindowEvent& event) {
      std::get<CloseRequested*>(event)->prevent_close();
      (void)window.hide();
    };
    std::promise<void> announced;
    BridgeOptions options;
    options.kept_values_dir = kept_dir_.path();
    options.announce = [&](const std::string& line) {
      line_ = line;
      announced.set_value();
    };
    app_ = std::make_unique<BridgeApp>(std::move(settings), std::move(options));
    runner_ = std::thread([this] { result_ = app_->run(); });
    ASSERT_EQ(announced.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = app_->port();
    token_ = app_->token();
  }

  void TearDown() override {
    app_->request_exit(0);
    runner_.join();
    app_.reset();
  }

  bool dispatch(CommandCall&& call) {
    if (call.name == "echo") {
      if (auto* raw = std::get_if<RawBody>(&call.payload)) {
        call.reply.ok(Json{{"bytes", raw->bytes}, {"terminal", raw->headers["x-terminal-id"]}});
      } else {
        call.reply.ok(std::get<Json>(call.payload));
      }
    } else if (call.name == "fails") {
      call.reply.error("That did not work.");
    } else if (call.name == "stream") {
      const Json& args = std::get<Json>(call.payload);
      auto channel = call.webview.channel(args.value("onData", ""));
      if (!channel) {
        call.reply.error(channel.error().text());
        return true;
      }
      call.app->spawn([channel = *channel, reply = std::move(call.reply)]() mutable {
        (void)channel.send(Json{{"n", 1}});
        (void)channel.send_bytes("\x01\x02");
        reply.ok(nullptr);
      });
    } else if (call.name == "emit_now") {
      (void)call.app->emit("ping", std::get<Json>(call.payload));
      call.reply.ok(nullptr);
    } else {
      return false;
    }
    return true;
  }

  void note(std::string what) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

  testing::HttpResult call(const std::string& name, const std::string& body,
                           std::map<std::string, std::string> headers = {}) {
    headers.emplace("x-qv-token", token_);
    headers.emplace("Content-Type", "application/json");
    return http_request(port_, "POST", "/ipc/" + name, headers, body);
  }

  testing::TempDir kept_dir_;
  std::unique_ptr<BridgeApp> app_;
  std::thread runner_;
  Result<int> result_ = 0;
  std::string line_;
  std::uint16_t port_ = 0;
  std::string token_;
  std::mutex mutex_;
  std::vector<std::string> notes_;
};

TEST_F(BridgeTest, AnnouncesItsAddressAndServesThePageWithTheShim) {
  EXPECT_EQ(token_.size(), 32u);
  EXPECT_EQ(line_, fmt::format("QV_BRIDGE url=http://127.0.0.1:{}/#t={}", port_, token_));
  auto page = http_request(port_, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-security-policy"], kPolicy);
  EXPECT_EQ(page.body,
            "<html><head><script "
            "src=\"/__qv/shim.js\"></script><title>t</title></head><body>hi</body></html>");
  auto shim = http_request(port_, "GET", "/__qv/shim.js");
  EXPECT_EQ(shim.status, 200);
  EXPECT_NE(shim.body.find("window.__QV__"), std::string::npos);
  EXPECT_NE(shim.body.find("{\"backend\":\"bridge\",\"kept\":{}}"), std::string::npos);
}

// Each start is a new origin for the browser, whose local storage is empty:
// the page's kept values come back with the page script, from the file the
// next start reads.
TEST_F(BridgeTest, KeepsThePagesValuesForThePageScriptOfTheNextStart) {
  const auto keep = [&](const std::string& body,
                        std::map<std::string, std::string> headers = {{"x-qv-token", ""}}) {
    if (headers.contains("x-qv-token") && headers["x-qv-token"].empty())
      headers["x-qv-token"] = token_;
    headers.emplace("Content-Type", "application/json");
    return http_request(port_, "POST", "/__qv/keep", headers, body);
  };
  EXPECT_EQ(keep(R"({"key":"quorvel.mode","value":"light"})").status, 200);
  EXPECT_EQ(keep(R"({"key":"quorvel.session","value":"s-1"})").status, 200);
  EXPECT_EQ(keep(R"({"key":"quorvel.session","value":null})").status, 200);
  EXPECT_EQ(keep(R"({"key":"quorvel.pane.files","value":"320"})").status, 200);
  const struct {
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
  } refused[] = {
      {R"({"key":"quorvel.mode","value":"dark"})", {}, 403},
      {R"({"key":"other.mode","value":"dark"})", {{"x-qv-token", ""}}, 400},
      {R"({"key":"quorvel.","value":"dark"})", {{"x-qv-token", ""}}, 400},
      {R"({"key":"quorvel.a/b","value":"dark"})", {{"x-qv-token", ""}}, 400},
      {R"({"key":"quorvel.mode","value":1})", {{"x-qv-token", ""}}, 400},
      {R"({"key":"quorvel.mode"})", {{"x-qv-token", ""}}, 400},
      {"[", {{"x-qv-token", ""}}, 400},
      {Json{{"key", "quorvel.big"}, {"value", std::string(kMaxKeptValueBytes + 1, 'x')}}.dump(),
       {{"x-qv-token", ""}},
       400},
  };
  for (const auto& c : refused) EXPECT_EQ(keep(c.body, c.headers).status, c.status) << c.body;

  const std::string kept = R"({"quorvel.mode":"light","quorvel.pane.files":"320"})";
  auto shim = http_request(port_, "GET", "/__qv/shim.js");
  EXPECT_NE(shim.body.find("\"kept\":" + kept + "}"), std::string::npos);
  // The file is written by a worker; the next start reads what it holds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (KeptValues(kept_dir_.path()).json() != kept && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(KeptValues(kept_dir_.path()).json(), kept);
  EXPECT_EQ(std::filesystem::status(kept_dir_ / std::string(kKeptValuesFileName)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A file the user or another program spoiled keeps what reads of it, and
// the limits hold for what comes from it too.
TEST(KeptValues, ReadsOnlyTextsUnderItsKeysFromTheFile) {
  testing::TempDir dir;
  std::ofstream(dir / std::string(kKeptValuesFileName))
      << R"({"quorvel.mode":"light","quorvel.n":3,"other":"x","quorvel.a b":"y"})";
  EXPECT_EQ(KeptValues(dir.path()).json(), R"({"quorvel.mode":"light"})");
  std::ofstream(dir / std::string(kKeptValuesFileName)) << "not json";
  EXPECT_EQ(KeptValues(dir.path()).json(), "{}");

  KeptValues many(dir.path());
  for (std::size_t i = 0; i < kMaxKeptValues; ++i)
    ASSERT_TRUE(many.set(fmt::format("quorvel.k{}", i), "v"));
  EXPECT_FALSE(many.set("quorvel.one-more", "v"));
  EXPECT_TRUE(many.set("quorvel.k0", "changed"));
}

TEST_F(BridgeTest, AnswersCommandsInTheDocumentedForm) {
  auto ok = call("echo", R"({"a":[1,2]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  EXPECT_EQ(ok.body, R"({"a":[1,2]})");

  auto failed = call("fails", "{}");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.headers["x-qv-error"], "1");
  EXPECT_EQ(failed.body, "That did not work.");

  EXPECT_EQ(call("nope", "{}").body, "Command nope not found");
  EXPECT_EQ(call("plugin%3Awindow%7Cset_title", "{}").body,
            "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(call("plugin%3Aapp%7Cname", "{}").body, R"("quorvel")");
  EXPECT_EQ(call("echo", "{not json").body, "The request body is not JSON.");

  auto raw = call("echo", std::string("\x00\xff", 2),
                  {{"Content-Type", "application/octet-stream"}, {"X-Terminal-Id", "7"}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(Json::parse(raw.body),
            (Json{{"bytes", std::string("\x00\xEF\xBF\xBD", 4)}, {"terminal", "7"}}));
}

TEST_F(BridgeTest, RefusesRequestsWithoutTheTokenOrTheRightHost) {
  const std::string path = "/ipc/echo";
  struct Case {
    std::string what;
    std::map<std::string, std::string> headers;
    std::string host;
    std::string path;
  };
  const Case cases[] = {
      {"no token", {}, "", path},
      {"wrong token", {{"x-qv-token", std::string(32, '0')}}, "", path},
      {"token prefix", {{"x-qv-token", token_.substr(0, 31)}}, "", path},
      {"rebound host", {{"x-qv-token", token_}}, "evil.example:" + std::to_string(port_), path},
      {"other port", {{"x-qv-token", token_}}, "127.0.0.1:1", path},
      {"localhost", {{"x-qv-token", token_}}, "localhost:" + std::to_string(port_), path},
      {"foreign page", {{"x-qv-token", token_}, {"Origin", "http://evil.example"}}, "", path},
      {"test hook", {}, "", "/__test/reopen"},
      {"asset", {}, "", "/asset/etc/hostname"},
  };
  for (const auto& c : cases) {
    auto answer = http_request(port_, c.path.starts_with("/asset") ? "GET" : "POST", c.path,
                               c.headers, "{}", c.host);
    EXPECT_EQ(answer.status, 403) << c.what;
  }
  EXPECT_EQ(http_request(port_, "GET", "/", {}, {}, "evil.example").status, 403);
  EXPECT_EQ(http_request(port_, "GET", path, {{"x-qv-token", token_}}).status, 405);
  EXPECT_TRUE(notes().empty());

  WebSocketClient socket;
  EXPECT_EQ(socket.connect(port_, "/events"), 403);
  WebSocketClient wrong;
  EXPECT_EQ(wrong.connect(port_, "/events?t=" + std::string(32, 'a')), 403);
  WebSocketClient rebound;
  EXPECT_EQ(rebound.connect(port_, "/events?t=" + token_, "evil.example"), 403);
  WebSocketClient foreign;
  EXPECT_EQ(foreign.connect(port_, "/events?t=" + token_, {}, {{"Origin", "http://evil.example"}}),
            403);
  WebSocketClient own;
  EXPECT_EQ(own.connect(port_, "/events?t=" + token_, {},
                        {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}}),
            101);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The count of open descriptors once it has stopped falling for a while.
std::size_t steady_count() {
  std::size_t now = open_descriptors();
  for (int steady = 0; steady < 10;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::size_t next = open_descriptors();
    steady = next < now ? 0 : steady + 1;
    now = next;
  }
  return now;
}

std::size_t resident_kib() {
  std::ifstream status("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  status >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// Clients that send a request and go away, with or without the token, leave
// nothing behind: no descriptor, no memory, and the bridge still answers.
TEST_F(BridgeTest, ConnectionsClosedByTheirClientsAreReleased) {
  // The bridge may still be working through connections waiting to be accepted.
  auto down_to = [](std::size_t target) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (open_descriptors() > target && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return open_descriptors();
  };
  auto burst = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
      if (i % 2 == 0) headers.emplace("x-qv-token", token_);
      testing::send_request_and_close(port_, "POST", "/ipc/echo", headers, R"({"a":1})");
    }
  };
  burst(200);
  ASSERT_EQ(call("echo", "{}").status, 200);
  const std::size_t descriptors = steady_count();
  const std::size_t resident = resident_kib();
  burst(3000);
  EXPECT_LE(down_to(descriptors), descriptors);
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer keeps freed memory in quarantine; the benchmark measures release builds.
  EXPECT_LT(resident_kib(), resident + 8 * 1024);
#else
  (void)resident;
#endif
  EXPECT_EQ(call("echo", R"({"still":true})").body, R"({"still":true})");
}

// Descriptors for `count` more, raising the soft limit towards the hard one
// when needed; false when the hard limit is too low.
bool room_for_descriptors(std::size_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = open_descriptors() + count + 256;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Connections that send half a request head and wait, as a page in the
// user's browser could open them, hold no slot a client with the token
// needs: that client is answered while a thousand of them are held, also
// when the process has no descriptor left, and each of them is closed
// without ever finishing its request.
TEST_F(BridgeTest, HalfOpenConnectionsLeaveRoomForClientsWithTheToken) {
  constexpr std::size_t kHalfOpen = 1000;
  ASSERT_TRUE(room_for_descriptors(kHalfOpen + 64));
  std::vector<int> half_open;
  for (std::size_t i = 0; i < kHalfOpen; ++i) {
    int fd = testing::connect_loopback(port_);
    ASSERT_GE(fd, 0);
    testing::send_all(fd, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", port_));
    half_open.push_back(fd);
  }
  EXPECT_EQ(call("echo", R"({"through":1})").body, R"({"through":1})");
  // The page's own files carry no token; they are served too.
  EXPECT_EQ(http_request(port_, "GET", "/").status, 200);

  // Out of descriptors: the server gives back those of connections that
  // showed nothing rather than leave the client waiting.
  int client = testing::connect_loopback(port_);
  ASSERT_GE(client, 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  testing::send_all(client, testing::request_text(port_, "POST", "/ipc/echo",
                                                  {{"x-qv-token", token_},
                                                   {"Content-Type", "application/json"},
                                                   {"Connection", "close"}},
                                                  R"({"starved":1})"));
  auto answer = testing::read_answer(client);
  for (int fd : fillers) ::close(fd);
  ::close(client);
  EXPECT_EQ(answer.body, R"({"starved":1})");

  // A head that never ends is cut off; the oldest went long ago.
  EXPECT_TRUE(testing::ended_by_server(half_open.back(), std::chrono::seconds(30)));
  EXPECT_TRUE(testing::ended_by_server(half_open.front(), std::chrono::seconds(1)));
  for (int fd : half_open) ::close(fd);
}

// The page's heartbeat is answered from the core's loop, and a socket the
// server gives up on (here: its client ended its side while a write was
// under way) is closed at once, never left open and silent.
TEST_F(BridgeTest, PageSocketsAnswerTheHeartbeatAndAreClosedWhenTheServerGivesUp) {
  WebSocketClient socket;
  ASSERT_EQ(socket.connect(port_, "/events?t=" + token_), 101);
  ASSERT_TRUE(socket.next_text());
  socket.send_text(R"({"ping":7})");
  EXPECT_EQ(socket.next_text(), R"({"pong":7})");
  socket.send_text(R"({"ping":"x"})");
  socket.send_text(R"({"ping":8})");
  EXPECT_EQ(socket.next_text(), R"({"pong":8})");

  // More events than the connection's buffers hold, left unread.
  const std::string payload = fmt::format(R"({{"text":"{}"}})", std::string(1u << 20, 'x'));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(call("emit_now", payload).status, 200);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (socket.unread_bytes() < (64u << 10) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(socket.unread_bytes(), 64u << 10);
  // The calls' connections linger a moment after their answers.
  const std::size_t held = steady_count();
  socket.shutdown_sending();
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_descriptors() >= held && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(open_descriptors(), held) << "the server kept the page's connection open";
  EXPECT_TRUE(testing::ended_by_server(socket.descriptor(), std::chrono::seconds(20)));
}

// Pages that keep more event sockets open than the bridge holds HTTP
// connections (each carrying the token, each answering pings) never keep a
// command call waiting: the sockets have a cap of their own, past which the
// oldest goes, and a call is answered while three hundred are held open.
TEST_F(BridgeTest, CommandCallsAreServedWhilePagesHoldManyEventSockets) {
  constexpr std::size_t kSockets = 300;
  ASSERT_TRUE(room_for_descriptors(2 * kSockets));
  std::vector<std::unique_ptr<WebSocketClient>> sockets;
  for (std::size_t i = 0; i < kSockets; ++i) {
    auto socket = std::make_unique<WebSocketClient>();
    ASSERT_EQ(socket->connect(port_, "/events?t=" + token_), 101) << "socket " << i;
    sockets.push_back(std::move(socket));
  }
  auto answer = call("echo", R"({"through":1})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"through":1})");
  // The newest stay open and hear the page's heartbeat; the oldest were closed.
  sockets.back()->send_text(R"({"ping":1})");
  std::optional<std::string> pong;
  for (int i = 0; i < 4 && pong != R"({"pong":1})"; ++i) pong = sockets.back()->next_text();
  EXPECT_EQ(pong, R"({"pong":1})");
  for (std::size_t closed : {std::size_t{0}, kSockets / 2})
    EXPECT_TRUE(testing::ended_by_server(sockets[closed]->descriptor(), std::chrono::seconds(10)))
        << "socket " << closed;
}

// Bodies are read by the strict reader: a hostile nesting depth costs no
// stack, repeated keys are refused, and members keep the order they came in.
TEST_F(BridgeTest, ReadsBodiesStrictly) {
  const std::string deep =
      R"({"junk":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  auto refused = call("echo", deep);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "recursion limit exceeded at line 1 column 135");
  struct Case {
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"edit":{"name":"a","name":"b"}})", "duplicate field `name` at line 1 column 21"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 8"},
      {R"({"x":[{"k y":1,"k y":2}]})", "duplicate field at line 1 column 16"},
      {R"({"z":1,"a":{"y":[1,-2,3.5,null,true]}})", R"({"z":1,"a":{"y":[1,-2,3.5,null,true]}})"},
      {"[1,2", "The request body is not JSON."},
      {R"({"a":"\ud800"})", "The request body is not JSON."},
  };
  for (const auto& c : cases) EXPECT_EQ(call("echo", c.body).body, c.answer) << c.body;
  const std::string limit = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(call("echo", limit).body, limit);
}

TEST_F(BridgeTest, RefusesABodyPastTheCapAndKeepsAnswering) {
  auto answer = call("echo", std::string((64u << 20) + 1, ' '));
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(call("echo", "{}").status, 200);
}

TEST_F(BridgeTest, EventsAndChannelsReachThePagesSocket) {
  WebSocketClient socket;
  ASSERT_EQ(socket.connect(port_, "/events?t=" + token_), 101);
  auto hello = socket.next_text();
  ASSERT_TRUE(hello);
  std::string client = Json::parse(*hello)["hello"];

  EXPECT_EQ(call("emit_now", R"({"x":1})").status, 200);
  EXPECT_EQ(socket.next_text(), R"({"event":"ping","payload":{"x":1}})");

  auto streamed = call("stream", R"({"onData":"__CHANNEL__:3"})", {{"x-qv-client", client}});
  EXPECT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(socket.next_text(), R"({"channel":3,"data":{"n":1}})");
  EXPECT_EQ(socket.next_text(), R"({"channel":3,"bytes":"AQI="})");

  // A page-less caller has no channels.
  EXPECT_EQ(call("stream", R"({"onData":"__CHANNEL__:3"})").body,
            "The channel __CHANNEL__:3 is gone.");
}

// The bridge's own end of a client's connection, found among this process's
// descriptors by the two ports; -1 when there is none.
int server_end_of(int client, std::uint16_t server_port) {
  sockaddr_in client_address{};
  socklen_t length = sizeof client_address;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (fd == client || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        local.sin_family != AF_INET)
      continue;
    if (ntohs(local.sin_port) == server_port && peer.sin_port == client_address.sin_port) return fd;
  }
  return -1;
}

// A short frame written right behind a long one (a turn's status after its
// reply) goes out at once: with Nagle's rule it waits for the page to
// acknowledge the long one, which a page that only reads does after its
// delayed acknowledgement, some 40 ms on loopback.
TEST_F(BridgeTest, PageSocketsSendEveryFrameAtOnce) {
  WebSocketClient socket;
  ASSERT_EQ(socket.connect(port_, "/events?t=" + token_), 101);
  ASSERT_TRUE(socket.next_text());
  const int server_end = server_end_of(socket.descriptor(), port_);
  ASSERT_NE(server_end, -1);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

TEST_F(BridgeTest, TestHooksDriveTheShellsEvents) {
  auto hook = [&](const std::string& name) {
    return http_request(port_, "POST", "/__test/" + name, {{"x-qv-token", token_}});
  };
  EXPECT_EQ(hook("menu/check_update").status, 200);
  EXPECT_EQ(hook("reopen").status, 200);
  auto closed = hook("close-request");
  EXPECT_EQ(closed.body, R"({"closed":false})");
  EXPECT_EQ(hook("reopen").status, 200);
  EXPECT_EQ(hook("occlude/true").status, 200);
  EXPECT_EQ(hook("sleep/true").status, 200);
  EXPECT_EQ(hook("occlude/maybe").status, 404);
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "menu check_update",
                         "reopen visible",
                         "reopen hidden",
                         "presentation occluded=true sleeping=unchanged",
                         "presentation occluded=true sleeping=true",
                     }));
  EXPECT_EQ(hook("exit").status, 200);
  runner_.join();
  runner_ = std::thread([] {});
  ASSERT_TRUE(result_);
  EXPECT_EQ(*result_, 0);
  EXPECT_EQ(notes().back(), "exit");
}

TEST_F(BridgeTest, ServesAssetsInsideTheScopeOnly) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "inside");
  testing::write_file(dir / "inside" / "a b.png", "PNG");
  testing::write_file(dir / "outside.txt", "secret");
  app_->asset_scope().allow_directory(dir / "inside", true);
  auto url = [&](const std::filesystem::path& path) {
    return "/asset" + percent_encode_path(path.string()) + "?t=" + token_;
  };
  auto inside = http_request(port_, "GET", url(dir / "inside" / "a b.png"));
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.headers["content-type"], "image/png");
  EXPECT_EQ(inside.body, "PNG");
  auto part = http_request(port_, "GET", url(dir / "inside" / "a b.png"), {{"Range", "bytes=1-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "NG");
  EXPECT_EQ(http_request(port_, "GET", url(dir / "outside.txt")).status, 403);
  EXPECT_EQ(http_request(port_, "GET", url(dir / "inside" / ".." / "outside.txt")).status, 403);
}

// A FIFO is refused without waiting for a writer, while commands go on; a
// file larger than a piece arrives byte for byte, whole and in parts.
TEST_F(BridgeTest, AssetsAreStreamedAndNothingInTheFolderHoldsTheBridge) {
  testing::TempDir dir;
  const auto inside = dir / "inside";
  std::filesystem::create_directories(inside);
  ASSERT_EQ(::mkfifo((inside / "pipe.wav").c_str(), 0600), 0);
  std::string pattern((9u << 20) + 17, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i % 251);
  testing::write_file(inside / "big.bin", pattern);
  testing::write_file(inside / "empty.txt", "");
  app_->asset_scope().allow_directory(inside, true);
  auto url = [&](const std::string& name) {
    return "/asset" + percent_encode_path((inside / name).string()) + "?t=" + token_;
  };

  auto fifo =
      std::async(std::launch::async, [&] { return http_request(port_, "GET", url("pipe.wav")); });
  EXPECT_EQ(call("echo", R"({"n":1})").status, 200);
  if (fifo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Lets a main loop stuck in the open go, so the test can end.
    ::close(::open((inside / "pipe.wav").c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "the FIFO held the bridge";
  }
  const auto refused = fifo.get();
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "The file cannot be read.");

  const std::size_t size = pattern.size();
  struct Case {
    std::string name;
    std::string range;
    int status;
    std::size_t first;
    std::size_t length;
  };
  for (const Case& c :
       {Case{"big.bin", "", 200, 0, size}, Case{"big.bin", "bytes=262140-", 206, 262140, 8u << 20},
        Case{"big.bin", "bytes=-17", 206, size - 17, 17}, Case{"big.bin", "bytes=5-5", 206, 5, 1},
        Case{"empty.txt", "", 200, 0, 0}}) {
    std::map<std::string, std::string> headers;
    if (!c.range.empty()) headers["Range"] = c.range;
    auto got = http_request(port_, "GET", url(c.name), headers);
    EXPECT_EQ(got.status, c.status) << c.range;
    EXPECT_EQ(got.headers["content-length"], std::to_string(c.length)) << c.range;
    const std::string whole = c.name == "big.bin" ? pattern : "";
    EXPECT_TRUE(got.body == whole.substr(c.first, c.length))
        << c.range << ": " << got.body.size() << " bytes";
    if (c.status == 206) {
      EXPECT_EQ(got.headers["content-range"],
                fmt::format("bytes {}-{}/{}", c.first, c.first + c.length - 1, size));
    }
  }
  auto head = http_request(port_, "HEAD", url("big.bin"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(size));
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
}  // namespace quorvel::shell
