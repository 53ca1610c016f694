/*
 * Maps a workspace id to its private folder and reads or writes the key file kept there. A key
 * lookup resolves the path, which for ids other than the personal one means a registry check, an
 * id format check and the creation of the folders, then parses the file and picks one entry. The
 * id is checked before it becomes part of a path. Writers replace the file whole, so a change
 * starts from the map read earlier, under the registry lock.
 */
#include "projects/workspaces/workspace_storage.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "projects/workspaces/workspace_lookups.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;

// True for empty text, so the caller checks the length first. The cast matters because `isxdigit`
// is undefined for negative `char` values.
bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison refuses both a missing hyphen at 8, 13, 18 or 23 and a hyphen anywhere else,
    // which enforces groups of 8-4-4-4-12.
    if (dash_place != (text[i] == '-')) return false;
    if (!dash_place && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Only `text` is lower-cased, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Refuses a symbolic link at `dir`, creates it and makes it private.
Result<void> make_private_dir(const fs::path& dir) {
  struct stat status {};
  // `lstat` examines the link itself, where `stat` would follow it. When nothing exists yet the
  // call fails and creation goes ahead.
  if (::lstat(dir.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return fail(std::string(kStorageIsSymlink));
  }
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  // Sets the mode explicitly, because creation is subject to the umask and an existing folder may
  // have a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) return fail_errno(errno);
  return ok();
}

}  // namespace

// No accepted form contains "/" or ".", so an id that passes is a single folder name. The id is
// not normalised: the braced and plain spellings of one UUID name different folders.
bool is_allowed_workspace_id(std::string_view id) {
  if (id == kPersonalWorkspaceId) return true;
  if (id.size() == 32) return all_hex(id);
  // 38 is the 36 characters of the hyphenated form plus two braces.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    return is_hyphenated_uuid(id.substr(1, 36));
  }
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (starts_with_ignoring_case(id, kUrnPrefix)) {
    return is_hyphenated_uuid(id.substr(kUrnPrefix.size()));
  }
  return is_hyphenated_uuid(id);
}

Result<fs::path> workspace_storage_dir(const WorkspaceEnv& env, std::string_view workspace_id) {
  if (!is_allowed_workspace_id(workspace_id)) return fail(std::string(kInvalidWorkspaceId));
  auto data_dir = env.data_dir();
  if (!data_dir) return fail(Error::message(data_dir.error().text()));
  const fs::path root = *data_dir / kWorkspacesFolderName;
  const fs::path storage = root / std::string(workspace_id);
  // The parent goes first, so a link in its place is refused before anything is created beneath
  // it.
  QV_TRY_VOID(make_private_dir(root));
  QV_TRY_VOID(make_private_dir(storage));
  return storage;
}

Result<fs::path> credentials_path(const WorkspaceEnv& env, std::string_view workspace_id) {
  // The personal workspace needs no registry lookup, and no folder is created for it.
  if (workspace_id == kPersonalWorkspaceId) {
    auto data_dir = env.data_dir();
    if (!data_dir) return fail(Error::message(data_dir.error().text()));
    return *data_dir / kCredentialsFileName;
  }
  // Only failure matters here: an unknown id returns before the next step could create a folder
  // for it.
  QV_TRY(find_workspace(env, workspace_id));
  const fs::path storage = QV_TRY(workspace_storage_dir(env, workspace_id));
  return storage / kCredentialsFileName;
}

Result<std::map<std::string, std::string>> parse_string_map(std::string_view bytes) {
  json::QuietInput quiet;
  return json::read<std::map<std::string, std::string>>(bytes);
}

Result<WorkspaceCredentials> read_workspace_credentials(const fs::path& path) {
  const auto bytes = QV_TRY(read_file_if_present(path));
  if (!bytes) return WorkspaceCredentials{};
  auto parsed = parse_string_map(*bytes);
  if (!parsed) {
    return fail(std::string(kCredentialsUnreadable) + ": " + parsed.error().text());
  }
  return parsed;
}

std::string credentials_file_text(const WorkspaceCredentials& credentials) {
  std::string out;
  out.reserve(128);
  json::append(out, credentials, json::Style::kPretty);
  return out;
}

Result<void> write_workspace_credentials(const fs::path& path,
                                         const WorkspaceCredentials& credentials) {
  const std::string text = credentials_file_text(credentials);
  QV_TRY_VOID(check_state_file_size(path, text.size()));
  // The system's own words: the stage that failed is no help to the user.
  auto written = write_file_atomic(path, text);
  if (written) return written;
  // `root` points into `written`, which must stay alive until the innermost error has been copied
  // into the result.
  const Error* root = &written.error();
  while (root->cause()) root = root->cause();
  return fail(*root);
}

Result<std::optional<std::string>> workspace_credentials(const WorkspaceEnv& env,
                                                         std::string_view workspace_id,
                                                         std::string_view key_name) {
  const fs::path path = QV_TRY(credentials_path(env, workspace_id));
  const WorkspaceCredentials credentials = QV_TRY(read_workspace_credentials(path));
  auto found = credentials.find(std::string(key_name));
  // Trimming serves the test only. A blank key counts as missing, but a usable one is returned
  // with any surrounding white space it was stored with.
  if (found == credentials.end() || text::trim(found->second).empty()) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(found->second);
}

}  // namespace quorvel::projects
