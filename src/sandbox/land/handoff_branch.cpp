/*
 * Carries a session's finished work to a second local branch, while entries matched by the name
 * and mode rules below keep the start commit's version. build_handoff_branch loads the start and
 * head commits, insists on matching reviewed tree ids when their trees differ, then compares just
 * the held entries of both sides. When none of those differ, the second branch is given the head
 * commit itself; otherwise one more commit on top of head puts the start's versions back. Both
 * ways end in carry_task_branch_home, which runs after every check has passed.
 */
#include "sandbox/land/handoff_branch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "base/text.h"
#include "base/text_fold.h"
#include "sandbox/land/credential_names.h"
#include "sandbox/land/sandbox_branch.h"
#include "sandbox/land/start_commit.h"
#include "sandbox/land/task_branch.h"
#include "sandbox/land/tree_paths.h"

namespace quorvel::sandbox {
namespace {

// Git's tree mode for a symbolic link, in octal like the entry modes it is compared with.
constexpr std::uint32_t kLinkMode = 0120000;

// Matched against whole case-folded components, so an entry here must be written in lower case to
// match at all.
constexpr std::array<std::string_view, 13> kHeldFolders = {
    ".pi",     ".yarn",   ".mise",   ".husky",  ".cargo",    ".agents",      ".claude",
    ".cursor", ".vscode", ".github", ".config", ".githooks", ".devcontainer"};

constexpr std::array<std::string_view, 22> kHeldNames = {"agents.md",
                                                         "agent.md",
                                                         "claude.md",
                                                         "claude.local.md",
                                                         "gemini.md",
                                                         "agents.override.md",
                                                         ".mcp.json",
                                                         ".cursorrules",
                                                         ".windsurfrules",
                                                         ".envrc",
                                                         ".npmrc",
                                                         ".yarnrc",
                                                         ".yarnrc.yml",
                                                         ".pnpmfile.cjs",
                                                         "bunfig.toml",
                                                         ".gitattributes",
                                                         ".gitmodules",
                                                         "lefthook.yml",
                                                         ".pre-commit-config.yaml",
                                                         ".tool-versions",
                                                         ".mise.toml",
                                                         "mise.toml"};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

using Entry = std::tuple<std::string, std::string, std::uint32_t>;  // path, id, mode

// Path, id and mode are kept together, so a change of mode alone, such as a file made executable,
// also counts as a different entry.
Result<std::set<Entry>> held_entries(git_index* index) {
  std::set<Entry> held;
  QV_TRY_VOID(for_each_entry(index, [&](const git_index_entry& entry) -> Result<void> {
    if (held_back_on_handoff(entry.path, entry.mode)) {
      held.emplace(entry.path, git::library::hex(entry.id), entry.mode);
    }
    return {};
  }));
  return held;
}

Result<Commit> resolve_commit(git_repository* repository, std::string_view revision) {
  // c_str() below ends at the first NUL, so without this test a revision with an embedded NUL
  // would be resolved by the part before it.
  if (revision.find('\0') != std::string_view::npos) {
    return fail(std::string("The task's start revision is not a revision"));
  }
  git_object* raw = nullptr;
  QV_TRY_VOID(check(git_revparse_single(&raw, repository, std::string(revision).c_str())));
  Object object(raw);
  git_object* peeled = nullptr;
  // The revision may name an annotated tag; peeling follows it to its commit and fails when it
  // leads to none. The result is a handle of its own, so it outlives the first object, and the
  // cast holds because a commit was asked for.
  QV_TRY_VOID(check(git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT)));
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

}  // namespace

bool held_back_on_handoff(std::string_view path, std::uint32_t mode) {
  // Decided by mode alone: a link is held back whatever it is called.
  if (mode == kLinkMode) return true;
  if (!text::is_valid_utf8(path)) return true;
  if (names_a_credential(path)) return true;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at each slash and folds the pieces: "Web/.GitHub/ci.yml" gives "web", ".github" and
  // "ci.yml". The piece after the last slash is pushed before the loop ends, so parts is never
  // empty and back() below is valid.
  while (true) {
    const std::size_t end = path.find('/', start);
    parts.push_back(text::fold_text_chars(
        path.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Applies at the top level only; "docs/review.md" is not held by this test.
  if (parts.size() == 1 && parts.front() == "review.md") return true;
  // A folder name counts at any depth, and also as the last component, so a plain file called
  // ".config" is held too.
  for (const auto& part : parts) {
    if (is_one_of(part, kHeldFolders)) return true;
  }
  // These names count only as the last component, in whatever folder the file lies.
  return is_one_of(parts.back(), kHeldNames);
}

std::string held_back_changes_note(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  constexpr std::size_t kNamed = 5;
  std::string list;
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) {
    if (i > 0) list += ", ";
    list += paths[i];
  }
  // With 8 paths, five are named and " and 3 more" follows; with exactly 5 nothing is added.
  if (paths.size() > kNamed) list += fmt::format(" and {} more", paths.size() - kNamed);
  return fmt::format(
      " Look over what it changes in files that instruct agents, configure tools or run on their "
      "own before running anything here: {}.",
      list);
}

Result<std::optional<HandOffBranch>> build_handoff_branch(
    const std::filesystem::path& repository_path, std::string_view session_id,
    std::string_view start_revision, const std::optional<std::string>& reviewed_base,
    const std::optional<std::string>& reviewed_head) {
  Repository repository = QV_TRY(open_repository_exactly(repository_path));
  const std::string sandbox_branch = sandbox_branch_name(session_id);
  Commit head = commit_of_reference(repository.get(), "refs/heads/" + sandbox_branch);
  if (!head) return std::optional<HandOffBranch>();
  Commit start = QV_TRY(resolve_commit(repository.get(), start_revision));

  const git_oid start_tree = *git_commit_tree_id(start.get());
  const git_oid head_tree = *git_commit_tree_id(head.get());
  // Trees are compared, not commits, so commits that end in the same files as the start need no
  // review, and a review stays valid while the head's tree is the same.
  if (git_oid_cmp(&start_tree, &head_tree) != 0) {
    if (!reviewed_base || !reviewed_head) return fail(std::string(kReviewBeforeHandOff));
    if (*reviewed_base != git::library::hex(start_tree) ||
        *reviewed_head != git::library::hex(head_tree)) {
      return fail(std::string(kMovedSinceHandOffReview));
    }
  }

  Index start_index = QV_TRY(commit_index(start.get()));
  Index head_index = QV_TRY(commit_index(head.get()));
  const auto start_held = QV_TRY(held_entries(start_index.get()));
  const auto head_held = QV_TRY(held_entries(head_index.get()));
  std::set<std::string> changed;
  std::vector<Entry> differ;
  // Both sets are sorted by path, id and mode, as this algorithm requires. An edited "AGENTS.md"
  // comes out twice, once with each id, and an added or deleted one comes out once; collecting the
  // paths in a set leaves one of each.
  std::set_symmetric_difference(start_held.begin(), start_held.end(), head_held.begin(),
                                head_held.end(), std::back_inserter(differ));
  for (const auto& entry : differ) changed.insert(std::get<0>(entry));

  const std::string local = fmt::format("{}-local", sandbox_branch);
  if (changed.empty()) {
    QV_TRY_VOID(carry_task_branch_home(repository.get(), local, *git_commit_id(head.get())));
    return std::optional(HandOffBranch{local, {}});
  }

  // The two passes build the tree without overlap: head supplies every path outside changed, the
  // start supplies those inside it. A held file the task added is therefore absent, since the
  // start has no entry for it, and one the task deleted comes back.
  Index carried = QV_TRY(new_index());
  QV_TRY_VOID(for_each_entry(head_index.get(), [&](const git_index_entry& entry) -> Result<void> {
    if (changed.contains(entry.path)) return {};
    return check(git_index_add(carried.get(), &entry));
  }));
  QV_TRY_VOID(for_each_entry(start_index.get(), [&](const git_index_entry& entry) -> Result<void> {
    if (!changed.contains(entry.path)) return {};
    return check(git_index_add(carried.get(), &entry));
  }));
  const git_oid tree = QV_TRY(write_tree(repository.get(), carried.get()));
  Signature signature = QV_TRY(commit_signature(repository.get()));
  std::vector<std::string> paths(changed.begin(), changed.end());
  const std::string message = fmt::format(
      "quorvel handoff: {}\n\nThe task's work without what it changed in these, which stay on {} "
      "for review:\n\n{}",
      session_id, sandbox_branch, fmt::join(paths, "\n"));
  // Head is the parent, so the task's own commits remain in the local branch's history; only the
  // tree on top sets the held files back.
  const git_oid commit = QV_TRY(
      create_commit(repository.get(), signature.get(), signature.get(), message, tree, head.get()));
  QV_TRY_VOID(carry_task_branch_home(repository.get(), local, commit));
  return std::optional(HandOffBranch{local, std::move(paths)});
}

}  // namespace quorvel::sandbox
