#include "platform/shell/bridge/bridge_app.h"
#include "platform/shell/window_state.h"

#include <libsoup/soup.h>

#include <charconv>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/ids.h"
#include "base/log.h"
#include "platform/shell/glib_wake.h"
#include "platform/shell/ipc_http.h"
#include "platform/shell/shim.h"
#include "platform/shell/soup_headers.h"

namespace quorvel::shell {
namespace {

constexpr std::string_view kTarget = "qib_lib";
constexpr std::string_view kShimPath = "/__qv/shim.js";

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  random_bytes(raw.data(), raw.size());
  return hash::to_hex(raw);
}

std::string header(SoupMessageHeaders* headers, const char* name) {
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

std::string query_value(GHashTable* query, const char* key) {
  if (!query) return "";
  auto* value = static_cast<const char*>(g_hash_table_lookup(query, key));
  return value ? value : "";
}

void respond(SoupServerMessage* msg, int status, std::string_view content_type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  auto* out = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : headers) {
    if (name == "Content-Type" || name == "content-type") continue;
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_server_message_set_response(msg, std::string(content_type).c_str(), SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

void respond_answer(SoupServerMessage* msg, const HttpAnswer& answer) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (answer.error) headers.emplace_back("x-qv-error", "1");
  respond(msg, answer.status, answer.content_type, answer.body, headers);
}

void refuse(SoupServerMessage* msg, int status, std::string_view sentence) {
  respond_answer(msg, http_refusal(status, std::string(sentence)));
}

// The page script goes first into the page's head, so `window.__QV__` exists
// before the interface's scripts run. It loads from the bridge ('self').
std::string with_shim(std::string html) {
  std::string tag = fmt::format("<script src=\"{}\"></script>", kShimPath);
  auto head = html.find("<head>");
  if (head == std::string::npos) return tag + html;
  html.insert(head + 6, tag);
  return html;
}

// An answer waiting for the main loop: the paused message, kept until finished.
class PendingMessage {
 public:
  explicit PendingMessage(SoupServerMessage* msg) : msg_(SOUP_SERVER_MESSAGE(g_object_ref(msg))) {
    handler_ = g_signal_connect(msg_, "disconnected", G_CALLBACK(&PendingMessage::on_disconnected), this);
    soup_server_message_pause(msg_);
  }
  ~PendingMessage() {
    g_signal_handler_disconnect(msg_, handler_);
    g_object_unref(msg_);
  }
  PendingMessage(const PendingMessage&) = delete;
  PendingMessage& operator=(const PendingMessage&) = delete;

  void finish(const HttpAnswer& answer) {
    if (gone_) return;
    respond_answer(msg_, answer);
    soup_server_message_unpause(msg_);
    gone_ = true;
  }

 private:
  static void on_disconnected(SoupServerMessage*, gpointer self) {
    static_cast<PendingMessage*>(self)->gone_ = true;
  }
  SoupServerMessage* msg_;
  gulong handler_ = 0;
  bool gone_ = false;
};

}  // namespace

struct BridgeApp::Server {
  struct Client {
    SoupWebsocketConnection* socket = nullptr;
    std::shared_ptr<PageContext> page;
  };

  // What one browser page receives, carried to its socket on the main loop.
  class ClientSink : public PageSink {
   public:
    ClientSink(Server* server, std::weak_ptr<Client> client) : server_(server), client_(std::move(client)) {}
    void send_event(std::string event, std::string payload_json) override {
      post(fmt::format("{{\"event\":{},\"payload\":{}}}", Json(event).dump(), payload_json), std::nullopt);
    }
    void send_channel(std::uint64_t document, std::uint32_t channel, std::string json_text) override {
      post(fmt::format("{{\"channel\":{},\"data\":{}}}", channel, json_text), Gate{document, channel});
    }
    void send_channel_bytes(std::uint64_t document, std::uint32_t channel, std::string bytes) override {
      post(fmt::format("{{\"channel\":{},\"bytes\":\"{}\"}}", channel, hash::base64_encode(bytes)),
           Gate{document, channel});
    }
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
    void post(std::string frame, std::optional<Gate> gate) {
      auto client = client_;
      server_->app->run_on_main([client, frame = std::move(frame), gate] {
        auto live = client.lock();
        // A channel message is dropped once its document or channel is gone.
        if (!live || (gate && !live->page->channel_open(gate->document, gate->channel))) return;
        send_now(client, frame);
      });
    }
    static void send_now(const std::weak_ptr<Client>& client, const std::string& frame) {
      auto live = client.lock();
      if (!live || soup_websocket_connection_get_state(live->socket) != SOUP_WEBSOCKET_STATE_OPEN) return;
      soup_websocket_connection_send_text(live->socket, frame.c_str());
    }
    Server* server_;
    std::weak_ptr<Client> client_;
  };

  struct ClosedData {
    Server* server;
    std::string id;
  };

  explicit Server(BridgeApp* owner)
      : app(owner), context(g_main_context_new()), wake(context, [owner] { owner->drain_main_queue(); }) {}

  ~Server() {
    if (soup) {
      soup_server_disconnect(soup);
      g_object_unref(soup);
    }
    for (auto& [id, client] : clients) g_object_unref(client->socket);
    if (loop) g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  bool token_ok(std::string_view given) const { return !app->token_.empty() && hash::constant_time_equal(given, app->token_); }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                         gpointer self) {
    static_cast<Server*>(self)->handle(msg, path, query);
  }

  void handle(SoupServerMessage* msg, std::string_view path, GHashTable* query) {
    auto* headers = soup_server_message_get_request_headers(msg);
    if (header(headers, "Host") != host) {
      refuse(msg, 403, "The Host header does not name this bridge.");
      return;
    }
    std::string method = soup_server_message_get_method(msg);
    bool get = method == "GET" || method == "HEAD";
    if (path == "/events") {
      // The WebSocket handshake follows only when no status was set here.
      if (!token_ok(query_value(query, "t"))) refuse(msg, 403, "The bridge token is missing or wrong.");
      return;
    }
    if (path.starts_with("/ipc/") || path.starts_with("/__test/")) {
      if (method != "POST") {
        refuse(msg, 405, "Use POST.");
      } else if (!token_ok(header(headers, "x-qv-token"))) {
        refuse(msg, 403, "The bridge token is missing or wrong.");
      } else if (auto origin = header(headers, "Origin"); !origin.empty() && origin != this->origin) {
        refuse(msg, 403, "Calls are accepted only from the application's own page.");
      } else if (path.starts_with("/ipc/")) {
        handle_ipc(msg, path.substr(5), headers);
      } else {
        handle_test_hook(msg, path.substr(8));
      }
      return;
    }
    if (!get) {
      refuse(msg, 405, "Use GET.");
      return;
    }
    if (path.starts_with("/asset/") || path.starts_with("/__qv/eval/")) {
      std::string given = query_value(query, "t");
      if (given.empty()) given = header(headers, "x-qv-token");
      if (!token_ok(given)) {
        refuse(msg, 403, "The bridge token is missing or wrong.");
      } else if (path.starts_with("/asset/")) {
        std::string range = header(headers, "Range");
        auto answer = serve_asset_file(app->asset_scope(), path.substr(6),
                                       range.empty() ? std::nullopt : std::optional<std::string_view>(range));
        respond(msg, answer.status, answer.mime, answer.bytes, answer.headers);
      } else {
        serve_script(msg, path.substr(11));
      }
      return;
    }
    if (path == kShimPath) {
      respond(msg, 200, "text/javascript", shim_script("bridge"));
      return;
    }
    serve_app(msg, path);
  }

  void serve_script(SoupServerMessage* msg, std::string_view id_text) {
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    auto it = error == std::errc() ? scripts.find(id) : scripts.end();
    if (it == scripts.end()) {
      refuse(msg, 404, "There is no such script.");
      return;
    }
    respond(msg, 200, "text/javascript", it->second);
    scripts.erase(it);
  }

  void serve_app(SoupServerMessage* msg, std::string_view path) {
    if (!app->settings().serve_app_asset) {
      refuse(msg, 404, "The interface is not built into this program.");
      return;
    }
    AssetResponse answer = app->settings().serve_app_asset(path == "/" ? "/" + app->settings().window.entry : path);
    if (answer.mime.starts_with("text/html")) answer.bytes = with_shim(std::move(answer.bytes));
    respond(msg, answer.status, answer.mime, answer.bytes, answer.headers);
  }

  void handle_ipc(SoupServerMessage* msg, std::string_view encoded_name, SoupMessageHeaders* headers) {
    auto name = command_from_path(encoded_name);
    if (!name) {
      refuse(msg, 400, "The command name is not valid.");
      return;
    }
    auto all = lower_case_headers(headers);
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    std::string bytes = body && body->data ? std::string(body->data, static_cast<std::size_t>(body->length)) : "";
    auto payload = payload_from_body(header(headers, "Content-Type"), std::move(bytes), all);
    if (!payload) {
      refuse(msg, 400, payload.error().text());
      return;
    }
    std::shared_ptr<PageContext> page;
    if (auto it = clients.find(header(headers, "x-qv-client")); it != clients.end()) page = it->second->page;

    auto pending = std::make_shared<PendingMessage>(msg);
    BridgeApp* owner = app;
    Reply reply(*name, [owner, pending](ReplyValue value) {
      HttpAnswer answer = http_answer(value);
      if (owner->on_main_thread()) {
        pending->finish(answer);
      } else {
        owner->run_on_main([pending, answer] { pending->finish(answer); });
      }
    });
    app->invoke(InvokeRequest{*name, std::move(*payload), std::move(reply), std::move(page),
                              app->settings().window.label, true});
  }

  void handle_test_hook(SoupServerMessage* msg, std::string_view hook) {
    if (!app->options_.test_hooks) {
      refuse(msg, 404, "The test hooks are off.");
      return;
    }
    auto flag = [&](std::string_view prefix) -> std::optional<bool> {
      std::string_view value = hook.substr(prefix.size());
      if (value == "true") return true;
      if (value == "false") return false;
      return std::nullopt;
    };
    Json answer = nullptr;
    if (hook == "close-request") {
      Window window(app, app->window_);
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
      if (!menu_ids.empty() && !menu_ids.contains(id)) {
        refuse(msg, 404, fmt::format("The menu has no item {}.", id));
        return;
      }
      app->menu_event(id);
    } else if (hook.starts_with("occlude/") && flag("occlude/")) {
      app->window_->set_covered(*flag("occlude/"));
      app->presentation_changed(std::nullopt);
    } else if (hook.starts_with("sleep/") && flag("sleep/")) {
      app->presentation_changed(flag("sleep/"));
    } else if (hook == "exit") {
      // Exit once the answer is written, so the caller sees it.
      g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer owner) {
                         static_cast<BridgeApp*>(owner)->request_exit(0);
                       }),
                       app);
    } else {
      refuse(msg, 404, "There is no such test hook.");
      return;
    }
    respond(msg, 200, "application/json", to_json_text(answer));
  }

  static void on_socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* socket,
                        gpointer self) {
    static_cast<Server*>(self)->open_client(socket);
  }

  void open_client(SoupWebsocketConnection* socket) {
    std::string id = random_hex(8);
    auto client = std::make_shared<Client>();
    client->socket = SOUP_WEBSOCKET_CONNECTION(g_object_ref(socket));
    const std::string& label = app->settings().window.label;
    client->page = std::make_shared<PageContext>(label, label, std::make_shared<ClientSink>(this, client));
    clients[id] = client;
    app->add_page(client->page);
    g_signal_connect_data(socket, "closed", G_CALLBACK(&Server::on_socket_closed), new ClosedData{this, id},
                          [](gpointer data, GClosure*) { delete static_cast<ClosedData*>(data); },
                          GConnectFlags(0));
    soup_websocket_connection_send_text(socket, fmt::format("{{\"hello\":\"{}\"}}", id).c_str());
  }

  static void on_socket_closed(SoupWebsocketConnection*, gpointer data) {
    auto* closed = static_cast<ClosedData*>(data);
    Server* server = closed->server;
    auto it = server->clients.find(closed->id);
    if (it == server->clients.end()) return;
    auto client = it->second;
    server->clients.erase(it);
    // The page's channels die with its socket.
    server->app->remove_page(client->page);
    g_object_unref(client->socket);
  }

  BridgeApp* app;
  GMainContext* context;
  GlibWake wake;
  GMainLoop* loop = nullptr;
  SoupServer* soup = nullptr;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::map<std::string, std::shared_ptr<Client>> clients;  // main thread
  std::map<std::uint64_t, std::string> scripts;            // main thread
  std::uint64_t next_script = 1;
  std::set<std::string> menu_ids;
};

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
  server_ = std::make_unique<Server>(this);
}

BridgeApp::~BridgeApp() {
  join_workers();
  close_main_queue();
  for (auto& page : pages()) remove_page(page);
  server_.reset();
}

std::string BridgeApp::url() const { return fmt::format("http://127.0.0.1:{}/#t={}", port_, token_); }

Result<bool> BridgeApp::start() {
  g_main_context_push_thread_default(server_->context);
  SoupServer* soup = soup_server_new("server-header", "quorvel-bridge", nullptr);
  server_->soup = soup;
  soup_server_add_handler(soup, nullptr, &Server::on_request, server_.get(), nullptr);
  soup_server_add_handler(soup, "/events", &Server::on_request, server_.get(), nullptr);
  soup_server_add_websocket_handler(soup, "/events", nullptr, nullptr, &Server::on_socket, server_.get(),
                                    nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(soup, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    g_main_context_pop_thread_default(server_->context);
    return fail(Error::with_cause("The browser bridge could not listen on 127.0.0.1.", Error::message(text)));
  }
  GSList* uris = soup_server_get_uris(soup);
  port_ = uris ? static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  token_ = random_hex(16);
  server_->host = fmt::format("127.0.0.1:{}", port_);
  server_->origin = "http://" + server_->host;
  log::info(kTarget, "[bridge] listening on 127.0.0.1:{}", port_);
  std::string line = fmt::format("QV_BRIDGE url={}", url());
  if (options_.announce) {
    options_.announce(line);
  } else {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return true;
}

int BridgeApp::loop() {
  server_->loop = g_main_loop_new(server_->context, FALSE);
  g_main_loop_run(server_->loop);
  soup_server_disconnect(server_->soup);
  g_main_context_pop_thread_default(server_->context);
  return exit_code_;
}

void BridgeApp::quit_loop(int code) {
  exit_code_ = code;
  if (server_->loop) g_main_loop_quit(server_->loop);
}

void BridgeApp::wake_main() { server_->wake.wake(); }

void BridgeApp::apply_menu(const Menu& menu) {
  // No menu is drawn; its own items stay reachable through /__test/menu/<id>.
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.items) {
      if (auto* own = std::get_if<OwnItem>(&item)) server_->menu_ids.insert(own->id);
    }
  }
}

bool BridgeApp::platform_plugin(std::string_view module, std::string_view command, const Json& args,
                                CommandCall& call) {
  return desktop_.answer(settings(), module, command, args, call);
}

}  // namespace quorvel::shell
