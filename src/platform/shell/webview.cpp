/*
 * Tracks which channels and numbered resources of a page are still valid, and passes messages on
 * to the page's sink. A channel remembers the document number it was made under; a send goes
 * through only while the page is alive, still shows that document and has not dropped the channel.
 * Handles share the page context, so they outlive the page and then report errors.
 */
#include "platform/shell/webview.h"

#include <fmt/format.h>

#include <charconv>

namespace quorvel::shell {

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
  // Stored under `void`, so `get` finds it but `get_typed` of another type yields null.
  return add_of_type(std::type_index(typeid(void)), std::move(resource));
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  return it == resources_.end() ? nullptr : it->second.resource;
}

std::uint32_t ResourceTable::add_of_type(std::type_index type, std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  // Numbering goes on across `clear`, so an id kept from an old document does not soon name a new
  // resource.
  std::uint32_t id = next_++;
  resources_.emplace(id, Entry{std::move(resource), type});
  return id;
}

std::shared_ptr<void> ResourceTable::get_of_type(std::uint32_t id, std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  return it == resources_.end() || it->second.type != type ? nullptr : it->second.resource;
}

bool ResourceTable::close(std::uint32_t id) {
  std::shared_ptr<void> closed;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = resources_.find(id);
  if (it == resources_.end()) return false;
  closed = std::move(it->second.resource);
  resources_.erase(it);
  return true;
}

void ResourceTable::clear() {
  // Declared before the lock and so destroyed after it: resource destructors run unlocked and may
  // call back into this table.
  std::map<std::uint32_t, Entry> old;
  std::lock_guard lock(mutex_);
  old.swap(resources_);
}

PageContext::PageContext(std::string label, std::string window_label,
                         std::shared_ptr<PageSink> sink)
    : label_(std::move(label)), window_label_(std::move(window_label)), sink_(std::move(sink)) {}

void PageContext::new_document() {
  {
    // The number and the drop set change under one lock, so `channel_open` never judges the new
    // document by the old one's drops.
    std::lock_guard lock(dropped_mutex_);
    document_.fetch_add(1);
    dropped_.clear();
  }
  resources_.clear();
}

void PageContext::close() {
  alive_.store(false);
  resources_.clear();
}

void PageContext::drop_channel(std::uint32_t channel) {
  std::lock_guard lock(dropped_mutex_);
  dropped_.insert(channel);
}

bool PageContext::channel_open(std::uint64_t document, std::uint32_t channel) const {
  if (!alive_.load()) return false;
  std::lock_guard lock(dropped_mutex_);
  return document == document_.load() && !dropped_.contains(channel);
}

std::optional<std::uint32_t> parse_channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelPrefix.size());
  // The largest 32-bit id, 4294967295, has ten digits; `from_chars` refuses ten-digit values above
  // it.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The end check refuses trailing text: "__CHANNEL__:12" gives 12, "__CHANNEL__:12a" gives
  // nothing.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

Channel::Channel(std::shared_ptr<PageContext> page, std::uint64_t document, std::uint32_t id)
    : page_(std::move(page)), document_(document), id_(id) {}

bool Channel::open() const { return page_ && page_->channel_open(document_, id_); }

Result<void> Channel::check() const {
  if (open()) return ok();
  return fail(fmt::format("The channel {}{} is gone.", kChannelPrefix, id_));
}

Result<void> Channel::send(const Json& value) const {
  QV_TRY_VOID(check());
  // A navigation can still fall between the check and this call, so success means handed to the
  // sink, not received. The `replace` handler keeps `dump` from throwing on invalid UTF-8.
  page_->sink().send_channel(document_, id_,
                             value.dump(-1, ' ', false, Json::error_handler_t::replace));
  return ok();
}

Result<void> Channel::send_bytes(std::string bytes) const {
  QV_TRY_VOID(check());
  page_->sink().send_channel_bytes(document_, id_, std::move(bytes));
  return ok();
}

std::string WebView::label() const { return page_ ? page_->label() : std::string(); }

std::string WebView::window_label() const { return page_ ? page_->window_label() : std::string(); }

Result<void> WebView::eval(std::string script) const {
  if (!page_ || !page_->alive()) return fail("The web view is gone.");
  page_->sink().eval(std::move(script));
  return ok();
}

Result<Channel> WebView::channel(std::string_view text) const {
  auto id = parse_channel_id(text);
  if (!id) return fail(fmt::format("`{}` does not name a channel.", text));
  if (!page_) return fail(fmt::format("The channel {} is gone.", text));
  // Binds to the document shown now, without asking whether the channel is open; a dropped one
  // fails at its first `send`.
  return Channel(page_, page_->document(), *id);
}

}  // namespace quorvel::shell
