/*
 * Asks git short questions and turns its text output into values. The query functions fold a
 * failed run and a blank reply into one empty optional, while QV_TRY passes run errors on. The
 * parsers take text that a caller already holds; the branch parsers share one line splitter and
 * one field parser. checkout_stamp starts no git: it builds its text from file metadata and the
 * content of a small file.
 */
#include "git/queries.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "base/text.h"
#include "git/background.h"
#include "git/local_refs.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;

namespace {

// A failed run and output of nothing but white space both become nothing, so callers have one case
// to test.
std::optional<std::string> trimmed_answer(const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  std::string value(text::trim(*output));
  if (value.empty()) return std::nullopt;
  return value;
}

// A final newline does not produce an extra empty line, but an empty line in the middle is passed
// on. Only a "\r" directly before "\n" is dropped: "a\r\nb\r" gives "a" and then "b\r".
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::uint64_t device_number(dev_t device) {
  // Widened with its sign where dev_t is a signed 32-bit value.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(device));
}

}  // namespace

// The ^{commit} suffix makes git peel tags and refuse an object that is no commit.
// --end-of-options keeps a revision that starts with a dash from being read as an option.
Result<std::optional<std::string>> resolve_commit(const fs::path& dir, std::string_view rev) {
  return trimmed_answer(QV_TRY(run_git(dir, {"rev-parse", "--verify", "-q", "--end-of-options",
                                             fmt::format("{}^{{commit}}", rev)})));
}

Result<std::optional<std::string>> git_current_branch(const fs::path& dir) {
  return trimmed_answer(QV_TRY(run_git(dir, {"symbolic-ref", "--short", "-q", "HEAD"})));
}

Result<std::optional<std::string>> default_base_branch(const fs::path& dir) {
  // The in-process result counts only if the reader is still certain after the whole look-up, so
  // uncertain() is asked after default_base_in. Otherwise that result is dropped and git decides.
  if (auto refs = LocalRefs::open(dir)) {
    auto base = default_base_in(*refs);
    if (!refs->uncertain()) return base;
  }
  return default_base_branch_by_runs(dir);
}

Result<std::optional<std::string>> default_base_branch_by_runs(const fs::path& dir) {
  // The arguments are captured by value because each task can run after ask has returned. The
  // folder is captured by reference, so the tasks must end before this function does.
  auto ask = [&dir](Args args) {
    return in_background([&dir, args] { return run_git(dir, args); });
  };
  auto head = ask({"symbolic-ref", "--short", "-q", "refs/remotes/origin/HEAD"});
  auto main = ask({"rev-parse", "--verify", "-q", "origin/main"});
  auto master = ask({"rev-parse", "--verify", "-q", "origin/master"});
  auto head_run = head.get();
  auto main_run = main.get();
  auto master_run = master.get();
  // Errors are passed on only after all three results are collected. An early return between the
  // get calls could leave a task using dir after the caller's path is gone.
  const auto head_answer = QV_TRY(std::move(head_run));
  const bool has_main = QV_TRY(std::move(main_run)).has_value();
  const bool has_master = QV_TRY(std::move(master_run)).has_value();
  if (auto name = trimmed_answer(head_answer)) return name;
  if (has_main) return std::optional<std::string>("origin/main");
  if (has_master) return std::optional<std::string>("origin/master");
  return std::optional<std::string>();
}

std::uint32_t count_nonblank_lines(std::string_view text) {
  std::uint32_t count = 0;
  for_each_line(text, [&count](std::string_view line) {
    if (!text::trim(line).empty()) ++count;
  });
  return count;
}

// Without a NUL, substr(0, npos) takes the whole line as the name. A NUL followed by nothing, as
// for a branch in no worktree, leaves worktree unset rather than empty.
BranchWorktreeLine parse_branch_worktree_line(std::string_view line) {
  const std::size_t nul = line.find('\0');
  BranchWorktreeLine parsed{std::string(text::trim(line.substr(0, nul))), std::nullopt};
  if (nul != std::string_view::npos) {
    std::string_view rest = text::trim(line.substr(nul + 1));
    if (!rest.empty()) parsed.worktree = std::string(rest);
  }
  return parsed;
}

std::vector<std::string> local_branch_names(std::string_view output) {
  std::vector<std::string> names;
  for_each_line(output, [&names](std::string_view line) {
    auto parsed = parse_branch_worktree_line(line);
    if (!parsed.name.empty()) names.push_back(std::move(parsed.name));
  });
  return names;
}

// Keeps named branches that have a worktree path, leaving out the current one. A recorded worktree
// whose folder was deleted is still listed, with exists false.
std::vector<BranchCheckout> branches_checked_out_elsewhere(
    std::string_view output, const std::optional<std::string>& current) {
  std::vector<BranchCheckout> checkouts;
  for_each_line(output, [&](std::string_view line) {
    auto parsed = parse_branch_worktree_line(line);
    if (parsed.name.empty() || !parsed.worktree) return;
    if (current && parsed.name == *current) return;
    std::error_code ec;
    const bool exists = fs::is_directory(*parsed.worktree, ec);
    checkouts.push_back({std::move(parsed.name), std::move(*parsed.worktree), exists && !ec});
  });
  return checkouts;
}

// The pieces are views into output, so the text behind it must outlive them. The last piece needs
// no closing NUL: "a\0\0b" gives "a" and "b".
std::vector<std::string_view> nul_separated_pieces(std::string_view output) {
  std::vector<std::string_view> pieces;
  while (!output.empty()) {
    const auto end = output.find('\0');
    const auto piece = output.substr(0, end);
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return pieces;
}

// "+12\n" gives 12. "-1", "12x", a lone "+" and 4294967296, one above the 32-bit maximum, give
// nothing, because from_chars must succeed and consume every digit.
std::optional<std::uint32_t> parse_unsigned_count(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return value;
}

std::optional<std::string> checkout_stamp(const fs::path& dir) {
  const fs::path entry = dir / ".git";
  struct stat info {};
  // lstat does not follow links, so a ".git" that is a symbolic link is neither folder nor regular
  // file here and gets no stamp.
  if (::lstat(entry.c_str(), &info) != 0) return std::nullopt;
  const std::uint64_t device = device_number(info.st_dev);
  if (S_ISDIR(info.st_mode)) {
    std::string inner;
    struct stat config {};
    // Git rewrites its configuration by renaming a new file into place, which changes the inode;
    // the nanosecond time also tells apart edits made in place within one second.
    if (::lstat((entry / "config").c_str(), &config) == 0) {
      inner = fmt::format("{}:{}.{}", static_cast<std::uint64_t>(config.st_ino),
                          static_cast<std::int64_t>(config.st_mtim.tv_sec),
                          static_cast<std::int64_t>(config.st_mtim.tv_nsec));
    }
    return fmt::format("dir:{}:{}:{}", device, static_cast<std::uint64_t>(info.st_ino), inner);
  }
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxGitFileBytes)
    return std::nullopt;
  // O_NOFOLLOW makes the open fail if the entry was replaced by a symbolic link after lstat.
  const int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Read one byte past the limit: the file may have grown since lstat.
  std::string content(kMaxGitFileBytes + 1, '\0');
  std::size_t filled = 0;
  // A read may return fewer bytes than asked, so reading goes on until end of file or a full
  // buffer. A call interrupted by a signal is repeated.
  while (filled < content.size()) {
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  // With the limit at 4096, a count of 4097 shows that the file is too long; exactly 4096 bytes
  // are accepted.
  if (filled > kMaxGitFileBytes) return std::nullopt;
  content.resize(filled);
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return fmt::format("file:{}:{}:{}", device, static_cast<std::uint64_t>(info.st_ino), content);
}

}  // namespace quorvel::git
