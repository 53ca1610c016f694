/*
 * Creates folders with a single mkdir per name, so that testing whether a name is free and taking
 * it are one step. Both entry points first create the missing parents, then the folder itself, and
 * answer its resolved path. The quick start derives its names from a clock reading and moves on
 * when one is taken; a typed name gets one try.
 */
#include "projects/project_folders.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/text.h"
#include "projects/project_registry.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;

// Tries are this far apart, so the first word moves 13 places each time.
constexpr FolderSeed kTryStep = 1000003;

std::string shown(const fs::path& path) { return text::to_valid_utf8(path.string()); }

Error could_not_create(const fs::path& path, Error cause) {
  return Error::with_cause(fmt::format("could not create {}", shown(path)), std::move(cause));
}

// A folder that already exists is no error here, unlike in `make_one_folder`.
Result<void> create_with_parents(const fs::path& dir) {
  if (dir.empty()) return ok();  // the working folder itself
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(could_not_create(dir, Error::from_errno(error.value())));
  return ok();
}

// The folder alone, not its parents; errno is left for the caller on failure.
bool make_one_folder(const fs::path& path) { return ::mkdir(path.c_str(), 0777) == 0; }

// Called after the folder is made, because resolving a path requires that it exists.
Result<std::string> canonical_reply(const fs::path& folder) {
  auto canonical = canonical_project_path(folder.string());
  if (!canonical) return fail(canonical.error());
  return canonical;
}

}  // namespace

FolderSeed folder_seed(std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  // A negative count cast to the unsigned seed would wrap to a huge number.
  return since_epoch.count() < 0 ? 0 : static_cast<FolderSeed>(since_epoch.count());
}

// Seed 0 gives "amber-brook" on try 0. On try 1, v is 1000003: v % 15 is 13, "tide", and v / 31 is
// 32258, which leaves 5 modulo 13, "ledge". As 13 and 15 share no factor, the first word differs
// in each of the 12 tries.
std::string quick_start_name(FolderSeed seed, unsigned attempt) {
  const FolderSeed v = seed + static_cast<FolderSeed>(attempt) * kTryStep;
  const auto first = kFolderFirstWords[static_cast<std::size_t>(v % kFolderFirstWords.size())];
  const auto second =
      kFolderSecondWords[static_cast<std::size_t>((v / 31) % kFolderSecondWords.size())];
  return fmt::format("{}-{}", first, second);
}

fs::path quick_start_root(const fs::path& home) { return home / "Documents" / "quorvel"; }

Result<std::string> quick_start_folder_in(const fs::path& home, FolderSeed seed) {
  const fs::path root = quick_start_root(home);
  QV_TRY_VOID(create_with_parents(root));
  for (unsigned attempt = 0; attempt < kQuickStartTries; ++attempt) {
    const fs::path candidate = root / quick_start_name(seed, attempt);
    if (make_one_folder(candidate)) return canonical_reply(candidate);
    // Only a taken name is worth another try; an error such as a denied permission ends the search
    // at once. errno has to be read before another call can change it.
    if (errno != EEXIST) return fail(could_not_create(candidate, Error::from_errno(errno)));
  }
  return fail("could not pick an unused folder name");
}

Result<std::string> quick_start_folder() {
  const auto home = user_home_dir();
  if (!home) return fail("could not find the Documents folder");
  return quick_start_folder_in(*home, folder_seed(std::chrono::system_clock::now()));
}

Result<std::string> create_project_folder(std::string_view parent, std::string_view name) {
  // Trimmed before the checks, so " .. " is refused like "..". All name checks precede the first
  // mkdir, so a refused name leaves no new parent folders behind.
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return fail("Give the folder a name.");
  if (trimmed == "." || trimmed == "..") return fail("That name is not a folder name.");
  // The length 3 is spelled out because the set holds a NUL, at which a view built from the bare
  // literal would end.
  if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail("A folder name cannot contain a path.");
  }
  const fs::path parent_path{std::string(parent)};
  QV_TRY_VOID(create_with_parents(parent_path));
  const fs::path folder = parent_path / std::string(trimmed);
  if (!make_one_folder(folder)) {
    if (errno == EEXIST) {
      return fail(fmt::format("A folder named {} already exists there.", trimmed));
    }
    return fail(could_not_create(folder, Error::from_errno(errno)));
  }
  return canonical_reply(folder);
}

}  // namespace quorvel::projects
