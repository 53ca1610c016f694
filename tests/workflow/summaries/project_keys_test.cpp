// The project of a session's lessons and the keys its runs are found under,
// with sandbox sessions of the same checkout.
#include "workflow/summaries/project_keys.h"

#include <gtest/gtest.h>

#include "workflow/store/store_fixture.h"

namespace quorvel::workflow {
namespace {
using namespace store::testing_support;

::quorvel::store::SessionIndexItem item(std::string id, bool sandbox, std::string project) {
  ::quorvel::store::SessionIndexItem row;
  row.session_id = std::move(id);
  row.harness = sandbox ? events::HarnessKind::pi_sandbox() : events::HarnessKind::pi();
  row.project_path = std::move(project);
  return row;
}

SessionRowsReader rows_of(std::vector<::quorvel::store::SessionIndexItem> items) {
  auto shared = std::make_shared<const ::quorvel::store::SessionRows>(std::move(items));
  return [shared]() -> Result<::quorvel::store::SharedSessionRows> { return shared; };
}

// Directories are their own keys here.
const WorkspaceKeyOf kKeyOf = [](std::string_view,
                                 std::string_view directory) -> Result<std::string> {
  if (directory.empty()) return fail("No such directory");
  return std::string(directory);
};

TEST(ProjectKeys, SandboxSessionsOfTheCheckoutJoinItsKeys) {
  const auto rows = rows_of({item("box1", true, "/project"), item("box2", true, "/other"),
                             item("local", false, "/project"), item("box3", true, "")});
  EXPECT_EQ(lesson_workspace_keys("/project", rows, kKeyOf),
            (std::vector<std::string>{"/project", "sandbox:box1"}));
  EXPECT_EQ(lesson_workspace_keys("sandbox:box1", rows, kKeyOf),
            (std::vector<std::string>{"sandbox:box1"}));
  const SessionRowsReader broken = []() -> Result<::quorvel::store::SharedSessionRows> {
    return fail("Could not read the session index");
  };
  EXPECT_EQ(lesson_workspace_keys("/project", broken, kKeyOf),
            (std::vector<std::string>{"/project"}));
}

class ProjectOfSession : public StoreFileTest {};

TEST_F(ProjectOfSession, TheNewestRunsKeyWithSandboxesResolved) {
  const auto rows = rows_of({item("box1", true, "/project")});
  auto none = workflow_command_project(path_, "s1", rows, kKeyOf);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  insert(make_run("r1", "s1", "/old", "completed"));
  insert(make_run("r2", "s1", "sandbox:box1", "completed"));
  EXPECT_EQ(*workflow_command_project(path_, "s1", rows, kKeyOf), "/project");
  insert(make_run("r3", "s1", "sandbox:gone", "completed"));
  EXPECT_EQ(*workflow_command_project(path_, "s1", rows, kKeyOf), "sandbox:gone");
}

}  // namespace
}  // namespace quorvel::workflow
