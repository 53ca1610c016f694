// The real GTK window under a private Xvfb: the page loads from the app
// scheme, its inline script runs under the policy by its hash, a command
// round-trips, an event reaches the page, and neither a frame of another
// origin nor a navigation away reaches the commands.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "platform/shell/asset_protocol.h"
#include "platform/shell/gtk/gtk_app.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

// A private X server on a display it picks itself (-displayfd), so tests
// starting at once never share one.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "1280x1024x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string write_end = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", write_end,   "-screen",
                                     "0",    screen,       "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const bool spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (!spawned) {
      pid_ = 0;
      close(fds[0]);
      return;
    }
    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 30'000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }
  pid_t pid_ = 0;
  std::string display_;
};

std::string policy_hash(std::string_view script) {
  auto digest = hash::sha256(script);
  return "'sha256-" +
         hash::base64_encode(
             std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) +
         "'";
}

// The window on `display`, with its caches, data and configuration in `home`
// and no session bus (so no uniqueness).
void use_display_and_home(const std::string& display, const fs::path& home) {
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
}

// Settings that serve `page` under `policy` as the app's index and let only
// the main window call commands.
ShellSettings page_settings(std::string page, std::string policy) {
  ShellSettings settings;
  settings.serve_app_asset = [page = std::move(page),
                              policy = std::move(policy)](std::string_view path) {
    if (path == "/index.html")
      return AssetResponse{200, "text/html", {{"Content-Security-Policy", policy}}, page};
    return AssetResponse{404, "text/plain", {}, "missing"};
  };
  settings.check_plugin_invocation = [](std::string_view, std::string_view window, bool local) {
    return local && window == "main";
  };
  return settings;
}

// Runs the window until the page makes it exit, or for a minute at most
// (then it exits with 1).
Result<int> run_window(ShellSettings settings, const std::function<void(GtkApp&)>& prepare = {}) {
  GtkApp app(std::move(settings));
  if (prepare) prepare(app);
  std::atomic<bool> done{false};
  std::thread deadline([&] {
    testing::wait_until([&] { return done.load(); }, std::chrono::seconds(60));
    if (!done) app.request_exit(1);
  });
  auto code = app.run();
  done = true;
  deadline.join();
  return code;
}

// The page's script: a command, a listener, a frame of another origin and an
// attempt to navigate away, each reported back through the "report" command.
constexpr std::string_view kPageScript = R"JS((async () => {
  const qv = window.__QV__;
  const report = (what, value) => qv.invoke("report", { what, value });
  await report("echo", await qv.invoke("echo", { x: 1 }));
  try { await qv.invoke("nope"); } catch (error) { await report("error", error); }
  await qv.listen("ping", (event) => report("event", event.payload));
  window.addEventListener("message", (message) => report("frame", message.data));
  const frame = document.createElement("iframe");
  frame.sandbox = "allow-scripts";
  frame.srcdoc = "<script>" + FRAME + "<\/script>";
  document.body.appendChild(frame);
  location.href = "https://example.invalid/";
  setTimeout(() => report("stayed", location.href), 500);
  await report("listening", null);
})();)JS";

constexpr std::string_view kFrameScript =
    R"JS(fetch('ipc://localhost/echo',{method:'POST',body:'{}'}).then(r=>r.text()).then(t=>parent.postMessage('answered '+t,'*'),e=>parent.postMessage('refused','*')))JS";

TEST(GtkWindowTest, ThePageTalksToTheCoreAndNothingElseDoes) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  use_display_and_home(xvfb.display(), home.path());

  std::string script =
      fmt::format("const FRAME = {};\n{}", Json(std::string(kFrameScript)).dump(), kPageScript);
  std::string unhashed = "window.__QV__.invoke('report', {what: 'unhashed', value: null});";
  std::string page = fmt::format(
      "<!doctype "
      "html><html><head><script>{}</script><script>{}</script></head><body></body></html>",
      script, unhashed);
  std::string policy =
      fmt::format("script-src {} {}", policy_hash(script), policy_hash(kFrameScript));

  std::mutex mutex;
  std::map<std::string, Json> reports;
  std::atomic<int> echoes{0};
  ShellSettings settings = page_settings(page, policy);
  settings.command_handler = [&](CommandCall&& call) {
    const Json& args = std::get<Json>(call.payload);
    if (call.name == "echo") {
      ++echoes;
      call.reply.ok(args);
    } else if (call.name == "report") {
      std::lock_guard lock(mutex);
      reports[args["what"]] = args["value"];
      if (args["what"] == "listening") (void)call.app->emit("ping", Json{{"n", 2}});
      if (reports.contains("event") && reports.contains("frame") && reports.contains("stayed")) {
        call.app->request_exit(0);
      }
      call.reply.ok(nullptr);
    } else {
      return false;
    }
    return true;
  };
  auto code = run_window(std::move(settings));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0) << "the page did not finish before the deadline";

  std::lock_guard lock(mutex);
  EXPECT_EQ(reports["echo"], (Json{{"x", 1}}));
  EXPECT_EQ(reports["error"], "Command nope not found");
  EXPECT_EQ(reports["event"], (Json{{"n", 2}}));
  EXPECT_EQ(reports["stayed"], "quorvel://localhost/index.html");
  EXPECT_NE(reports["frame"], "answered {}");
  EXPECT_FALSE(reports.contains("unhashed"));
  EXPECT_EQ(echoes.load(), 1);  // the frame's call never reached the command
}

// The window around the page: its header bar follows the page's light or
// dark mode as the page changes it, until the page sets the theme itself
// (no theme: the system's), and the minimum size holds for the page
// itself, below the header bar.
constexpr std::string_view kThemeScript = R"JS((async () => {
  const qv = window.__QV__;
  const pause = (ms) => new Promise((done) => setTimeout(done, ms));
  await pause(300);
  await qv.invoke("report", { what: "dark" });
  document.documentElement.style.colorScheme = "light";
  await pause(300);
  await qv.invoke("report", { what: "light" });
  // The page sets the theme itself: its scheme no longer moves the window.
  await qv.invoke("plugin:window|set_theme", { value: "dark" });
  document.documentElement.style.colorScheme = "light";
  await pause(300);
  await qv.invoke("report", { what: "set dark" });
  await qv.invoke("plugin:window|set_theme", {});
  document.documentElement.style.colorScheme = "dark";
  await pause(300);
  await qv.invoke("report", { what: "set none" });
  await qv.invoke("report", { what: "shrink" });
  await pause(500);
  await qv.invoke("report", { what: "measure" });
})();)JS";

TEST(GtkWindowTest, TheWindowFollowsThePageAndKeepsItsContentMinimum) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  use_display_and_home(xvfb.display(), home.path());
  std::string page = fmt::format(
      "<!doctype "
      "html><html><head><style>:root{{color-scheme:dark}}</style><script>{}</script></head><body></"
      "body></html>",
      kThemeScript);
  std::string policy = fmt::format("script-src {}", policy_hash(kThemeScript));

  std::map<std::string, std::string> themes;
  int content_width = 0, content_height = 0;
  ShellSettings settings = page_settings(page, policy);
  settings.command_handler = [&](CommandCall&& call) {
    if (call.name != "report") return false;
    const std::string what = std::get<Json>(call.payload)["what"];
    GtkWindow* window = nullptr;
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) window = GTK_WINDOW(l->data);
    }
    if (what == "dark" || what == "light" || what.starts_with("set ")) {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      themes[what] = dark ? "dark" : "light";
    } else if (what == "shrink" && window) {
      gtk_window_resize(window, 500, 300);
    } else if (what == "measure" && window) {
      GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
      content_width = gtk_widget_get_allocated_width(content);
      content_height = gtk_widget_get_allocated_height(content);
      call.app->request_exit(0);
    }
    call.reply.ok(nullptr);
    return true;
  };
  auto code = run_window(std::move(settings));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0) << "the page did not finish before the deadline";
  EXPECT_EQ(themes["dark"], "dark");
  EXPECT_EQ(themes["light"], "light");
  EXPECT_EQ(themes["set dark"], "dark");
  EXPECT_EQ(themes["set none"], "light");  // the system's, under a fresh home
  EXPECT_GE(content_width, 720);
  EXPECT_GE(content_height, 480);
}

// A first window on a 1280x800 screen: whole on the screen (the status bar at
// the page's bottom stays visible), with the product's name in its title bar.
constexpr std::string_view kMeasureScript = R"JS((async () => {
  await new Promise((done) => setTimeout(done, 300));
  await window.__QV__.invoke("report", { what: "measure" });
})();)JS";

TEST(GtkWindowTest, TheFirstWindowFitsASmallScreen) {
  Xvfb xvfb("1280x800x24");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  use_display_and_home(xvfb.display(), home.path());
  std::string page = fmt::format(
      "<!doctype html><html><head><script>{}</script></head><body></body></html>", kMeasureScript);
  std::string policy = fmt::format("script-src {}", policy_hash(kMeasureScript));

  GdkRectangle frame{0, 0, 0, 0};
  std::string title;
  ShellSettings settings = page_settings(page, policy);
  settings.command_handler = [&](CommandCall&& call) {
    if (call.name != "report") return false;
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
      if (!gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      GtkWindow* window = GTK_WINDOW(l->data);
      // What shows: from the header bar's top to the page's bottom (the
      // window's own frame has invisible resize borders around it).
      GtkWidget* bar = gtk_window_get_titlebar(window);
      GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
      int origin_x = 0, origin_y = 0, bar_x = 0, bar_y = 0, content_x = 0, content_y = 0;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &origin_x, &origin_y);
      gtk_widget_translate_coordinates(bar, GTK_WIDGET(window), 0, 0, &bar_x, &bar_y);
      gtk_widget_translate_coordinates(content, GTK_WIDGET(window), 0, 0, &content_x, &content_y);
      frame.x = origin_x + content_x;
      frame.y = origin_y + bar_y;
      frame.width = gtk_widget_get_allocated_width(content);
      frame.height = content_y + gtk_widget_get_allocated_height(content) - bar_y;
      if (bar && GTK_IS_HEADER_BAR(bar)) {
        const char* text = gtk_header_bar_get_title(GTK_HEADER_BAR(bar));
        title = text ? text : "";
      }
    }
    call.app->request_exit(0);
    call.reply.ok(nullptr);
    return true;
  };
  auto code = run_window(std::move(settings));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0) << "the page did not finish before the deadline";
  EXPECT_GT(frame.height, 400);
  EXPECT_GE(frame.x, 0);
  EXPECT_GE(frame.y, 0);
  EXPECT_LE(frame.x + frame.width, 1280);
  EXPECT_LE(frame.y + frame.height, 800);
  EXPECT_EQ(title, "quorvel");
}

// Files the page reads through the asset scheme: a FIFO is refused without
// holding the window (a command still answers), and a file of several
// pieces arrives whole.
constexpr std::string_view kAssetScript = R"JS((async () => {
  const qv = window.__QV__;
  const report = (what, value) => qv.invoke("report", { what, value });
  const read = async (name) => {
    try {
      const answer = await fetch(ASSETS + name);
      const bytes = new Uint8Array(await answer.arrayBuffer());
      let sum = 0;
      for (const b of bytes) sum = (sum * 31 + b) >>> 0;
      return { status: answer.status, length: bytes.length, sum };
    } catch (error) {
      return { error: String(error) };
    }
  };
  await report("pipe", await read("pipe.wav"));
  await report("echo", await qv.invoke("echo", {}));
  await report("whole", await read("big.bin"));
  await report("done", null);
})();)JS";

TEST(GtkWindowTest, AssetsAreStreamedAndAFifoDoesNotHoldTheWindow) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  use_display_and_home(xvfb.display(), home.path());
  const fs::path assets = home.path() / "assets";
  fs::create_directories(assets);
  ASSERT_EQ(::mkfifo((assets / "pipe.wav").c_str(), 0600), 0);
  std::string pattern((3u << 20) + 17, '\0');
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    pattern[i] = static_cast<char>(i % 251);
    sum = sum * 31 + static_cast<unsigned char>(pattern[i]);
  }
  testing::write_file(assets / "big.bin", pattern);

  std::string script = fmt::format(
      "const ASSETS = {};\n{}",
      Json("asset://localhost" + percent_encode_path(assets.string()) + "/").dump(), kAssetScript);
  std::string page = fmt::format(
      "<!doctype html><html><head><script>{}</script></head><body></body></html>", script);
  std::map<std::string, Json> reports;
  std::atomic<bool> answered{false};
  std::atomic<bool> released{false};
  // A window stuck in the FIFO's open is let go after a while, so that the
  // test ends (and fails).
  std::thread release([&] {
    testing::wait_until([&] { return answered.load(); }, std::chrono::seconds(20));
    if (answered) return;
    released = true;
    ::close(::open((assets / "pipe.wav").c_str(), O_WRONLY | O_NONBLOCK));
  });
  ShellSettings settings = page_settings(page, fmt::format("script-src {}", policy_hash(script)));
  settings.command_handler = [&](CommandCall&& call) {
    const Json& args = std::get<Json>(call.payload);
    if (call.name == "echo") {
      call.reply.ok(Json{{"answered", true}});
      return true;
    }
    if (call.name != "report") return false;
    reports[args["what"]] = args["value"];
    if (args["what"] == "pipe") answered = true;
    if (args["what"] == "done") call.app->request_exit(0);
    call.reply.ok(nullptr);
    return true;
  };
  auto code = run_window(std::move(settings),
                         [&](GtkApp& app) { app.asset_scope().allow_directory(assets, true); });
  answered = true;
  release.join();
  EXPECT_FALSE(released) << "the FIFO held the window";
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, 0) << "the page did not finish before the deadline";
  EXPECT_EQ(reports["pipe"]["status"], 404) << reports["pipe"].dump();
  EXPECT_EQ(reports["echo"], (Json{{"answered", true}}));
  EXPECT_EQ(reports["whole"], (Json{{"status", 200}, {"length", pattern.size()}, {"sum", sum}}));
}

}  // namespace
}  // namespace quorvel::shell
