// The project profile read from real commits of repositories in temporary
// folders: the rules that make a project heavy, and the context file.
#include "workflow/stages/project_profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "git_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::workflow::stages {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvel::testing::TempDir;
using testing_support::git;
using testing_support::write_file;

// A repository with `files`, committed; gives the profile of that commit.
ProjectProfile profile_of(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::function<void(const fs::path&)>& extra = {}) {
  TempDir dir;
  const fs::path repo = dir.path();
  git(repo, {"init", "-q"});
  for (const auto& [path, text] : files) write_file(repo / path, text);
  if (extra) extra(repo);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "fixture"});
  std::string head = git(repo, {"rev-parse", "HEAD"});
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return profile_project(repo, head);
}

TEST(ProjectProfile, HeavyAndLightRules) {
  const std::string plain_package = R"({"dependencies":{"left-pad":"1"}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* profile;
  };
  const std::vector<Case> cases{
      {"one web page", {{"index.html", "<p>"}}, "heavy"},
      {"one web page, light by choice",
       {{"index.html", "<p>"}, {".quorvel/sandbox.json", R"({"profile":"light"})"}},
       "light"},
      {"plain package", {{"package.json", plain_package}, {"src/a.js", "x"}}, "light"},
      {"second package", {{"package.json", plain_package}, {"web/package.json", "{}"}}, "heavy"},
      {"heavy package",
       {{"package.json", R"({"devDependencies":{"@angular/core":"1"}})"}},
       "heavy"},
      {"workspaces", {{"package.json", R"({"workspaces":["a"]})"}}, "heavy"},
      {"numpy in capitals", {{"requirements.txt", "NumPy==1.0\n"}}, "heavy"},
      {"plain python", {{"requirements.txt", "requests\n"}}, "light"},
      {"makefile deep", {{"package.json", plain_package}, {"tools/x/Makefile", "all:\n"}}, "heavy"},
      {"lower-case makefile", {{"package.json", plain_package}, {"makefile", "all:\n"}}, "light"},
      {"choice does not override a build file",
       {{"Cargo.toml", ""}, {".quorvel/sandbox.json", R"({"profile":"light"})"}},
       "heavy"},
      {"heavy by choice",
       {{"package.json", plain_package}, {".quorvel/sandbox.json", R"({"profile":"heavy"})"}},
       "heavy"},
      {"tauri", {{"package.json", plain_package}, {"src-tauri/main.rs", ""}}, "heavy"},
  };
  for (const Case& c : cases) EXPECT_EQ(profile_of(c.files).profile, c.profile) << c.name;

  const auto linked = profile_of({{"package.json", plain_package}}, [](const fs::path& repo) {
    fs::create_symlink("package.json", repo / "link");
  });
  EXPECT_EQ(linked.profile, "heavy");
  EXPECT_EQ(profile_project("/nonexistent", std::string(40, 'a')).profile, "heavy");
}

TEST(ProjectProfile, FileCountBound) {
  const auto with = [](int count) {
    return [count](const fs::path& repo) {
      for (int k = 0; k < count; ++k) write_file(repo / "f" / std::to_string(k), "");
    };
  };
  EXPECT_EQ(profile_of({{"package.json", "{}"}}, with(1999)).profile, "light");
  EXPECT_EQ(profile_of({{"package.json", "{}"}}, with(2000)).profile, "heavy");
}

TEST(ProjectProfile, ContextFromTheGuideFiles) {
  EXPECT_EQ(profile_of({{"AGENTS.md", "\n  \n"}, {"CLAUDE.md", "Use make."}}).project_context,
            Json({{"file", "CLAUDE.md"}, {"text", "Use make."}}));
  EXPECT_EQ(profile_of({{"AGENTS.md", "Agents."}, {"CLAUDE.md", "Claude."}}).project_context,
            Json({{"file", "AGENTS.md"}, {"text", "Agents."}}));
  EXPECT_EQ(profile_of({{"a.txt", ""}}).project_context, Json(nullptr));
  EXPECT_FALSE(profile_of({{"AGENTS.md", std::string(70000, 'a')}, {"CLAUDE.md", "Claude."}})
                   .project_context);
}

}  // namespace
}  // namespace quorvel::workflow::stages
