// A session whose folder changes goes on with its conversation, through the
// application's dispatch and the real pinned pi against the mock model
// server: after its worktree is removed it answers from the project
// checkout, a fork into a new worktree works in that worktree, and a project
// moved to another workspace goes on; in each the model is sent the earlier
// turns, and pi's own conversation file names the session's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/launch_tasks.h"
#include "testing/dispatched_app.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::DispatchedApp;
using testing::new_session_args;

constexpr std::string_view kFirstPrompt = "Remember the word heliotrope.";
constexpr std::string_view kFirstAnswer = "Noted: heliotrope.";
constexpr std::string_view kSecondPrompt = "Which word did I ask you to remember?";

// The mock model's answers: the first turn's, then `second`.
json two_answers(std::string_view second) {
  return json::array({{{"text", std::string(kFirstAnswer)}}, {{"text", std::string(second)}}});
}

std::size_t completions(shell::NullApp& app, std::string_view session_id) {
  std::size_t count = 0;
  for (auto& [event, payload] : app.events())
    if (event == "session_status" && payload.value("sessionId", "") == session_id &&
        payload.value("status", "") == "completed")
      ++count;
  return count;
}

bool wait_for_completions(shell::NullApp& app, std::string_view session_id, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (completions(app, session_id) >= count) return true;
    app.pump(50ms);
  }
  return false;
}

// Sends and waits until the session has finished `turns` turns in all; the
// reply, or null after a failure.
json send_until_done(DispatchedApp& f, const shell::Json& args, std::size_t turns) {
  auto reply = f.app->invoke_sync("send_msg", args, 120s);
  if (!reply.ok) {
    ADD_FAILURE() << reply.text;
    return json();
  }
  const auto id = args["sessionId"].get<std::string>();
  if (!wait_for_completions(*f.app, id, turns)) {
    ADD_FAILURE() << id << " did not finish turn " << turns;
    return json();
  }
  return json::parse(reply.text);
}

std::string text_of(const json& message) {
  const auto& content = message.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const auto& part : content) text += part.value("text", "");
  return text;
}

// The chat messages (role, text) of the last request whose last user message
// is `prompt`.
std::vector<std::pair<std::string, std::string>> request_for(const DispatchedApp& f,
                                                             std::string_view prompt) {
  auto requests = f.server->received_requests();
  if (!requests) {
    ADD_FAILURE() << requests.error().chain();
    return {};
  }
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& request : *requests) {
    const auto& body = request.value("body", json());
    if (!body.is_object() || !body.contains("messages")) continue;
    std::vector<std::pair<std::string, std::string>> messages;
    std::string last_user;
    for (const auto& message : body["messages"]) {
      messages.emplace_back(message.value("role", ""), text_of(message));
      if (messages.back().first == "user") last_user = messages.back().second;
    }
    if (last_user.find(prompt) != std::string::npos) found = std::move(messages);
  }
  return found;
}

// The folder the agent was told it works in, and whether the earlier turn
// came with the prompt.
void expect_went_on_in(const std::vector<std::pair<std::string, std::string>>& messages,
                       const fs::path& folder) {
  ASSERT_FALSE(messages.empty()) << "no request carried the second prompt";
  bool earlier_prompt = false;
  bool earlier_answer = false;
  std::string system;
  for (const auto& [role, text] : messages) {
    if (role == "system" || role == "developer") system += text;
    if (role == "user" && text.find(kFirstPrompt) != std::string::npos) earlier_prompt = true;
    if (role == "assistant" && text.find(kFirstAnswer) != std::string::npos) earlier_answer = true;
  }
  EXPECT_TRUE(earlier_prompt);
  EXPECT_TRUE(earlier_answer);
  auto cwd = "<cwd>\n" + fs::canonical(folder).string() + "\n</cwd>";
  EXPECT_NE(system.find(cwd), std::string::npos) << "wanted " << cwd;
}

json conversation_header(const DispatchedApp& f, std::string_view session_id) {
  auto text =
      testing::read_file(f.home.app() / "pi_sessions" / (std::string(session_id) + ".jsonl"));
  return json::parse(text.substr(0, text.find('\n')));
}

shell::Json first_prompt(const DispatchedApp& f, std::string id) {
  return new_session_args(f, std::move(id), std::string(kFirstPrompt));
}

shell::Json next_prompt(const DispatchedApp& f, std::string id) {
  auto args = new_session_args(f, std::move(id), std::string(kSecondPrompt));
  args["isNewSession"] = false;
  return args;
}

TEST(SessionFolderChange, ASessionWhoseWorktreeWasRemovedGoesOnInTheProjectCheckout) {
  DispatchedApp f(two_answers("You asked me to remember heliotrope."));
  auto& app = *f.app;
  auto first = first_prompt(f, "task-moved");
  first["useWorktree"] = true;
  auto opened = send_until_done(f, first, 1);
  ASSERT_FALSE(opened.is_null());
  const fs::path worktree = opened["snapshot"]["cwd"].get<std::string>();
  ASSERT_NE(worktree, f.home.repo());
  ASSERT_TRUE(fs::is_directory(worktree));
  EXPECT_EQ(conversation_header(f, "task-moved")["cwd"], fs::canonical(worktree).string());

  auto removed =
      app.invoke_sync("remove_session_worktree", shell::Json{{"sessionId", "task-moved"}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_EQ(json::parse(removed.text)["cwd"], f.home.repo().string());
  EXPECT_FALSE(fs::exists(worktree));

  ASSERT_FALSE(send_until_done(f, next_prompt(f, "task-moved"), 2).is_null());
  expect_went_on_in(request_for(f, kSecondPrompt), f.home.repo());
  EXPECT_EQ(conversation_header(f, "task-moved")["cwd"], fs::canonical(f.home.repo()).string());
  AreaServices().stop_agent_shells();
}

TEST(SessionFolderChange, AForkIntoANewWorktreeWorksThereWithTheConversationSoFar) {
  DispatchedApp f(two_answers("Heliotrope, from the fork."));
  auto& app = *f.app;
  ASSERT_FALSE(send_until_done(f, first_prompt(f, "task-source"), 1).is_null());

  auto forked = app.invoke_sync(
      "fork_session",
      shell::Json{{"sessionId", "task-source"}, {"forkId", "task-fork"}, {"worktree", true}});
  ASSERT_TRUE(forked.ok) << forked.text;
  const fs::path worktree = json::parse(forked.text)["cwd"].get<std::string>();
  ASSERT_TRUE(fs::is_directory(worktree));
  // The copy still names the source's folder until the fork's agent starts.
  EXPECT_EQ(conversation_header(f, "task-fork")["cwd"], fs::canonical(f.home.repo()).string());

  ASSERT_FALSE(send_until_done(f, next_prompt(f, "task-fork"), 1).is_null());
  expect_went_on_in(request_for(f, kSecondPrompt), worktree);
  EXPECT_EQ(conversation_header(f, "task-fork")["cwd"], fs::canonical(worktree).string());
  EXPECT_EQ(conversation_header(f, "task-source")["cwd"], fs::canonical(f.home.repo()).string());
  AreaServices().stop_agent_shells();
}

// Moving the project to another workspace stops its sessions' agents; the
// next prompt starts one under the new workspace that goes on in the same
// checkout with the same conversation.
TEST(SessionFolderChange, ASessionOfAProjectMovedToAnotherWorkspaceGoesOn) {
  DispatchedApp f(two_answers("Heliotrope, in the team workspace."));
  auto& app = *f.app;
  const auto project = fs::canonical(f.home.repo()).string();
  ASSERT_TRUE(app.invoke_sync("add_project", shell::Json{{"path", project}}).ok);
  ASSERT_FALSE(send_until_done(f, first_prompt(f, "task-team"), 1).is_null());

  auto created = app.invoke_sync("create_workspace", shell::Json{{"displayName", "Team"}});
  ASSERT_TRUE(created.ok) << created.text;
  const auto team = json::parse(created.text)["workspaces"].back()["id"].get<std::string>();
  auto moved = app.invoke_sync("move_workspace_project",
                               shell::Json{{"projectPath", project}, {"workspaceId", team}});
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_FALSE(f.manager->has_agent("task-team"));

  ASSERT_FALSE(send_until_done(f, next_prompt(f, "task-team"), 2).is_null());
  expect_went_on_in(request_for(f, kSecondPrompt), f.home.repo());
  AreaServices().stop_agent_shells();
}

}  // namespace
}  // namespace quorvel::app
