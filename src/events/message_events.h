// The conversation's own events: a prompt as it reached the agent
// ("user_message"), the finished text of one block of the agent's reply
// ("assistant_text") and of one thinking block ("reasoning"), and the small
// records they share with other kinds (pictures, senders, block references).
// Plain values: copy and move freely, use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace quorvel::events {

// One picture: a file on disk, a URL (often "data:") or both.
struct ImageRef {
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::optional<std::string> mime_type;
  bool operator==(const ImageRef&) const = default;
};

// A picture that a reply's text refers to, paired with its stored copy.
struct ReplyPicture {
  std::string source;
  std::string path;
  bool operator==(const ReplyPicture&) const = default;
};

// The session that sent a prompt to another session.
struct MessageSender {
  std::string session_id;
  std::string title;
  bool operator==(const MessageSender&) const = default;
};

// The member who sent a prompt from the web.
struct WebSender {
  std::string member;
  bool operator==(const WebSender&) const = default;
};

// One content block of one agent message: every delta names it, and the
// finished text of the same block repeats it.
struct BlockRef {
  std::string message_id;
  std::uint32_t index = 0;
  bool operator==(const BlockRef&) const = default;
};

constexpr auto json_schema(json::For<ImageRef>) {
  return json::record<ImageRef>("ImageRef", json::optional("path", &ImageRef::path),
                                json::optional("url", &ImageRef::url),
                                json::optional("mimeType", &ImageRef::mime_type));
}

constexpr auto json_schema(json::For<ReplyPicture>) {
  return json::record<ReplyPicture>("ReplyPicture", json::required("source", &ReplyPicture::source),
                                    json::required("path", &ReplyPicture::path));
}

constexpr auto json_schema(json::For<MessageSender>) {
  return json::record<MessageSender>("MessageSender",
                                     json::required("sessionId", &MessageSender::session_id),
                                     json::required("title", &MessageSender::title));
}

constexpr auto json_schema(json::For<WebSender>) {
  return json::record<WebSender>("WebSender", json::required("member", &WebSender::member));
}

constexpr auto json_schema(json::For<BlockRef>) {
  return json::record<BlockRef>("BlockRef", json::required("messageId", &BlockRef::message_id),
                                json::required("index", &BlockRef::index));
}

namespace payload {

struct UserMessage {
  std::string text;
  std::optional<std::string> client_message_id{};
  std::vector<ImageRef> images{};
  // The git tree that snapshots the working tree when the prompt was sent.
  std::optional<std::string> baseline{};
  // Delivered from the queue of follow-ups while a turn was running.
  bool queued = false;
  std::optional<MessageSender> from{};
  std::optional<std::string> cwd{};
  std::optional<WebSender> web{};
  // The attached files the agent was told of (pictures are in `images`).
  std::vector<std::string> files{};
  bool operator==(const UserMessage&) const = default;
};

struct AssistantText {
  std::optional<BlockRef> block{};
  std::string text;
  std::optional<std::vector<ReplyPicture>> pictures{};
  bool operator==(const AssistantText&) const = default;
};

struct Reasoning {
  std::optional<BlockRef> block;
  std::string text;
  // The provider's encrypted form rather than readable text.
  bool encrypted = false;
  bool operator==(const Reasoning&) const = default;
};

// In the array form everything after `text` may be left off; optional keys
// are "defaulted" here only for that, they read absent or null as none.
constexpr auto json_schema(json::For<UserMessage>) {
  return json::record<UserMessage>(
      "UserMessage", json::required("text", &UserMessage::text),
      json::defaulted("clientMessageId", &UserMessage::client_message_id).omit_when_none(),
      json::defaulted("images", &UserMessage::images),
      json::defaulted("baseline", &UserMessage::baseline),
      json::defaulted("queued", &UserMessage::queued), json::defaulted("from", &UserMessage::from),
      json::defaulted("cwd", &UserMessage::cwd),
      json::defaulted("web", &UserMessage::web).omit_when_none(),
      json::defaulted("files", &UserMessage::files).omit_when_default().object_only());
}

constexpr auto json_schema(json::For<AssistantText>) {
  return json::record<AssistantText>(
      "AssistantText", json::optional("block", &AssistantText::block),
      json::required("text", &AssistantText::text),
      json::defaulted("pictures", &AssistantText::pictures).omit_when_none());
}

constexpr auto json_schema(json::For<Reasoning>) {
  return json::record<Reasoning>("Reasoning", json::optional("block", &Reasoning::block),
                                 json::required("text", &Reasoning::text),
                                 json::defaulted("encrypted", &Reasoning::encrypted));
}

}  // namespace payload
}  // namespace quorvel::events
