#include "harness/agent_github.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/ids.h"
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

// "hosts.yml" replaced through a new 0600 sibling "hosts.<uuid>.tmp",
// synced before the rename; each failure is the system's own text.
Result<void> write_hosts_file(const std::filesystem::path& hosts, std::string_view text) {
  auto temporary = hosts;
  temporary.replace_extension(uuid_v7() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail_errno(error);
  };
  for (std::size_t done = 0; done < text.size();) {
    const auto wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return give_up(errno);
    done += static_cast<std::size_t>(wrote);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    return fail_errno(errno);
  }
  if (::rename(temporary.c_str(), hosts.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail_errno(error);
  }
  return ok();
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
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error && !std::filesystem::is_directory(folder, error) && !error)
    error = std::make_error_code(std::errc::not_a_directory);
  if (error) return fail_errno(error.value());
  QV_TRY_VOID(restrict_mode(folder, 0700));
  std::optional<std::string> token;
  if (workspace.github) {
    token = QV_TRY(projects::workspace_credentials(workspaces, workspace.id,
                                                   "github@" + workspace.github->host));
  }
  auto text = gh_hosts_text(workspace.github, token);
  auto hosts = folder / kGhHostsFile;
  if (read_whole(hosts) != text) {
    QV_TRY_VOID(write_hosts_file(hosts, text));
  } else {
    QV_TRY_VOID(restrict_mode(hosts, 0600));
  }
  if (token) env.set("GH_HOST", workspace.github->host);
  env.set("GH_CONFIG_DIR", folder.string());
  env.set("GH_PROMPT_DISABLED", "1");
  return ok();
}

}  // namespace quorvel::harness
