// The application's command index: every command of the interface is there,
// once, with its kind, its managed states, and arguments that read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "testing/temp_dir.h"

namespace quorvel::app {

using command::ArgumentInfo;
using command::ArgumentKind;
using command::Command;
using command::CommandKind;
using command::Json;
namespace {

// The golden list: every command of the interface, once.
std::vector<std::string> golden_names() {
  std::vector<std::string> names;
  // The list is read from the source tree, so an edit to it takes effect without a rebuild.
  std::istringstream lines(
      quorvel::testing::read_file(quorvel::testing::source_dir() / "tests/app/command_names.txt"));
  for (std::string line; std::getline(lines, line);) {
    // Blank lines and lines starting with # are skipped. Repeated names are kept, so that the
    // first test can report them.
    if (!line.empty() && !line.starts_with('#')) names.push_back(line);
  }
  return names;
}

// A set drops repeats, so a command registered twice cannot be noticed through this function. The
// first test compares the number of commands for that.
std::set<std::string> registered_names() {
  std::set<std::string> names;
  for (const Command& command : command_table().commands()) names.emplace(command.name);
  return names;
}

TEST(CommandIndex, HoldsExactlyTheCommandsOfTheGoldenListOnce) {
  const auto golden = golden_names();
  // Stops here on an empty list, which would otherwise report each registered command as not
  // listed.
  ASSERT_FALSE(golden.empty()) << "tests/app/command_names.txt could not be read";
  std::set<std::string> listed;
  for (const auto& name : golden) {
    // The second part of insert's result is false when the name was already there.
    EXPECT_TRUE(listed.insert(name).second) << name << " is listed twice";
  }
  auto commands = application_commands();
  // If one listed name were registered twice, both loops below would still pass, but the count
  // would be one higher than the list's.
  EXPECT_EQ(commands.size(), listed.size());  // no name registered twice
  const auto names = registered_names();
  // One loop finds listed names that are not registered and the other finds registered names that
  // are not listed, so each failure names its command.
  for (const auto& name : listed) EXPECT_TRUE(names.contains(name)) << name << " is not registered";
  for (const auto& name : names) EXPECT_TRUE(listed.contains(name)) << name << " is not listed";
}

TEST(CommandIndex, FifteenCommandsRunAtOnceAndTheRestAsTasks) {
  const std::set<std::string> at_once = {
      "asset_allowed",       "cancel_chat_search",    "confirm_quit",
      "dismiss_quit",        "get_context_breakdown", "get_settings",
      "pr_autofix_state",    "terminal_ack_output",   "terminal_busy",
      "terminal_close",      "terminal_close_all",    "terminal_resize",
      "terminal_shell_name", "user_documents_dir",    "window_presentation_state"};
  std::set<std::string> synchronous;
  std::size_t asynchronous = 0;
  for (const Command& command : command_table().commands()) {
    if (command.kind == CommandKind::kSynchronous) {
      synchronous.emplace(command.name);
    } else {
      ++asynchronous;
    }
  }
  // Comparing whole sets catches a command that changed kind in either direction.
  EXPECT_EQ(synchronous, at_once);
  // Follows the golden list: with 200 names in it, 185 commands would have to be asynchronous.
  EXPECT_EQ(asynchronous, golden_names().size() - at_once.size());
}

TEST(CommandIndex, ManagedStatesAreTakenByTheirCommandsUnderTheirKeys) {
  // Maps a command's name to the key of its managed state: "manager" for the first group and
  // "state" for the second.
  std::map<std::string, std::string> expected;
  for (const char* name : {"answer_questions",
                           "attach_session",
                           "cancel_queued",
                           "checkout_branch",
                           "cleanup_session_worktree",
                           "cloud_handoff",
                           "delete_managed_worktree",
                           "delete_session",
                           "flush_queued_now",
                           "fork_session",
                           "get_stream_preview",
                           "interrupt_session",
                           "list_queued",
                           "mark_session_idle",
                           "prepare_session",
                           "remove_session_worktree",
                           "rename_subagent",
                           "respond_permission",
                           "rewind_last_turn",
                           "run_worktree_sweep",
                           "sandbox_action",
                           "sandbox_status",
                           "sandbox_view",
                           "send_msg",
                           "send_to_background",
                           "set_session_flags",
                           "steer_subagent",
                           "stop_background_job",
                           "stop_subagent"}) {
    expected[name] = "manager";
  }
  for (const char* name : {"move_project_here",
                           "move_workspace_project",
                           "nimbra_connect_start",
                           "nimbra_sign_out",
                           "remove_workspace",
                           "terminal_ack_output",
                           "terminal_busy",
                           "terminal_close",
                           "terminal_close_all",
                           "terminal_open",
                           "terminal_resize",
                           "terminal_write",
                           "cancel_transcription",
                           "check_update",
                           "install_update",
                           "delete_transcription_model",
                           "download_transcription_model",
                           "retry_transcription",
                           "select_transcription_model",
                           "start_transcription",
                           "stop_transcription",
                           "transcription_level",
                           "warm_transcription",
                           "window_presentation_state"}) {
    expected[name] = "state";
  }
  std::map<std::string, std::string> found;
  for (const Command& command : command_table().commands()) {
    for (const ArgumentInfo& argument : command.arguments) {
      if (argument.kind != ArgumentKind::kManagedState) continue;
      // A command takes at most one managed state. Without this check, a second one would silently
      // replace the first in the map.
      EXPECT_FALSE(found.contains(std::string(command.name))) << command.name;
      found[std::string(command.name)] = std::string(argument.key);
    }
  }
  // Equality works both ways: a command that gains a managed state has to be added above, and one
  // that loses it has to be removed.
  EXPECT_EQ(found, expected);
}

TEST(CommandIndex, NamesAndKeysHaveTheirForm) {
  for (const Command& command : command_table().commands()) {
    // Snake case: small letters in words joined by single "_".
    EXPECT_TRUE(std::all_of(command.name.begin(), command.name.end(), [](char c) {
      // Digits and capitals fail as well as other signs.
      return (c >= 'a' && c <= 'z') || c == '_';
    })) << command.name;
    // The test for an empty name comes first, because front and back may not be called on an empty
    // view. For example, send_msg passes, while _send, send_ and send__msg fail.
    EXPECT_TRUE(!command.name.empty() && command.name.front() != '_' &&
                command.name.back() != '_' && command.name.find("__") == std::string_view::npos)
        << command.name;
    // Starts empty for each command: two commands may share a key, but one command may not use a
    // key twice, since its arguments are read by key from one object.
    std::set<std::string_view> keys;
    for (const ArgumentInfo& argument : command.arguments) {
      // These kinds are not held to the key rules. Managed states are, since they carry a key such
      // as "manager".
      if (argument.kind == ArgumentKind::kRawBody || argument.kind == ArgumentKind::kAppHandle ||
          argument.kind == ArgumentKind::kCallingWindow) {
        continue;
      }
      // Lower camel case: no "_", first letter small.
      EXPECT_FALSE(argument.key.empty()) << command.name;
      // For example, sessionId passes, session_id fails here and SessionId fails on the next
      // check.
      EXPECT_EQ(argument.key.find('_'), std::string_view::npos) << command.name;
      EXPECT_TRUE(argument.key.front() >= 'a' && argument.key.front() <= 'z') << command.name;
      EXPECT_TRUE(keys.insert(argument.key).second) << command.name << " " << argument.key;
    }
  }
}

}  // namespace
}  // namespace quorvel::app
