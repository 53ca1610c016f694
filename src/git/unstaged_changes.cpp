/*
 * Lists a checkout's unstaged changes as numbered items and turns a choice of them into a patch
 * for the index. The collector asks git for the changed paths, splits each modified file's diff
 * into hunks, and reads previews of untracked files straight from disk. An item's number is its
 * position in the items list, and each file remembers the number of its first hunk; the patch
 * builder finds hunks by that sum, so the items must not be reordered between collecting and
 * building. The patch then goes to git on its standard input.
 */
#include "git/unstaged_changes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "base/unique_fd.h"
#include "git/queries.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// At most `limit` bytes of the open file; empty when it cannot be read.
std::string read_prefix(int fd, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  // One read may return less than asked for, so reading goes on until the limit or the end of the
  // file; an error drops what was already read.
  while (filled < limit) {
    const ssize_t got = ::read(fd, bytes.data() + filled, limit - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// What git would stage for `relative` under `top`, at most `limit` bytes: a
// regular file's bytes, or a symbolic link's target path (never what it
// points at, which may lie outside the repository). The walk follows no
// link on the way either; anything else gives nothing.
std::string staged_form_prefix(const fs::path& top, std::string_view relative, std::size_t limit) {
  while (relative.ends_with('/')) relative.remove_suffix(1);
  UniqueFd folder(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t start = 0;
  // Each turn handles one name: for "a/b/c" it opens a, then b inside it, and treats c as the
  // file. A folder that cannot be opened, or is a link, ends the loop with nothing.
  while (folder.valid()) {
    const std::size_t slash = relative.find('/', start);
    const std::string name(relative.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // ".." would climb out of the folder just opened; an empty name comes from a leading or
    // doubled slash.
    if (name.empty() || name == "." || name == "..") return {};
    if (slash != std::string_view::npos) {
      folder.reset(
          ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      start = slash + 1;
      continue;
    }
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISLNK(info.st_mode)) {
      std::string target(limit, '\0');
      const ssize_t got = ::readlinkat(folder.get(), name.c_str(), target.data(), limit);
      if (got < 0) return {};
      // readlinkat adds no closing NUL and cuts a long target without an error, so only its return
      // value tells the length.
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    // O_NONBLOCK keeps the open from hanging on a named pipe. The file may have been replaced
    // since the check above, so O_NOFOLLOW refuses a new link and fstat judges what was really
    // opened.
    UniqueFd file(::openat(folder.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return {};
    return read_prefix(file.get(), limit);
  }
  return {};
}

// The longest valid UTF-8 start of `bytes`.
std::string_view valid_prefix(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    // The lead byte gives the expected length; a stray continuation byte counts as 2 and then
    // fails the validity check. For "a" followed by the first two bytes of a three-byte character,
    // 1 + 3 exceeds 3, so "a" is returned.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (pos + length > bytes.size() || !text::is_valid_utf8(bytes.substr(pos, length))) break;
    pos += length;
  }
  return bytes.substr(0, pos);
}

std::string new_file_preview(const fs::path& top, std::string_view relative) {
  const std::string bytes = staged_form_prefix(top, relative, kPreviewReadBytes);
  if (text::is_valid_utf8(bytes)) return preview_text(bytes);
  // Only a read that filled the limit may have split a character at its end, so only then is the
  // valid start shown; a shorter invalid file gets an empty preview. The limit of 8000 bytes holds
  // 2000 characters even at four bytes each.
  if (bytes.size() == kPreviewReadBytes) {
    const auto valid = valid_prefix(bytes);
    if (!valid.empty()) return preview_text(valid);
  }
  return {};
}

}  // namespace

std::string preview_text(std::string_view text) {
  if (text::count_chars(text) <= kPreviewChars) return std::string(text);
  return std::string(text::take_chars(text, kPreviewChars)) + "\n[\u2026cut]";
}

Result<std::string> run_git_text(const fs::path& dir, const Args& args) {
  process::Command command = new_git_command(dir, args);
  // Literal pathspecs make a file named "*.c" match only itself. The args must not be empty, as
  // the failure message takes the verb from the first.
  command.env("GIT_OPTIONAL_LOCKS", "0").env("GIT_LITERAL_PATHSPECS", "1");
  auto output = QV_TRY(run_timed(std::move(command), run_label(args), git_time_limit(args)));
  if (output.success()) return text::to_valid_utf8(output.standard_output);
  return fail(fmt::format("git {} failed: {}", args.front(),
                          text::trim(text::to_valid_utf8(output.standard_error))));
}

FileHunks split_file_diff(std::string path, std::string_view diff) {
  FileHunks file{std::move(path), {}, {}};
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string line(diff.substr(0, end == std::string_view::npos ? diff.size() : end + 1));
    diff.remove_prefix(line.size());
    // Lines inside a hunk start with a space, "+", "-" or a backslash, so "@@" at the start of a
    // line can only open a new hunk.
    if (line.size() >= 2 && line.starts_with("@@")) {
      if (line.back() == '\n') line.pop_back();
      file.hunks.push_back({std::move(line), {}});
      continue;
    }
    // Every stored line ends with a line feed, so that hunks can later be joined without running
    // into each other.
    if (line.back() != '\n') line.push_back('\n');
    (file.hunks.empty() ? file.header : file.hunks.back().body) += line;
  }
  return file;
}

Result<UnstagedChanges> collect_unstaged_changes(const fs::path& top) {
  UnstagedChanges changes;
  auto file_item = [&](std::string path, std::string kind, std::string preview = {}) {
    // The path is copied here first, because the item below moves it away.
    changes.whole_files.push_back(path);
    changes.items.push_back(
        {.path = std::move(path), .kind = std::move(kind), .preview = std::move(preview)});
  };
  const auto listing = QV_TRY(run_git_text(top, {"diff", "--name-status", "--no-renames", "-z"}));
  const auto pieces = nul_separated_pieces(listing);
  // With --no-renames each record is one status and one path, so the pieces go in pairs; a rename
  // would add a second path and shift all that follow.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string_view status = pieces[i];
    std::string path(pieces[i + 1]);
    if (status.starts_with('D')) {
      file_item(std::move(path), "deleted");
    } else if (status.starts_with('M') || status.starts_with('T')) {
      const auto diff =
          QV_TRY(run_git_text(top, {"diff", "--no-color", "--no-ext-diff", "-U3", "--", path}));
      FileHunks file = split_file_diff(path, diff);
      if (file.hunks.empty()) {
        file_item(std::move(path), "changed (binary)");
        continue;
      }
      // Must be taken before this file's hunks are added: with three items already listed, its two
      // hunks become items 3 and 4, and first_item is 3.
      file.first_item = changes.items.size();
      for (std::size_t h = 0; h < file.hunks.size(); ++h) {
        // The item holds a shortened diff for display; the patch is built from the full hunks kept
        // in files.
        changes.items.push_back(
            {.path = file.path,
             .is_hunk = true,
             .hunk = static_cast<std::uint32_t>(h),
             .diff = preview_text(file.hunks[h].header + "\n" + file.hunks[h].body)});
      }
      changes.files.push_back(std::move(file));
    } else {
      // Other states, such as U for an unmerged path, are offered only as a whole file.
      file_item(std::move(path), "changed");
    }
  }
  const auto untracked =
      QV_TRY(run_git_text(top, {"ls-files", "--others", "--exclude-standard", "-z"}));
  for (auto piece : nul_separated_pieces(untracked)) {
    std::string path(piece);
    // The path is copied, not moved: arguments are evaluated in no fixed order, so a move could
    // empty it before the preview is read.
    file_item(path, "new", new_file_preview(top, path));
  }
  return changes;
}

std::string build_partial_patch(const std::vector<FileHunks>& files,
                                const std::function<bool(std::size_t item)>& chosen) {
  std::string patch;
  for (const auto& file : files) {
    std::string part;
    for (std::size_t h = 0; h < file.hunks.size(); ++h) {
      // With first_item 3, choosing item 4 takes the second hunk. Numbers of whole-file items
      // match no hunk here and add nothing.
      if (chosen(file.first_item + h)) part += file.hunks[h].header + "\n" + file.hunks[h].body;
    }
    if (!part.empty()) patch += file.header + part;
  }
  return patch;
}

Result<void> apply_patch_to_index(const fs::path& top, const std::string& patch, bool reverse) {
  // --cached changes the index and leaves the working files alone. --recount has git work out the
  // line counts anew instead of relying on the hunk headers, and --whitespace=nowarn overrides a
  // user setting that could refuse or rewrite lines.
  Args args = {"apply", "--cached", "--recount", "--whitespace=nowarn"};
  if (reverse) args.push_back("--reverse");
  args.push_back("-");
  auto output =
      QV_TRY(run_timed(new_git_command(top, args), "git apply", std::chrono::seconds(30), patch));
  if (output.success()) return {};
  return fail(
      fmt::format("git apply failed: {}", text::trim(text::to_valid_utf8(output.standard_error))));
}

}  // namespace quorvel::git
