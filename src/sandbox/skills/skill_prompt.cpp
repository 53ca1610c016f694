/*
 * Rewrites a prompt that calls a skill so that it carries the skill's instructions itself. The
 * name is parsed from the prompt, checked against the carried set, mapped to a directory, and the
 * file is then read, split and wrapped. Cases that need no expansion return an empty success,
 * while a skill that is found but cannot be used returns an error.
 */
#include "sandbox/skills/skill_prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "sandbox/skills/skill_files.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// Matched against lowercased text, so a new entry must be written in lowercase or it will never
// match.
constexpr std::array<std::string_view, 9> kThisMachineMarkers = {
    "~/ssm",        "/ssm/",      "kubectl",   "aws sso", "aws_profile", "generate-db-auth-token",
    "port-forward", "localhost:", "127.0.0.1:"};

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return lower;
}

}  // namespace

Result<std::optional<SkillPromptExpansion>> expand_skill_prompt(
    std::string_view prompt, const fs::path& skills_dir,
    const std::optional<std::set<std::string>>& carried, std::string_view location_root) {
  using Expansion = std::optional<SkillPromptExpansion>;
  if (!prompt.starts_with(kSkillPromptPrefix)) return Expansion();
  const auto rest = prompt.substr(kSkillPromptPrefix.size());
  const auto space = rest.find(' ');
  // Without a space the whole rest is the name. "/skill:pdf  make it" gives the name "pdf" and the
  // arguments "make it"; "/skill: pdf" gives an empty name and stays unchanged.
  const auto name = rest.substr(0, space);
  const auto arguments =
      space == std::string_view::npos ? std::string_view{} : text::trim(rest.substr(space + 1));
  if (name.empty()) return Expansion();
  if (carried && !carried->empty() && carried->contains(std::string(name))) return Expansion();
  const auto names = skill_dirs_by_name(skills_dir);
  const auto found = names.find(std::string(name));
  if (found == names.end()) return Expansion();
  const auto& dir = found->second;
  // With no record to consult, the skills that go with every cloud task are taken as already
  // there.
  if (!carried && (dir == kWorkspaceIndexSkillDir || is_generated_skill_dir(skills_dir, dir)))
    return Expansion();
  const auto file = skills_dir / dir / kSkillFileName;
  std::error_code error;
  // The size is checked before reading so that an oversized file is not loaded; exactly 262,144
  // bytes still passes.
  const auto size = fs::file_size(file, error);
  if (error)
    return fail(Error::with_cause(fmt::format("the {} skill's SKILL.md could not be read", name),
                                  Error::from_errno(error.value())));
  if (size > kMaxPromptSkillBytes) {
    log::warn(kSkillsLogTarget,
              "Not loading skill {} into the prompt: its SKILL.md is over 256 KiB", name);
    return Expansion();
  }
  const auto bytes = read_skill_file(file);
  if (!bytes) return fail(fmt::format("the {} skill's SKILL.md could not be read", name));
  if (!is_skill_text(*bytes)) return fail(fmt::format("the {} skill's SKILL.md is not text", name));
  const auto split = split_skill_frontmatter(*bytes);
  const std::string body(
      text::trim(split.parts ? std::string_view(split.parts->second) : split.normalised));
  // Built from the directory, not the declared name, because relative references resolve against
  // the real folder.
  const auto location = std::string(location_root) + "/" + dir;
  std::string element = "<skill name=\"" + std::string(name) + "\" location=\"" + location +
                        "/SKILL.md\">\n" + "References are relative to " + location + ".\n\n" +
                        body + "\n</skill>";
  if (!arguments.empty()) element += "\n\n" + std::string(arguments);
  // Searches the whole file, so a marker that appears only in the front matter counts too.
  const auto lower = ascii_lowercase(*bytes);
  const bool needs = std::ranges::any_of(kThisMachineMarkers, [&](std::string_view marker) {
    return lower.find(marker) != std::string::npos;
  });
  return Expansion(SkillPromptExpansion{std::move(element), std::string(name), needs});
}

}  // namespace quorvel::sandbox
