// Pages and their channels.
//
// A `PageContext` is one page shown by a backend (the web view of a window,
// or one browser tab on the bridge). It numbers its documents: a navigation
// or reload starts a new document, and the channels and resources of the old
// one are gone. A `WebView` is the handle the program holds; a `Channel` is a
// stream of messages into one page's "__CHANNEL__:N" callback.
//
// Threads: every method may be called from any thread; delivery to the page
// happens on the main thread, in the order of the calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/result.h"

namespace quorvel::shell {

using Json = nlohmann::ordered_json;

// What a backend does to reach one page. Called on any thread; an
// implementation carries the work to the main thread.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void send_event(std::string event, std::string payload_json) = 0;
  virtual void send_channel(std::uint64_t document, std::uint32_t channel,
                            std::string json_text) = 0;
  virtual void send_channel_bytes(std::uint64_t document, std::uint32_t channel,
                                  std::string bytes) = 0;
  virtual void eval(std::string script) = 0;
};

// Objects the page holds by number ("plugin:resources|close"). A typed
// entry is found by its id and its type together.
class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<void> resource);
  std::shared_ptr<void> get(std::uint32_t id) const;
  template <typename T>
  std::uint32_t add_typed(std::shared_ptr<T> resource) {
    return add_of_type(std::type_index(typeid(T)), std::move(resource));
  }
  // Null when `id` names nothing or a resource of another type.
  template <typename T>
  std::shared_ptr<T> get_typed(std::uint32_t id) const {
    return std::static_pointer_cast<T>(get_of_type(id, std::type_index(typeid(T))));
  }
  bool close(std::uint32_t id);
  void clear();

 private:
  struct Entry {
    std::shared_ptr<void> resource;
    std::type_index type;
  };
  std::uint32_t add_of_type(std::type_index type, std::shared_ptr<void> resource);
  std::shared_ptr<void> get_of_type(std::uint32_t id, std::type_index type) const;
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Entry> resources_;
};

class PageContext {
 public:
  PageContext(std::string label, std::string window_label, std::shared_ptr<PageSink> sink);

  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  PageSink& sink() { return *sink_; }

  std::uint64_t document() const { return document_.load(); }
  // A navigation committed: channels and resources of the old document are gone.
  void new_document();
  // The page is gone for good.
  void close();
  bool alive() const { return alive_.load(); }

  void drop_channel(std::uint32_t channel);
  bool channel_open(std::uint64_t document, std::uint32_t channel) const;
  ResourceTable& resources() { return resources_; }

 private:
  std::string label_;
  std::string window_label_;
  std::shared_ptr<PageSink> sink_;
  std::atomic<std::uint64_t> document_{1};
  std::atomic<bool> alive_{true};
  mutable std::mutex dropped_mutex_;
  std::set<std::uint32_t> dropped_;  // of the current document
  ResourceTable resources_;
};

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The number of a "__CHANNEL__:N" text, or empty when the text has another form.
std::optional<std::uint32_t> parse_channel_id(std::string_view text);

// A stream into one channel of one document. Copyable; all copies name the
// same channel. `send` fails once the page navigated, closed, or dropped it.
class Channel {
 public:
  Channel(std::shared_ptr<PageContext> page, std::uint64_t document, std::uint32_t id);
  std::uint32_t id() const { return id_; }
  Result<void> send(const Json& value) const;
  Result<void> send_bytes(std::string bytes) const;
  bool open() const;

 private:
  Result<void> check() const;
  std::shared_ptr<PageContext> page_;
  std::uint64_t document_;
  std::uint32_t id_;
};

// The program's handle of a page. An empty handle (no page) fails every call.
class WebView {
 public:
  WebView() = default;
  explicit WebView(std::shared_ptr<PageContext> page) : page_(std::move(page)) {}
  explicit operator bool() const { return static_cast<bool>(page_); }
  std::string label() const;
  std::string window_label() const;
  // Runs a script in the page without waiting for its result.
  Result<void> eval(std::string script) const;
  // The channel a command argument names ("__CHANNEL__:N"), in the page's
  // current document.
  Result<Channel> channel(std::string_view text) const;
  const std::shared_ptr<PageContext>& context() const { return page_; }

 private:
  std::shared_ptr<PageContext> page_;
};

}  // namespace quorvel::shell
