#include "sandbox/management/github_origin.h"

#include <algorithm>

#include "base/json_codec.h"
#include "base/text.h"

namespace quorvel::sandbox {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lowered;
}

bool is_repository_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  return std::ranges::all_of(part, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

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

}  // namespace

std::optional<GitHubRepo> parse_origin_remote(std::string_view url) {
  const auto parts = split_remote(text::trim(url));
  if (!parts) return std::nullopt;
  auto [host, path] = *parts;
  host = host.substr(0, host.find(':'));
  if (host.empty() || host.find('.') == std::string_view::npos) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.size() >= 4 && path.ends_with(".git")) path.remove_suffix(4);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view owner = path.substr(0, slash);
  const std::string_view name = path.substr(slash + 1);
  if (!is_repository_part(owner) || !is_repository_part(name)) return std::nullopt;
  return GitHubRepo{ascii_lower(host), ascii_lower(owner), ascii_lower(name)};
}

Result<nlohmann::ordered_json> run_gh_json(const std::string& directory,
                                           const std::vector<std::string>& arguments,
                                           const projects::WorkspaceEnv& env,
                                           const projects::GithubTools& tools) {
  const std::string output = QV_TRY(projects::run_gh_in_project(
      projects::resolved_workspace_env(env), tools, directory, arguments));
  auto answer = json::read<nlohmann::ordered_json>(text::trim(output));
  if (!answer) return fail(answer.error().text());
  return std::move(*answer);
}

}  // namespace quorvel::sandbox
