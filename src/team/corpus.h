// Corpus calls: one checked operation on a workspace's code index, answered
// by the team service's hosted index when the workspace shares the team's
// corpus, else by a local CocoIndex server started for the call (an MCP
// exchange over its standard input and output). At most four calls run at
// once in the whole application. The agent's `workspace_corpus` tool and
// the interface's command both come through here; the tool's `get_context`
// calls are first completed from the session's live checkout.
//
// Threads: any; a call blocks on the network or on its server process.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "projects/workspaces/workspace_registry.h"
#include "store/session_index_item.h"
#include "team/team_context.h"

namespace quorvel::harness {
class PiConnection;
}

namespace quorvel::team {

inline constexpr std::string_view kCorpusUnavailablePrefix = "Workspace corpus unavailable: ";
inline constexpr std::string_view kReconnectCorpus = "Reconnect the zuf corpus.";
inline constexpr std::string_view kCorpusServerTimedOut =
    "Corpus server timed out. Check its runtime and index status.";

struct LocalCorpusLimits {
  std::chrono::milliseconds exchange{45'000};
  std::chrono::milliseconds exit{2'000};
};

// The whole call: checks, a permit (5 s at most), routing to a back end.
Result<nlohmann::ordered_json> corpus_call(const TeamContext& context,
                                           std::string_view workspace_id,
                                           std::string_view operation,
                                           const nlohmann::ordered_json& arguments,
                                           bool private_memory);

Result<nlohmann::ordered_json> hosted_corpus_call(
    const TeamContext& context, std::string_view workspace_id, const projects::Workspace& workspace,
    std::string_view operation, const nlohmann::ordered_json& arguments, bool private_memory);
Result<nlohmann::ordered_json> local_corpus_call(std::string_view workspace_id,
                                                 const projects::Workspace& workspace,
                                                 const projects::CorpusConnection& corpus,
                                                 std::string_view operation,
                                                 const nlohmann::ordered_json& arguments,
                                                 const LocalCorpusLimits& limits = {});

// "{repository} is {state}" for a repository that is not current.
std::optional<std::string> freshness_note(const nlohmann::ordered_json& entry);
bool has_parent_component(std::string_view path);
// "owner/name" of a GitHub remote address, or none.
std::optional<std::string> github_repository_of_remote(std::string_view url);

// Fills a get_context call's "task", "freshness" and "changedPaths" from the
// session; never fails.
void complete_context_arguments(const TeamContext& context, nlohmann::ordered_json& arguments,
                                const store::SessionIndexItem& row, std::string_view workspace_id);

// The host side of the agent's tool: answers the request on `connection`.
void answer_corpus_tool_request(const TeamContext& context, std::string_view session_id,
                                const std::string& request_id,
                                const nlohmann::ordered_json& request,
                                const std::shared_ptr<harness::PiConnection>& connection);
// The answer text for a request, without sending it.
std::string corpus_tool_answer(const TeamContext& context, std::string_view session_id,
                               const nlohmann::ordered_json& request);

}  // namespace quorvel::team
