// Helpers of the dispatch tests: a box that collects the replies sent through
// the handles it makes (with the thread that sent each), and a command call
// built by hand, as the shell builds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.h"

namespace quorvel::testing {

class ReplyBox {
 public:
  struct Entry {
    std::string tag;
    shell::ReplyValue value;
    std::thread::id thread;
  };

  // The box must outlive every handle it made.
  shell::Reply reply(std::string tag = {}) {
    return shell::Reply([this, tag](shell::ReplyValue value) {
      std::lock_guard lock(mutex_);
      replies_.push_back({tag, std::move(value), std::this_thread::get_id()});
      changed_.notify_all();
    });
  }
  std::vector<Entry> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return replies_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> replies_;
};

inline shell::CommandCall make_call(std::string name, shell::Payload payload, shell::App* app,
                                    shell::Reply reply, shell::WebView webview = {}) {
  shell::CommandCall call;
  call.name = std::move(name);
  call.payload = std::move(payload);
  call.reply = std::move(reply);
  call.app = app;
  call.window_label = "main";
  call.webview = std::move(webview);
  return call;
}

}  // namespace quorvel::testing
