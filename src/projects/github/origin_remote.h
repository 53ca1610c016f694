// What a repository's remotes say of where its GitHub repository is: a
// remote URL read as a GitHub repository, and the check the pull request
// commands make before `gh` runs, so that remotes that are no GitHub
// repository at all (a local bare repository, a file:// URL) are named as
// such instead of as whatever gh says first (often that it is signed out).
//
// Threads: any. `require_github_remote` blocks the calling thread on `git`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/github/github_account.h"
#include "projects/github/project_activity.h"

namespace quorvel::projects {

// An https, http, ssh or scp-form ("git@host:owner/name.git") remote URL as
// a repository; none when it names no host with a "." or no plain
// "owner/name" (one trailing ".git" and trailing "/" are dropped).
std::optional<GithubRepoIdentity> parse_origin_remote(std::string_view url);

// Fails before gh is asked when the project has no remote ("... no git
// remotes ...") or none of its remotes names another machine, so none can
// be a GitHub repository ("None of the git remotes ...", naming origin's
// URL): the words by which gh's own failures of both kinds are told apart.
// Passes when git cannot list them: gh then says why.
Result<void> require_github_remote(const GithubTools& tools, const std::string& project);

}  // namespace quorvel::projects
