#include "harness/agent_files.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "harness/log_targets.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

std::mutex stamp_mutex;
std::optional<std::string> stamp;  // guarded by stamp_mutex

bool carries_marker(const fs::path& skill_file) {
  auto bytes = read_state_file_bytes(skill_file);
  return bytes && *bytes && (*bytes)->find(kGeneratedSkillMarker) != std::string::npos;
}

// Covers what would be written, where, and which generated skills exist.
Result<std::string> fingerprint(const fs::path& orchestration,
                                const std::optional<fs::path>& skills_dir,
                                const AgentFileInputs& inputs) {
  std::string text = orchestration.string() + "\n" + hash::sha256_hex(kWorkspaceIndexSkill) + "\n";
  if (inputs.gate_script) {
    auto gate = inputs.gate_script();
    text += fmt::format("{} {} {}\n", (orchestration / kGateScriptName).string(), gate.size(),
                        hash::sha256_hex(gate));
  }
  for (const auto& workflow : inputs.workflows) {
    auto skill = inputs.render_skill ? inputs.render_skill(workflow) : std::nullopt;
    text += fmt::format("{}{} {} {}\n", kWorkflowSkillPrefix, workflow.name, workflow.reference(),
                        skill ? hash::sha256_hex(*skill) : std::string("-"));
  }
  if (!skills_dir) return hash::sha256_hex(text + "no skills directory");
  text += skills_dir->string() + "\n";
  std::error_code error;
  std::set<std::string> generated;
  fs::directory_iterator entries(*skills_dir, error);
  if (error == std::errc::no_such_file_or_directory) return hash::sha256_hex(text);
  if (error)
    return fail(Error::with_cause("could not list the skills", Error::from_errno(error.value())));
  for (const auto& entry : entries) {
    if (carries_marker(entry.path() / kSkillFileName)) generated.insert(entry.path().filename());
  }
  for (const auto& name : generated) text += name + "\n";
  return hash::sha256_hex(text);
}

}  // namespace

fs::path orchestration_dir(const fs::path& app_dir) { return app_dir / "orchestration"; }

std::optional<fs::path> user_skills_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

Result<bool> write_if_changed(const fs::path& path, std::string_view content) {
  auto existing = read_state_file_bytes(path);
  if (existing && *existing && **existing == content) return false;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return fail(Error::with_cause(fmt::format("couldn't create {}", path.parent_path().string()),
                                  Error::from_errno(error.value())));
  }
  QV_TRY_VOID(write_file_atomic(path, content));
  return true;
}

Result<void> place_skill_file(const fs::path& skills_dir, std::string_view name,
                              std::string_view content) {
  auto file = skills_dir / name / kSkillFileName;
  std::error_code error;
  if (fs::exists(file, error) && !carries_marker(file)) {
    return fail(
        fmt::format("{} was not written by quorvel, so it was left as it is", file.string()));
  }
  QV_TRY_VOID(write_if_changed(file, content));
  return ok();
}

Result<fs::path> prepare_agent_files(const fs::path& app_dir,
                                     const std::optional<fs::path>& skills_dir,
                                     const AgentFileInputs& inputs) {
  auto orchestration = orchestration_dir(app_dir);
  auto agents = orchestration / "agents";
  auto before = fingerprint(orchestration, skills_dir, inputs);
  {
    std::lock_guard lock(stamp_mutex);
    if (before && stamp == *before) return agents;
  }
  std::error_code error;
  fs::create_directories(agents, error);
  if (error) {
    return fail(Error::with_cause(fmt::format("couldn't create {}", agents.string()),
                                  Error::from_errno(error.value())));
  }
  if (inputs.gate_script) {
    QV_TRY_VOID(write_if_changed(orchestration / kGateScriptName, inputs.gate_script()));
  }
  if (inputs.sync_workflow_skills) inputs.sync_workflow_skills(inputs.workflows, agents);
  if (skills_dir) {
    if (auto placed = place_skill_file(*skills_dir, kWorkspaceIndexSkillName, kWorkspaceIndexSkill);
        !placed) {
      log::warn(kIndexLogTarget, "[workspace-index] the skill was not placed: {}",
                placed.error().chain());
    }
  }
  auto after = fingerprint(orchestration, skills_dir, inputs);
  std::lock_guard lock(stamp_mutex);
  stamp = after ? std::optional<std::string>(*after) : std::nullopt;
  return agents;
}

void reset_agent_files_stamp() {
  std::lock_guard lock(stamp_mutex);
  stamp.reset();
}

}  // namespace quorvel::harness
