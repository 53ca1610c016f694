#include "git/merge/conflict_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/hash.h"
#include "base/ids.h"
#include "base/text.h"
#include "git/merge/file_bytes.h"
#include "git/merge/marker_lines.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

Error not_utf8_file() {
  return Error::with_cause(std::string(kNonUtf8Files), Error::message("invalid UTF-8 sequence"));
}

bool text_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

// Digits with at most one leading "+", as git prints a size.
Result<std::uint64_t> parse_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail(Error::message("cannot parse a size from empty text"));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    return fail(Error::message("the size is too large to read"));
  }
  if (error != std::errc() || end != text.data() + text.size()) {
    return fail(Error::message("invalid digit in the size"));
  }
  return value;
}

// As git reads the attribute's value (C's atoi): leading white space, a
// sign, then digits up to the first other character; "set", "unset" and
// "unspecified" read as zero, and zero or less as the default.
std::size_t marker_size_value(std::string_view value) {
  std::size_t at = value.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return kDefaultConflictMarkerSize;
  if (value[at] == '-') return kDefaultConflictMarkerSize;
  if (value[at] == '+') ++at;
  std::size_t size = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    // No line of a file the tool handles is longer than the file limit.
    size = std::min<std::size_t>(size * 10 + static_cast<std::size_t>(value[at] - '0'),
                                 kMergeFileLimit + 1);
  }
  return size == 0 ? kDefaultConflictMarkerSize : size;
}

// A private folder in the system's temporary directory, removed with all it
// holds when dropped: nothing of ours is left in the repository.
class ScratchFolder {
 public:
  static Result<ScratchFolder> create() {
    std::error_code error;
    std::string pattern = (fs::temp_directory_path(error) / "quorvel-attributes-XXXXXX").string();
    if (error) pattern = "/tmp/quorvel-attributes-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fail_errno(errno);
    return ScratchFolder(fs::path(pattern));
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The ".gitattributes" files that can bear on `path`: the root's and those
// of each folder above it.
Args attribute_file_paths(std::string_view path) {
  Args files = {".gitattributes"};
  for (auto slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    files.push_back(std::string(path.substr(0, slash)) + "/.gitattributes");
  }
  return files;
}

// One record of an "ls-tree -z" listing ("<mode> SP <type> SP <oid> TAB
// <path>") or an "ls-files -s -z" one ("<mode> SP <oid> SP <stage> TAB
// <path>"): the path and its three fields.
struct ListedEntry {
  std::string path;
  std::array<std::string, 3> fields;
};

std::vector<ListedEntry> parse_listing(std::string_view listing) {
  std::vector<ListedEntry> entries;
  while (!listing.empty()) {
    const auto end = std::min(listing.find('\0'), listing.size());
    const auto record = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    const auto tab = record.find('\t');
    const auto fields = record.substr(0, tab);
    const auto first = fields.find(' ');
    const auto second = fields.find(' ', first + 1);
    if (tab == std::string_view::npos || first == std::string_view::npos ||
        second == std::string_view::npos) {
      continue;
    }
    entries.push_back({std::string(record.substr(tab + 1)),
                       {std::string(fields.substr(0, first)),
                        std::string(fields.substr(first + 1, second - first - 1)),
                        std::string(fields.substr(second + 1))}});
  }
  return entries;
}

// git ignores an attribute file this large.
constexpr std::uint64_t kAttributeFileLimit = 100 * 1024 * 1024;

// Copies the work tree's `relative` to `destination` as git reads an
// attribute file there: never through a symbolic link, only a regular file;
// false, with nothing written, when there is none git would read.
Result<bool> copy_work_tree_attributes(const fs::path& root, std::string_view relative,
                                       const fs::path& destination) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= relative.size();) {
    const auto end = std::min(relative.find('/', start), relative.size());
    components.emplace_back(relative.substr(start, end - start));
    start = end + 1;
  }
  process::UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return fail_errno(errno);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = ::openat(directory.get(), components[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return false;
    directory.reset(next);
  }
  process::UniqueFd file(::openat(directory.get(), components.back().c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) >= kAttributeFileLimit) {
    return false;
  }
  std::error_code error;
  fs::create_directories(destination.parent_path(), error);
  if (error) return fail_errno(error.value());
  process::UniqueFd copy(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy.valid()) return fail_errno(errno);
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail_errno(errno);
    if (got == 0) return true;
    for (ssize_t written = 0; written < got;) {
      const ssize_t put = ::write(copy.get(), buffer.data() + written, got - written);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail_errno(errno);
      written += put;
    }
  }
}

// A path as fast-import reads it: C-style quoted, so that any byte but NUL
// passes.
std::string fast_import_path(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += fmt::format("\\{:03o}", byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// git in `dir` as the Git view runs it, fed `input` on its standard input.
Result<process::Output> run_fed_git(const fs::path& dir, const Args& args, std::string input) {
  process::Command command = new_git_command(dir, args);
  command.env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_EDITOR", "true")
      .env("GIT_LITERAL_PATHSPECS", "1")
      .env("GIT_OPTIONAL_LOCKS", "0");
  process::RunOptions options;
  options.time_limit = kGitViewTimeLimit;
  options.input = std::move(input);
  auto output = run_git_command(std::move(command), std::move(options), dir);
  if (!output) return fail(output.error());
  if (output->timed_out) return fail(std::string(kGitViewTimedOut));
  return std::move(*output);
}

// git's merge of the three stages of `conflict` made again as `git merge`
// makes it (ort, the repository's conflict style), with markers of `size`:
// in a scratch repository that borrows the user's objects and writes only
// to itself. Nothing when git could not make it.
Result<std::optional<std::string>> redo_merge(const GitWorkspace& workspace,
                                              const MergeConflict& conflict, std::size_t size) {
  const auto objects = QV_TRY(require_utf8_git_name(
      workspace.root, {"rev-parse", "--path-format=absolute", "--git-path", "objects"}));
  const auto style =
      QV_TRY(spawn_workspace_git(workspace.root, {"config", "--get", "merge.conflictStyle"}));
  // The alternates file reads one path a line, unquoted.
  if (objects.find_first_of("\n\"") != std::string::npos) return std::optional<std::string>();

  const auto folder = QV_TRY(ScratchFolder::create());
  const fs::path repository = folder.path() / "repository";
  for (const auto* part :
       {"", "objects", "objects/info", "objects/pack", "refs", "refs/heads", "info"}) {
    if (::mkdir((repository / part).c_str(), 0700) != 0) return fail_errno(errno);
  }
  QV_TRY_VOID(write_new_file(repository / "HEAD", "ref: refs/heads/ours\n"));
  QV_TRY_VOID(write_new_file(repository / "objects" / "info" / "alternates", objects + "\n"));
  QV_TRY_VOID(write_new_file(repository / "info" / "attributes",
                             fmt::format("* conflict-marker-size={}\n", size)));

  // A base commit (empty when both sides added the file), and ours and
  // theirs on top of it, each holding the file alone.
  std::string commits;
  const auto commit = [&](std::string_view branch, const std::optional<MergeSide>& side,
                          bool on_base) {
    commits +=
        fmt::format("commit refs/heads/{}\ncommitter Quorvel <quorvel> 0 +0000\ndata 0\n", branch);
    if (on_base) commits += "from refs/heads/base\n";
    if (side) {
      commits +=
          fmt::format("M {} {} {}\n", side->mode, side->oid, fast_import_path(conflict.path));
    }
    commits += "\n";
  };
  commit("base", conflict.base, false);
  commit("ours", conflict.ours, true);
  commit("theirs", conflict.theirs, true);
  const Args git_dir = {"--git-dir=" + repository.string()};
  auto with = [&git_dir](Args args) {
    args.insert(args.begin(), git_dir.begin(), git_dir.end());
    return args;
  };
  const auto imported =
      QV_TRY(run_fed_git(folder.path(), with({"fast-import", "--quiet"}), std::move(commits)));
  if (!imported.status.success()) return std::optional<std::string>();

  Args merge = {"-c", "merge.conflictStyle=" + std::string(text::trim(style.standard_output))};
  if (!style.status.success()) merge.clear();
  merge.insert(merge.end(),
               {"merge-tree", "--write-tree", "--no-messages", "--name-only", "ours", "theirs"});
  const auto merged = QV_TRY(spawn_workspace_git(folder.path(), with(merge)));
  // 0: merged cleanly, 1: with conflicts; anything else is a failure.
  const auto code = merged.status.code;
  if (!code || *code > 1) return std::optional<std::string>();
  const auto tree = merged.standard_output.substr(0, merged.standard_output.find('\n'));
  const auto blob = QV_TRY(
      spawn_workspace_git(folder.path(), with({"cat-file", "blob", tree + ":" + conflict.path})));
  if (!blob.status.success() || blob.standard_output_truncated) return std::optional<std::string>();
  return std::optional<std::string>(blob.standard_output);
}

// Where git wrote markers into the work-tree file: its merge made again
// with markers no line of the sides holds, which must be the file itself
// once its markers are written at the file's size. Otherwise (a merge made
// with other options or another driver, a failure to make it again) every
// marker-looking line is taken for one.
std::vector<std::size_t> find_git_markers(const GitWorkspace& workspace,
                                          const MergeConflict& conflict, const ConflictFile& file) {
  const auto size = unambiguous_marker_size({*file.ours, file.base.value_or(""), *file.theirs},
                                            file.marker_size + 1);
  const auto redone = redo_merge(workspace, conflict, size);
  if (redone && *redone) {
    if (auto found = redone_marker_lines(file.worktree, file.marker_size, **redone, size)) {
      return std::move(*found);
    }
  }
  return marker_looking_lines(file.worktree, file.marker_size);
}

}  // namespace

Result<MergeState> check_merge_revision(const GitWorkspace& workspace, std::string_view expected) {
  auto state = QV_TRY(read_merge_state(workspace));
  if (state.revision != expected) return fail(std::string(kRepositoryChanged));
  return state;
}

std::string file_fingerprint(std::string_view bytes) { return hash::sha256_hex(bytes); }

Result<std::vector<std::string>> conflict_path_components(std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos ||
      relative.starts_with('/')) {
    return fail(std::string(kUnsafeConflictPath));
  }
  std::vector<std::string> components;
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto segment = relative.substr(start, end - start);
    start = end + 1;
    // Only a leading "." is a component of its own; later ones vanish.
    if (segment == "." && first) return fail(std::string(kUnsafeConflictPath));
    first = false;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return fail(std::string(kUnsafeConflictPath));
    components.emplace_back(segment);
  }
  if (components.empty()) return fail(std::string(kUnsafeConflictPath));
  return components;
}

Result<process::UniqueFd> open_conflict_file(const fs::path& root, std::string_view relative) {
  const auto components = QV_TRY(conflict_path_components(relative));
  fs::path prefix = root;
  for (const auto& component : components) {
    if (component == ".git") return fail(std::string(kCannotEditGitMetadata));
    prefix /= component;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) return fail_errno(errno);
    if (S_ISLNK(info.st_mode)) return fail(std::string(kSymlinkConflicts));
  }
  struct stat whole {};
  if (::stat(prefix.c_str(), &whole) != 0) return fail_errno(errno);
  if (!S_ISREG(whole.st_mode) || static_cast<std::uint64_t>(whole.st_size) > kMergeFileLimit) {
    return fail(std::string(kOnlyRegularTextFiles));
  }

  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return fail_errno(errno);
  process::UniqueFd directory(root_fd);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = ::openat(directory.get(), components[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail_errno(errno);
    directory.reset(next);
  }
  const int file_fd =
      ::openat(directory.get(), components.back().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (file_fd < 0) return fail_errno(errno);
  process::UniqueFd file(file_fd);
  directory.reset();

  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail_errno(errno);
  if (static_cast<std::uint64_t>(opened.st_size) > kMergeFileLimit || !S_ISREG(opened.st_mode) ||
      opened.st_nlink != 1) {
    return fail(std::string(kHardLinksAndNonRegular));
  }
  return file;
}

Result<std::optional<std::string>> read_side_text(const GitWorkspace& workspace,
                                                  const std::optional<MergeSide>& side) {
  if (!side) return std::optional<std::string>();
  if (!text_mode(side->mode)) return fail(std::string(kSymlinksAndSubmodules));
  const auto size_text =
      QV_TRY(require_utf8_git_name(workspace.root, {"cat-file", "-s", side->oid}));
  if (QV_TRY(parse_size(size_text)) > kMergeFileLimit) return fail(std::string(kFilesOver1MiB));
  auto blob = QV_TRY(run_workspace_git(workspace.root, {"cat-file", "blob", side->oid}));
  if (blob.find('\0') != std::string::npos) return fail(std::string(kBinaryFiles));
  if (!text::is_valid_utf8(blob)) return fail(not_utf8_file());
  return std::optional<std::string>(std::move(blob));
}

Result<ConflictFile> load_conflict_file(const GitWorkspace& workspace,
                                        const MergeConflict& conflict) {
  std::string bytes;
  {
    auto file = open_conflict_file(workspace.root, conflict.path);
    // A rename's or a deletion's conflict may leave no file behind.
    if (!file && (!conflict.ours || !conflict.theirs)) {
      return fail(std::string(kDeleteModifyAndRename));
    }
    if (!file) return fail(file.error());
    bytes = QV_TRY(read_up_to(file->get(), kMergeFileLimit + 1));
  }
  if (bytes.size() > kMergeFileLimit) return fail(std::string(kFilesOver1MiB));
  if (bytes.find('\0') != std::string::npos) return fail(std::string(kBinaryFiles));
  if (!conflict.ours || !conflict.theirs) return fail(std::string(kDeleteModifyAndRename));
  if (conflict.ours->mode != conflict.theirs->mode) return fail(std::string(kFileModeConflicts));

  ConflictFile loaded;
  loaded.path = conflict.path;
  loaded.fingerprint = file_fingerprint(bytes);
  for (const auto* side : {&conflict.base, &conflict.ours, &conflict.theirs}) {
    if (*side) loaded.stages.emplace_back((*side)->oid, (*side)->mode);
  }
  if (!text::is_valid_utf8(bytes)) return fail(not_utf8_file());
  loaded.base = QV_TRY(read_side_text(workspace, conflict.base));
  loaded.ours = QV_TRY(read_side_text(workspace, conflict.ours));
  loaded.theirs = QV_TRY(read_side_text(workspace, conflict.theirs));
  loaded.worktree = std::move(bytes);
  loaded.marker_size = QV_TRY(conflict_marker_size(workspace, conflict.path));
  loaded.marker_lines = find_git_markers(workspace, conflict, loaded);
  return loaded;
}

bool has_conflict_markers(std::string_view text, std::size_t marker_size) {
  // A run of "=" or "|" is a marker only inside a region that a "<" line
  // opens, and that line counts already: outside one it is text, such as a
  // Markdown heading's underline.
  const auto is_marker = [marker_size](std::string_view line) {
    if (line.size() < marker_size || marker_size == 0) return false;
    const char marker = line.front();
    if (marker != '<' && marker != '>') return false;
    if (line.find_first_not_of(marker) < marker_size) return false;
    if (line.size() == marker_size) return true;
    const char next = line[marker_size];
    return next == ' ' || next == '\t' || next == '\r';
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (is_marker(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

Result<std::size_t> conflict_marker_size(const GitWorkspace& workspace, std::string_view path) {
  // git's merge read the attribute files of the work tree it started in. One
  // the merge left alone (its index entry is still HEAD's, or neither has
  // one) is still there as git read it, the user's uncommitted edit
  // included. One the merge changed or left conflicted was HEAD's then: git
  // merges over no local change to a file it changes. A scratch work tree
  // holds the first kind and a scratch index the second; git reads the
  // work tree's file first and the index's where there is none.
  const Args files = attribute_file_paths(path);
  Args head_listing = {"ls-tree", "-z", "--full-tree", "HEAD", "--"};
  head_listing.insert(head_listing.end(), files.begin(), files.end());
  Args index_listing = {"ls-files", "-s", "-z", "--"};
  index_listing.insert(index_listing.end(), files.begin(), files.end());
  const auto head = parse_listing(QV_TRY(run_workspace_git(workspace.root, head_listing)));
  const auto index = parse_listing(QV_TRY(run_workspace_git(workspace.root, index_listing)));

  const auto folder = QV_TRY(ScratchFolder::create());
  const fs::path tree = folder.path() / "tree";
  const std::string scratch_index = (folder.path() / "index").string();
  if (::mkdir(tree.c_str(), 0700) != 0) return fail_errno(errno);
  Args update = {"update-index", "--add"};
  for (const auto& file : files) {
    const auto in_head = std::ranges::find(head, file, &ListedEntry::path);
    bool changed = false;
    bool staged = false;
    for (const auto& entry : index) {
      if (entry.path != file) continue;
      staged = true;
      changed = changed || entry.fields[2] != "0" || in_head == head.end() ||
                entry.fields[0] != in_head->fields[0] || entry.fields[1] != in_head->fields[2];
    }
    changed = changed || (!staged && in_head != head.end());
    if (!changed) {
      QV_TRY(copy_work_tree_attributes(workspace.root, file, tree / file));
    } else if (in_head != head.end() && text_mode(in_head->fields[0]) &&
               in_head->fields[1] == "blob") {
      update.push_back("--cacheinfo");
      update.push_back(fmt::format("{},{},{}", in_head->fields[0], in_head->fields[2], file));
    }
  }
  if (update.size() > 2) QV_TRY(run_workspace_git(workspace.root, update, scratch_index));
  // "-z" prints "<path> NUL <attribute> NUL <value> NUL".
  const auto output = QV_TRY(run_workspace_git(
      workspace.root,
      {"-C", tree.string(), "--git-dir=" + workspace.git_dir, "--work-tree=" + tree.string(),
       "check-attr", "-z", "conflict-marker-size", "--", std::string(path)},
      scratch_index));
  std::string_view value = output;
  for (int field = 0; field < 2; ++field) {
    const auto end = value.find('\0');
    if (end == std::string_view::npos) return kDefaultConflictMarkerSize;
    value.remove_prefix(end + 1);
  }
  return marker_size_value(value.substr(0, value.find('\0')));
}

Result<fs::path> write_merge_backup(const fs::path& git_dir, std::string_view relative,
                                    std::string_view contents) {
  const fs::path folder = git_dir / kBackupFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail_errno(error.value());
  const fs::path backup = folder / uuid_v4();
  if (::mkdir(backup.c_str(), 0700) != 0) return fail_errno(errno);
  QV_TRY_VOID(write_new_file(backup / "path.txt", relative));
  QV_TRY_VOID(write_new_file(backup / "contents", contents));
  return backup;
}

}  // namespace quorvel::git
