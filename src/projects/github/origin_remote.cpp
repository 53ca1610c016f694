/*
 * Reads git remote URLs in two ways. parse_origin_remote is strict and turns one URL into a
 * lower-cased host, owner and name, or nothing; require_github_remote is lenient and refuses a
 * project only when git lists no remote or none that names another machine. The helpers pass views
 * into the caller's text, and copies are made only for the results.
 */
#include "projects/github/origin_remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "platform/process/command.h"
#include "platform/process/run.h"
#include "projects/workspaces/workspace_registry.h"

namespace quorvel::projects {
namespace {

constexpr std::chrono::seconds kGitLimit{30};

// The ranges are spelled out so that the locale has no say and bytes outside ASCII are refused.
// "." and ".." are refused because they are path steps, not names.
bool is_repository_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Without the mark the whole text comes back, so a host with no "user@" in front passes unchanged.
std::string_view after_last(std::string_view text, char mark) {
  const auto at = text.rfind(mark);
  return at == std::string_view::npos ? text : text.substr(at + 1);
}

// The host part and the path part of the URL by its form.
std::optional<std::pair<std::string_view, std::string_view>> split_remote(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://", "ssh://"}) {
    if (!url.starts_with(scheme)) continue;
    std::string_view rest = url.substr(scheme.size());
    if (scheme == "ssh://") {
      if (const auto at = rest.find('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    } else {
      rest = after_last(rest, '@');
    }
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair(rest.substr(0, slash), rest.substr(slash + 1));
  }
  // The scp form: [user@]host:owner/name.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.find("://") != std::string_view::npos)
    return std::nullopt;
  const std::string_view path = url.substr(colon + 1);
  if (path.starts_with('/')) return std::nullopt;
  return std::pair(after_last(url.substr(0, colon), '@'), path);
}

// Whether the URL names another machine (any scheme but file://, or the scp
// form), as a GitHub repository must; an SSH alias without a "." counts.
bool names_a_host(std::string_view url) {
  url = text::trim(url);
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    return ascii_lower(url.substr(0, scheme)) != "file";
  // A slash before the colon means a local path: "/srv/a:b" is none, "work:owner/name" is a host.
  const auto colon = url.find(':');
  return colon != std::string_view::npos && colon > 0 &&
         url.substr(0, colon).find('/') == std::string_view::npos;
}

// A remote with its own copies of the text, so it does not depend on git's output staying alive.
struct Remote {
  std::string name;
  std::string url;
};

// `git remote -v` lines, "name<TAB>url (fetch)", as remotes (fetch URLs only).
std::vector<Remote> read_remotes(std::string_view output) {
  std::vector<Remote> remotes;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const auto tab = line.find('\t');
    // Git prints a fetch and a push line for a remote; dropping the push line avoids a second
    // entry.
    if (tab == std::string_view::npos || !line.ends_with(" (fetch)")) continue;
    std::string_view url = line.substr(tab + 1);
    // Cannot cut too much: the suffix holds no tab, so it lies wholly after the one found.
    url.remove_suffix(std::string_view(" (fetch)").size());
    remotes.push_back({std::string(line.substr(0, tab)), std::string(text::trim(url))});
  }
  return remotes;
}

}  // namespace

std::optional<GithubRepoIdentity> parse_origin_remote(std::string_view url) {
  const auto parts = split_remote(text::trim(url));
  if (!parts) return std::nullopt;
  auto [host, path] = *parts;
  host = host.substr(0, host.find(':'));
  // A bare SSH alias such as "work" gives no identity here, although names_a_host accepts it.
  if (host.empty() || host.find('.') == std::string_view::npos) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  // Comes after the trailing slashes are gone, so "Owner/Name.git/" also ends as "Owner/Name".
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = path.substr(0, slash);
  // Takes everything after the first slash; for "a/b/c" that is "b/c", which is_repository_part
  // refuses for its slash.
  const std::string_view name = path.substr(slash + 1);
  if (!is_repository_part(owner) || !is_repository_part(name)) return std::nullopt;
  return GithubRepoIdentity{ascii_lower(host), ascii_lower(owner), ascii_lower(name)};
}

Result<void> require_github_remote(const GithubTools& tools, const std::string& project) {
  process::Command command = project_git_command(tools, project, {"remote", "-v"});
  auto output = process::run(std::move(command), {.time_limit = kGitLimit});
  // Git failing to run or to succeed is not taken as proof of a missing remote, so the project
  // passes.
  if (!output || !output->success()) return ok();
  const std::vector<Remote> remotes = read_remotes(output->standard_output);
  if (remotes.empty()) return fail("This repository has no git remotes.");
  if (std::ranges::any_of(remotes, [](const Remote& r) { return names_a_host(r.url); }))
    return ok();
  const auto origin = std::ranges::find(remotes, "origin", &Remote::name);
  // The list is not empty here, so front() is valid; the message prefers "origin" and otherwise
  // names the first remote listed.
  const Remote& named = origin != remotes.end() ? *origin : remotes.front();
  return fail(
      fmt::format("None of the git remotes of this repository is a GitHub repository ({} is {}).",
                  named.name, named.url));
}

}  // namespace quorvel::projects
