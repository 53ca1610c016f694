// The device sign-in of a workspace to the team service: the start (a code
// for the user, the sign-in page opened in the browser, an entry in the
// table of pending sign-ins), the polling task that waits for the user's
// approval, and the completion that connects an existing workspace or makes
// a new one; cancelling, reopening the page and the service's workspaces
// page. Every minted key that is not kept is revoked at the service (or
// kept aside for a later sign-in to revoke).
//
// Completions never overlap (one process-wide lock spans each); the pending
// table's lock is held only for single lookups and changes.
//
// Threads: any; the calls block on the network and the file system.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "projects/team/team_connection.h"
#include "projects/workspaces/workspace_registry.h"
#include "team/team_context.h"

namespace quorvel::team {

inline constexpr std::string_view kInvalidSignInAddress = "zuf returned an invalid sign-in address";
inline constexpr std::string_view kSignInOnOtherHost =
    "zuf returned a sign-in address on another host; nothing was opened.";
inline constexpr std::string_view kNoUsableCode = "zuf did not return a usable sign-in code.";
inline constexpr std::string_view kSignInNotOffered =
    "zuf does not offer sign-in from quorvel yet.";
inline constexpr std::string_view kApprovedWithoutKey =
    "zuf approved the sign-in without a key or a corpus.";
inline constexpr std::string_view kDefaultNewWorkspaceName = "zuf workspace";
inline constexpr std::size_t kDeviceSignInBodyLimit = 16'384;

// The team workspace a local workspace is, or was, connected to.
struct ConnectionTarget {
  std::string base_url;
  std::string corpus_id;
  std::string workspace_name;
  std::string corpus_name;
};
std::optional<ConnectionTarget> connection_target(const projects::Workspace& workspace);
// "{workspace} · {corpus}".
std::string target_label(const ConnectionTarget& target);
// Base URLs equal without their trailing "/", corpus ids byte for byte.
bool same_service_workspace(std::string_view base_a, std::string_view corpus_a,
                            std::string_view base_b, std::string_view corpus_b);
// The first other workspace, not archived, live-connected to that corpus.
const projects::Workspace* find_other_connected_workspace(
    const std::vector<projects::Workspace>& workspaces, std::string_view base_url,
    std::string_view corpus_id, std::string_view excluded_id);

// The sign-in page the service named, when it lies on the service's host and
// port (https, or http on a loopback host) without credentials; its written form.
Result<std::string> check_sign_in_address(std::string_view base, std::string_view candidate);

// The name rule of new workspaces: the wanted name (trimmed, 56 characters,
// "zuf workspace" when empty), else "{name} (2)", "(3)", ... unused by any
// other workspace in lower case.
std::string unique_workspace_name(const std::vector<projects::Workspace>& workspaces,
                                  std::string_view wanted,
                                  std::optional<std::string_view> left_out = std::nullopt);

// nimbra_connect_start: refused while a connected workspace's sessions work.
Result<projects::DeviceSignIn> connect_workspace(const TeamContext& context,
                                                 std::string_view workspace_id, bool change);
// nimbra_connect_new, and the start both commands share.
Result<projects::DeviceSignIn> start_device_sign_in(const TeamContext& context,
                                                    std::optional<std::string> workspace_id,
                                                    bool change);

// One poll's outcome.
struct PollResult {
  enum class Kind { kPending, kSlowDown, kFailed, kEnded, kApproved } kind = Kind::kFailed;
  std::string text;  // the failure, or the end's reason
  std::string base_url;
  std::string key;
  std::string corpus_id;
  // The approving answer: the standing that came with the sign-in.
  nlohmann::ordered_json standing;
};
PollResult poll_once(std::string_view base_url, std::string_view device_code);

struct SignInTask {
  std::string key;  // the pending table's key
  std::optional<std::string> target;
  std::string base_url;
  std::string device_code;
  std::chrono::seconds interval{3};
  Clock::MonotonicTime deadline;  // on the context's clock
  std::uint64_t generation = 0;
};
// The body of the polling task: polls, then completes, reports and ends.
void run_sign_in_task(const TeamContext& context, SignInTask task);

// nimbra_connect_cancel: removes a sign-in that is not completing and emits
// "cancelled" unless it was.
void cancel_device_sign_in(const TeamContext& context, std::string_view workspace_id);
// nimbra_connect_reopen and nimbra_open_workspaces.
Result<void> reopen_sign_in_page(const TeamContext& context, std::string_view verification_url);
Result<void> open_workspaces_page(const TeamContext& context);

}  // namespace quorvel::team
