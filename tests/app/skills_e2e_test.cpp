// Skills through the application's dispatch: the user's skills listed, the
// choice of those that go with a project's cloud tasks saved and read back,
// and a "/skill:" prompt reaching the real pi with the skill put in.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/launch_tasks.h"
#include "base/app_data_dir.h"
#include "testing/dispatched_app.h"
#include "testing/test_home.h"

namespace quorvel::app {
namespace {

// Writes a file, making its folders.
void put(const std::filesystem::path& path, const std::string& content) {
  // Skill files sit in folders that do not exist yet, so the parents are made first; folders
  // already there are no error.
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, content);
}

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::DispatchedApp;
using testing::new_session_args;

// The home is looked up anew at each call, so a path built here follows the home in force at that
// moment. The test fixture must therefore be up before the first call.
fs::path user_skills() { return *user_home_dir() / ".agents" / "skills"; }

TEST(SkillsThroughDispatch, ListedChosenForTheCloudAndPutIntoAPrompt) {
  DispatchedApp f(json::array({{{"text", "Deployed."}}, {{"text", "Looked around."}}}));
  // Declared after f, so it is destroyed before f, also when an ASSERT leaves the test early. The
  // agent shells are thus told to stop while the application still exists.
  struct StopAgents {
    ~StopAgents() { AreaServices().stop_agent_shells(); }
  } stop_agents;
  auto& app = *f.app;
  // The folder and the front matter carry different names on purpose. The skill list and the
  // "/skill:" prompt go by "deploy", while the cloud choice goes by the folder, "deploy-dir";
  // equal names would hide a mix-up.
  put(user_skills() / "deploy-dir" / "SKILL.md",
      "---\nname: deploy\ndescription: Ships the service\n---\nRun the deploy script twice.\n");
  put(user_skills() / "local-only" / "SKILL.md", "---\nclient: true\n---\nOnly here.\n");

  auto listed = app.invoke_sync("skills_list", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  const json skills = json::parse(listed.text);
  ASSERT_EQ(skills.size(), 2u) << listed.text;
  EXPECT_EQ(skills[0]["name"], "deploy");
  EXPECT_EQ(skills[0]["description"], "Ships the service");
  EXPECT_EQ(skills[0]["source"], "user");

  const std::string project = f.home.repo().string();
  auto defaults = app.invoke_sync("cloud_skills", json{{"path", project}});
  ASSERT_TRUE(defaults.ok) << defaults.text;
  // The whole reply is compared, so absent keys count too: a row that is not chosen has no
  // "reason", and a missing description comes back as an empty string. "custom" stays false until
  // a choice is saved.
  EXPECT_EQ(
      json::parse(defaults.text),
      json::parse(
          R"({"skills":[{"name":"deploy-dir","description":"Ships the service","chosen":true,)"
          R"("reason":"general"},{"name":"local-only","description":"","chosen":false}],"custom":false})"));
  auto saved =
      app.invoke_sync("set_cloud_skills", json{{"path", project}, {"names", {"local-only"}}});
  ASSERT_TRUE(saved.ok) << saved.text;
  const json rows = json::parse(saved.text);
  EXPECT_TRUE(rows["custom"].get<bool>());
  // A saved choice replaces the defaults instead of adding to them: deploy-dir was on as "general"
  // and goes off because the saved names leave it out.
  EXPECT_FALSE(rows["skills"][0]["chosen"].get<bool>());
  EXPECT_EQ(rows["skills"][1]["reason"], "chosen");
  auto refused = app.invoke_sync("set_cloud_skills", json{{"path", project}, {"names", {"a/b"}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "\"a/b\" is not a skill name");
  // A session unknown to the cloud is answered with an empty list, not with an error.
  auto missing =
      app.invoke_sync("cloud_task_missing_skills", json{{"sessionId", "never-in-the-cloud"}});
  ASSERT_TRUE(missing.ok) << missing.text;
  EXPECT_EQ(missing.text, "[]");

  const std::string id = "task-skill-prompt";
  auto sent =
      app.invoke_sync("send_msg", new_session_args(f, id, "/skill:deploy to staging"), 120s);
  ASSERT_TRUE(sent.ok) << sent.text;
  // Filled from inside the wait, so the checks below read the same snapshot that ended it.
  json requests;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // The app is pumped on each try, before the server is asked. A reply without requests
        // counts as "not yet" and leads to another try.
        app.pump(20ms);
        auto received = f.server->received_requests();
        if (!received) return false;
        requests = *received;
        // The title's request comes too; the turn's carries the skill.
        return requests.dump().find("</skill>") != std::string::npos;
      },
      120s));
  const std::string body = requests.dump();
  EXPECT_NE(body.find("Run the deploy script twice."), std::string::npos) << body;
  // The prompt is a string inside the dumped JSON, so its quotes appear there with a backslash
  // before them. The search stops at the skill's folder and leaves open what follows it in the
  // location.
  EXPECT_NE(body.find("<skill name=\\\"deploy\\\" location=\\\"" +
                      (user_skills() / "deploy-dir").string()),
            std::string::npos)
      << body;
  // The words after the skill's name have to reach the model as well, not only the skill's text.
  EXPECT_NE(body.find("to staging"), std::string::npos);
  // The conversation keeps what the user typed.
  const fs::path log = f.home.app() / "sessions" / (id + ".jsonl");
  std::string stored;
  // Waiting for the answer to be in the log gives the check for absent skill text below its
  // meaning; on a log read too early it would pass for nothing.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        app.pump(20ms);
        stored = testing::read_file(log);
        return stored.find("Deployed.") != std::string::npos;
      },
      120s));
  EXPECT_NE(stored.find("/skill:deploy to staging"), std::string::npos);
  EXPECT_EQ(stored.find("Run the deploy script twice."), std::string::npos);

  // A SKILL.md over 256 KiB stays out of the prompt, which goes as typed,
  // and the log says why.
  put(user_skills() / "huge" / "SKILL.md",
      "---\nname: huge\n---\n" + std::string(262'144, 'h') + "\n");
  // The file just written has 19 bytes of front matter, 262,144 of body and a newline: 262,164
  // bytes, 20 over 256 KiB. The session id stays the same, so the second answer lands in the log
  // already watched above.
  json again = new_session_args(f, id, "/skill:huge look around");
  again["isNewSession"] = false;
  auto huge = app.invoke_sync("send_msg", again, 120s);
  ASSERT_TRUE(huge.ok) << huge.text;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        app.pump(20ms);
        return testing::read_file(log).find("Looked around.") != std::string::npos;
      },
      120s));
  auto received = f.server->received_requests();
  ASSERT_TRUE(received);
  const std::string asked = received->dump();
  EXPECT_NE(asked.find("/skill:huge look around"), std::string::npos) << asked.substr(0, 2000);
  // A run of eight letters is enough to show a leak, even if only part of the body had been put
  // in.
  EXPECT_EQ(asked.find("hhhhhhhh"), std::string::npos);
  EXPECT_NE(testing::log_text().find("[qib_lib::sandbox::skills][WARN] Not loading skill huge "
                                     "into the prompt: its SKILL.md is over 256 KiB"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::app
