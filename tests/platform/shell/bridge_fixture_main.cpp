// A bridge serving a tiny page and four commands, for the browser tests:
//   echo        answers its arguments
//   stream      sends its "onData" channel a JSON value and two bytes
//   emit_ping   emits "ping" {"n":2} to the pages
// The page shows what it heard and the state of its connection.
// It prints the bridge's start line and runs until POST /__test/exit.
#include "platform/shell/bridge/bridge_app.h"

namespace {

using quorvel::shell::AssetResponse;
using quorvel::shell::CommandCall;
using quorvel::shell::Json;

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>bridge</title><script src=\"/app.js\"></script></head>"
    "<body></body></html>";

constexpr std::string_view kScript = R"JS(
const qv = window.__QV__;
const out = (id, text) => {
  const line = document.createElement("div");
  line.id = id;
  line.textContent = text;
  (document.body || document.documentElement).appendChild(line);
};
const show = (id, text) => {
  if (!document.getElementById(id)) out(id, text);
  else document.getElementById(id).textContent = text;
};
let messages = 0;
let changes = 0;
let heard = 0;
qv.onConnection((state) => show("connection", state + " " + ++changes));
(async () => {
  out("echo", JSON.stringify(await qv.invoke("echo", { x: 1 })));
  try { await qv.invoke("nope"); } catch (error) { out("error", error); }
  await qv.listen("ping", (event) => {
    show("event", JSON.stringify(event.payload));
    show("heard", String(++heard));
  });
  const channel = new qv.Channel((message) => out("channel" + messages++,
      message instanceof ArrayBuffer ? "bytes " + new Uint8Array(message).join(",") : JSON.stringify(message)));
  channel.onclose = () => show("channel-closed", "yes");
  await qv.invoke("stream", { onData: channel });
  out("ready", "yes");
})().catch((error) => out("failure", String(error)));
)JS";

bool dispatch(CommandCall&& call) {
  const Json* args = std::get_if<Json>(&call.payload);
  if (call.name == "echo") {
    call.reply.ok(args ? *args : Json(nullptr));
  } else if (call.name == "stream") {
    auto channel = call.webview.channel(args ? args->value("onData", "") : "");
    if (!channel) {
      call.reply.error(channel.error().text());
      return true;
    }
    (void)channel->send(Json{{"n", 1}});
    (void)channel->send_bytes("\x01\x02");
    call.reply.ok(nullptr);
  } else if (call.name == "emit_ping") {
    (void)call.app->emit("ping", Json{{"n", 2}});
    call.reply.ok(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  quorvel::shell::ShellSettings settings;
  settings.serve_app_asset = [](std::string_view path) {
    if (path == "/app.js") return AssetResponse{200, "text/javascript", {}, std::string(kScript)};
    return AssetResponse{
        200,
        "text/html",
        {{"Content-Security-Policy",
          "default-src 'self'; script-src 'self'; connect-src 'self' ipc: ipc://localhost"}},
        std::string(kPage)};
  };
  settings.check_plugin_invocation = [](std::string_view, std::string_view window, bool local) {
    return local && window == "main";
  };
  settings.command_handler = dispatch;
  quorvel::shell::BridgeApp app(std::move(settings));
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "%s\n", code.error().chain().c_str());
    return 1;
  }
  return *code;
}
