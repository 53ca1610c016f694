/*
 * Opens the workflow database for one operation, in an order that matters. The reader and host
 * locks come first, then the file is created private and opened, and its schema version is checked
 * before anything is changed. Schema setup follows if needed, and last the recovery of ended
 * hosts. Locks sit on sibling files and stay in a process-wide map, so later opens reuse them. The
 * system drops them when the process ends, which is how `host_epoch_is_live` recognises a dead
 * instance.
 */
#include "workflow/store/workflow_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "workflow/store/host_locks.h"
#include "workflow/store/runs.h"
#include "workflow/store/schema.h"

namespace quorvel::workflow::store {
namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so it does not depend on the initialization order
// of other source files.
std::mutex& setup_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<fs::path>& setup_paths() {
  static std::set<fs::path> paths;
  return paths;
}

// Lock path -> the open, locked file. Entries live as long as the process.
std::mutex& host_lock_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<fs::path, int>& host_lock_files() {
  static std::map<fs::path, int> files;
  return files;
}

std::mutex& after_first_setup_mutex() {
  static std::mutex mutex;
  return mutex;
}
SetupHook& after_first_setup() {
  static SetupHook hook;
  return hook;
}

void run_after_first_setup(const fs::path& database_path, const std::string& host_epoch) {
  std::lock_guard guard(after_first_setup_mutex());
  // The hook runs with its mutex held, so `set_after_first_setup` waits for a running hook, and
  // none is still running once it returns. A hook that called the setter itself would deadlock.
  if (after_first_setup()) after_first_setup()(database_path, host_epoch);
}

bool is_plain_file_name(const fs::path& name) {
  return !name.empty() && name != "." && name != "..";
}

// Creates the database owner-only before SQLite opens it, so its content is
// never readable by others, not even for a moment.
Result<void> precreate_private_file(const fs::path& path) {
  // The mode applies only when the file is created; an existing database is just opened and
  // closed, its permissions unchanged.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail_errno(errno);
  ::close(fd);
  return ok();
}

Result<void> take_lock(const fs::path& path, int operation, std::string_view refusal,
                       const fs::path& migration_lock) {
  // The caller holds `host_lock_mutex`. A flock belongs to the open file, so opening the path
  // again and locking it exclusively would collide with this process's own lock; the map prevents
  // that.
  auto& files = host_lock_files();
  if (files.contains(path)) return ok();
  const int fd = QV_TRY(detail::open_lock_file(path, true));
  auto locked = detail::try_flock(fd, operation);
  if (!locked) {
    ::close(fd);
    if (!migration_lock.empty()) {
      // The reader lock is exclusive while an instance of this build
      // upgrades; say so rather than blaming an older build.
      auto probe = detail::open_lock_file(migration_lock, false);
      // The probe does not create the file, so a missing migration lock means no upgrade is
      // running. If the probe does get the lock, closing the descriptor gives it back.
      if (probe) {
        const bool upgrading = ::flock(*probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(*probe);
        if (upgrading) return fail(std::string(kUpgradingElsewhere));
      }
    }
    return fail(std::string(refusal) + locked.error().text());
  }
  // The descriptor is kept open on purpose: closing it would release the lock.
  files[path] = fd;
  return ok();
}

}  // namespace

namespace detail {

Result<fs::path> canonical_database_path(const fs::path& database_path) {
  const fs::path parent = database_path.parent_path();
  if (parent.empty() || database_path == database_path.root_path()) {
    return fail(std::string(kNeedsParent));
  }
  std::error_code error;
  // Only the parent is resolved, because the database itself may not exist yet. If /data/link
  // points to /srv/w, then /data/link/runtime.sqlite becomes /srv/w/runtime.sqlite, so both
  // spellings share one lock file.
  const fs::path canonical = fs::canonical(parent, error);
  if (error) return fail_errno(error.value());
  if (!is_plain_file_name(database_path.filename())) return fail(std::string(kNeedsFilename));
  return canonical / database_path.filename();
}

Result<int> open_lock_file(const fs::path& path, bool create) {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail_errno(errno);
  return fd;
}

Result<void> try_flock(int fd, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // The busy kind sets a held lock apart from a real failure; `host_epoch_is_live` depends on
    // it.
    if (errno == EWOULDBLOCK) return fail(Error::busy(std::string(kLockWouldBlock)));
    return fail(std::string(kLockIoError));
  }
  return ok();
}

Result<void> with_reader_lock_released(const fs::path& database_path,
                                       const std::function<Result<void>(int)>& upgrade) {
  // Held for the whole upgrade, so no other open in this process can count on the reader lock
  // while it is released. The mutex is not recursive: neither the caller nor `upgrade` may already
  // hold it or open the store.
  std::lock_guard guard(host_lock_mutex());
  const fs::path canonical = QV_TRY(canonical_database_path(database_path));
  const auto found = host_lock_files().find(sibling_with_extension(canonical, "lock"));
  if (found == host_lock_files().end()) return fail("Missing compatibility lock");
  const int fd = found->second;
  if (::flock(fd, LOCK_UN) != 0) return fail_errno(errno);
  auto upgraded = upgrade(fd);
  int code = 0;
  // Runs even when `upgrade` failed. Without LOCK_NB it waits for the lock, and it also turns an
  // exclusive lock left on `fd` into a shared one. If it fails, that error replaces the upgrade's
  // own result.
  while ((code = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (code != 0) {
    return fail(
        Error::with_cause("Could not restore workflow reader lock", Error::from_errno(errno)));
  }
  return upgraded;
}

}  // namespace detail

fs::path workflow_database_path(const fs::path& app_home) {
  return app_home / "orchestration" / "runtime.sqlite";
}

const std::string& current_host_epoch() {
  static const std::string epoch = uuid_v4();
  return epoch;
}

fs::path sibling_with_extension(const fs::path& database_path, std::string_view extension) {
  fs::path result = database_path;
  // Only the last extension goes: runtime.sqlite with "host-X.lock" gives runtime.host-X.lock.
  result.replace_extension(fs::path(std::string(extension)));
  return result;
}

Result<bool> host_epoch_is_live(const fs::path& database_path, std::string_view epoch) {
  if (!is_uuid_text(epoch)) return false;
  const fs::path lock =
      sibling_with_extension(database_path, "host-" + std::string(epoch) + ".lock");
  auto fd = detail::open_lock_file(lock, false);
  if (!fd) {
    // No lock file means no such instance. Other errors are passed on, because reporting a live
    // instance as dead would let its work be taken over.
    if (fd.error().os_error() == ENOENT) return false;
    return fail(fd.error());
  }
  // Getting the lock proves that nobody holds it. This process's own epoch reads as live too,
  // since the new descriptor conflicts with the one in the map.
  auto locked = detail::try_flock(*fd, LOCK_EX);
  ::close(*fd);
  if (locked) return false;
  if (locked.error().kind() == ErrorKind::kBusy) return true;
  return fail("Cannot inspect workflow host liveness: " + locked.error().text());
}

void set_after_first_setup(SetupHook hook) {
  std::lock_guard guard(after_first_setup_mutex());
  after_first_setup() = std::move(hook);
}

void forget_setup_for_testing() {
  std::lock_guard guard(setup_mutex());
  setup_paths().clear();
}

Result<WorkflowStore> open_workflow_store(const fs::path& database_path,
                                          std::string_view host_epoch) {
  bool was_set_up = false;
  {
    std::lock_guard guard(setup_mutex());
    was_set_up = setup_paths().contains(database_path);
  }
  // The directories must exist before the next step, which fails on a missing parent.
  if (!was_set_up) QV_TRY_VOID(create_private_dirs(database_path.parent_path()));
  const fs::path canonical = QV_TRY(detail::canonical_database_path(database_path));
  {
    std::lock_guard guard(host_lock_mutex());
    QV_TRY_VOID(take_lock(sibling_with_extension(canonical, "lock"), LOCK_SH, kOlderBuildOwns,
                          sibling_with_extension(database_path, "migration.lock")));
    QV_TRY_VOID(
        take_lock(sibling_with_extension(canonical, "host-" + std::string(host_epoch) + ".lock"),
                  LOCK_EX, kNoHostIdentity, {}));
  }
  QV_TRY_VOID(precreate_private_file(database_path));
  // SQLite sees an absolute path: one that begins with "file:" could be read
  // as a URI with options where the library enables URIs by default.
  auto connection = QV_TRY(Connection::open(fs::absolute(database_path),
                                            Connection::Mode::read_write_create, kBusyTimeoutMs));
  WorkflowStore store{std::string(host_epoch), database_path, std::move(connection)};
  const std::uint32_t version = QV_TRY(read_user_version(store.connection));
  if (version > kSchemaVersion) return fail(std::string(kNewerSchema));
  QV_TRY_VOID(store.connection.execute("PRAGMA journal_mode=PERSIST; PRAGMA synchronous=FULL;"));
  // The version counts even for a path already set up: if the file was deleted meanwhile, a new
  // empty one reads as version 0 and gets its schema again.
  if (!was_set_up || version != kSchemaVersion) {
    QV_TRY_VOID(create_workflow_schema(store.connection, database_path, version));
    bool newly_added = false;
    {
      std::lock_guard guard(setup_mutex());
      // The path is recorded only after the schema step succeeds, so a failed upgrade is retried
      // on the next open. Two threads may both reach this point, but only one insert is new, so
      // the hook runs once.
      newly_added = setup_paths().insert(database_path).second;
    }
    if (newly_added) run_after_first_setup(database_path, store.host_epoch);
  }
  QV_TRY_VOID(recover_foreign_hosts(store));
  return store;
}

}  // namespace quorvel::workflow::store
