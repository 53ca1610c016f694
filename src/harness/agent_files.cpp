/*
 * Writes the files that agent sessions read, and skips the work when nothing has changed since the
 * last time. A fingerprint of the wanted content and of the state of the files on disk is compared
 * with the one kept from the previous run; if they differ, the files are written and a new
 * fingerprint is kept. Single files go through a compare, stage and rename sequence, and a skill
 * folder is written only if it is absent or carries the generated marker. The kept fingerprint is
 * the one piece of shared state.
 */
#include "harness/agent_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "harness/log_targets.h"
#include "harness/path_state.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;

// Held only to compare or replace the stamp, not while files are read or written, so two callers
// may prepare the files at the same time.
std::mutex stamp_mutex;
std::optional<std::string> stamp;  // guarded by stamp_mutex

// A file that is missing or cannot be read counts as unmarked, so its folder is treated as the
// user's.
bool carries_marker(const fs::path& skill_file) {
  auto bytes = read_state_file_bytes(skill_file);
  return bytes && *bytes && (*bytes)->find(kGeneratedSkillMarker) != std::string::npos;
}

// The pieces of the fingerprint: a path with the state of what is there (its
// own metadata, a link not followed), and bytes with their length before them.
class FingerprintStream {
 public:
  // A path cannot contain a zero byte, so the zero marks where the path ends and its state begins.
  void path(const fs::path& path) {
    const std::string text = path.string();
    digest_.update(text);
    digest_.update(std::string_view("\0", 1));
    digest_.update(path_state_text(path));
    digest_.update(std::string_view("\0", 1));
  }
  void content(std::string_view bytes) {
    std::array<char, 8> length{};
    std::uint64_t size = bytes.size();
    // Low byte first: a size of 300 gives 2C 01 and six zeros. Without the length, "ab" then "c"
    // would hash the same as "a" then "bc".
    for (auto& byte : length) {
      byte = static_cast<char>(size & 0xFF);
      size >>= 8;
    }
    digest_.update(std::string_view(length.data(), length.size()));
    digest_.update(bytes);
  }
  void byte(char value) { digest_.update(std::string_view(&value, 1)); }
  std::string finish() { return hash::to_hex(digest_.finish()); }

 private:
  hash::Sha256 digest_;
};

// The generated skill folders ("quorvel-" names) of the skills directory,
// sorted; none when it cannot be listed.
std::vector<fs::path> generated_skill_dirs(const fs::path& skills_dir) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator entries(skills_dir, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    if (entries->path().filename().string().starts_with(kWorkflowSkillPrefix))
      found.push_back(entries->path());
  }
  // Directory order is not fixed, and the digest depends on order, so unsorted names could change
  // the fingerprint with nothing changed on disk.
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

// Covers what would be written, the state of every file it would be written
// to, the roster, and the generated skill folders present; reads metadata only.
Result<std::string> fingerprint(const fs::path& orchestration, const fs::path& agents,
                                const std::optional<fs::path>& skills_dir,
                                const AgentFileInputs& inputs) {
  // Without a fingerprint the early return in prepare_agent_files cannot happen, so each call then
  // does the full work.
  if (!skills_dir) return fail("no home directory");
  FingerprintStream stream;
  stream.path(orchestration / kGateScriptName);
  stream.content(inputs.gate_script ? inputs.gate_script() : std::string_view());
  const fs::path index_dir = *skills_dir / kWorkspaceIndexSkillName;
  stream.path(index_dir);
  stream.content({});
  stream.path(index_dir / kSkillFileName);
  stream.content(kWorkspaceIndexSkill);
  for (const auto& workflow : inputs.workflows) {
    const fs::path dir = *skills_dir / (std::string(kWorkflowSkillPrefix) + workflow.name);
    stream.path(dir);
    stream.path(dir / kSkillFileName);
    auto skill = inputs.render_skill ? inputs.render_skill(workflow) : std::nullopt;
    stream.content(skill ? std::string_view(*skill) : std::string_view());
    if (!inputs.render_agent_files) continue;
    for (const auto& [file, text] : inputs.render_agent_files(workflow)) {
      stream.path(agents / file);  // a name that begins with "/" stands for itself
      stream.content(text);
    }
  }
  for (const auto& workflow : inputs.workflows) stream.content(workflow.name);
  // Marks the end of the workflow names, so a name that moves from the workflows to the roster
  // changes the digest.
  stream.byte(1);
  for (const auto& name : inputs.roster_names) stream.content(name);
  stream.path(*skills_dir);
  // Takes in folders that no current workflow asks for, so one that is left over, added or removed
  // by hand also changes the fingerprint.
  for (const auto& dir : generated_skill_dirs(*skills_dir)) {
    stream.path(dir);
    stream.path(dir / kSkillFileName);
  }
  return stream.finish();
}

}  // namespace

fs::path orchestration_dir(const fs::path& app_dir) { return app_dir / "orchestration"; }

std::optional<fs::path> user_skills_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

// Answers true when the file was written and false when it already held these bytes. An existing
// file that cannot be read is treated as different and replaced.
Result<bool> write_if_changed(const fs::path& path, std::string_view content) {
  auto existing = read_state_file_bytes(path);
  if (existing && *existing && **existing == content) return false;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) {
    return fail(Error::with_cause(fmt::format("couldn't create {}", path.parent_path().string()),
                                  Error::from_errno(error.value())));
  }
  // Staged under a private name and flushed before the rename, as every
  // state file is; the errors name the step that failed.
  const fs::path temporary =
      path.parent_path() /
      fmt::format(".{}.{}.tmp", text::to_valid_utf8(path.filename().native()), uuid_v4());
  // The temporary file sits in the target's folder, so the rename stays on one file system and
  // readers see either the old content or the new. Its random name keeps two writers from sharing
  // it.
  if (auto staged = write_all_and_sync(temporary, content); !staged) {
    ::unlink(temporary.c_str());
    return fail(
        Error::with_cause(fmt::format("couldn't write {}", temporary.string()), staged.error()));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before the unlink, which may overwrite errno.
    Error cause = Error::from_errno(errno);
    ::unlink(temporary.c_str());
    return fail(Error::with_cause(fmt::format("couldn't place {}", path.string()), cause));
  }
  // Flushes the folder entry so that the rename itself survives a crash. If this fails the caller
  // gets an error although the new content is already in place.
  QV_TRY_VOID(sync_parent_dir(path));
  return true;
}

namespace {

// Nothing there yet, or a real folder (not a link) whose SKILL.md carries
// the marker: a folder the user made is never written into.
bool is_generated_skill(const fs::path& dir) {
  std::error_code error;
  const auto status = fs::symlink_status(dir, error);
  // A missing folder can be reported with the error set as well, so the type decides. Any other
  // error counts as not ours.
  if (error) return status.type() == fs::file_type::not_found;
  if (status.type() == fs::file_type::not_found) return true;
  if (status.type() != fs::file_type::directory) return false;
  return carries_marker(dir / kSkillFileName);
}

}  // namespace

Result<void> place_skill_file(const fs::path& skills_dir, std::string_view name,
                              std::string_view content) {
  const auto dir = skills_dir / name;
  if (!is_generated_skill(dir)) {
    return fail(fmt::format("{} exists and is not a skill quorvel wrote, so it is left alone",
                            dir.string()));
  }
  QV_TRY_VOID(write_if_changed(dir / kSkillFileName, content));
  return ok();
}

// Answers the agents folder, whether or not anything had to be written.
Result<fs::path> prepare_agent_files(const fs::path& app_dir,
                                     const std::optional<fs::path>& skills_dir,
                                     const AgentFileInputs& inputs) {
  auto orchestration = orchestration_dir(app_dir);
  auto agents = orchestration / "agents";
  auto before = fingerprint(orchestration, agents, skills_dir, inputs);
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
    // A failure here is only logged, so a folder the user made under this name does not stop a
    // session from getting its other files.
    if (auto placed = place_skill_file(*skills_dir, kWorkspaceIndexSkillName, kWorkspaceIndexSkill);
        !placed) {
      log::warn(kIndexLogTarget, "[workspace-index] the skill was not placed: {}",
                placed.error().chain());
    }
  }
  // Taken again because the writes change the file states it covers; keeping the earlier one would
  // make the next call see a difference. If it fails the stamp is cleared, and the next call does
  // the work again.
  auto after = fingerprint(orchestration, agents, skills_dir, inputs);
  std::lock_guard lock(stamp_mutex);
  stamp = after ? std::optional<std::string>(*after) : std::nullopt;
  return agents;
}

// Makes the next prepare_agent_files go through every step, even with nothing changed.
void reset_agent_files_stamp() {
  std::lock_guard lock(stamp_mutex);
  stamp.reset();
}

}  // namespace quorvel::harness
