// The context-storage configuration a session's `pi` gets as QUORVEL_CONTEXT:
// where its own notes, the project's notes and its subagents' session files
// live, and the `pi` session files of the project's sessions (newest first,
// at most 200) that its history tool may read. Nothing is created here.
//
// Threads: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/session_index_item.h"

namespace quorvel::harness {

inline constexpr std::size_t kHistoryFileLimit = 200;
inline constexpr std::string_view kInvalidContextTask = "Invalid task identity for context storage";

struct ContextStorageInputs {
  std::string task_id;
  std::string project_path;
  bool plan = false;
  bool fresh_windows = true;
};

// HOME/"context"/"projects"/<SHA-256 hex of the project path>/"notes".
std::filesystem::path project_notes_dir(const std::filesystem::path& app_dir,
                                        std::string_view project_path);

// The compact JSON text; `rows` is a snapshot of the session index.
Result<std::string> context_storage_config(const std::filesystem::path& app_dir,
                                           std::span<const store::SessionIndexItem> rows,
                                           const ContextStorageInputs& inputs);

}  // namespace quorvel::harness
