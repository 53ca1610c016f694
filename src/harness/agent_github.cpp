#include "harness/agent_github.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "harness/private_folder.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::harness {
namespace {

constexpr std::string_view kPersonal = "personal";

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

Result<void> restrict_mode(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail_errno(errno);
  if ((info.st_mode & 0777) != mode && ::chmod(path.c_str(), mode) != 0) return fail_errno(errno);
  return ok();
}

}  // namespace

std::string gh_hosts_text(const std::optional<projects::GithubIdentity>& account,
                          const std::optional<std::string>& token) {
  nlohmann::ordered_json hosts = nlohmann::ordered_json::object();
  if (account && token) {
    hosts[account->host] = {
        {"git_protocol", "https"}, {"oauth_token", *token}, {"user", account->login}};
  }
  return hosts.dump(2);
}

Result<void> prepare_agent_github(process::Environment& env,
                                  const projects::WorkspaceEnv& workspaces,
                                  const projects::Workspace& workspace) {
  if (workspace.id == kPersonal && !workspace.github) {
    auto storage = projects::workspace_storage_dir(workspaces, workspace.id);
    if (storage) {
      std::error_code ignored;
      std::filesystem::remove(*storage / kGhFolder / kGhHostsFile, ignored);
    }
    return ok();
  }
  for (auto name :
       {"GH_TOKEN", "GITHUB_TOKEN", "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GH_HOST"}) {
    env.remove(name);
  }
  auto storage = QV_TRY(projects::workspace_storage_dir(workspaces, workspace.id));
  auto folder = storage / kGhFolder;
  QV_TRY_VOID(create_private_folder(folder));
  QV_TRY_VOID(restrict_mode(folder, 0700));
  std::optional<std::string> token;
  if (workspace.github) {
    token = QV_TRY(projects::workspace_credentials(workspaces, workspace.id,
                                                   "github@" + workspace.github->host));
  }
  auto text = gh_hosts_text(workspace.github, token);
  auto hosts = folder / kGhHostsFile;
  if (read_whole(hosts) != text) {
    QV_TRY_VOID(write_file_atomic(hosts, text));
  } else {
    QV_TRY_VOID(restrict_mode(hosts, 0600));
  }
  if (token) env.set("GH_HOST", workspace.github->host);
  env.set("GH_CONFIG_DIR", folder.string());
  env.set("GH_PROMPT_DISABLED", "1");
  return ok();
}

}  // namespace quorvel::harness
