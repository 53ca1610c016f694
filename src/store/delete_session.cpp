#include "store/delete_session.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "events/session_log.h"
#include "platform/desktop/trash.h"

namespace quorvel::store {

namespace fs = std::filesystem;

namespace {

// Metadata without following links: success, absent, or another failure.
enum class Entry { Present, Absent, Unreadable };

struct EntryState {
  Entry kind = Entry::Absent;
  int error_number = 0;
};

EntryState inspect_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return {Entry::Present, 0};
  int error_number = errno;
  if (error_number == ENOENT || error_number == ENOTDIR) return {Entry::Absent, error_number};
  return {Entry::Unreadable, error_number};
}

bool exists_no_follow(const fs::path& path) { return inspect_entry(path).kind == Entry::Present; }

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return ok();
}

// Everything found for the session, with the paths it will take.
struct PresentItem {
  fs::path source;
  std::string_view stored_as;
};

Result<std::vector<PresentItem>> find_present_items(const fs::path& data_dir,
                                                    std::string_view session_id) {
  std::vector<PresentItem> present;
  for (const auto& item : kSessionDataItems) {
    auto relative = fmt::format("{}{}{}", item.prefix, session_id, item.suffix);
    auto path = QV_TRY(resolve_inside_root(data_dir, relative));
    auto state = inspect_entry(path);
    if (state.kind == Entry::Absent) continue;
    if (state.kind == Entry::Unreadable)
      return fail(Error::with_cause(std::string(kInspectBeforeTrashFailed),
                                    Error::from_errno(state.error_number)));
    present.push_back({std::move(path), item.stored_as});
  }
  return present;
}

void restrict_bundle(const fs::path& bundle) {
  if (::chmod(bundle.c_str(), 0700) != 0)
    log::error(kStoreLogTarget, "[app dir permissions err] {}", Error::from_errno(errno).text());
}

using MovedList = std::vector<std::pair<fs::path, fs::path>>;

// Brings moved items back, newest first, never over something recreated at
// the source meanwhile.
void roll_back(const MovedList& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const auto& [source, stored] = *it;
    if (!exists_no_follow(stored)) continue;  // went to the Trash with the bundle
    if (exists_no_follow(source)) {
      log::warn(kStoreLogTarget, "retirement rollback kept {} because {} was recreated",
                stored.string(), source.string());
      continue;
    }
    if (auto renamed = rename_path(stored, source); !renamed)
      log::warn(kStoreLogTarget, "could not restore {} from {}: {}", source.string(),
                stored.string(), renamed.error().text());
  }
}

// Moves the items in and the bundle out; the first failure, if any.
Result<void> move_bundle_to_trash(const fs::path& bundle, const std::vector<PresentItem>& items,
                                  MovedList& moved,
                                  const std::function<Result<void>(const fs::path&)>& trash) {
  for (const auto& item : items) {
    auto stored = bundle / std::string(item.stored_as);
    QV_TRY_VOID(rename_path(item.source, stored));
    moved.emplace_back(item.source, std::move(stored));
  }
  QV_TRY_VOID(trash(bundle));
  if (inspect_entry(bundle).kind != Entry::Absent) return fail(std::string(kBundleStillThere));
  return ok();
}

Result<bool> remove_row(SessionIndexStore& index, std::string_view session_id) {
  auto path = QV_TRY(index.session_index_path());
  auto locked = index.lock();
  auto* rows = QV_TRY(locked.cached_session_index(path));
  auto before = rows->size();
  std::erase_if(*rows, [&](const SessionIndexItem& row) { return row.session_id == session_id; });
  if (rows->size() == before) return false;
  locked.mark_changed();
  auto share = locked.share();
  locked.unlock();
  QV_TRY_VOID(index.save_session_index(path, std::move(share.rows), share.counter));
  return true;
}

}  // namespace

std::string retirement_failed_message(const fs::path& bundle) {
  return fmt::format(
      "Task retirement failed; its index row was kept. Recovery bundle: {} (or the same named "
      "bundle in Trash)",
      bundle.string());
}

Result<fs::path> resolve_inside_root(const fs::path& root, std::string_view relative) {
  if (!paths::join_inside(root, relative)) {
    return fail(fmt::format("unsafe workspace path: {}", relative));
  }
  fs::path joined = root;
  for (const auto& part : fs::path(relative)) {
    if (part.empty() || part == ".") continue;
    joined /= part;
    struct stat info {};
    if (::lstat(joined.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return fail(fmt::format("refusing a link at {}", joined.string()));
      continue;
    }
    if (errno == ENOENT) continue;
    return fail_errno(errno);
  }
  return joined;
}

std::string retirement_manifest_json(std::string_view session_id,
                                     const std::optional<SessionIndexItem>& row,
                                     const std::vector<RetiredFile>& files) {
  // nlohmann::json keeps object keys in a std::map: byte order throughout.
  nlohmann::json manifest = nlohmann::json::object();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& file : files)
    list.push_back({{"original", file.original}, {"storedAs", file.stored_as}});
  manifest["files"] = std::move(list);
  manifest["index"] = row ? nlohmann::json(json::to_tree(*row)) : nlohmann::json(nullptr);
  manifest["sessionId"] = std::string(session_id);
  return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<bool> retire_session_bundle(SessionIndexStore& index, std::string_view session_id,
                                   const RetirementServices& services) {
  QV_TRY_VOID(check_session_id(session_id));
  if (services.forget_session_log_state)
    services.forget_session_log_state(session_id);
  else
    events::session_logs().forget_session_log(session_id);

  auto data_dir = QV_TRY(services.data_dir ? services.data_dir() : app_data_dir());
  // The manifest records paths as text; a path that is not UTF-8 could not
  // be recorded faithfully, so refuse before anything moves.
  if (!text::is_valid_utf8(data_dir.string()))
    return fail(fmt::format("the data directory path is not valid UTF-8: {}",
                            text::to_valid_utf8(data_dir.string())));

  auto items = QV_TRY(find_present_items(data_dir, session_id));
  if (items.empty()) return remove_row(index, session_id);

  auto bundle = QV_TRY(resolve_inside_root(
      data_dir, fmt::format("{}/task-{}-{}", kRetirementsFolder, session_id, uuid_v4())));
  std::error_code created_error;
  fs::create_directories(bundle, created_error);
  if (created_error) return fail(Error::from_errno(created_error.value()));
  restrict_bundle(bundle);

  auto row = QV_TRY(index.find_session_item(session_id));
  std::vector<RetiredFile> files;
  for (const auto& item : items)
    files.push_back({item.source.string(), std::string(item.stored_as)});
  QV_TRY_VOID(write_all_and_sync(bundle / std::string(kRetirementManifestName),
                                 retirement_manifest_json(session_id, row, files)));

  MovedList moved;
  const auto& trash = services.move_to_trash
                          ? services.move_to_trash
                          : std::function<Result<void>(const fs::path&)>(desktop::move_to_trash);
  if (auto retired = move_bundle_to_trash(bundle, items, moved, trash); !retired) {
    roll_back(moved);
    return fail(Error::with_cause(retirement_failed_message(bundle), retired.error()));
  }
  return remove_row(index, session_id);
}

}  // namespace quorvel::store
