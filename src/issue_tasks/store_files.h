// What the issue tasks' and triage runs' stores share: a whole file read as
// text, and which folder entries are records.
//
// Threads: any; blocks on the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::issue_tasks {

// None when the file cannot be opened or read.
std::optional<std::string> read_store_file(const std::filesystem::path& path);
// The name's extension (after its last ".", where that "." is not the
// first character) is exactly "json".
bool is_record_file_name(const std::filesystem::path& path);

}  // namespace quorvel::issue_tasks
