/*
 * Sorts changed paths into the kinds that steer testing, review and agents, and turns each match
 * into a reason line. The reason functions that take raw paths share one route: reasons_where runs
 * a predicate per path, the predicate returns a phrase or nothing, and reason_text joins the
 * phrase to the quoted path. Lockfiles take two steps: lockfile_moves first decides whether a
 * manifest moved too, then the unpaired and paired functions split that one result between them.
 * The path tests are plain string matches against constant tables, so no file is opened and no
 * state is kept between calls.
 */
#include "workflow/engine/policy_paths.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <optional>

#include "workflow/stages/redaction.h"

namespace quorvel::workflow::engine {
namespace {

// Limits the quoted path only; the phrase after the comma is not counted against it.
constexpr std::size_t kPathSpanBudget = 200;

// The result views into the argument, so the path must outlive it. A path ending in "/" gives an
// empty name.
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Drops the slash as well: "web/app/go.sum" gives "web/app". A path at the root gives an empty
// view.
std::string_view directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Compares the whole text, so callers choose the scope: passing a full path matches just that
// location, passing file_name(path) matches in every directory.
template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& options) {
  return std::find(options.begin(), options.end(), text) != options.end();
}

template <std::size_t N>
bool starts_with_one_of(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

std::vector<std::string_view> components(std::string_view path) { return split_parts(path, '/'); }

std::string reason_text(std::string_view path, std::string_view tail) {
  return fmt::format("{}, {}", stages::markdown_code_span(path, kPathSpanBudget), tail);
}

// text_of returns an optional phrase as a view, so the phrase must outlive the callback; the
// callers here return string literals. Input order and duplicates carry over to the result.
std::vector<PathReason> reasons_where(const std::vector<std::string>& paths, auto&& text_of) {
  std::vector<PathReason> reasons;
  for (const auto& path : paths) {
    if (auto tail = text_of(std::string_view(path)))
      reasons.emplace_back(path, reason_text(path, *tail));
  }
  return reasons;
}

// The closing slash keeps a sibling such as ".github/workflows-old/a.yml" from matching. Prefixes
// are anchored at the repository root.
constexpr std::array<std::string_view, 4> kCiPrefixes = {".github/workflows/", ".github/actions/",
                                                         ".circleci/", ".buildkite/"};
// Compared with the full path, so "Jenkinsfile" matches but "ci/Jenkinsfile" does not.
constexpr std::array<std::string_view, 4> kCiFiles = {
    "Jenkinsfile", ".gitlab-ci.yml", "azure-pipelines.yml", "bitbucket-pipelines.yml"};
constexpr std::array<std::string_view, 4> kPolicyFiles = {"REVIEW.md", "CODEOWNERS",
                                                          "docs/CODEOWNERS", ".github/CODEOWNERS"};
// Entries must be in folded form, because is_seat_guide folds the file name before looking it up.
constexpr std::array<std::string_view, 3> kSeatGuides = {"agents.md", "agents.override.md",
                                                         "claude.md"};
// Matched on the full path: the root "package.json" counts, "web/package.json" does not.
constexpr std::array<std::string_view, 12> kCheckFiles = {
    "go.mod",        "Makefile",       "setup.cfg",      "Cargo.toml",
    "pytest.ini",    "package.json",   ".semgrep.yml",   ".semgrep.yaml",
    ".golangci.yml", "pyproject.toml", ".oxlintrc.json", ".dependency-cruiser.cjs"};
constexpr std::array<std::string_view, 3> kAgentPrefixes = {".agents/", ".claude/", ".cursor/"};

struct Lockfile {
  std::string_view lockfile;
  std::string_view manifest;
};
// Matched by file name in any directory. Each lockfile name has one row, since the lookup stops at
// the first hit, while one manifest may serve several lockfiles.
constexpr std::array<Lockfile, 11> kLockfiles = {{{"package-lock.json", "package.json"},
                                                  {"pnpm-lock.yaml", "package.json"},
                                                  {"yarn.lock", "package.json"},
                                                  {"bun.lock", "package.json"},
                                                  {"bun.lockb", "package.json"},
                                                  {"Cargo.lock", "Cargo.toml"},
                                                  {"poetry.lock", "pyproject.toml"},
                                                  {"uv.lock", "pyproject.toml"},
                                                  {"Gemfile.lock", "Gemfile"},
                                                  {"go.sum", "go.mod"},
                                                  {"composer.lock", "composer.json"}}};

constexpr std::array<std::string_view, 18> kSourceEndings = {
    ".rs",   ".ts", ".js", ".tsx", ".jsx",   ".mjs", ".cjs", ".py",  ".go",
    ".java", ".kt", ".rb", ".php", ".swift", ".c",   ".cc",  ".cpp", ".h"};

// Kept in lower case because is_documentation_path lowers the name before comparing.
constexpr std::array<std::string_view, 5> kDocEndings = {".md", ".mdx", ".rst", ".txt", ".adoc"};

}  // namespace

// The pieces are views into text. "a//b" gives "a", "" and "b", and a trailing separator gives a
// final empty piece, so the result is never empty.
std::vector<std::string_view> split_parts(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_seat_guide(std::string_view path) {
  return is_one_of(fold_text_chars(file_name(path)), kSeatGuides);
}

bool is_review_policy_file(std::string_view path) { return is_one_of(path, kPolicyFiles); }

bool is_test_path(std::string_view path) {
  // Components must be equal to a directory name, so "latest/a.c" is not a test path by this rule.
  for (auto part : components(path)) {
    if (part == "tests" || part == "test" || part == "spec" || part == "__tests__") return true;
  }
  const auto name = file_name(path);
  // These marks may sit anywhere in the file name: "pool_test.go" matches through "_test.".
  for (std::string_view mark : {".test.", ".spec.", "_test.", "test_"}) {
    if (name.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

bool is_documentation_path(std::string_view path) {
  const auto name = file_name(path);
  // The shortest accepted ending, ".md", has three characters.
  if (name.size() < 3) return false;
  std::string lower(name);
  std::string upper(name);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  for (auto& c : upper) c = static_cast<char>(g_ascii_toupper(c));
  const bool document_ending =
      std::any_of(kDocEndings.begin(), kDocEndings.end(),
                  [&](std::string_view ending) { return lower.ends_with(ending); });
  // Runs before the directory rules, otherwise "docs/AGENTS.md" would pass as documentation
  // although seats read it as instructions.
  if (!document_ending || is_seat_guide(path) || is_review_policy_file(path)) return false;
  // Checks every component, not just the first, so "docs/.claude/notes.md" is refused before the
  // "docs/" rule can accept it.
  for (auto part : components(path)) {
    if (part == ".agents" || part == ".claude" || part == ".cursor" || part == ".github")
      return false;
  }
  if (path.starts_with("docs/") || path.starts_with("CHANGELOG/")) return true;
  // Outside the two directories only root files count, in any ASCII case: "Readme.md" passes,
  // "src/README.md" does not.
  return path.find('/') == std::string_view::npos &&
         (upper.starts_with("README") || upper.starts_with("CHANGELOG") ||
          upper.starts_with("CONTRIBUTING"));
}

bool is_source_path(std::string_view path) {
  return std::any_of(kSourceEndings.begin(), kSourceEndings.end(),
                     [&](std::string_view ending) { return path.ends_with(ending); });
}

std::vector<PathReason> ci_definition_reasons(const std::vector<std::string>& paths) {
  return reasons_where(paths, [](std::string_view path) -> std::optional<std::string_view> {
    if (starts_with_one_of(path, kCiPrefixes) || is_one_of(path, kCiFiles))
      return "a CI definition";
    return std::nullopt;
  });
}

std::vector<PathReason> review_policy_reasons(const std::vector<std::string>& paths) {
  return reasons_where(paths, [](std::string_view path) -> std::optional<std::string_view> {
    if (is_review_policy_file(path)) return "which edits the review policy";
    if (is_seat_guide(path)) {
      return "which edits instructions this run's own seats read (seats load the live checkout's "
             "guides, which are not frozen)";
    }
    return std::nullopt;
  });
}

std::vector<PathReason> check_config_reasons(const std::vector<std::string>& paths) {
  return reasons_where(paths, [](std::string_view path) -> std::optional<std::string_view> {
    if (is_one_of(path, kCheckFiles)) return "which defines checks the host runs";
    return std::nullopt;
  });
}

std::vector<PathReason> agent_config_reasons(const std::vector<std::string>& paths) {
  return reasons_where(paths, [](std::string_view path) -> std::optional<std::string_view> {
    if (starts_with_one_of(path, kAgentPrefixes)) return "agent configuration";
    return std::nullopt;
  });
}

// Gives one move per changed lockfile, in input order. The search for a manifest covers the whole
// list, so it does not matter which of the two comes first.
std::vector<LockfileMove> lockfile_moves(const std::vector<std::string>& paths) {
  std::vector<LockfileMove> moves;
  for (const auto& path : paths) {
    const auto name = file_name(path);
    const auto row = std::find_if(kLockfiles.begin(), kLockfiles.end(),
                                  [&](const Lockfile& entry) { return entry.lockfile == name; });
    if (row == kLockfiles.end()) continue;
    const auto directory = directory_of(path);
    const bool at_root = path.find('/') == std::string::npos;
    const bool moved = std::any_of(paths.begin(), paths.end(), [&](const std::string& other) {
      if (file_name(other) != row->manifest) return false;
      // A root lockfile accepts its manifest from any directory, as a workspace member's would be.
      // The prefix test below could not do this, since the root's directory is empty and no
      // relative path starts with "/".
      if (at_root) return true;
      const std::string_view view(other);
      // Below the root, the manifest must sit in the lockfile's directory or deeper.
      // "web/yarn.lock" pairs with "web/apps/a/package.json", but not with "website/package.json",
      // whose character after "web" is not a slash. The size test keeps that index in range.
      return directory_of(view) == directory ||
             (view.starts_with(directory) && view.size() > directory.size() &&
              view[directory.size()] == '/');
    });
    moves.push_back({path, moved});
  }
  return moves;
}

// Takes the moves for which paired_lockfile_reasons gives nothing; together the two cover each
// move exactly once.
std::vector<PathReason> unpaired_lockfile_reasons(const std::vector<LockfileMove>& moves) {
  std::vector<PathReason> reasons;
  for (const auto& move : moves) {
    if (!move.manifest_moved) {
      reasons.emplace_back(
          move.path,
          reason_text(move.path,
                      "a lockfile that moved with no change to the manifest that declares it"));
    }
  }
  return reasons;
}

std::vector<PathReason> paired_lockfile_reasons(const std::vector<LockfileMove>& moves) {
  std::vector<PathReason> reasons;
  for (const auto& move : moves) {
    if (move.manifest_moved)
      reasons.emplace_back(move.path,
                           reason_text(move.path, "a lockfile that moved with its manifest"));
  }
  return reasons;
}

}  // namespace quorvel::workflow::engine
