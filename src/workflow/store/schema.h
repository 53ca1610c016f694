// The workflow database's tables, indexes and schema number, and the upgrade
// of older files: a backup, the conversion of schema 0 and 1 records (a
// record that cannot be converted is quarantined, never lost), the rebuild of
// the one-writer index. Called by `open_workflow_store`; nothing here drops
// tables or columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

inline constexpr std::string_view kBackupTemplateStart = "before-schema-";
inline constexpr std::string_view kCloseOtherInstances =
    "Close other quorvel instances before upgrading workflow storage";
inline constexpr std::string_view kUpgradeFailed =
    "Could not upgrade workflow storage; the original records and backup are preserved";
inline constexpr std::string_view kCheckpointMismatch =
    "Checkpoint identity does not match its owner row";

Result<std::uint32_t> read_user_version(Connection& connection);

// Brings the file to schema 5; `version_seen` is what the opener read before
// any schema statement.
Result<void> create_workflow_schema(Connection& connection,
                                    const std::filesystem::path& database_path,
                                    std::uint32_t version_seen);

// The ALTER statements of the judgement columns the table lacks, in order.
Result<std::vector<std::string>> add_judgement_columns(Connection& connection);

}  // namespace quorvel::workflow::store
