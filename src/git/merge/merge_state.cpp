/*
 * Gathers the merge situation from git listings and from files in the Git directory, and condenses
 * part of it into the revision token. read_merge_state starts four git runs in the background,
 * reads HEAD meanwhile, collects all results and then feeds them to the parsers. The operation is
 * settled before the token is computed, because the token includes it. The JSON functions turn the
 * finished state into what the interface receives.
 */
#include "git/merge/merge_state.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include "base/hash.h"
#include "base/text.h"
#include "git/background.h"
#include "git/merge/file_bytes.h"

namespace quorvel::git {
namespace {

using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_side(const std::optional<MergeSide>& side) {
  return side ? to_json(*side) : Json(nullptr);
}

// Cuts at NUL bytes and drops empty pieces: "a", NUL, NUL, "b" gives "a" and "b", and a final NUL
// adds nothing. The pieces are views into `output`, which must outlive them.
std::vector<std::string_view> nul_pieces(std::string_view output) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\0', start);
    // A last piece without a terminator still counts; `start` then moves past the size and ends
    // the loop.
    if (end == std::string_view::npos) end = output.size();
    if (end > start) pieces.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

Error not_utf8(std::string_view sentence) {
  return Error::with_cause(std::string(sentence), Error::message("invalid UTF-8 sequence"));
}

// Names its six whitespace characters itself, so the split does not depend on the locale. The
// fields are views into `text`.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                text[at] == '\r' || text[at] == '\v' || text[at] == '\f'))
      ++at;
    const auto start = at;
    while (at < text.size() && !(text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                 text[at] == '\r' || text[at] == '\v' || text[at] == '\f'))
      ++at;
    if (at > start) fields.push_back(text.substr(start, at - start));
  }
  return fields;
}

// Whether any record of the probe's listing has a work-tree letter.
Result<bool> unstaged_from(const Result<std::string>& probe) {
  if (!probe) return std::unexpected(probe.error());
  for (const auto record : nul_pieces(*probe)) {
    // The second column is the work-tree letter: " M a.txt" counts as unstaged, "M  a.txt" does
    // not. A conflicted "UU a.txt" counts too.
    if (record.size() >= 2 && record[1] != ' ') return true;
  }
  return false;
}

// What keeps the merge tool out, for the view to name: the Git operation
// whose marker is present, in the order the operation detection checks them,
// several heads being merged, or unmerged paths that no operation left (a
// "git stash pop" that conflicted).
std::string_view unsupported_under_way(const std::filesystem::path& git_dir,
                                       std::string_view incoming) {
  // The error_code form makes a failed lookup read as absent instead of throwing.
  const auto path_exists = [](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
  };
  if (path_exists(git_dir / "rebase-merge")) return "rebase";
  if (path_exists(git_dir / "rebase-apply")) {
    // Both "git am" and the apply form of rebase use this folder; the "applying" file marks the
    // former.
    return path_exists(git_dir / "rebase-apply" / "applying") ? "am" : "rebase";
  }
  if (path_exists(git_dir / "CHERRY_PICK_HEAD")) return "cherry-pick";
  if (path_exists(git_dir / "REVERT_HEAD")) return "revert";
  if (path_exists(git_dir / "sequencer")) return "sequence";
  if (incoming.find('\n') != std::string_view::npos) return "octopus";
  return "unmerged";
}

}  // namespace

Json to_json(const MergeSide& side) { return {{"oid", side.oid}, {"mode", side.mode}}; }

Json to_json(const MergeConflict& conflict) {
  return {{"path", conflict.path},
          {"base", optional_side(conflict.base)},
          {"ours", optional_side(conflict.ours)},
          {"theirs", optional_side(conflict.theirs)}};
}

Json to_json(const MergeState& state) {
  Json conflicts = Json::array();
  for (const auto& conflict : state.conflicts) conflicts.push_back(to_json(conflict));
  return {{"revision", state.revision},
          {"branch", optional_text(state.branch)},
          {"head", optional_text(state.head)},
          {"incoming", optional_text(state.incoming)},
          {"operation", state.operation},
          {"conflicts", std::move(conflicts)},
          {"staged", state.staged},
          {"unstaged", state.unstaged},
          {"message", state.message},
          {"underWay", optional_text(state.under_way)}};
}

// The result points into `state.conflicts` and is valid only while that vector lives unchanged.
const MergeConflict* find_conflict(const MergeState& state, std::string_view path) {
  for (const auto& conflict : state.conflicts) {
    if (conflict.path == path) return &conflict;
  }
  return nullptr;
}

// Every failure of the command becomes "no HEAD", which covers a new branch without commits; the
// cause is not passed on.
std::optional<std::string> read_head_oid(const GitWorkspace& workspace) {
  auto head = require_utf8_git_name(workspace.root, {"rev-parse", "--verify", "HEAD"});
  if (!head) return std::nullopt;
  return std::move(*head);
}

// Folds up to three records per path into one conflict. "100644 abc 2", a tab and "a.c" gives path
// "a.c" with ours = {abc, 100644}. A stage without a record stays empty, as when one side deleted
// the file.
Result<std::vector<MergeConflict>> parse_unmerged_entries(std::string_view output) {
  std::map<std::string, MergeConflict, std::less<>> by_path;
  for (const auto piece : nul_pieces(output)) {
    if (!text::is_valid_utf8(piece)) return fail(not_utf8(kNonUtf8ConflictPaths));
    // The first tab ends the fields, so a path that itself contains tabs or spaces stays whole.
    const auto tab = piece.find('\t');
    if (tab == std::string_view::npos) return fail("invalid unmerged entry");
    const auto fields = split_whitespace(piece.substr(0, tab));
    if (fields.size() != 3) return fail("invalid unmerged stage");
    const std::string path(piece.substr(tab + 1));
    // git lists the mode first, whereas MergeSide holds the object name first, hence the swapped
    // indexes.
    MergeSide side{std::string(fields[1]), std::string(fields[0])};
    // Creates the conflict at the path's first record and finds the same one again for its later
    // stages.
    auto& conflict = by_path.try_emplace(path, MergeConflict{path, {}, {}, {}}).first->second;
    if (fields[2] == "1") {
      conflict.base = std::move(side);
    } else if (fields[2] == "2") {
      conflict.ours = std::move(side);
    } else if (fields[2] == "3") {
      conflict.theirs = std::move(side);
    } else {
      return fail("invalid unmerged stage");
    }
  }
  std::vector<MergeConflict> conflicts;
  conflicts.reserve(by_path.size());
  // The map has already sorted the paths, so moving its values out in turn yields the promised
  // order.
  for (auto& [path, conflict] : by_path) conflicts.push_back(std::move(conflict));
  return conflicts;
}

Result<std::vector<std::string>> porcelain_paths(std::string_view output) {
  std::vector<std::string> paths;
  for (const auto record : nul_pieces(output)) {
    // Two status letters, a space and at least one path character make four; a shorter record
    // holds no path.
    if (record.size() < 4) continue;
    const auto path = record.substr(3);
    // One undecodable path fails the whole listing, so no caller works with a partial list.
    if (!text::is_valid_utf8(path)) return fail(not_utf8(kNonUtf8Paths));
    paths.emplace_back(path);
  }
  return paths;
}

Result<std::vector<std::string>> split_nul_paths(std::string_view output) {
  std::vector<std::string> paths;
  for (const auto piece : nul_pieces(output)) {
    if (!text::is_valid_utf8(piece)) return fail(not_utf8(kNonUtf8Paths));
    paths.emplace_back(piece);
  }
  return paths;
}

Result<std::string> index_stamp(const std::string& index_path) {
  struct stat info {};
  if (::stat(index_path.c_str(), &info) != 0) {
    // A repository without an index file is a valid state with an empty stamp; other stat errors
    // are reported.
    if (errno == ENOENT) return std::string();
    return fail_errno(errno);
  }
  // The inode changes when a new file is renamed into place, and the change time moves even if a
  // rewrite keeps size and modification time.
  return fmt::format("{}:{}:{}.{}:{}.{}", info.st_ino, info.st_size, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec);
}

// The JSON array keeps field borders and absence visible: "ab","c" hashes differently from
// "a","bc", and null differently from "". The order of the fields is part of the token.
std::string merge_revision(const RevisionInputs& inputs) {
  nlohmann::json array = nlohmann::json::array();
  array.push_back(inputs.head ? nlohmann::json(*inputs.head) : nlohmann::json(nullptr));
  array.push_back(inputs.symbolic_ref ? nlohmann::json(*inputs.symbolic_ref)
                                      : nlohmann::json(nullptr));
  array.push_back(inputs.incoming);
  array.push_back(inputs.operation);
  array.push_back(inputs.index_stamp);
  array.push_back(inputs.message);
  // Every input is valid UTF-8 by construction; replace rather than throw.
  return hash::sha256_hex(array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<MergeState> read_merge_state(const GitWorkspace& workspace, HeadSource head_source) {
  const std::filesystem::path root = workspace.root;
  // The jobs capture `root` by reference, so each must be finished before this function returns.
  auto symbolic = in_background([&] {
    return require_utf8_git_name(root, {"symbolic-ref", "--quiet", "HEAD"});
  });
  auto unmerged = in_background([&] {
    return run_workspace_git(root, {"ls-files", "--unmerged", "-z"});
  });
  auto staged_listing = in_background([&] {
    return run_workspace_git(
        root, {"diff", "--cached", "--name-only", "--diff-filter=u", "--no-renames", "-z", "--"});
  });
  auto probe = in_background([&] {
    return run_workspace_git(root, Args(kUnstagedProbeArgs.begin(), kUnstagedProbeArgs.end()));
  });
  // Runs on the calling thread while the four jobs work; without a supplied source it asks git
  // itself.
  const auto head = head_source ? head_source() : read_head_oid(workspace);
  // All four jobs are collected before the first exit on error below, and their failures are
  // examined later.
  const auto symbolic_ref = symbolic.get();
  const auto unmerged_output = unmerged.get();
  const auto staged_output = staged_listing.get();
  const auto probe_output = probe.get();

  MergeState state;
  state.head = head;
  std::optional<std::string> full_ref;
  // A failure here is no error: with a detached HEAD there is no symbolic reference, and the
  // branch stays empty.
  if (symbolic_ref) {
    full_ref = *symbolic_ref;
    std::string_view name = *symbolic_ref;
    // "refs/heads/main" is shown as "main"; a reference outside that prefix keeps its full name.
    if (name.starts_with("refs/heads/")) name.remove_prefix(std::string_view("refs/heads/").size());
    state.branch = std::string(name);
  }

  const std::filesystem::path git_dir = workspace.git_dir;
  const auto merge_head = QV_TRY(read_file_if_present(git_dir / "MERGE_HEAD")).value_or("");
  if (!text::is_valid_utf8(merge_head)) {
    return fail(Error::message("MERGE_HEAD is not valid UTF-8"));
  }
  // Trimming removes the final newline but keeps those between several heads, which the octopus
  // test below looks for.
  const std::string incoming(text::trim(merge_head));
  if (!incoming.empty()) state.incoming = incoming;

  const auto message = QV_TRY(read_file_if_present(git_dir / "MERGE_MSG")).value_or("");
  // Invalid bytes in the message are replaced, whereas in MERGE_HEAD they are an error.
  state.message = text::to_valid_utf8(message);

  if (!unmerged_output) return std::unexpected(unmerged_output.error());
  state.conflicts = QV_TRY(parse_unmerged_entries(*unmerged_output));

  GitOperation operation = detect_git_operation(git_dir);
  // Several heads override what detection found, and so do conflicts without an operation. Either
  // way the state becomes "unsupported", which the merge operations refuse.
  if (incoming.find('\n') != std::string::npos) operation = GitOperation::kUnsupported;
  if (operation == GitOperation::kNone && !state.conflicts.empty())
    operation = GitOperation::kUnsupported;
  state.operation = std::string(operation_name(operation));
  if (operation == GitOperation::kUnsupported) {
    state.under_way = std::string(unsupported_under_way(git_dir, incoming));
  }

  const auto stamp = QV_TRY(index_stamp(workspace.index_path));
  // Initialised by position, in the order of RevisionInputs. The full reference is hashed rather
  // than the shortened branch name; the conflicts are not hashed themselves, since the index stamp
  // stands for them.
  state.revision =
      merge_revision({state.head, full_ref, incoming, state.operation, stamp, state.message});

  if (!staged_output) return std::unexpected(staged_output.error());
  state.staged = QV_TRY(split_nul_paths(*staged_output));
  // A failed probe fails the whole read, so an unknown answer is never reported as "no unstaged
  // edits".
  state.unstaged = QV_TRY(unstaged_from(probe_output));
  return state;
}

}  // namespace quorvel::git
