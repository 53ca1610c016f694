// Every command of the application, called through its own dispatch with the
// states the application manages, answers an argument of the wrong form with
// its own sentence naming the argument and the command, and never runs.
#include <gtest/gtest.h>

#include <string>

#include "app/dispatch.h"
#include "terminal/terminal_state.h"
#include "testing/dispatched_app.h"
#include "transcription/dictation.h"

namespace quorvel::app {
namespace {

using command::ArgumentInfo;
using command::ArgumentKind;
using command::Command;
using command::Json;
using testing::DispatchedApp;

// A value that each kind of argument accepts.
Json valid_value(const ArgumentInfo& argument) {
  switch (argument.kind) {
    case ArgumentKind::kText:
      return "text";
    case ArgumentKind::kYesNo:
      return true;
    case ArgumentKind::kUnsigned:
      return 1u;
    case ArgumentKind::kTextList:
      return Json::array({"a", "b"});
    case ArgumentKind::kChoice:
      return std::string(argument.words.back());
    case ArgumentKind::kRecord:
      return Json::object();
    case ArgumentKind::kAnyJson:
      return Json::array();
    case ArgumentKind::kChannel:
      return "__CHANNEL__:3";
    case ArgumentKind::kManagedState:
    case ArgumentKind::kRawBody:
    case ArgumentKind::kAppHandle:
    case ArgumentKind::kCallingWindow:
      break;
  }
  return nullptr;
}

// A value of the wrong form for the kind; none for a kind that takes any.
std::optional<Json> malformed_value(const ArgumentInfo& argument) {
  switch (argument.kind) {
    case ArgumentKind::kText:
    case ArgumentKind::kChoice:
    case ArgumentKind::kTextList:
    case ArgumentKind::kRecord:
    case ArgumentKind::kChannel:
      return Json(5);
    case ArgumentKind::kYesNo:
    case ArgumentKind::kUnsigned:
      return Json("five");
    default:
      return std::nullopt;
  }
}

bool reads_a_key(const ArgumentInfo& argument) {
  return argument.kind != ArgumentKind::kManagedState && argument.kind != ArgumentKind::kRawBody &&
         argument.kind != ArgumentKind::kAppHandle && argument.kind != ArgumentKind::kCallingWindow;
}

TEST(CommandArguments, EveryCommandAnswersAMalformedArgumentWithItsOwnSentence) {
  DispatchedApp f(nlohmann::json::array());
  // The states the application manages beside the session manager.
  f.app->manage(std::make_shared<terminal::TerminalState>());
  f.app->manage(transcription::new_transcription_state(*f.app));
  std::size_t checked = 0;
  for (const Command& command : command_table().commands()) {
    const std::string name(command.name);
    Json call = Json::object();
    const ArgumentInfo* malformed = nullptr;
    for (const ArgumentInfo& argument : command.arguments) {
      if (!reads_a_key(argument) || argument.key.empty()) continue;
      if (auto wrong = malformed_value(argument)) {
        call[std::string(argument.key)] = *wrong;
        malformed = &argument;
        break;
      }
      call[std::string(argument.key)] = valid_value(argument);
    }
    if (!malformed) continue;
    ++checked;
    auto reply = f.app->invoke_sync(name, call);
    EXPECT_FALSE(reply.ok) << name << " ran with " << call.dump();
    const std::string expected =
        "invalid args `" + std::string(malformed->key) + "` for command `" + name + "`: ";
    EXPECT_TRUE(reply.text.starts_with(expected)) << name << ": " << reply.text;
  }
  // Nearly every command reads an argument; a loop over none proves nothing.
  EXPECT_GT(checked, 150u);
}

}  // namespace
}  // namespace quorvel::app
