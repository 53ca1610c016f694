/*
 * Obtains a baseline repository and push token from the service, and pushes a session's start
 * commit there with git. The repository answered by the request is handed to push_start_commit,
 * which checks its remote against the service's base URL before it starts git. The start reference
 * must already exist in the project, since the push only reads it. Small helpers derive the
 * project key, the reference names and single git configuration values.
 */
#include "sandbox/cloudflare/baseline_push.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "git/runner.h"
#include "platform/process/run.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::sandbox {
namespace {

using Json = nlohmann::ordered_json;

bool has_space_or_control(std::string_view text) {
  for (const unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// "scheme://authority" of a URL, lower-cased; empty when it has none.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  // The search starts past the "://", whose slashes would otherwise end the authority at once.
  // When nothing is found, substr runs to the end of the URL.
  const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, authority_end));
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// A member that is null or a number counts as missing, so the caller has one error for both cases.
std::optional<std::string> string_member(const Json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  const auto found = reply.find(name);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Result<BaselineRepository> read_baseline_reply(const Json& reply) {
  BaselineRepository baseline;
  if (reply.is_object()) {
    // Optional, unlike the three names below: a missing or non-boolean flag reads as false and
    // does not fail the reply.
    const auto flag = reply.find("homeBundles");
    baseline.home_bundles = flag != reply.end() && flag->is_boolean() && flag->get<bool>();
  }
  auto name = string_member(reply, "name");
  if (!name) return fail("The cloud sandbox did not name the baseline repository");
  auto remote = string_member(reply, "remote");
  if (!remote) return fail("The cloud sandbox did not name the baseline remote");
  auto token = string_member(reply, "token");
  if (!token) return fail("The cloud sandbox did not issue a push token");
  baseline.name = std::move(*name);
  baseline.remote = std::move(*remote);
  baseline.token = std::move(*token);
  return baseline;
}

Result<BaselineRepository> request_baseline_repository(const CloudSandboxClient& client,
                                                       std::string_view project_key) {
  auto reply = QV_TRY(send_cloud_request(client, "POST", "/v1/repos/baseline",
                                         Json{{"project", std::string(project_key)}}));
  return read_baseline_reply(reply);
}

// The line break keeps the two parts distinct: "ab" with "c" and "a" with "bc" would otherwise
// hash the same text. Changing the format would give existing projects a different key.
std::string cloud_project_key(std::string_view workspace_id, std::string_view repository) {
  return hash::sha256_hex(fmt::format("{}\n{}", workspace_id, repository)).substr(0, 24);
}

std::string start_ref_name(std::string_view session_id) {
  return fmt::format("refs/quorvel/start/{}", session_id);
}

std::string start_branch_name(std::string_view session_id) {
  return fmt::format("quorvel/start-{}", session_id);
}

// Compares lower-cased origins, so the case of the scheme and host in the base URL does not
// matter, while the remote's own scheme must be in lower case. A port counts as written: a default
// port spelled out on one side only makes the origins differ.
bool is_service_remote(std::string_view base_url, std::string_view remote) {
  if (has_space_or_control(remote)) return false;
  if (!remote.starts_with("https://") && !remote.starts_with("http://")) return false;
  const auto origin = origin_of(base_url);
  if (origin.empty() || origin != origin_of(remote)) return false;
  // Only the origin itself or a path below it, never "host:port@elsewhere".
  const auto rest = remote.substr(origin.size());
  // Lower-casing keeps the length, so the origin's size is also the right offset into the remote.
  // A rest of "/repo" passes; one that begins with "?" or "#" is refused.
  return rest.empty() || rest.front() == '/';
}

// The -c pairs have to stand before "push" for git to take them as its own options, and the
// refspecs after the remote. Pointing core.hooksPath at /dev/null keeps the project's pre-push
// hook from running.
std::vector<std::string> build_start_push_args(std::string_view remote,
                                               const std::vector<std::string>& refspecs) {
  const bool https = remote.starts_with("https://");
  std::vector<std::string> args{
      "-c",
      "http.lowSpeedLimit=1000",
      "-c",
      "http.lowSpeedTime=60",
      "-c",
      "core.hooksPath=/dev/null",
      "-c",
      "protocol.allow=never",
      "-c",
      https ? "protocol.https.allow=always" : "protocol.http.allow=always",
      "push",
      "--no-recurse-submodules",
      "--force",
      "--end-of-options",
      std::string(remote)};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  return args;
}

Result<void> push_start_commit(const std::filesystem::path& project, std::string_view session_id,
                               const BaselineRepository& baseline, std::string_view base_url,
                               std::chrono::seconds time_limit) {
  // Comes first, so the token is not placed in any child's environment for a remote that is
  // refused.
  if (!is_service_remote(base_url, baseline.remote))
    return fail(std::string(kUnsafeBaselineRemote));
  // For session "s1" the first refspec is "refs/quorvel/start/s1:refs/quorvel/start/s1" and the
  // second "refs/quorvel/start/s1:refs/heads/quorvel/start-s1", so one commit arrives under two
  // names.
  const auto ref = start_ref_name(session_id);
  auto command = git::new_git_command(
      project, build_start_push_args(
                   baseline.remote, {ref + ":" + ref, fmt::format("{}:refs/heads/{}", ref,
                                                                  start_branch_name(session_id))}));
  // The key limits the header to this remote. With GIT_TERMINAL_PROMPT at 0, git fails when
  // credentials are not accepted, where it would otherwise wait for someone to type them.
  command.env("GIT_CONFIG_COUNT", "1")
      .env("GIT_CONFIG_KEY_0", fmt::format("http.{}.extraHeader", baseline.remote))
      .env("GIT_CONFIG_VALUE_0", "Authorization: Bearer " + baseline.token)
      .env("GIT_TERMINAL_PROMPT", "0");
  // Each output stream is limited to 65,536 bytes (64 << 10).
  auto ran = process::run(std::move(command), {.time_limit = time_limit,
                                               .standard_output_limit = 64 << 10,
                                               .standard_error_limit = 64 << 10});
  if (!ran) return fail(Error::with_cause("git push to the cloud sandbox", ran.error()));
  if (ran->timed_out)
    return fail(
        fmt::format("The push to the cloud sandbox did not finish within {}s", time_limit.count()));
  // git's message may hold any bytes, so it is made valid UTF-8 before it goes into the error
  // text.
  if (!ran->status.success())
    return fail(fmt::format("The cloud sandbox would not take the start commit: {}",
                            text::trim(text::to_valid_utf8(ran->standard_error))));
  return ok();
}

std::optional<std::string> git_config_value(const std::filesystem::path& project,
                                            std::string_view key) {
  auto ran = git::run_git(project, {"config", "--get", std::string(key)});
  // There are two layers to test: the outer result for a failed run and the inner optional for no
  // value. Both become none, so a caller cannot tell an unset key from a git failure.
  if (!ran || !*ran) return std::nullopt;
  const auto value = text::trim(**ran);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace quorvel::sandbox
