// The GitHub tests' fixture: a data directory with two workspaces, git
// repositories as projects, the fake gh of tests/fakes/gh and a fake ssh
// that logs its arguments.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../workspaces/workspace_fixture.h"
#include "base/ids.h"
#include "projects/github/github_account.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace quorvel::projects {

using GithubJson = nlohmann::ordered_json;

// Each test gets its own state file and logs under bin_. The fakes find them through process-wide
// environment variables, which the destructor clears so that later tests do not inherit them.
class GithubTest : public WorkspaceTest {
 protected:
  GithubTest() {
    team_ = uuid_v7();
    // Replaces the lookup of gh, so the tests do not depend on an installed one.
    tools_.gh_binary = [] {
      return std::optional(quorvel::testing::source_dir() / "tests/fakes/gh/gh");
    };
    std::filesystem::create_directories(bin_.path());
    tools_.ssh_program = (bin_.path() / "ssh").string();
    // The script is called as `ssh -G -- host`, which makes the host `$3`. Only gh-alias gets a
    // hostname line; other hosts get exit code 0 and no output.
    quorvel::testing::write_file(
        bin_.path() / "ssh", "#!/bin/sh\necho \"$@\" >> " + (bin_.path() / "ssh.log").string() +
                                 "\n[ \"$3\" = gh-alias ] && echo 'hostname github.com'\nexit 0\n");
    std::filesystem::permissions(bin_.path() / "ssh", std::filesystem::perms::owner_all);
    setenv("FAKE_GH_STATE", (bin_.path() / "state.json").c_str(), 1);
    setenv("FAKE_GH_LOG", (bin_.path() / "gh.log").c_str(), 1);
    // The signed-in login is `octo` but the user record says `Octo`, so a test can tell which of
    // the two was stored.
    set_state(GithubJson{{"hosts", {{"github.com", {{"login", "octo"}, {"token", "gho_1"}}}}},
                         {"users", {{"gho_1", {{"login", "Octo"}, {"avatar_url", "https://a/1"}}}}},
                         {"can_see", GithubJson::array()},
                         {"output", "ok\n"}});
  }
  ~GithubTest() override {
    unsetenv("FAKE_GH_STATE");
    unsetenv("FAKE_GH_LOG");
  }
  void set_state(const GithubJson& state) const {
    quorvel::testing::write_file(bin_.path() / "state.json", state.dump());
  }
  // A git repository with the given origin, owned by `workspace`.
  std::string project(const std::string& origin, const std::string& workspace) {
    // The number of projects so far names the folder, which keeps the paths distinct.
    const std::filesystem::path repo = repos_.path() / std::to_string(projects_.size());
    std::filesystem::create_directories(repo);
    quorvel::testing::git(repo, {"init", "-q"});
    quorvel::testing::git(repo, {"remote", "add", "origin", origin});
    projects_.push_back(repo.string());
    owners_[repo.string()] = workspace;
    // This rewrites the whole registry without connections, so a test has to create its projects
    // before it calls write_workspaces with one.
    write_workspaces();
    return repo.string();
  }
  // A null argument means the workspace has no connection. The team starts at revision 2 after
  // each call, the base for the revisions the tests expect.
  void write_workspaces(const GithubJson& team_github = nullptr,
                        const GithubJson& personal_github = nullptr) {
    GithubJson registry{
        {"workspaces",
         {{{"id", "personal"}, {"name", "Personal"}, {"github", personal_github}},
          {{"id", team_}, {"name", "Team"}, {"github", team_github}, {"revision", 2}}}},
        {"owners", owners_}};
    write_registry(registry.dump());
  }
  std::vector<GithubJson> gh_calls() const {
    std::vector<GithubJson> calls;
    std::ifstream log(bin_.path() / "gh.log");
    // The log holds one JSON object per line, oldest first, so back() is the latest call.
    for (std::string line; std::getline(log, line);) calls.push_back(GithubJson::parse(line));
    return calls;
  }
  std::string ssh_log() const {
    std::error_code error;
    // No log file means ssh has not run, which reads as empty text.
    if (!std::filesystem::exists(bin_.path() / "ssh.log", error)) return "";
    return quorvel::testing::read_file(bin_.path() / "ssh.log");
  }
  std::filesystem::path team_credentials() const {
    return dir() / "workspaces" / team_ / "credentials.json";
  }
  // Index 1 relies on the team being second in the list that write_workspaces writes.
  GithubJson team_record() const { return GithubJson::parse(registry_text())["workspaces"][1]; }

  quorvel::testing::TempDir bin_, repos_;
  GithubTools tools_;
  std::string team_;
  GithubJson owners_ = GithubJson::object();
};

}  // namespace quorvel::projects
