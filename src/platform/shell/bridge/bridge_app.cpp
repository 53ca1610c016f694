/*
 * Serves the application to a browser page through an HTTP server on the loopback address, in
 * place of a native window. The server's thread passes each request to the main loop, where
 * `handle` checks host, origin and token and routes it to a command, a local file, a kept value, a
 * test hook or the interface's own files. Events and channel data travel the other way, through a
 * `ClientSink` to the page's WebSocket. The client and script maps belong to the main loop and
 * have no lock, so callbacks from other threads must go through `run_on_main`. `start` has to come
 * before `loop`, since it makes the token and learns the port.
 */
#include "platform/shell/bridge/bridge_app.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <set>

#include "base/hash.h"
#include "base/ids.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/log_targets.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/bridge/loopback_server.h"
#include "platform/shell/glib_wake.h"
#include "platform/shell/ipc_http.h"
#include "platform/shell/shim.h"
#include "platform/shell/window_state.h"

namespace quorvel::shell {
namespace {

using bridge::Exchange;
using bridge::HttpRequest;
using bridge::HttpResponse;

constexpr std::string_view kShimPath = "/__qv/shim.js";
constexpr std::string_view kKeepPath = "/__qv/keep";
// The longest heartbeat, {"ping":18446744073709551615}, is 29 bytes and fits easily.
constexpr std::size_t kMaxHeartbeatBytes = 64;
constexpr std::string_view kWrongToken = "The bridge token is missing or wrong.";
constexpr std::string_view kForeignOrigin =
    "Calls are accepted only from the application's own page.";

// Two hex digits for each byte: 8 bytes give the 16 characters of a client id, 16 bytes the 32 of
// the token.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), raw.size());
  return hash::to_hex(raw);
}

// The name must be given in lower case. A missing header and an empty one look the same to
// callers.
std::string header(const HttpRequest& request, const std::string& lower_name) {
  auto found = request.headers.find(lower_name);
  return found == request.headers.end() ? "" : found->second;
}

// The decoded value of `key` in the query ("t=...&x=..."); empty when absent.
std::string query_value(std::string_view query, std::string_view key) {
  // The first pair with the key decides, even if it has no "=". A malformed escape in its value
  // also gives an empty text, which callers treat as absent.
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) != key) continue;
    if (equals == std::string_view::npos) return "";
    return percent_decode(pair.substr(equals + 1)).value_or("");
  }
  return "";
}

void respond(Exchange& exchange, int status, std::string_view content_type, std::string body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The last two fields stay empty here: the action to run once the answer is written, and the
  // file part to send as the body.
  exchange.respond(
      HttpResponse{status, std::string(content_type), std::move(body), std::move(headers), {}, {}});
}

// The extra header marks an answer that carries an error.
void respond_answer(Exchange& exchange, HttpAnswer answer) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (answer.error) headers.emplace_back("x-qv-error", "1");
  respond(exchange, answer.status, answer.content_type, std::move(answer.body), std::move(headers));
}

void refuse(Exchange& exchange, int status, std::string_view sentence) {
  respond_answer(exchange, http_refusal(status, std::string(sentence)));
}

// The page script goes first into the page's head, so `window.__QV__` exists
// before the interface's scripts run. It loads from the bridge ('self').
std::string with_shim(std::string html) {
  std::string tag = fmt::format("<script src=\"{}\"></script>", kShimPath);
  auto head = html.find("<head>");
  // Only a plain "<head>" is recognized, and 6 is its length: in "<html><head><title>" it is found
  // at 6 and the tag goes in at 12. Otherwise the tag is put before the whole text.
  if (head == std::string::npos) return tag + html;
  html.insert(head + 6, tag);
  return html;
}

}  // namespace

// The bridge's main-loop side: the GLib context, the HTTP server and the tables of connected pages
// and waiting scripts. It keeps a plain pointer to the application, which therefore has to outlive
// it.
struct BridgeApp::Server {
  struct Client {
    std::shared_ptr<bridge::WebSocket> socket;
    std::shared_ptr<PageContext> page;
  };

  // What one browser page receives, carried to its socket on the main loop.
  class ClientSink : public PageSink {
   public:
    // The reference to the client is weak because the client owns the page and the page is given
    // this sink; a strong one would close a cycle and keep all three alive.
    ClientSink(Server* server, std::weak_ptr<Client> client)
        : server_(server), client_(std::move(client)) {}
    // The name is turned into a JSON string here, but the payload must already be JSON text, as it
    // is pasted in unchanged: {"event":"saved","payload":{"id":1}}. Events have no gate, so they
    // are not tied to one document.
    void send_event(std::string event, std::string payload_json) override {
      post(fmt::format("{{\"event\":{},\"payload\":{}}}", Json(event).dump(), payload_json),
           std::nullopt);
    }
    void send_channel(std::uint64_t document, std::uint32_t channel,
                      std::string json_text) override {
      post(fmt::format("{{\"channel\":{},\"data\":{}}}", channel, json_text),
           Gate{document, channel});
    }
    void send_channel_bytes(std::uint64_t document, std::uint32_t channel,
                            std::string bytes) override {
      // The frame is JSON text, which cannot hold raw bytes, hence base64.
      post(fmt::format("{{\"channel\":{},\"bytes\":\"{}\"}}", channel, hash::base64_encode(bytes)),
           Gate{document, channel});
    }
    // The script itself is not sent through the socket. It is stored under a number, the page
    // receives {"eval":3}, say, and loads /__qv/eval/3, which `serve_script` answers. It is stored
    // before the frame is sent so that the request finds it.
    void eval(std::string script) override {
      Server* server = server_;
      auto client = client_;
      server_->app->run_on_main([server, client, script = std::move(script)]() mutable {
        std::uint64_t id = server->next_script++;
        server->scripts[id] = std::move(script);
        send_now(client, fmt::format("{{\"eval\":{}}}", id));
      });
    }

   private:
    struct Gate {
      std::uint64_t document;
      std::uint32_t channel;
    };
    // The gate is tested on the main loop just before sending, not when the message was posted, so
    // a channel closed in between still stops it.
    void post(std::string frame, std::optional<Gate> gate) {
      auto client = client_;
      server_->app->run_on_main([client, frame = std::move(frame), gate]() mutable {
        auto live = client.lock();
        // A channel message is dropped once its document or channel is gone.
        if (!live || (gate && !live->page->channel_open(gate->document, gate->channel))) return;
        send_now(client, std::move(frame));
      });
    }
    // A client that has gone or a socket that has closed drops the frame silently; nothing is
    // queued for a later connection.
    static void send_now(const std::weak_ptr<Client>& client, std::string frame) {
      auto live = client.lock();
      if (!live || !live->socket->open()) return;
      live->socket->send_text(std::move(frame));
    }
    Server* server_;
    std::weak_ptr<Client> client_;
  };

  // `wake` runs on the context made just before it, so the members must stay declared in that
  // order. The request and its exchange are moved into the queued call, which keeps them alive
  // until `handle` has run.
  explicit Server(BridgeApp* owner)
      : app(owner),
        context(g_main_context_new()),
        wake(context, [owner] { owner->drain_main_queue(); }),
        http(
            [this](HttpRequest request, std::shared_ptr<Exchange> exchange) {
              // Everything a request means is decided on the main loop.
              app->run_on_main(
                  [this, request = std::move(request), exchange = std::move(exchange)]() mutable {
                    handle(request, exchange);
                  });
            },
            {},
            // On the server's thread: the token is made before the server starts.
            [this](const HttpRequest& head) {
              // A token is accepted from the header or from the query, because a browser's
              // WebSocket and image loads cannot add a header of their own.
              return token_ok(header(head, "x-qv-token")) || token_ok(query_value(head.query, "t"));
            }) {}

  // The server stops first, since its callbacks use this object and the clients. The loop is null
  // when `BridgeApp::loop` was never called.
  ~Server() {
    http.stop();
    clients.clear();
    if (loop) g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // An empty token matches nothing, so no call passes before `start` has made one. The comparison
  // takes the same time wherever the texts differ, so its duration does not tell how much of a
  // guess was right.
  bool token_ok(std::string_view given) const {
    return !app->token_.empty() && hash::constant_time_equal(given, app->token_);
  }

  void handle(const HttpRequest& request, const std::shared_ptr<Exchange>& exchange) {
    // The comparison is exact: "localhost:PORT" is refused although it reaches the same server.
    if (header(request, "host") != host) {
      refuse(*exchange, 403, "The Host header does not name this bridge.");
      return;
    }
    std::string_view path = request.path;
    const std::string& method = request.method;
    // HEAD takes the same routes as GET.
    bool get = method == "GET" || method == "HEAD";
    // Every request that names a page must name this one.
    if (auto origin = header(request, "origin"); !origin.empty() && origin != this->origin) {
      refuse(*exchange, 403, kForeignOrigin);
      return;
    }
    if (path == "/events") {
      if (!token_ok(query_value(request.query, "t"))) {
        refuse(*exchange, 403, kWrongToken);
      } else if (!request.websocket_upgrade) {
        refuse(*exchange, 400, "The events address takes a WebSocket.");
      } else {
        open_socket(*exchange);
      }
      return;
    }
    if (path == kKeepPath) {
      if (method != "POST") {
        refuse(*exchange, 405, "Use POST.");
      } else if (!token_ok(header(request, "x-qv-token"))) {
        refuse(*exchange, 403, kWrongToken);
      } else {
        keep(request, *exchange);
      }
      return;
    }
    if (path.starts_with("/ipc/") || path.starts_with("/__test/")) {
      if (method != "POST") {
        refuse(*exchange, 405, "Use POST.");
      } else if (!token_ok(header(request, "x-qv-token"))) {
        refuse(*exchange, 403, kWrongToken);
      } else if (path.starts_with("/ipc/")) {
        // Cuts off "/ipc/", so "/ipc/save" passes on "save".
        handle_ipc(request, exchange, path.substr(5));
      } else {
        handle_test_hook(*exchange, path.substr(8));
      }
      return;
    }
    if (!get) {
      refuse(*exchange, 405, "Use GET.");
      return;
    }
    if (path.starts_with("/asset/") || path.starts_with("/__qv/eval/")) {
      // The query comes first, as an address used in an image or script tag can carry a token only
      // there.
      std::string given = query_value(request.query, "t");
      if (given.empty()) given = header(request, "x-qv-token");
      if (!token_ok(given)) {
        refuse(*exchange, 403, kWrongToken);
      } else if (path.starts_with("/asset/")) {
        // A named string, because `serve_asset_file` receives a view into it. An empty header
        // counts as no range and asks for the whole file. `substr(6)` keeps the slash:
        // "/asset/home/u/a.png" becomes "/home/u/a.png".
        std::string range = header(request, "range");
        // Only the open and the type check happen here; the server's thread
        // reads the file as it writes it.
        auto answer =
            serve_asset_file(app->asset_scope(), path.substr(6),
                             range.empty() ? std::nullopt : std::optional<std::string_view>(range));
        // When `file` is set it supplies the body; for a refusal it is empty and `bytes` holds the
        // text.
        exchange->respond(HttpResponse{answer.response.status,
                                       std::move(answer.response.mime),
                                       std::move(answer.response.bytes),
                                       std::move(answer.response.headers),
                                       {},
                                       std::move(answer.file)});
      } else {
        serve_script(*exchange, path.substr(11));
      }
      return;
    }
    // The kept values are written into the script, so the page has them as soon as it runs,
    // without a call.
    if (path == kShimPath) {
      respond(*exchange, 200, "text/javascript",
              shim_script("bridge", app->kept_ ? app->kept_->json() : "{}"));
      return;
    }
    // Every GET or HEAD path that nothing above claimed is looked up among the interface's files.
    serve_app(*exchange, path);
  }

  // One of the page's kept values, saved by a worker so the loop never waits
  // on the disk.
  void keep(const HttpRequest& request, Exchange& exchange) {
    if (!app->kept_) {
      refuse(exchange, 404, "This bridge keeps no values: it has no configuration folder.");
      return;
    }
    // `body` stays null when the first parser rejects the text. The second is told not to throw,
    // and its failure is not an object either, so `readable` catches both.
    Json body;
    if (json::parse_document(request.body)) body = Json::parse(request.body, nullptr, false);
    // The type test must come first: the lookups that follow are meant for an object only.
    const bool readable = body.is_object() && body.contains("key") && body["key"].is_string() &&
                          body.contains("value") &&
                          (body["value"].is_string() || body["value"].is_null());
    if (!readable) {
      refuse(exchange, 400, "A kept value is {\"key\": text, \"value\": text or null}.");
      return;
    }
    // A JSON null reaches `set` as no value, which is distinct from an empty text.
    std::optional<std::string> value;
    if (body["value"].is_string()) value = body["value"].get<std::string>();
    if (auto set = app->kept_->set(body["key"].get<std::string>(), value); !set) {
      refuse(exchange, 400, set.error().text());
      return;
    }
    // The value is already set in memory; only the saving is left to the worker, which holds its
    // own reference to the values. The page's 200 does not wait for it, so a failed save appears
    // only in the log.
    app->spawn([kept = app->kept_] {
      if (auto saved = kept->save(); !saved)
        log::warn(log::kAppLogTarget, "[bridge] the page's kept values were not saved: {}",
                  saved.error().chain());
    });
    respond(exchange, 200, "application/json", "null");
  }

  // Each script can be fetched once: its text is moved into the answer and the entry erased, so a
  // second request for the number gets 404. Text that does not start with a number gets 404 too.
  void serve_script(Exchange& exchange, std::string_view id_text) {
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    auto it = error == std::errc() ? scripts.find(id) : scripts.end();
    if (it == scripts.end()) {
      refuse(exchange, 404, "There is no such script.");
      return;
    }
    respond(exchange, 200, "text/javascript", std::move(it->second));
    scripts.erase(it);
  }

  void serve_app(Exchange& exchange, std::string_view path) {
    if (!app->settings().serve_app_asset) {
      refuse(exchange, 404, "The interface is not built into this program.");
      return;
    }
    // The bare root stands for the configured entry: with entry "index.html", "/" becomes
    // "/index.html".
    AssetResponse answer = app->settings().serve_app_asset(
        path == "/" ? "/" + app->settings().window.entry : std::string(path));
    // A prefix test, so that "text/html; charset=utf-8" receives the page script as well.
    if (answer.mime.starts_with("text/html")) answer.bytes = with_shim(std::move(answer.bytes));
    respond(exchange, answer.status, answer.mime, std::move(answer.bytes),
            std::move(answer.headers));
  }

  void handle_ipc(const HttpRequest& request, const std::shared_ptr<Exchange>& exchange,
                  std::string_view encoded_name) {
    // The name and the body are both checked before the call is made, so a malformed request gets
    // its 400 without any command running.
    auto name = command_from_path(encoded_name);
    if (!name) {
      refuse(*exchange, 400, "The command name is not valid.");
      return;
    }
    auto payload =
        payload_from_body(header(request, "content-type"), request.body, request.headers);
    if (!payload) {
      refuse(*exchange, 400, payload.error().text());
      return;
    }
    // Stays null when the client header is missing or names a closed page; the command is still
    // invoked, without a page.
    std::shared_ptr<PageContext> page;
    if (auto it = clients.find(header(request, "x-qv-client")); it != clients.end())
      page = it->second->page;

    // The exchange may be answered from any thread; the server's own thread writes it.
    Reply reply(*name, [exchange](ReplyValue value) {
      respond_answer(*exchange, http_answer(std::move(value)));
    });
    // The reply's callback holds the exchange, so the connection can be answered long after this
    // function has returned.
    app->invoke(InvokeRequest{*name, std::move(*payload), std::move(reply), std::move(page),
                              app->settings().window.label, true, call_headers(request.headers)});
  }

  void handle_test_hook(Exchange& exchange, std::string_view hook) {
    if (!app->options_.test_hooks) {
      refuse(exchange, 404, "The test hooks are off.");
      return;
    }
    // Anything but "true" or "false" gives no value, so "sleep/maybe" fails its branch's condition
    // and ends at the 404 below.
    auto flag = [&](std::string_view prefix) -> std::optional<bool> {
      std::string_view value = hook.substr(prefix.size());
      if (value == "true") return true;
      if (value == "false") return false;
      return std::nullopt;
    };
    // Hooks with no result of their own answer with a JSON null.
    Json answer = nullptr;
    std::function<void()> written;
    if (hook == "close-request") {
      Window window(app, app->window_);
      // The application may refuse to close; then the window stays and the answer is
      // {"closed":false}.
      bool may_close = app->close_requested(window);
      if (may_close) {
        // The last window closed: the application ends, as it would on screen.
        app->remove_window(app->window_);
        app->request_exit(0);
      }
      answer = Json{{"closed", may_close}};
    } else if (hook == "reopen") {
      app->reopen();
    } else if (hook.starts_with("menu/")) {
      std::string id(hook.substr(5));
      // Ids are checked only once a menu with items of its own was applied; until then any id is
      // passed on.
      if (!menu_ids.empty() && !menu_ids.contains(id)) {
        refuse(exchange, 404, fmt::format("The menu has no item {}.", id));
        return;
      }
      app->menu_event(id);
    } else if (hook.starts_with("occlude/") && flag("occlude/")) {
      app->window_->set_covered(*flag("occlude/"));
      app->presentation_changed(std::nullopt);
    } else if (hook.starts_with("sleep/") && flag("sleep/")) {
      // A sleep hook passes its flag along, while the occlusion hook above changes the window and
      // passes none.
      app->presentation_changed(flag("sleep/"));
    } else if (hook == "exit") {
      // Exit once the answer is written, so the caller sees it.
      BridgeApp* owner = app;
      written = [owner] { owner->request_exit(0); };
    } else {
      refuse(exchange, 404, "There is no such test hook.");
      return;
    }
    exchange.respond(
        HttpResponse{200, "application/json", to_json_text(answer), {}, std::move(written), {}});
  }

  void open_socket(Exchange& exchange) {
    // The id is made before the socket opens so that all three callbacks name the same client.
    // They capture the id rather than the client, which does not exist yet.
    std::string id = random_hex(8);
    bridge::SocketCallbacks callbacks;
    callbacks.opened = [this, id](std::shared_ptr<bridge::WebSocket> socket) {
      app->run_on_main(
          [this, id, socket = std::move(socket)]() mutable { open_client(id, std::move(socket)); });
    };
    callbacks.received = [this, id](std::string text) {
      // The page sends its heartbeat and nothing else.
      if (text.size() > kMaxHeartbeatBytes) return;
      app->run_on_main([this, id, text = std::move(text)] { answer_heartbeat(id, text); });
    };
    callbacks.closed = [this, id] { app->run_on_main([this, id] { close_client(id); }); };
    exchange.accept(std::move(callbacks));
  }

  // The page's heartbeat, {"ping":N}, is answered {"pong":N} from the main
  // loop, so an answer tells the page that the whole road to the core (its
  // socket, the loop, its place among the clients) still carries its events.
  void answer_heartbeat(const std::string& id, const std::string& text) {
    // A client that is no longer listed gets no pong, even if its socket could still carry one.
    auto it = clients.find(id);
    if (it == clients.end()) return;
    // Parsing does not throw; malformed text, a negative number or a fraction is ignored without
    // an answer. {"ping":7} is answered {"pong":7}.
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("ping") || !message["ping"].is_number_unsigned())
      return;
    it->second->socket->send_text(
        fmt::format("{{\"pong\":{}}}", message["ping"].get<std::uint64_t>()));
  }

  // The client is made first because the page's sink needs a reference to it.
  void open_client(const std::string& id, std::shared_ptr<bridge::WebSocket> socket) {
    auto client = std::make_shared<Client>();
    client->socket = std::move(socket);
    const std::string& label = app->settings().window.label;
    client->page =
        std::make_shared<PageContext>(label, label, std::make_shared<ClientSink>(this, client));
    clients[id] = client;
    app->add_page(client->page);
    // Sent last: the page learns its id only after the client is listed, so a call that names the
    // id in "x-qv-client" finds its page.
    client->socket->send_text(fmt::format("{{\"hello\":\"{}\"}}", id));
  }

  // An unknown id is ignored. The local copy keeps the client alive after it is erased, as its
  // page is still needed for `remove_page`.
  void close_client(const std::string& id) {
    auto it = clients.find(id);
    if (it == clients.end()) return;
    auto client = it->second;
    clients.erase(it);
    // The page's channels die with its socket.
    app->remove_page(client->page);
  }

  BridgeApp* app;
  GMainContext* context;
  GlibWake wake;
  // Null until `BridgeApp::loop` creates it.
  GMainLoop* loop = nullptr;
  bridge::LoopbackServer http;
  std::string host;                                        // "127.0.0.1:PORT"
  std::string origin;                                      // "http://127.0.0.1:PORT"
  std::map<std::string, std::shared_ptr<Client>> clients;  // main thread
  std::map<std::uint64_t, std::string> scripts;            // main thread
  std::uint64_t next_script = 1;
  std::set<std::string> menu_ids;
};

// `settings` has been moved into the base class, so the body must read it through
// `this->settings()`. The saved position and size are put on the window before it is added.
BridgeApp::BridgeApp(ShellSettings settings, BridgeOptions options)
    : App(std::move(settings)), options_(std::move(options)) {
  window_ = std::make_shared<HeadlessWindow>(this->settings().window);
  if (auto dir = paths().config_dir()) {
    if (auto saved = load_window_state(*dir, "main")) {
      window_->state.x = saved->x;
      window_->state.y = saved->y;
      window_->state.width = saved->width;
      window_->state.height = saved->height;
      window_->state.maximized = saved->maximized;
    }
  }
  add_window(window_);
  // A folder given in the options wins over the configuration folder. With neither, `kept_` stays
  // null, and `keep` answers 404.
  if (options_.kept_values_dir) {
    kept_ = std::make_shared<KeptValues>(*options_.kept_values_dir);
  } else if (auto dir = paths().config_dir()) {
    kept_ = std::make_shared<KeptValues>(*dir);
  }
  server_ = std::make_unique<Server>(this);
}

// Workers are joined first, while everything they may use still exists. The server is destroyed
// here by name, before the other members its callbacks read, such as the token and the window.
BridgeApp::~BridgeApp() {
  join_workers();
  close_main_queue();
  for (auto& page : pages()) remove_page(page);
  server_.reset();
}

std::string BridgeApp::url() const {
  // The token stands after "#", and browsers do not send that part of an address to a server; the
  // page has to read it and add it to its calls.
  return fmt::format("http://127.0.0.1:{}/#t={}", port_, token_);
}

Result<bool> BridgeApp::start() {
  // The token must exist before the server starts, because the server's thread checks requests
  // against it. Host and origin can be filled in only afterwards, when the port is known.
  token_ = random_hex(16);
  port_ = QV_TRY(server_->http.start());
  server_->host = fmt::format("127.0.0.1:{}", port_);
  server_->origin = "http://" + server_->host;
  log::info(log::kAppLogTarget, "[bridge] listening on 127.0.0.1:{}", port_);
  std::string line = fmt::format("QV_BRIDGE url={}", url());
  if (options_.announce) {
    options_.announce(line);
  } else {
    std::fputs((line + "\n").c_str(), stdout);
    // Output to a pipe is buffered, so without the flush a program waiting for this line might not
    // see it.
    std::fflush(stdout);
  }
  return true;
}

// Blocks until `quit_loop` ends the loop, then stops the server and returns the code left there.
int BridgeApp::loop() {
  server_->loop = g_main_loop_new(server_->context, FALSE);
  g_main_loop_run(server_->loop);
  server_->http.stop();
  return exit_code_;
}

void BridgeApp::quit_loop(int code) {
  // Stored before the loop is told to quit, since `loop` reads it as soon as the run ends.
  exit_code_ = code;
  if (server_->loop) g_main_loop_quit(server_->loop);
}

// Makes the loop run the callback given to `wake`, which drains the main queue.
void BridgeApp::wake_main() { server_->wake.wake(); }

// The answer of the call that asked to quit is on its way to the server's
// thread; the process may end as soon as this returns.
void BridgeApp::before_exit() { server_->http.finish_answers(std::chrono::seconds(1)); }

void BridgeApp::apply_menu(const Menu& menu) {
  // No menu is drawn; its own items stay reachable through /__test/menu/<id>.
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      // Only the application's own items have an id to call; the other kinds are skipped.
      if (auto* own = std::get_if<OwnItem>(&item)) server_->menu_ids.insert(own->id);
    }
  }
}

bool BridgeApp::platform_plugin(std::string_view module, std::string_view command, const Json& args,
                                CommandCall& call) {
  return desktop_.answer(settings(), module, command, args, call);
}

}  // namespace quorvel::shell
