/*
 * Points env_ at callbacks that read the fixture's members on each call, so tests can add projects
 * and sessions at any time after construction.
 */
#include "workspace_fixture.h"

#include <memory>

namespace quorvel::projects {

WorkspaceTest::WorkspaceTest() {
  env_.data_dir = [this]() -> Result<std::filesystem::path> { return data_.path(); };
  env_.project_paths = [this]() -> Result<std::vector<std::string>> { return projects_; };
  env_.session_rows = [this]() -> Result<store::SharedSessionRows> {
    // Hands out a copy, so rows already given to a caller do not change when add_session runs
    // later.
    return std::make_shared<const store::SessionRows>(rows_);
  };
}

void WorkspaceTest::add_session(const std::string& id, const std::string& cwd,
                                const std::string& project) {
  store::SessionIndexItem row{};
  row.session_id = id;
  row.cwd = cwd;
  row.project_path = project;
  rows_.push_back(row);
}

void WorkspaceTest::write_registry(const std::string& text) const {
  quorvel::testing::write_file(registry_path(), text);
}

std::string WorkspaceTest::registry_text() const {
  return quorvel::testing::read_file(registry_path());
}

}  // namespace quorvel::projects
