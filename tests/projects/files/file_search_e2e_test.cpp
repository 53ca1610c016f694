// The "@" file search through the application's dispatch over a repository
// large enough that its untracked files are listed by several gits at once:
// the first search of the index answers with tracked and untracked files,
// ignored ones left out, best first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "projects/files/file_index.h"
#include "testing/dispatched_app.h"
#include "testing/git_repo.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void put(const fs::path& path) {
  fs::create_directories(path.parent_path());
  quorvel::testing::write_file(path, "");
}

TEST(FileSearchThroughDispatch, TheFirstSearchListsTrackedAndUntrackedFilesButNotIgnoredOnes) {
  quorvel::testing::DispatchedApp f(json::array());
  const fs::path repo = f.dir.path() / "large-repo";
  quorvel::testing::git(repo.parent_path(), {"init", "-q", repo.string()});
  put(repo / ".gitignore");
  quorvel::testing::write_file(repo / ".gitignore", "build/\n");
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 20; ++f) {
      put(repo / ("pkg" + std::to_string(d)) / "src" / ("unit" + std::to_string(f) + ".cc"));
    }
  }
  quorvel::testing::git(repo, {"add", "-A"});
  quorvel::testing::git(repo, {"commit", "-q", "-m", "tree"});
  put(repo / "pkg4/src/parser_draft.cc");    // untracked
  put(repo / "pkg9/notes/parser_plan.md");   // untracked, in a new folder
  put(repo / "build/pkg4/parser_built.cc");  // ignored
  fs::remove(repo / "pkg7/src/unit3.cc");    // tracked, deleted from the work tree
  ASSERT_GE(untracked_scan_parts(repo.string(), 2).size(), 2u);

  const json where{{"cwd", repo.string()}};
  auto warmed = f.app->invoke_sync("warm_file_index", where);
  ASSERT_TRUE(warmed.ok) << warmed.text;
  EXPECT_EQ(warmed.text, "null");
  json query = where;
  query["query"] = "parser";
  query["limit"] = 25u;
  auto found = f.app->invoke_sync("search_files", query);
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(json::parse(found.text),
            json::parse(R"([{"path":"pkg4/src/parser_draft.cc","name":"parser_draft.cc",)"
                        R"("dir":"pkg4/src"},{"path":"pkg9/notes/parser_plan.md",)"
                        R"("name":"parser_plan.md","dir":"pkg9/notes"}])"));
  query["query"] = "pkg7/src/unit3.cc";
  query["limit"] = 0u;
  found = f.app->invoke_sync("search_files", query);
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(json::parse(found.text).at(0).at("path"), "pkg7/src/unit3.cc");
  query["query"] = "";
  found = f.app->invoke_sync("search_files", query);
  EXPECT_EQ(json::parse(found.text).size(), 12u * 20 + 2 + 1);  // and ".gitignore"
  clear_file_indexes();
}

}  // namespace
}  // namespace quorvel::projects
