/*
 * Installs a release beside the running one and switches to it by replacing a symbolic link. The
 * archive is unpacked into a staging folder under `versions`, checked, renamed to its version, and
 * only then does `current` move to it, so a failure before that leaves the running release
 * selected. `find_install_layout` supplies the folders that both installing and pruning work on.
 * The relaunch helper waits for the old process to end before it starts the program, and pruning
 * belongs to the next start, when the new release is the one running.
 */
#include "updater/linux_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "updater/updater_error.h"

extern char** environ;

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentLink = "current";
constexpr std::string_view kVersionsFolder = "versions";
constexpr std::string_view kStagingPrefix = ".quorvel_updated_app";
constexpr std::string_view kLinkPrefix = ".quorvel_current_link";
// Unpacked bytes an archive may produce in all, so that a small archive
// cannot fill the disk.
constexpr std::uint64_t kUnpackedLimit = std::uint64_t{4} << 30;

// "while the application runs, wait; then start the new program".
constexpr std::string_view kRelaunchScript =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; program=\"$2\"; shift 2; exec "
    "\"$program\" \"$@\"";

// Each byte picks one of 62 letters and digits, giving six characters that need no quoting in a
// path.
std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[6];
  random_bytes(raw, sizeof raw);
  std::string out;
  for (unsigned char byte : raw) out += kAlphabet[byte % kAlphabet.size()];
  return out;
}

// mkdir both tests and claims the name in one step. Only a name already taken is worth another
// attempt; errors such as a missing permission end the loop at once.
Result<fs::path> make_staging_dir(const fs::path& parent) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = parent / fmt::format("{}{}", kStagingPrefix, random_suffix());
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    if (errno != EEXIST)
      return fail(Error::from_errno(errno).context(
          fmt::format("Could not make a folder for the update in {}.", parent.string())));
  }
  return fail(fmt::format("Could not make a folder for the update in {}.", parent.string()));
}

// The entry's path with its first component dropped; empty for the top folder.
std::string drop_first_component(std::string_view path) {
  // `quorvel-1.2/bin/quorvel` becomes `bin/quorvel`, while `quorvel-1.2/` and a bare `quorvel-1.2`
  // both become empty.
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  auto rest = path.substr(slash + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

Error unsafe_entry(std::string_view name, std::string_view why) {
  return Error::message(
      fmt::format("The update archive was refused: its entry `{}` {}.", name, why));
}

// A symbolic link's target, read from where the link sits, must stay inside.
bool link_stays_inside(const std::string& link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // For a link at `lib/a`, the target `../bin/x` resolves to `bin/x` and passes, while `../../x`
  // resolves to `../x` and is refused. The test works on text alone, since the files may not be
  // unpacked yet.
  fs::path resolved = (fs::path(link_path).parent_path() / fs::path(target)).lexically_normal();
  auto first = resolved.begin();
  return first == resolved.end() || *first != "..";
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Rewrites the entry so that the writer puts it at an absolute path inside `into`. An empty `rest`
// with a successful result tells `unpack` to skip the entry; `target` is then left unset.
Result<void> check_entry(archive_entry* entry, const fs::path& into, std::string& rest,
                         fs::path& target) {
  std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
  rest = drop_first_component(name);
  if (rest.empty()) return ok();
  auto joined = paths::join_inside(into, rest);
  // The leading slash needs its own test: dropping the first component of `/etc/x` leaves `etc/x`,
  // which would join inside without complaint.
  if (!joined || name.starts_with('/'))
    return fail(unsafe_entry(name, "leaves the release folder"));
  target = *joined;
  auto type = archive_entry_filetype(entry);
  // Tested before the type because libarchive reports a hard link in a field of its own. Its
  // target is named from the top of the archive, so it loses its first component just as the entry
  // does, whereas a symbolic link's target is relative and stays as written.
  if (const char* hardlink = archive_entry_hardlink(entry)) {
    std::string link_rest = drop_first_component(hardlink);
    auto link_target = paths::join_inside(into, link_rest);
    if (link_rest.empty() || !link_target || std::string_view(hardlink).starts_with('/'))
      return fail(unsafe_entry(name, "is a hard link that leads out of the release folder"));
    archive_entry_set_hardlink(entry, link_target->c_str());
  } else if (type == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    if (!link || !link_stays_inside(rest, link))
      return fail(unsafe_entry(name, "is a link that leads out of the release folder"));
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return fail(unsafe_entry(name, "is neither a file, a folder nor a link"));
  }
  archive_entry_set_pathname(entry, target.c_str());
  // Keeps the ordinary read, write and execute bits and strips set-user-id, set-group-id and
  // sticky.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
  return ok();
}

// `written` belongs to the caller and runs on across entries, so the limit covers the whole
// archive and not each file.
Result<void> copy_data(archive* reader, archive* writer, std::uint64_t& written) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    int r = archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return ok();
    // libarchive's failure codes lie below ARCHIVE_WARN, so a mere warning lets the copy go on.
    if (r < ARCHIVE_WARN) return fail(std::string(archive_error_string(reader)));
    written += size;
    // Counted before the write, so the block that crosses the limit never reaches the disk.
    if (written > kUnpackedLimit)
      return fail(
          fmt::format("The update archive unpacks to more than {} GiB.", kUnpackedLimit >> 30));
    if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
      return fail(std::string(archive_error_string(writer)));
  }
}

// Stops at the first failure and leaves whatever was already written; the caller removes the
// folder.
Result<void> unpack(std::string_view bytes, const fs::path& folder) {
  // No link in the folder's own path: the writer refuses to pass through one.
  std::error_code ec;
  const fs::path into = fs::canonical(folder, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, DiskDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return fail(std::string("Could not start reading the update archive."));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entries are written at absolute paths inside `into`, checked before by
  // `check_entry`; the writer still refuses ".." and passing through links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail(std::string(archive_error_string(reader.get())));
  std::uint64_t written = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) return ok();
    if (r < ARCHIVE_WARN) return fail(std::string(archive_error_string(reader.get())));
    // Copied now because `check_entry` replaces the entry's path, and the error text should show
    // the name from the archive.
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    std::string rest;
    fs::path target;
    QV_TRY_VOID(check_entry(entry, into, rest, target));
    if (rest.empty()) continue;
    auto unpack_failed = [&](std::string why) {
      return fail(
          Error::with_cause(fmt::format("failed to unpack `{}` into `{}`", name, target.string()),
                            Error::message(std::move(why))));
    };
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return unpack_failed(archive_error_string(writer.get()));
    // Folders, links and empty files carry no data and are complete once their header is written.
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(reader.get(), writer.get(), written); !copied)
        return unpack_failed(copied.error().text());
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return unpack_failed(archive_error_string(writer.get()));
  }
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

Result<void> check_program(const fs::path& release) {
  fs::path program = release / "bin" / "quorvel";
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path does not count as the program.
  if (::lstat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_mode & S_IXUSR) == 0)
    return fail(std::string(
        "The update archive holds no program at bin/quorvel, so it was not installed."));
  return ok();
}

Result<void> io(std::error_code ec, std::string_view what) {
  if (!ec) return ok();
  return fail(Error::from_errno(ec.value()).context(std::string(what)));
}

}  // namespace

// Walks up from the executable: `/opt/quorvel/versions/1.4.0/bin/quorvel` gives the root
// `/opt/quorvel` and the release `/opt/quorvel/versions/1.4.0`. The `bin` and `versions` names and
// the `current` link must all be there, so a program in some other folder is not taken for an
// installation.
Result<InstallLayout> find_install_layout(const fs::path& executable) {
  fs::path bin = executable.parent_path();
  fs::path release = bin.parent_path();
  fs::path versions = release.parent_path();
  fs::path root = versions.parent_path();
  std::error_code ec;
  if (bin.filename() != "bin" || versions.filename() != kVersionsFolder ||
      release.filename().empty() || root.empty() || !fs::is_symlink(root / kCurrentLink, ec))
    return fail(std::string(kOutsideInstallText));
  return InstallLayout{root, release};
}

Result<fs::path> install_linux_release(const InstallLayout& layout, std::string_view archive,
                                       std::string_view version) {
  // The version becomes a folder name, so separators are refused. A leading dot is refused too,
  // which keeps releases apart from the staging folders, whose names start with one.
  if (!paths::is_single_component(version) || version.starts_with('.'))
    return fail(fmt::format("The version {} cannot name a release folder.", version));
  fs::path versions = layout.root / kVersionsFolder;
  fs::path target = versions / std::string(version);
  // Going on would delete the folder this process runs from when an existing target is cleared
  // below.
  if (target == layout.running_release)
    return fail(fmt::format("Version {} is the one running already.", version));
  // Staging inside `versions` keeps the rename to the final name on one filesystem, and leaves a
  // folder abandoned by a crash where pruning will find it.
  fs::path staging = QV_TRY(make_staging_dir(versions));
  auto unpacked = unpack(archive, staging);
  if (!unpacked) {
    remove_quietly(staging);
    return fail(unpacked.error());
  }
  std::error_code ec;
  // mkdir's mode was subject to the umask, so the release folder gets fixed permissions here.
  fs::permissions(staging, fs::perms(0755), fs::perm_options::replace, ec);
  if (auto checked =
          ec ? io(ec, "Could not set the new release's permissions.") : check_program(staging);
      !checked) {
    remove_quietly(staging);
    return fail(checked.error());
  }
  // A folder of this version left by an earlier attempt is not running.
  if (fs::exists(fs::symlink_status(target, ec))) remove_quietly(target);
  // The version's folder appears under its final name in one step, with its contents already
  // unpacked and checked.
  fs::rename(staging, target, ec);
  if (ec) {
    remove_quietly(staging);
    return fail(Error::from_errno(ec.value()).context("Could not put the new release in place."));
  }
  fs::path link = layout.root / fmt::format("{}{}", kLinkPrefix, random_suffix());
  // The link's text is relative, such as `versions/1.5.0`, so it keeps working if the whole root
  // is moved.
  fs::create_symlink(fs::path(kVersionsFolder) / std::string(version), link, ec);
  // A symbolic link cannot be created over an existing one, so it is made under a temporary name
  // and renamed. The rename replaces `current` in one step, and a start at any moment finds either
  // the old release or the new one.
  if (!ec) fs::rename(link, layout.root / kCurrentLink, ec);
  if (ec) {
    remove_quietly(link);
    remove_quietly(target);
    return fail(Error::from_errno(ec.value()).context("Could not switch to the new release."));
  }
  // The switch has already happened, so a failed flush is only a warning and the installation
  // still counts as done.
  if (auto synced = sync_parent_dir(layout.root / kCurrentLink); !synced)
    log::warn(kUpdaterLogTarget, "[updater] could not flush {}: {}", layout.root.string(),
              synced.error().chain());
  // The path goes through `current`, not the version folder, so a relaunch follows whatever the
  // link names at that time.
  return layout.root / kCurrentLink / "bin" / "quorvel";
}

std::vector<fs::path> prune_previous_releases(const InstallLayout& layout) {
  std::vector<fs::path> removed;
  std::error_code ec;
  auto current = fs::canonical(layout.root / kCurrentLink, ec);
  auto running = fs::canonical(layout.running_release, ec);
  // Between an install and the restart, `current` names the new release while the old one still
  // runs, and pruning would delete it. A failed first lookup may have its error cleared by the
  // second, but it leaves `current` empty, so the comparison still stops here.
  if (ec || current != running) return removed;
  for (const auto& entry : fs::directory_iterator(layout.root / kVersionsFolder, ec)) {
    // Everything in `versions` except the running release goes, which includes staging folders
    // left by an interrupted install.
    if (entry.path().filename() == running.filename()) continue;
    remove_quietly(entry.path());
    removed.push_back(entry.path());
  }
  // Temporary links remain when an install ends between creating one and renaming it.
  for (const auto& entry : fs::directory_iterator(layout.root, ec)) {
    if (entry.path().filename().string().starts_with(kLinkPrefix)) remove_quietly(entry.path());
  }
  return removed;
}

Result<void> start_relaunch_process(int pid, const fs::path& executable,
                                    const std::vector<std::string>& arguments) {
  // After the script, `quorvel-relaunch` is the shell's own name, `$1` the process id and `$2` the
  // program. The script shifts those two away, so what remains in `$@` is exactly `arguments`.
  // Paths travel as separate arguments and are never pasted into the script text.
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   std::string(kRelaunchScript),
                                   "quorvel-relaunch",
                                   std::to_string(pid),
                                   executable.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  // These pointers refer into `argv`, which must not change from here until the spawn.
  for (auto& argument : argv) raw.push_back(argument.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Without this the helper would inherit the application's open files and keep them open while it
  // waits.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the relaunch outlives the application's process group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  int spawned = posix_spawn(&child, "/bin/sh", &actions, &attributes, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number directly instead of setting errno. Success means only
  // that the shell was started, not that the new program runs.
  if (spawned != 0) return fail(Error::from_errno(spawned));
  return ok();
}

std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t start = 0;
  // The kernel ends each argument with a zero byte, so `quorvel\0--a\0` yields `quorvel` and
  // `--a`. An empty argument between two zero bytes is kept, and the final zero adds none.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // The program's own name goes, since the relaunch script supplies the new path. A file that
  // could not be read leaves the list empty.
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace quorvel::updater
