/*
 * Turns a request for an agent link into a command that is ready to start and a settings file for
 * it to read, and covers writing, reading back and sweeping up that file. The launch path builds
 * the WebSocket address, checks address, token and label, and only then writes the file, so a
 * request that fails a check leaves no token on disk. Token and control key travel in the file
 * alone; the command line carries just its path. Writer and reader share one set of JSON keys,
 * which have to change together.
 */
#include "sandbox/agent/agent_link_launch.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "sandbox/agent/agent_link.h"

#ifndef QUORVEL_AGENT_LINK_BUILD_PROGRAM
#define QUORVEL_AGENT_LINK_BUILD_PROGRAM ""
#endif

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string config_text(const AgentLinkConfig& config) {
  json value{
      {"address", config.address},        {"token", config.token},
      {"tokenStamp", config.token_stamp}, {"label", config.label},
      {"controlKey", config.control_key}, {"closeTurnOnReplay", config.close_turn_on_replay}};
  // The key is left out when no provider is to be lent, and the reader takes its absence as unset;
  // it requires all the other keys.
  if (config.lend_at_start) value["lendAtStart"] = *config.lend_at_start;
  return value.dump();
}

// Letters, digits, "-", "_" and "." only, so a session id cannot leave the folder.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

fs::path agent_link_program() {
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / kAgentLinkProgramName;
    if (fs::exists(beside, error)) return beside;
  }
  return fs::path(QUORVEL_AGENT_LINK_BUILD_PROGRAM);
}

Result<void> write_agent_link_config(const fs::path& file, const AgentLinkConfig& config) {
  QV_TRY_VOID(create_private_dirs(file.parent_path()));
  QV_TRY_VOID(write_file_atomic(file, config_text(config)));
  // A failed chmod counts as a failed write, so connect_agent_link hands out no command for a file
  // whose mode was not set to 0600.
  if (::chmod(file.c_str(), 0600) != 0) return fail_errno(errno);
  return ok();
}

Result<AgentLinkConfig> read_agent_link_config(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(std::string(kLinkConfigUnreadable));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A syntax error, an absent key and a value of the wrong type all throw in nlohmann::json; the
  // catch turns them into one error that keeps the parser's text as its cause.
  try {
    const auto value = json::parse(text);
    AgentLinkConfig config{value.at("address").get<std::string>(),
                           value.at("token").get<std::string>(),
                           value.at("tokenStamp").get<std::uint64_t>(),
                           value.at("label").get<std::string>(),
                           value.at("controlKey").get<std::string>(),
                           value.at("closeTurnOnReplay").get<bool>(),
                           std::nullopt};
    if (value.contains("lendAtStart"))
      config.lend_at_start = value.at("lendAtStart").get<std::string>();
    return config;
  } catch (const std::exception& e) {
    return fail(Error::with_cause(std::string(kLinkConfigUnreadable), Error::message(e.what())));
  }
}

Result<AgentLinkLaunch> connect_agent_link(const AgentLinkConnect& request) {
  const auto base = QV_TRY(agent_link_url(request.base));
  std::string address = base + fmt::format("/v1/tasks/{}/agent", request.task_id);
  if (request.after) address += fmt::format("?after={}", *request.after);
  QV_TRY(agent_link_target(address));
  if (!is_header_value("Bearer " + request.task_token))
    return fail(std::string(kTokenNotHeaderValue));
  // The label becomes a file name just below, as in "s1.json", so one holding "/" is turned away
  // before a path is built.
  if (!plain_file_name(request.options.label)) return fail(std::string(kAgentAddressUnusable));
  const fs::path folder =
      request.folder ? *request.folder : QV_TRY(app_data_dir()) / kAgentLinksFolder;
  const fs::path file = folder / (request.options.label + ".json");
  QV_TRY_VOID(write_agent_link_config(
      file, AgentLinkConfig{address, request.task_token, request.token_stamp, request.options.label,
                            request.options.control_key, request.options.close_turn_on_replay,
                            request.options.lend_at_start}));
  const auto program = request.program ? *request.program : agent_link_program();
  process::Command command(program.string());
  command.arg("--settings").arg(file.string());
  command.standard_input(process::Stdio::pipe)
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe);
  return AgentLinkLaunch{std::move(command), file};
}

std::size_t remove_agent_link_settings(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code ignored;
    // Subfolders are passed over, and a file that cannot be removed is not counted and does not
    // stop the sweep.
    if (it->is_regular_file(ignored) && fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

bool agent_link_dropped(int exit_code) {
  // A status outside LinkEnd, such as 1, may be cast because the enum's underlying type is int; it
  // lands in default and counts as no drop, as do kUnreachable and kUnusable.
  switch (static_cast<LinkEnd>(exit_code)) {
    case LinkEnd::kAgentClosed:
    case LinkEnd::kSocketFailed:
    case LinkEnd::kStreamEnded:
    case LinkEnd::kOverBudget:
      return true;
    default:
      return false;
  }
}

}  // namespace quorvel::sandbox
