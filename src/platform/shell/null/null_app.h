// The in-process shell for tests: no window, no HTTP. A test calls `invoke`
// as the main window's page would and gets the reply as a future, or waits
// for it with `invoke_sync`; what the core sends to the page (events, channel
// messages, scripts) is collected in order; the main window is a
// `HeadlessWindow`.
//
// Threads: the thread that builds the `NullApp` is its main thread; `pump`
// and `invoke_sync` run there. `invoke` and the readers of what the page
// received may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "platform/shell/headless.h"
#include "platform/shell/shell.h"

namespace quorvel::shell {

struct PageMessage {
  enum class Kind { Event, Channel, ChannelBytes, Eval };
  Kind kind = Kind::Event;
  std::string name;  // the event name, or the script
  Json payload;      // the event's payload or the channel's JSON value
  std::uint32_t channel = 0;
  std::string bytes;  // a channel's byte message
};

class NullApp : public App {
 public:
  explicit NullApp(ShellSettings settings);
  ~NullApp() override;

  // A call from the main window's page (local origin), or from elsewhere.
  std::future<ReplyValue> invoke(std::string name, Payload payload = Json::object());
  std::future<ReplyValue> invoke_from(std::string name, Payload payload, std::string window_label,
                                      bool local_origin, CallHeaders headers = {});
  // Invokes and pumps the main queue until the reply comes or `deadline` passes
  // (then the reply is an error "no reply before the deadline").
  ReplyValue invoke_sync(std::string name, Payload payload = Json::object(),
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Runs what is queued for the main thread; waits up to `wait` for work.
  void pump(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  std::vector<PageMessage> received() const;
  // The events the page received, in order: (name, payload).
  std::vector<std::pair<std::string, Json>> events() const;
  // The page navigates: its channels and resources are gone.
  void navigate();

  HeadlessWindow& main_window() { return *window_; }
  HeadlessDesktop& desktop() { return desktop_; }
  const std::shared_ptr<PageContext>& page() const { return page_; }
  int exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  bool exited() const {
    std::lock_guard lock(mutex_);
    return exited_;
  }

  // App's call path, for callers with an InvokeRequest of their own.
  using App::invoke;

 protected:
  Result<bool> start() override { return true; }
  int loop() override;
  void quit_loop(int code) override;
  void wake_main() override;
  void apply_menu(const Menu& menu) override { menu_ = menu; }
  bool platform_plugin(std::string_view module, std::string_view command, const Json& args,
                       CommandCall& call) override;

 private:
  class Sink;
  void record(PageMessage message);

  std::shared_ptr<HeadlessWindow> window_;
  std::shared_ptr<PageContext> page_;
  HeadlessDesktop desktop_;
  std::optional<Menu> menu_;

  mutable std::mutex mutex_;  // received_, woken_
  std::condition_variable wake_;
  bool woken_ = false;
  std::vector<PageMessage> received_;
  bool exited_ = false;
  int exit_code_ = 0;
};

}  // namespace quorvel::shell
