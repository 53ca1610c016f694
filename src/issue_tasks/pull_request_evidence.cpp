/*
 * Answers two separate questions about a task's changed files: whether they are the same files,
 * with the same content, as the run's final gate checked, and which of them touch build, CI or
 * tool configuration. The comparison works on identities, hashes of a file's exact bytes, and
 * stops at the first difference it meets, so its answer names one path. The automation guard looks
 * at paths alone and leans towards matching too much: a dot folder, a known prefix or a listed
 * name is enough. Nothing here keeps state or touches the file system.
 */
#include "issue_tasks/pull_request_evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/hash.h"
#include "base/text_fold.h"

namespace quorvel::issue_tasks {
namespace {

// Compared as whole names with a name already folded to lower case, so an entry with a capital
// letter would never match. The array size must follow the list: too small does not compile, too
// large pads it with empty names.
constexpr std::array<std::string_view, 87> kAutomationFileNames = {"jenkinsfile",
                                                                   "azure-pipelines.yml",
                                                                   "bitbucket-pipelines.yml",
                                                                   "appveyor.yml",
                                                                   "bitrise.yml",
                                                                   "buildspec.yml",
                                                                   "cloudbuild.yaml",
                                                                   "cloudbuild.yml",
                                                                   "codemagic.yaml",
                                                                   "action.yml",
                                                                   "action.yaml",
                                                                   "renovate.json",
                                                                   "renovate.json5",
                                                                   "dependabot.yml",
                                                                   "codecov.yml",
                                                                   "sonar-project.properties",
                                                                   "codeowners",
                                                                   "review.md",
                                                                   "agents.md",
                                                                   "agents.override.md",
                                                                   "claude.md",
                                                                   "taskfile.yml",
                                                                   "taskfile.yaml",
                                                                   "containerfile",
                                                                   "docker-compose.yml",
                                                                   "docker-compose.yaml",
                                                                   "compose.yml",
                                                                   "compose.yaml",
                                                                   "fly.toml",
                                                                   "railway.json",
                                                                   "heroku.yml",
                                                                   "serverless.yml",
                                                                   "netlify.toml",
                                                                   "vercel.json",
                                                                   "wrangler.toml",
                                                                   "wrangler.json",
                                                                   "wrangler.jsonc",
                                                                   "turbo.json",
                                                                   "nx.json",
                                                                   "lerna.json",
                                                                   "package.json",
                                                                   "pnpm-workspace.yaml",
                                                                   "package-lock.json",
                                                                   "pnpm-lock.yaml",
                                                                   "yarn.lock",
                                                                   "bun.lock",
                                                                   "bun.lockb",
                                                                   "bunfig.toml",
                                                                   "deno.json",
                                                                   "deno.jsonc",
                                                                   "deno.lock",
                                                                   "cargo.toml",
                                                                   "cargo.lock",
                                                                   "build.rs",
                                                                   "rust-toolchain",
                                                                   "rust-toolchain.toml",
                                                                   "pyproject.toml",
                                                                   "setup.py",
                                                                   "setup.cfg",
                                                                   "requirements.txt",
                                                                   "poetry.lock",
                                                                   "uv.lock",
                                                                   "pipfile",
                                                                   "pipfile.lock",
                                                                   "tox.ini",
                                                                   "noxfile.py",
                                                                   "conftest.py",
                                                                   "pytest.ini",
                                                                   "mypy.ini",
                                                                   "go.mod",
                                                                   "go.sum",
                                                                   "gemfile",
                                                                   "gemfile.lock",
                                                                   "composer.json",
                                                                   "composer.lock",
                                                                   "pom.xml",
                                                                   "build.gradle",
                                                                   "build.gradle.kts",
                                                                   "settings.gradle",
                                                                   "settings.gradle.kts",
                                                                   "gradlew",
                                                                   "gradlew.bat",
                                                                   "gradle-wrapper.properties",
                                                                   "build.sbt",
                                                                   "cmakelists.txt",
                                                                   "meson.build",
                                                                   "jsconfig.json"};

// Matched at the start of the name, so "dockerfile.prod" and "tsconfig.base.json" count too. Keep
// the size equal to the number of entries: a spare slot would be an empty prefix, which every name
// starts with, and every file would then count as automation.
constexpr std::array<std::string_view, 9> kAutomationPrefixes = {
    "dockerfile", "makefile", "gnumakefile", "justfile", "rakefile",
    "procfile",   "gulpfile", "gruntfile",   "tsconfig"};

// Chosen by kind before any identity is compared, since a link or submodule has no file content
// that a gate could have read.
GateRefusal link_refusal(std::string_view path) {
  return {fmt::format("{} is a symbolic link or a submodule, which no gate reads. {}", path,
                      kGateSuffix)};
}
// The work has a path that the gate lacks; `missing_refusal` is the opposite direction.
GateRefusal unchecked_refusal(std::string_view path) {
  return {fmt::format("{} is in the task's work but was not checked by the run's final gate. {}",
                      path, kGateSuffix)};
}
GateRefusal missing_refusal(std::string_view path) {
  return {fmt::format(
      "The run's final gate checked {}, which the task's fetched work does not carry. {}", path,
      kGateSuffix)};
}

}  // namespace

// Hashes twice: the inner digest is of the bytes, the outer one of a JSON text with fixed key
// order and no spaces. Any change to that text, even a blank, changes every identity and breaks
// the match with identities made elsewhere. Line endings count, so "a\n" and "a\r\n" have
// different identities.
std::string file_identity(std::string_view bytes) {
  return hash::sha256_hex(fmt::format(R"({{"hash":"{}","kind":"file"}})", hash::sha256_hex(bytes)));
}

GateComparison compare_work_with_gate(const std::vector<ChangedFile>& changed,
                                      const GateFiles& gate) {
  // No changes and no gate files count as a match. If the gate did check something, the refusal
  // names its first path in byte order, because the map is sorted.
  if (changed.empty()) {
    if (gate.empty()) return GateMatches{};
    return missing_refusal(gate.begin()->first);
  }
  if (gate.empty()) {
    const auto& first = changed.front();
    if (first.kind == ChangedFileKind::link_or_submodule) return link_refusal(first.path);
    return unchecked_refusal(first.path);
  }
  // The kind is tested before the lookup, so a link is refused even when the gate lists the same
  // path.
  for (const auto& file : changed) {
    if (file.kind == ChangedFileKind::link_or_submodule) return link_refusal(file.path);
    const auto found = gate.find(file.path);
    if (found == gate.end()) return unchecked_refusal(file.path);
    // Both sides are optional. A file deleted in the work and in the gate has no identity on
    // either side and is equal; one deleted on a single side is a mismatch. The answer carries the
    // bare path instead of a finished sentence, so a caller can tell it from a refusal.
    if (found->second != file.identity) return GateMismatch{file.path};
  }
  // After the loop above every changed path is known to be in the gate, so this finds what is left
  // over: with a.txt changed and a.txt and b.txt in the gate, b.txt is refused as missing.
  for (const auto& [path, identity] : gate) {
    const bool carried =
        std::ranges::any_of(changed, [&](const ChangedFile& f) { return f.path == path; });
    if (!carried) return missing_refusal(path);
  }
  return GateMatches{};
}

// Tests run from broad to narrow: a dot folder anywhere, then the file name by leading dot,
// prefix, infix and whole name. Folding comes first because the tables are in lower case, so
// "CMakeLists.txt" is found as "cmakelists.txt".
bool is_automation_path(std::string_view path) {
  const std::string lower = text::fold_text_chars(path);
  // The parts are views into `lower`, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> parts;
  std::string_view rest = lower;
  // Splits on "/" and keeps empty parts: "a/b.yml" gives "a" and "b.yml", "a/" gives "a" and "".
  // An empty path still gives one empty part, so `parts.back()` is valid.
  while (true) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  const auto name = parts.back();
  // Folders only, the last part is left out: ".github/workflows/ci.yml" matches at its first part.
  // A leading "./" or "../" matches as well, so paths are expected relative to the root without
  // them.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i].starts_with('.')) return true;
  // A path ending in "/" has no file name to test. This also keeps an empty name out of the table
  // search below.
  if (name.empty()) return false;
  if (name.starts_with('.')) return true;
  for (const auto prefix : kAutomationPrefixes)
    if (name.starts_with(prefix)) return true;
  // A dot is needed on both sides: "vite.config.ts" matches, "app.config" does not.
  if (name.find(".config.") != std::string_view::npos ||
      name.find(".conf.") != std::string_view::npos)
    return true;
  // The folder plays no part here, so "web/package.json" matches, while "my-package.json" does
  // not.
  return std::ranges::find(kAutomationFileNames, name) != kAutomationFileNames.end();
}

// Keeps the order and the original spelling of the paths. The kind is not looked at, so deleting
// "package.json" is listed just like editing it.
std::vector<std::string> automation_paths(const std::vector<ChangedFile>& changed) {
  std::vector<std::string> paths;
  for (const auto& file : changed)
    if (is_automation_path(file.path)) paths.push_back(file.path);
  return paths;
}

}  // namespace quorvel::issue_tasks
