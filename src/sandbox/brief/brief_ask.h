// One round of the intake brief: everything the user gathered so far (the
// change's kind and title, the answered fields and questions, attached
// files and pictures, links) goes to a chat model behind the workspace's
// model gateway, which asks up to three more questions or writes the
// brief. Nothing is kept between rounds: every call carries the whole
// input, and the number of answered questions says how far the intake is.
//
// Threads: any thread; blocks on the gateway (call from a worker).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/result.h"
#include "sandbox/brief/brief_material.h"
#include "settings/providers.h"

namespace quorvel::sandbox::brief {

inline constexpr std::string_view kBriefModel = "deepseek-v4.1-flash";
inline constexpr std::chrono::seconds kBriefTimeLimit{90};
// The gateway's answer is read up to this size.
inline constexpr std::size_t kBriefAnswerLimit = 8 * 1024 * 1024;

inline constexpr std::string_view kTitleFirst = "Give the change a title first.";
inline constexpr std::string_view kNoGateway =
    "No workspace has a zuf model gateway. Connect a workspace to its team first.";
inline constexpr std::string_view kNoGatewayKey = "the workspace holds no zuf key";
inline constexpr std::string_view kGatewayDidNotAnswer = "zuf did not answer";
inline constexpr std::string_view kReplyHeldNoJson = "the model's reply held no JSON";
inline constexpr std::string_view kReplyNotTheJson =
    "the model's reply was not the JSON the intake asked for";
inline constexpr std::string_view kReadyButNoBrief =
    "the model said the brief was ready but wrote none";
inline constexpr std::string_view kAskedNothing = "the model asked nothing and wrote no brief";

enum class BriefKind { kBug, kFeature };

constexpr auto json_schema(json::For<BriefKind>) {
  return json::string_enum<BriefKind>("BriefKind",
                                      {{BriefKind::kBug, "bug"}, {BriefKind::kFeature, "feature"}});
}

struct Exchange {
  std::string question;
  std::string answer;
  bool operator==(const Exchange&) const = default;
};

constexpr auto json_schema(json::For<Exchange>) {
  return json::record<Exchange>("Exchange", json::required("question", &Exchange::question),
                                json::required("answer", &Exchange::answer));
}

struct BriefInput {
  BriefKind kind = BriefKind::kBug;
  std::string title;
  std::map<std::string, std::string> fields;
  std::vector<Exchange> exchanges;
  std::vector<Material> material;
  std::vector<std::string> links;
  bool operator==(const BriefInput&) const = default;
};

constexpr auto json_schema(json::For<BriefInput>) {
  return json::record<BriefInput>("BriefInput", json::required("kind", &BriefInput::kind),
                                  json::required("title", &BriefInput::title),
                                  json::required("fields", &BriefInput::fields),
                                  json::required("exchanges", &BriefInput::exchanges),
                                  json::required("material", &BriefInput::material),
                                  json::required("links", &BriefInput::links));
}

struct BriefReply {
  std::vector<std::string> questions;
  std::optional<std::string> brief;
  std::uint32_t round = 1;
  bool operator==(const BriefReply&) const = default;
};

constexpr auto json_schema(json::For<BriefReply>) {
  return json::record<BriefReply>("BriefReply", json::required("questions", &BriefReply::questions),
                                  json::optional("brief", &BriefReply::brief).omit_when_none(),
                                  json::required("round", &BriefReply::round));
}

// The gateway of the project's workspace (or of the first other one that
// has one); none when no workspace has one.
using GatewayLookup = std::function<std::optional<settings::Provider>(std::string_view project)>;

// The system text and the user's content parts the model is sent.
std::string brief_system_text(BriefKind kind, std::size_t answered);
nlohmann::ordered_json brief_user_content(const BriefInput& input);

// The reply read from the model's text for the round `answered` + 1.
Result<BriefReply> read_model_reply(std::string_view model_text, std::size_t answered);

Result<BriefReply> brief_ask(const GatewayLookup& gateway, std::string_view project,
                             const BriefInput& input);

}  // namespace quorvel::sandbox::brief
