// The import of a project's legacy notes (kept on this machine before
// memory was hosted) into the member's personal memory repository under
// the project's prefix: a few notes per run, resumable, each applied once
// (its write is recorded as pending before it is sent, and its mutationId
// derives from the note's revision and the revision written against). The
// legacy notes are only read.
//
// Threads: a run blocks its worker for at most 30 s; one run per workspace
// and project at a time in the process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::memory {

class HostedMemoryClient;

inline constexpr std::size_t kImportAnswersPerPass = 8;
inline constexpr std::chrono::seconds kImportRunTime{30};

// HOME/"context"/"memory-imports"/<hex of the repository id>/"notes".
std::filesystem::path import_progress_dir(const std::filesystem::path& home,
                                          std::string_view repository_id);
// The progress note of the pair; the counters at zero when it is missing or unreadable.
nlohmann::json read_import_progress(const std::filesystem::path& home,
                                    std::string_view repository_id, std::string_view project_path);
// The "migration" object of a status answer or a session's configuration.
nlohmann::json memory_import_status_json(const std::filesystem::path& home,
                                         std::string_view repository_id,
                                         std::string_view project_path);
// The lowercase hyphenated UUID of a legacy note's write.
std::string legacy_mutation_id(std::string_view project_path, std::string_view note_path,
                               std::string_view note_revision, const nlohmann::json& against);

// One run: claims the pair, runs a pass (and one more without the id when
// the repository changed identity), and releases the claim. The outcome is
// the progress note.
void run_legacy_import(HostedMemoryClient& client, const std::filesystem::path& home,
                       std::string_view workspace_id, std::string_view project_path,
                       const std::optional<std::string>& repository_id);

}  // namespace quorvel::memory
