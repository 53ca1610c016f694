/*
 * Composes the JSON text that tells a task where its notes, session files and project history are.
 * The session rows are filtered by project, sorted newest first and cut to a limit before they
 * become file paths. It only builds paths and does not look at the disk, so a listed file need not
 * exist.
 */
#include "harness/context_storage.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/hash.h"
#include "base/ids.h"
#include "base/text.h"

namespace quorvel::harness {
namespace {

bool is_task_identity(std::string_view id) {
  // The id serves as a directory name and a file name, so "/" and "." are excluded.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string path_text(const std::filesystem::path& path) {
  // nlohmann's dump throws on invalid UTF-8 by default, and a native path may hold any bytes.
  return text::to_valid_utf8(path.native());
}

}  // namespace

std::filesystem::path project_notes_dir(const std::filesystem::path& app_dir,
                                        std::string_view project_path) {
  // Hashing turns a path of any length into one directory name. The exact text counts: "/a" and
  // "/a/" give different directories.
  return app_dir / "context" / "projects" / hash::sha256_hex(project_path) / "notes";
}

Result<std::string> context_storage_config(const std::filesystem::path& app_dir,
                                           std::span<const store::SessionIndexItem> rows,
                                           const ContextStorageInputs& inputs) {
  std::vector<const store::SessionIndexItem*> project;
  for (const auto& row : rows) {
    if (row.project_path == inputs.project_path) project.push_back(&row);
  }
  // Taken before the cut, since historyPartial compares the full number with the limit.
  std::size_t count = project.size();
  std::sort(project.begin(), project.end(), [](const auto* a, const auto* b) {
    if (a->modified != b->modified) return a->modified > b->modified;
    if (a->created != b->created) return a->created > b->created;
    // The id settles equal times, so the same rows remain after the cut whatever order they came
    // in.
    return a->session_id < b->session_id;
  });
  if (project.size() > kHistoryFileLimit) project.resize(kHistoryFileLimit);
  auto sessions = app_dir / "pi_sessions";
  nlohmann::json history = nlohmann::json::array();
  for (const auto* row : project) {
    // Such a row is dropped after the cut and not replaced, so the list can be shorter than the
    // limit.
    if (!is_valid_session_id(row->session_id)) continue;
    history.push_back(path_text(sessions / (row->session_id + ".jsonl")));
  }
  // Must come before the id is built into the paths below.
  if (!is_task_identity(inputs.task_id)) return fail(std::string(kInvalidContextTask));

  auto context = app_dir / "context" / inputs.task_id;
  nlohmann::ordered_json config;
  config["taskId"] = inputs.task_id;
  config["notesDir"] = path_text(context / "notes");
  config["projectNotesDir"] = path_text(project_notes_dir(app_dir, inputs.project_path));
  // A plan task is told that it may not write the project's notes.
  config["projectNotesWritable"] = !inputs.plan;
  config["projectHistoryAvailable"] = true;
  config["sessionFile"] = path_text(sessions / (inputs.task_id + ".jsonl"));
  config["childSessionDir"] = path_text(context / "agents");
  config["historyFiles"] = std::move(history);
  config["enabled"] = inputs.fresh_windows;
  config["historyPartial"] = count > kHistoryFileLimit;
  return config.dump();
}

}  // namespace quorvel::harness
