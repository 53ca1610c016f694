// What a workspace remembers, as the settings show it: the state of its
// hosted memory (connected, not connected, signed out, unreachable or
// refused), the files of both scopes with their sizes, the import of each of
// its projects' legacy notes, and the reading and writing of one file. A
// write goes against the revision the file was read at, so an edit made
// meanwhile elsewhere is refused instead of overwritten. The service has no
// way to delete a file; emptying it is the nearest.
//
// Threads: any; every call blocks on the team service.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/hosted_memory.h"

namespace quorvel::memory {

inline constexpr std::string_view kMemoryChangedMeanwhile =
    "This memory changed since it was opened. Open it again to see the latest revision, then "
    "make the edit again.";
inline constexpr std::string_view kUnknownMemoryScope =
    "Memory scope must be workspace or personal.";
inline constexpr std::string_view kSettingsSource = "quorvel-settings";

// {"state", "message", "scopes": [{"scope", "revision", "files": [{"path",
// "bytes"}], "error"}], "imports": [{"projectPath", "imported", "retained",
// "complete", "pending", "lastError"}]}
Result<nlohmann::json> memory_overview(HostedMemoryClient& client, std::string_view workspace_id);

// {"path", "content", "revision"}
Result<nlohmann::json> read_memory_entry(HostedMemoryClient& client, std::string_view workspace_id,
                                         std::string_view scope, std::string_view path);

// {"path", "revision"}: the file's content replaced, against `revision`
// (a string, or null for a repository that holds nothing yet).
Result<nlohmann::json> write_memory_entry(HostedMemoryClient& client, std::string_view workspace_id,
                                          std::string_view scope, std::string_view path,
                                          std::string_view content, const nlohmann::json& revision);

}  // namespace quorvel::memory
