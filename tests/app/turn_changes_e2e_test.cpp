// A turn's changes as the user reviews them, through the application's
// dispatch with the real pi: the agent's first act is to write files, so
// its writes come right after the turn's starting snapshot; the next turn
// starts from a tree nothing touched in between, and its own quick edit
// (same size, within the same second) is still its change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launch_tasks.h"
#include "testing/dispatched_app.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::DispatchedApp;
using testing::new_session_args;

json write_call(const std::string& id, const std::string& path, const std::string& content) {
  return {{"id", id}, {"name", "write"}, {"arguments", {{"path", path}, {"content", content}}}};
}

// The baseline of the prompt and the head of the turn end, per turn, as the
// page was sent them.
std::vector<std::pair<std::string, std::string>> turn_bounds(shell::NullApp& app) {
  std::vector<std::pair<std::string, std::string>> bounds;
  for (auto& [event, payload] : app.events()) {
    if (event != "agent_event") continue;
    const json& body = payload["payload"];
    if (body["type"] == "user_message")
      bounds.emplace_back(body["baseline"].is_string() ? body["baseline"].get<std::string>() : "",
                          "");
    if (body["type"] == "turn_completed" && !bounds.empty())
      bounds.back().second = body["head"].is_string() ? body["head"].get<std::string>() : "";
  }
  return bounds;
}

// Pumps the app until `count` turns have ended, for up to two minutes.
std::vector<std::pair<std::string, std::string>> ended_turns(shell::NullApp& app,
                                                             std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto bounds = turn_bounds(app);
  while ((bounds.size() < count || bounds.back().second.empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    app.pump(20ms);
    bounds = turn_bounds(app);
  }
  return bounds;
}

// "path status" per changed file, in git's order.
std::vector<std::string> changed_files(DispatchedApp& f,
                                       const std::pair<std::string, std::string>& turn) {
  auto reply = testing::call_command(
      f, "changes_since",
      {{"cwd", f.home.repo().string()}, {"baseline", turn.first}, {"head", turn.second}});
  EXPECT_TRUE(reply.ok) << reply.text;
  std::vector<std::string> files;
  if (!reply.ok) return files;
  const json changes = json::parse(reply.text);
  for (const json& file : changes["files"])
    files.push_back(file["path"].get<std::string>() + " " + file["status"].get<std::string>());
  return files;
}

TEST(TurnChangesThroughDispatch, WhatTheAgentWritesAtOnceIsItsTurnsChange) {
  DispatchedApp f(json::array({
      {{"toolCalls", json::array({write_call("call-1", "made.txt", "made by the agent\n"),
                                  write_call("call-2", "src/deep/new.txt", "new\n")})}},
      {{"text", "Written."}},
      {{"toolCalls", json::array({write_call("call-3", "README.md", "A TEST REPOSITORY.\n")})}},
      {{"text", "Edited."}},
  }));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const std::string id = "task-turn-changes";
  auto sent = app.invoke_sync(
      "send_msg", new_session_args(f, id, "Write the files.", "bypassPermissions"), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  auto bounds = ended_turns(app, 1);
  ASSERT_EQ(bounds.size(), 1u);
  ASSERT_EQ(bounds[0].first.size(), 40u);
  ASSERT_EQ(bounds[0].second.size(), 40u);
  EXPECT_EQ(changed_files(f, bounds[0]),
            (std::vector<std::string>{"made.txt added", "src/deep/new.txt added"}));

  json again = new_session_args(f, id, "Edit a.txt.", "bypassPermissions");
  again["isNewSession"] = false;
  auto resent = app.invoke_sync("send_msg", again, 120s);
  ASSERT_TRUE(resent.ok) << resent.text;
  auto both = ended_turns(app, 2);
  ASSERT_EQ(both.size(), 2u);
  // Nothing touched the tree between the turns.
  EXPECT_EQ(both[1].first, bounds[0].second);
  EXPECT_EQ(changed_files(f, both[1]), std::vector<std::string>{"README.md modified"});
  EXPECT_EQ(testing::read_file(f.home.repo() / "README.md"), "A TEST REPOSITORY.\n");
}

// A rule in ".git/info/exclude" tells no watch of itself: the next turn's
// start must still leave out the file it hides, as git does, or the file
// later shows as a change of a turn that never touched it.
TEST(TurnChangesThroughDispatch, ARuleOutsideTheTreeHidesAFileFromTheNextTurnsStart) {
  DispatchedApp f(json::array({
      {{"toolCalls", json::array({write_call("call-1", "made.txt", "made by the agent\n")})}},
      {{"text", "Written."}},
      {{"toolCalls", json::array({write_call("call-2", "README.md", "A TEST REPOSITORY.\n")})}},
      {{"text", "Edited."}},
  }));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const std::string id = "task-turn-rules";
  auto sent = app.invoke_sync("send_msg",
                              new_session_args(f, id, "Write a file.", "bypassPermissions"), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  auto bounds = ended_turns(app, 1);
  ASSERT_EQ(bounds.size(), 1u);
  ASSERT_EQ(changed_files(f, bounds[0]), std::vector<std::string>{"made.txt added"});

  testing::write_file(f.home.repo() / ".git" / "info" / "exclude", "made.txt\n");
  json again = new_session_args(f, id, "Edit the readme.", "bypassPermissions");
  again["isNewSession"] = false;
  auto resent = app.invoke_sync("send_msg", again, 120s);
  ASSERT_TRUE(resent.ok) << resent.text;
  auto both = ended_turns(app, 2);
  ASSERT_EQ(both.size(), 2u);
  const std::string names =
      testing::git(f.home.repo(), {"ls-tree", "-r", "--name-only", both[1].first});
  EXPECT_EQ(names.find("made.txt"), std::string::npos) << names;
  EXPECT_EQ(changed_files(f, both[1]), std::vector<std::string>{"README.md modified"});
}

// A branch the agent switches to in a turn is the checkout's branch for the
// views at once, without the project view being opened.
TEST(TurnChangesThroughDispatch, ABranchTheAgentSwitchesToIsTheCheckoutsAtOnce) {
  DispatchedApp f(json::array({
      {{"toolCalls",
        json::array({{{"id", "call-1"},
                      {"name", "bash"},
                      {"arguments", {{"command", "git checkout -q -b feature/by-agent"}}}}})}},
      {{"text", "Switched."}},
  }));
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const std::string repo = f.home.repo().string();
  const auto branch_now = [&] {
    auto reply = testing::call_command(f, "checkout_heads", {{"paths", {repo}}});
    EXPECT_TRUE(reply.ok) << reply.text;
    const json heads = reply.ok ? json::parse(reply.text) : json::array();
    return heads.size() == 1 ? heads[0]["branch"] : json();
  };
  const json before = branch_now();
  ASSERT_TRUE(before.is_string());
  EXPECT_NE(before, "feature/by-agent");
  auto sent = app.invoke_sync(
      "send_msg", new_session_args(f, "task-branch-switch", "Make a branch.", "bypassPermissions"),
      120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  ASSERT_EQ(ended_turns(app, 1).size(), 1u);
  EXPECT_EQ(branch_now(), "feature/by-agent");
}

}  // namespace
}  // namespace quorvel::app
