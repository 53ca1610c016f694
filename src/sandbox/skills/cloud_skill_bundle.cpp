/*
 * Builds the file tree of the chosen skills for a cloud sandbox, keyed by bundle path with base64
 * contents. Each skill is walked into a `SkillWalk` of its own and joins the result only when it
 * is complete, valid and within what is left of the shared limits. A skill that fails is logged
 * and dropped whole, and the others go on. Sizes are counted as path length plus decoded content
 * throughout, so that the sums can be compared.
 */
#include "sandbox/skills/cloud_skill_bundle.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/workspace_path.h"
#include "sandbox/skills/skill_files.h"
#include "sandbox/workspace/transfer_limits.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kNeverTaken = {"__pycache__", "node_modules", ".git",
                                                         ".DS_Store"};

// Compares whole components, so "/s/note-two" is not within "/s/note", as a text prefix would
// claim; a root is within itself. Both paths must be canonical, or ".." and links would make the
// answer meaningless.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Expects padded base64. Four characters stand for three bytes, less one for each "=": 8
// characters ending in "==" give 6 - 2 = 4, and empty text gives 0.
std::uint64_t decoded_length(std::string_view base64) {
  std::uint64_t length = base64.size() / 4 * 3;
  if (base64.ends_with("==")) return length - 2;
  if (base64.ends_with('=')) return length - 1;
  return length;
}

Error os_error(const std::error_code& error) { return Error::message(error.message()); }

// The state one skill's recursion shares. `root` is canonical, and `stack` holds the directories
// now being walked, from the root down.
struct SkillWalk {
  fs::path root;
  std::vector<fs::path> stack;
  FileTree files;
  std::uint64_t bytes = 0;
};

// Adds the directory's files under `prefix` and calls itself for subdirectories. An error leaves
// `stack` and `files` half done, so the caller must discard the walk.
Result<void> collect_skill_dir(SkillWalk& walk, const fs::path& dir, const std::string& prefix) {
  std::error_code error;
  const auto canonical = fs::canonical(dir, error);
  if (error) return fail(os_error(error));
  // Only directories still open count as a cycle. A link back to a parent fails the skill, while
  // two links to the same sibling directory are both followed and give its files under two paths.
  if (!within(canonical, walk.root) || std::ranges::find(walk.stack, canonical) != walk.stack.end())
    return fail(fmt::format("Skill link escapes its bundle or forms a cycle: {}", dir.string()));
  walk.stack.push_back(canonical);
  fs::directory_iterator it(canonical, error);
  if (error) return fail(os_error(error));
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return fail(os_error(error));
    const auto name = text::to_valid_utf8(it->path().filename().native());
    // Names are filtered before the entry is resolved, so a broken link under a skipped name does
    // not fail the skill.
    if (std::ranges::find(kNeverTaken, name) != kNeverTaken.end()) continue;
    // Made from the name found here, not the link's target, so a linked file appears where the
    // skill refers to it.
    const auto bundle_path = prefix + "/" + name;
    if (names_a_credential(bundle_path)) continue;
    const auto target = fs::canonical(it->path(), error);
    if (error) return fail(os_error(error));
    if (!within(target, walk.root))
      return fail(fmt::format("Skill link leaves its bundle: {}", it->path().string()));
    const auto status = fs::status(target, error);
    if (error) return fail(os_error(error));
    if (fs::is_regular_file(status)) {
      const auto size = fs::file_size(target, error);
      if (error) return fail(os_error(error));
      // A file too large or not text is left out alone and the skill goes on; passing the count or
      // total limit fails the whole skill.
      if (size > kMaxSkillFileBytes) {
        log::info(kSkillsLogTarget, "Leaving {} out of the skills bundle: it is over 256 KiB",
                  bundle_path);
        continue;
      }
      if (walk.files.size() >= kMaxSkillBundleFiles)
        return fail(std::string(kSkillBundleTooManyFiles));
      const auto bytes = read_skill_file(target);
      if (!bytes) return fail(fmt::format("could not read {}", target.string()));
      if (!is_skill_text(*bytes)) {
        log::info(kSkillsLogTarget, "Leaving {} out of the skills bundle: it is not text",
                  bundle_path);
        continue;
      }
      const auto perms = status.permissions();
      const bool executable =
          (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
          fs::perms::none;
      walk.files[bundle_path] = File{hash::base64_encode(*bytes), executable};
      // The content counts before encoding, as in `file_map_byte_size`: a path of 20 characters
      // with 100 bytes adds 120.
      walk.bytes += bundle_path.size() + bytes->size();
      if (walk.bytes > kMaxSkillBundleBytes) return fail(std::string(kSkillTooLarge));
    } else if (fs::is_directory(status)) {
      QV_TRY_VOID(collect_skill_dir(walk, target, bundle_path));
    }
  }
  // Taken off once finished, so that a later link to this directory is not mistaken for a cycle.
  walk.stack.pop_back();
  return ok();
}

void skip_skill(std::string_view name, const Error& error) {
  log::warn(kSkillsLogTarget, "Skipping skill {}: {}", name, error.chain());
}

}  // namespace

std::uint64_t file_map_byte_size(const FileTree& files) {
  std::uint64_t size = 0;
  for (const auto& [path, file] : files) size += path.size() + decoded_length(file.data);
  return size;
}

Result<FileTree> collect_cloud_skill_files(const fs::path& skills_dir, const FileTree& home_so_far,
                                           const std::set<std::string>& chosen) {
  std::error_code error;
  if (!fs::exists(fs::status(skills_dir, error)) || error) return FileTree{};
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(skills_dir, error);
  if (error)
    return fail(
        Error::with_cause(fmt::format("could not read {}", skills_dir.string()), os_error(error)));
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error)
      return fail(Error::with_cause(fmt::format("could not read {}", skills_dir.string()),
                                    os_error(error)));
    entries.push_back(*it);
  }
  // The limits are filled in this order, so sorting makes the skills that fit depend on their
  // names and not on how the system lists the folder.
  std::ranges::sort(entries, {},
                    [](const fs::directory_entry& e) { return e.path().filename().native(); });
  // Both counts start from what the home already holds, because the limits apply to the two
  // together.
  std::size_t files = home_so_far.size();
  std::uint64_t bytes = file_map_byte_size(home_so_far);
  FileTree collected;
  for (const auto& entry : entries) {
    const auto name = text::to_valid_utf8(entry.path().filename().native());
    // An empty choice takes no skills; it does not mean all of them.
    if (chosen.empty() || !chosen.contains(name)) continue;
    if (auto checked = check_workspace_path(name); !checked) {
      skip_skill(name, checked.error());
      continue;
    }
    // The entry may itself be a link. Its resolved target becomes the walk's root, and links
    // inside the skill are held to that directory.
    const auto target = fs::canonical(entry.path(), error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) {
        log::warn(kSkillsLogTarget, "Skipping missing user skill target: {}", name);
      } else {
        skip_skill(name,
                   Error::with_cause(fmt::format("Cannot read skill {}", name), os_error(error)));
      }
      continue;
    }
    std::error_code status_error;
    // An entry that is not a directory with a skill file is no skill and is passed over without a
    // message.
    if (!fs::is_directory(target, status_error) ||
        !fs::is_regular_file(fs::status(target / kSkillFileName, status_error)))
      continue;
    SkillWalk walk{.root = target, .stack = {}, .files = {}, .bytes = 0};
    if (auto walked = collect_skill_dir(walk, target, std::string(kCloudSkillsPrefix) + name);
        !walked) {
      skip_skill(name, walked.error());
      continue;
    }
    // Checked per skill, so that one bad tree costs only that skill; the check of the whole at the
    // end fails the call.
    if (auto valid = validate_transfer_files(walk.files); !valid) {
      skip_skill(name, valid.error());
      continue;
    }
    // A skill that does not fit does not end the loop: with room for 10 more files, one of 12 is
    // skipped and a later one of 3 is still taken.
    if (files + walk.files.size() > kMaxSkillBundleFiles ||
        bytes + walk.bytes > kMaxSkillBundleBytes) {
      log::warn(kSkillsLogTarget,
                "Skipping skill {}: the skills bundle would go over its transfer limits", name);
      continue;
    }
    // Must come before the merge, which moves the entries out of `walk.files` and would leave its
    // size at 0.
    files += walk.files.size();
    bytes += walk.bytes;
    collected.merge(walk.files);
  }
  QV_TRY_VOID(validate_transfer_files(collected));
  return collected;
}

}  // namespace quorvel::sandbox
