// What the settings show of a workspace's memory, against the fake team
// service: the state in each of its forms, both scopes' files, the legacy
// import of the workspace's projects, and an edit that goes against the
// revision it was read at.
#include "memory/memory_entries.h"

#include <gtest/gtest.h>

#include "memory_fixture.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;

// The steps depend on their order: each one adds a piece the connection needs, from no registry
// entry to a stored key, and then changes what the service answers. The same client is kept
// throughout, so a state must follow the files and answers of the moment and not what an earlier
// call saw.
TEST_F(HostedMemoryTest, OverviewNamesTheStateOfTheWorkspacesMemory) {
  auto memory = client();
  projects_ = {"/repo/app", "/repo/other"};
  // Asked before write_workspace has registered the id, so the call itself fails. The later
  // problems are different: they come back as a successful overview whose state names them.
  EXPECT_EQ(memory_overview(*memory, kWorkspace).error().text(), "Workspace no longer exists.");

  // A failed overview is recorded and turned into a pair of null values, so the comparison at the
  // call fails too instead of reading a value that is not there.
  const auto state = [&] {
    auto overview = memory_overview(*memory, kWorkspace);
    EXPECT_TRUE(overview) << overview.error().text();
    return overview ? std::pair((*overview)["state"], (*overview)["message"])
                    : std::pair(Json(), Json());
  };
  write_workspace(false);
  EXPECT_EQ(state(), std::pair(Json("not_connected"), Json(kNoMemoryConnection)));
  write_workspace(true);
  EXPECT_EQ(state(), std::pair(Json("signed_out"), Json(kReconnectForMemory)));
  store_key("ok-key");
  // An answer is scripted as a status and a body. A 401 for a stored key must look the same as
  // having no key, since reconnecting is the way out of both.
  control({{"answers", Json::array({Json::array({401, "{}"})})}});
  EXPECT_EQ(state(), std::pair(Json("signed_out"), Json(kReconnectForMemory)));
  // The 502 carries a body that is not JSON, so the state has to come from the status. A 403 is
  // kept apart from the 401 above: it reads as refused, not as signed out.
  const struct {
    int status;
    std::string body;
    std::string state;
  } refusals[] = {
      {503, "{}", "unreachable"}, {502, "<html>", "unreachable"}, {403, "{}", "refused"}};
  for (const auto& c : refusals) {
    control({{"answers", Json::array({Json::array({c.status, c.body})})}});
    EXPECT_EQ(state().first, c.state) << c.status;
  }

  // Nothing is scripted here. The loop's last answer, the 403, was used up by its own call, so the
  // fake answers from its own state again.
  auto overview = memory_overview(*memory, kWorkspace);
  ASSERT_TRUE(overview) << overview.error().text();
  EXPECT_EQ((*overview)["state"], "connected");
  ASSERT_EQ((*overview)["scopes"].size(), 2u);
  const Json& shared = (*overview)["scopes"][0];
  EXPECT_EQ(shared["scope"], "workspace");
  EXPECT_EQ(shared["revision"], "w1");
  // The 32 bytes are those of the text the next test reads: 12 for "# Workspace" with its line
  // break and 20 for "- main is protected" with its own.
  EXPECT_EQ(shared["files"], Json::parse(R"([{"path":"MEMORY.md","bytes":32}])"));
  EXPECT_EQ((*overview)["scopes"][1]["scope"], "personal");
  // Only the projects the workspace owns, each with its import's counters.
  ASSERT_EQ((*overview)["imports"].size(), 1u);
  // The test set two project paths, but the registry from write_workspace gives an owner to
  // /repo/app alone, so /repo/other is left out.
  EXPECT_EQ((*overview)["imports"][0]["projectPath"], "/repo/app");
  EXPECT_EQ((*overview)["imports"][0]["imported"], 0);
  EXPECT_EQ((*overview)["imports"][0]["complete"], false);
}

TEST_F(HostedMemoryTest, AnEditGoesAgainstTheRevisionItWasReadAt) {
  write_workspace(true);
  store_key("ok-key");
  auto memory = client();
  auto read = read_memory_entry(*memory, kWorkspace, "workspace", "MEMORY.md");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ((*read)["content"], "# Workspace\n- main is protected\n");
  EXPECT_EQ((*read)["revision"], "w1");

  // The last argument is the revision the text was read at. It still matches, so the write goes
  // through and the revision moves from w1 to w2.
  auto wrote = write_memory_entry(*memory, kWorkspace, "workspace", "MEMORY.md",
                                  "# Workspace\n- main is protected\n- tests run in CI\n", "w1");
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_EQ((*wrote)["revision"], "w2");
  // Copied, not bound by reference, because requests() returns a temporary that is gone after this
  // line.
  const Json sent = requests().back()[3];
  EXPECT_EQ(sent["arguments"]["source"], kSettingsSource);
  EXPECT_EQ(sent["arguments"]["mutationId"].get<std::string>().size(), 36u);

  // An edit of what was read at w1 would lose the change above.
  EXPECT_EQ(
      write_memory_entry(*memory, kWorkspace, "workspace", "MEMORY.md", "old", "w1").error().text(),
      kMemoryChangedMeanwhile);
  // The refused write must leave the first edit in place, so the text is read back from the
  // service.
  EXPECT_EQ((*read_memory_entry(*memory, kWorkspace, "workspace", "MEMORY.md"))["content"],
            "# Workspace\n- main is protected\n- tests run in CI\n");
  // Emptying a file is the nearest the service has to deleting it.
  ASSERT_TRUE(write_memory_entry(*memory, kWorkspace, "personal", "MEMORY.md", "", "p1"));
  EXPECT_EQ((*read_memory_entry(*memory, kWorkspace, "personal", "MEMORY.md"))["content"], "");

  const struct {
    std::string scope;
    std::string path;
    std::string content;
    std::string sentence;
  } refused[] = {
      {"team", "MEMORY.md", "", std::string(kUnknownMemoryScope)},
      {"personal", "../secrets", "", "Use a relative memory path without traversal."},
      {"personal", "MEMORY.md", std::string(8'193, 'x'),
       "MEMORY.md is limited to 8 KiB. Keep it to short context and links; move detail into "
       "linked topic files."},
  };
  // Taken after the reads and writes above, so that an unchanged count after the loop shows the
  // refusals were decided without a request to the service. The long content is 8,193 bytes, one
  // more than 8 * 1024.
  const auto before = requests().size();
  for (const auto& c : refused)
    EXPECT_EQ(
        write_memory_entry(*memory, kWorkspace, c.scope, c.path, c.content, "p2").error().text(),
        c.sentence);
  EXPECT_EQ(requests().size(), before);
  EXPECT_EQ(read_memory_entry(*memory, kWorkspace, "personal", "gone.md").error().text(),
            "The requested memory file does not exist.");
}

}  // namespace
}  // namespace quorvel::memory
