#include "platform/shell/null/null_app.h"

namespace quorvel::shell {

class NullApp::Sink : public PageSink {
 public:
  explicit Sink(NullApp* app) : app_(app) {}
  void send_event(std::string event, std::string payload_json) override {
    app_->record({PageMessage::Kind::Event, std::move(event), Json::parse(payload_json), 0, {}});
  }
  void send_channel(std::uint64_t, std::uint32_t channel, std::string json_text) override {
    app_->record({PageMessage::Kind::Channel, {}, Json::parse(json_text), channel, {}});
  }
  void send_channel_bytes(std::uint64_t, std::uint32_t channel, std::string bytes) override {
    app_->record({PageMessage::Kind::ChannelBytes, {}, nullptr, channel, std::move(bytes)});
  }
  void eval(std::string script) override {
    app_->record({PageMessage::Kind::Eval, std::move(script), nullptr, 0, {}});
  }

 private:
  NullApp* app_;
};

NullApp::NullApp(ShellSettings settings) : App(std::move(settings)) {
  window_ = std::make_shared<HeadlessWindow>(this->settings().window);
  add_window(window_);
  page_ = std::make_shared<PageContext>(
      this->settings().window.label, this->settings().window.label, std::make_shared<Sink>(this));
  add_page(page_);
}

NullApp::~NullApp() {
  join_workers();
  close_main_queue();
}

std::future<ReplyValue> NullApp::invoke(std::string name, Payload payload) {
  return invoke_from(std::move(name), std::move(payload), settings().window.label, true);
}

std::future<ReplyValue> NullApp::invoke_from(std::string name, Payload payload,
                                             std::string window_label, bool local_origin,
                                             CallHeaders headers) {
  auto promise = std::make_shared<std::promise<ReplyValue>>();
  auto future = promise->get_future();
  Reply reply(name, [promise](ReplyValue value) { promise->set_value(std::move(value)); });
  auto request = std::make_shared<InvokeRequest>(
      InvokeRequest{std::move(name), std::move(payload), std::move(reply), page_,
                    std::move(window_label), local_origin, std::move(headers)});
  if (on_main_thread()) {
    App::invoke(std::move(*request));
  } else {
    run_on_main([this, request] { App::invoke(std::move(*request)); });
  }
  return future;
}

ReplyValue NullApp::invoke_sync(std::string name, Payload payload,
                                std::chrono::milliseconds deadline) {
  auto future = invoke(std::move(name), std::move(payload));
  auto until = std::chrono::steady_clock::now() + deadline;
  while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= until) return {false, "no reply before the deadline"};
    pump(std::chrono::milliseconds(5));
  }
  return future.get();
}

void NullApp::pump(std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [this] { return woken_; });
    woken_ = false;
  }
  drain_main_queue();
}

void NullApp::wake_main() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

int NullApp::loop() {
  while (true) {
    pump(std::chrono::milliseconds(50));
    std::lock_guard lock(mutex_);
    if (exited_) return exit_code_;
  }
}

void NullApp::quit_loop(int code) {
  std::lock_guard lock(mutex_);
  exited_ = true;
  exit_code_ = code;
}

void NullApp::record(PageMessage message) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(message));
}

std::vector<PageMessage> NullApp::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<std::pair<std::string, Json>> NullApp::events() const {
  std::vector<std::pair<std::string, Json>> out;
  for (auto& message : received()) {
    if (message.kind == PageMessage::Kind::Event) out.emplace_back(message.name, message.payload);
  }
  return out;
}

void NullApp::navigate() { page_->new_document(); }

bool NullApp::platform_plugin(std::string_view module, std::string_view command, const Json& args,
                              CommandCall& call) {
  return desktop_.answer(settings(), module, command, args, call);
}

}  // namespace quorvel::shell
