// Attachments, chat search and pull-request autofix through the
// application's dispatch: a pasted picture saved and described (and a path
// the user never handed over left out), a session run by the real pi found
// by what its conversation says, and a watch on the session's pull request
// (the fake gh on the search path) that sends the agent the failed check,
// keeps what it said in "autofix.json" and is switched off again. And a
// pasted picture as the page sends it: a raw body, its extension in a header.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/launch_tasks.h"
#include "platform/shell/dropped_files.h"
#include "testing/dispatched_app.h"
#include "testing/git_repo.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Waits up to two minutes for the text to appear in the file. It searches the whole file on each
// turn, so text that was there before the call counts at once.
bool wait_for_file_text(shell::NullApp& app, const fs::path& file, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may not have been created yet, so its existence is tested before it is read.
    if (fs::exists(file) && testing::read_file(file).find(text) != std::string::npos) return true;
    // The wait is spent pumping the app and not sleeping, so work queued for its loop goes on
    // while the test waits for the result.
    app.pump(20ms);
  }
  return false;
}

// Looks through all events the app has recorded, not just new ones, so a note sent before this
// call is found too. A note that occurs twice in a test could not be waited for a second time this
// way.
bool wait_for_note(shell::NullApp& app, std::string_view note) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& [event, payload] : app.events()) {
      // The name is compared first, as value() throws on a payload that is not an object. The
      // default is a json and not a string because a note may be null, and converting null to a
      // string would throw.
      if (event == "pr_autofix" && payload.value("note", json()) == json(note)) return true;
    }
    app.pump(50ms);
  }
  return false;
}

// Builds the answer the fake gh gives to a GraphQL query: one open pull request whose only check
// has failed. The check's name and address and the request's title and number come back in the
// message to the agent, so they must match the expectations of the last test.
json failing_pull_request() {
  const json check = {{"__typename", "CheckRun"},
                      {"name", "unit tests"},
                      {"status", "COMPLETED"},
                      {"conclusion", "FAILURE"},
                      {"detailsUrl", "https://ci.example/run/1"}};
  // The head commit is forty times the letter a, which the last test looks for in autofix.json,
  // and the head branch is the one the watch is set on.
  const json pr = {{"number", 7u},
                   {"state", "OPEN"},
                   {"title", "Fix the login crash"},
                   {"author", {{"login", "octo"}}},
                   {"baseRefName", "main"},
                   {"headRefName", "feature"},
                   {"headRefOid", std::string(40, 'a')},
                   {"mergeable", "MERGEABLE"},
                   {"commits",
                    {{"nodes",
                      {{{"commit",
                         {{"statusCheckRollup",
                           {{"state", "FAILURE"}, {"contexts", {{"nodes", {check}}}}}}}}}}}}}};
  return {{"data", {{"repository", {{"pullRequests", {{"nodes", {pr}}}}}}}}};
}

// A call with headers, as the page's fetch makes it.
shell::ReplyValue call_with_headers(shell::NullApp& app, std::string name, shell::Payload payload,
                                    shell::CallHeaders headers) {
  auto reply = app.invoke_from(std::move(name), std::move(payload), app.settings().window.label,
                               true, std::move(headers));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Asks without blocking and pumps in between. Calling get() straight away would hold up this
  // thread, and with it any work the reply needs from the app's loop.
  while (reply.wait_for(0ms) != std::future_status::ready) {
    // Gives up with a failed reply, since get() on a future that never becomes ready would hang
    // the test.
    if (std::chrono::steady_clock::now() > deadline) return {false, "no reply"};
    app.pump(5ms);
  }
  return reply.get();
}

TEST(AttachmentsSearchAutofixThroughDispatch, APasteIsARawBodyWithItsExtensionInAHeader) {
  testing::DispatchedApp f(json::array());
  auto& app = *f.app;
  // The header is read first, then the body must be raw.
  EXPECT_EQ(call_with_headers(app, "save_clipboard_image", json{{"bytes", {1, 2, 3}}},
                              {{"x-image-extension", "png"}})
                .text,
            "save_clipboard_image: expected the image as a raw body");
  // This body is not raw either, yet the missing header is what gets reported, which fixes the
  // order of the two checks.
  EXPECT_EQ(call_with_headers(app, "save_clipboard_image", json::object(), {}).text,
            "save_clipboard_image: missing x-image-extension header");
  // Here the header travels inside the RawBody and the call's own headers are empty. The command
  // accepts it from either place.
  EXPECT_TRUE(call_with_headers(app, "save_clipboard_image",
                                shell::RawBody{"bytes", {{"x-image-extension", "png"}}}, {})
                  .ok);
}

// A file dropped onto the composer from outside the projects is described,
// as the composer lists dropped paths; one only dragged over the window is
// not.
TEST(AttachmentsSearchAutofixThroughDispatch, ADroppedFileFromOutsideTheProjectsIsDescribed) {
  testing::DispatchedApp f(json::array());
  auto& app = *f.app;
  testing::TempDir outside;
  const fs::path notes = outside.path() / "notes.md";
  const fs::path passing = outside.path() / "passing.md";
  testing::write_file(notes, "# Notes\n");
  testing::write_file(passing, "# Passing\n");
  const json paths = {notes.string(), passing.string()};
  // Asks about both paths afresh each time and returns those that were described. A path left out
  // makes the list shorter but does not fail the call.
  const auto described = [&] {
    auto reply = app.invoke_sync("read_attachments", json{{"paths", paths}});
    EXPECT_TRUE(reply.ok) << reply.text;
    std::vector<std::string> out;
    for (const auto& info : json::parse(reply.text)) out.push_back(info["path"]);
    return out;
  };
  // Before any drag neither path is described, so whatever appears later is owed to the drop.
  EXPECT_TRUE(described().empty());

  // Works on the app's own asset scope, which is how a drop reported here changes what
  // read_attachments answers.
  shell::DroppedFiles drops(app.asset_scope());
  // Only the addresses matter: each stands for one drag, so that a drop can be matched to the
  // files offered with it.
  int passed_over = 0, dropped = 0;
  drops.offered(&passed_over, {"file://" + passing.string()});
  EXPECT_TRUE(described().empty());
  drops.offered(&dropped, {"file://" + notes.string()});
  // The drop names the drag and no files. Those come from the offer made under the same address,
  // so offered() has to come first, and the files of the other drag stay out.
  drops.dropped(&dropped);
  EXPECT_EQ(described(), std::vector<std::string>{notes.string()});
}

TEST(AttachmentsSearchAutofixThroughDispatch, PasteSearchAndAWatchThatTellsTheAgent) {
  // Declared before the app, so it is destroyed after it and the fake gh stays in place for as
  // long as the app may call it.
  testing::TempDir bin;
  fs::create_symlink(testing::source_dir() / "tests/fakes/gh/gh", bin.path() / "gh");
  // The folder goes in front, so the fake is found before a gh installed on the machine.
  const std::string path = bin.path().string() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  // Tells the fake where its state lies. Both variables are set before the app is built, so the
  // processes it starts inherit them.
  setenv("FAKE_GH_STATE", (bin.path() / "state.json").c_str(), 1);
  // The fake's outputs are listed by the words of the command. The GraphQL answer is dumped to a
  // string of its own, as it stands for printed text.
  testing::write_file(
      bin.path() / "state.json",
      json{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
           {"can_see", {"gho_1"}},
           {"outputs", {{"repo view", "o/r\n"}, {"api graphql", failing_pull_request().dump()}}}}
          .dump());

  // The agent's answers in the order they are used: the first for the question sent below, the
  // second for the message the watch sends. Another turn put between them would take the second
  // answer.
  testing::DispatchedApp f(json::array({
      {{"text", "The login crash came from a null session token; it is fixed now."}},
      {{"text", "Looking at the failed unit tests now."}},
  }));
  // Declared after the app and so destroyed before it: the agents are stopped while the app and
  // its home still exist, also when an ASSERT leaves the test early.
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  const fs::path repo = f.home.repo();
  testing::git(repo, {"remote", "add", "origin", "https://github.com/o/r.git"});

  // A pasted picture is kept as it came and described with its preview; a
  // path outside the application's folders and the projects is left out.
  auto saved = app.invoke_sync(
      "save_clipboard_image",
      shell::RawBody{std::string("\x89PNG\r\n\x1a\n", 8), {{"x-image-extension", "PNG"}}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The reply is a JSON string, quotes included, and has to be parsed to give the path.
  const std::string picture = json::parse(saved.text).get<std::string>();
  // Sent as PNG, stored as .png: the extension is lowered for the file's name, while the refusal
  // of TIFF below repeats it as it was sent.
  EXPECT_TRUE(picture.ends_with(".png")) << picture;
  EXPECT_EQ(fs::path(picture).parent_path(), f.home.app() / "attachments" / "clipboard");
  auto refused =
      app.invoke_sync("save_clipboard_image", shell::RawBody{"x", {{"x-image-extension", "TIFF"}}});
  EXPECT_EQ(refused.text, "unsupported image extension: TIFF");
  // Four paths go in and one description comes out. The README of the repository is left out as
  // well at this point, like the system's file and the path that does not exist.
  auto described = app.invoke_sync(
      "read_attachments",
      json{{"paths", {picture, "/etc/hostname", (repo / "README.md").string(), "/no/such"}}});
  ASSERT_TRUE(described.ok) << described.text;
  const json infos = json::parse(described.text);
  ASSERT_EQ(infos.size(), 1u) << described.text;
  EXPECT_EQ(infos[0]["path"], picture);
  EXPECT_EQ(infos[0]["mimeType"], "image/png");
  EXPECT_EQ(infos[0]["isImage"], true);
  // The eight bytes saved above, in base64: groups of three, three and two bytes give twelve
  // characters, the last one padding. It shows that the bytes were stored unchanged.
  EXPECT_EQ(infos[0]["preview"], "data:image/png;base64,iVBORw0KGgo=");

  // The session's conversation is searched.
  const std::string id = "task-login-crash";
  auto sent =
      app.invoke_sync("send_msg", testing::new_session_args(f, id, "Why does sign-in fail?"), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  const fs::path log = f.home.app() / "sessions" / (id + ".jsonl");
  // The reply to send_msg does not mark the end of the turn. Without this wait the search could
  // run before the agent's answer is in the log.
  ASSERT_TRUE(wait_for_file_text(app, log, "\"turn_completed\""));
  // The answer says "null session token", so the hit shows that the words are looked for
  // separately and without regard to letter case.
  auto found =
      app.invoke_sync("search_chats", json{{"query", "null TOKEN"}, {"includeArchived", false}});
  ASSERT_TRUE(found.ok) << found.text;
  const json result = json::parse(found.text);
  ASSERT_EQ(result["total"], 1u) << found.text;
  EXPECT_EQ(result["matches"][0]["sessionId"], id);
  EXPECT_EQ(result["matches"][0]["matchedIn"], "Message");
  EXPECT_EQ(result["matches"][0]["snippet"],
            "The login crash came from a null session token; it is fixed now.");
  EXPECT_EQ(result["partial"], false);
  auto nothing =
      app.invoke_sync("search_chats", json{{"query", "kubernetes"}, {"includeArchived", false}});
  EXPECT_EQ(json::parse(nothing.text)["total"], 0u);

  // The watch reads the pull request at once and sends the agent the news.
  auto on = app.invoke_sync("set_pr_autofix", json{{"sessionId", id},
                                                   {"cwd", repo.string()},
                                                   {"branch", "feature"},
                                                   {"number", 7u},
                                                   {"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  EXPECT_EQ(json::parse(on.text)["enabled"], true);
  // The reply above only says that the watch is on; what it found arrives later as an event.
  ASSERT_TRUE(wait_for_note(app, "Sent the session a failed check."));
  // The second prepared answer in the log shows that the message reached the agent and was
  // answered, not merely that it was sent.
  ASSERT_TRUE(wait_for_file_text(app, log, "Looking at the failed unit tests now."));
  const std::string stored = testing::read_file(log);
  EXPECT_NE(stored.find("Auto-fix: pull request #7 (Fix the login crash) needs attention."),
            std::string::npos);
  EXPECT_NE(stored.find("The check `unit tests` failed: https://ci.example/run/1"),
            std::string::npos);
  auto state = app.invoke_sync("pr_autofix_state", json{{"sessionId", id}});
  EXPECT_EQ(
      state.text,
      R"({"sessionId":"task-login-crash","number":7,"enabled":true,"note":"Sent the session a failed check."})");
  const fs::path file = f.home.app() / "autofix.json";
  // An entry joins the head commit and the check's name with a colon. It is waited for because the
  // file may be written after the event.
  ASSERT_TRUE(wait_for_file_text(app, file, std::string(40, 'a') + ":unit tests"));

  auto off = app.invoke_sync("set_pr_autofix", json{{"sessionId", id},
                                                    {"cwd", repo.string()},
                                                    {"branch", "feature"},
                                                    {"number", 7u},
                                                    {"enabled", false}});
  EXPECT_EQ(off.text, R"({"sessionId":"task-login-crash","number":7,"enabled":false,"note":null})");
  EXPECT_EQ(app.invoke_sync("pr_autofix_state", json{{"sessionId", id}}).text, "null");
  // Read without waiting, so the entry must be gone from the disk by the time the call that
  // switches the watch off has replied.
  EXPECT_EQ(testing::read_file(file), "{}");

  auto sandboxed = app.invoke_sync("set_pr_autofix", json{{"sessionId", "no-such-session"},
                                                          {"cwd", repo.string()},
                                                          {"branch", "feature"},
                                                          {"number", 7u},
                                                          {"enabled", true}});
  // The session is looked up before a watch is set, so an unknown id is refused although the
  // folder, branch and number are the same as before.
  EXPECT_EQ(sandboxed.text, "This session is not in the index.");
}

}  // namespace
}  // namespace quorvel::app
