// A private data directory with its own attached projects and session rows,
// given to the workspace code through a `WorkspaceEnv`, so no test resolves
// the process-wide data directory or the real session index.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projects/workspaces/workspace_registry.h"
#include "store/session_index_item.h"
#include "testing/temp_dir.h"

namespace quorvel::projects {

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest();

  void add_session(const std::string& id, const std::string& cwd, const std::string& project);
  void write_registry(const std::string& text) const;
  std::string registry_text() const;
  std::filesystem::path registry_path() const { return dir() / "workspaces.json"; }
  const std::filesystem::path& dir() const { return data_.path(); }

  quorvel::testing::TempDir data_;
  std::vector<std::string> projects_;
  store::SessionRows rows_;
  WorkspaceEnv env_;
};

}  // namespace quorvel::projects
