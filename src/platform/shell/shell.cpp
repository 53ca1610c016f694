#include "platform/shell/shell.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"

namespace quorvel::shell {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) error(std::string(kNoReplyError));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) error(std::string(kNoReplyError));
}

void Reply::ok_json_text(std::string json_text) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(ReplyValue{true, std::move(json_text)});
}

void Reply::ok(const Json& value) { ok_json_text(value.dump()); }

void Reply::error(std::string text) {
  if (!sink_) return;
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(ReplyValue{false, std::move(text)});
}

void Reply::release() { sink_ = nullptr; }

void App::manage_erased(std::type_index type, std::string_view name, std::shared_ptr<void> value) {
  std::lock_guard lock(states_mutex_);
  if (!states_.emplace(type, std::move(value)).second) {
    log::error("qib_lib", "state for type '{}' is already being managed", name);
    log::flush();
    fmt::print(stderr, "state for type '{}' is already being managed\n", name);
    std::abort();
  }
}

std::shared_ptr<void> App::find_erased(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void App::missing_state(std::string_view name) {
  log::error("qib_lib", "state not managed for type '{}'", name);
  log::flush();
  fmt::print(stderr, "state not managed for type '{}'\n", name);
  std::abort();
}

std::uint64_t App::listen(std::string event, std::function<void(const Json&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  std::uint64_t id = next_listener_++;
  listeners_.emplace(std::move(event), std::make_pair(id, std::move(listener)));
  return id;
}

void App::unlisten(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->second.first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

Result<void> App::emit_internal(std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return fail(fmt::format("invalid event name `{}`", event));
  std::vector<std::function<void(const Json&)>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    auto [begin, end] = listeners_.equal_range(event);
    for (auto it = begin; it != end; ++it) targets.push_back(it->second.second);
  }
  // Called without the lock, so a listener may listen or unlisten.
  for (auto& target : targets) target(payload);
  return ok();
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace quorvel::shell
