/*
 * Works out, for each directory in the skills folder, whether it goes with a project's cloud tasks
 * and for what reason. Three inputs meet in build_cloud_skill_bundle: the skills that go
 * regardless, the list saved under the project's key, and the default reasons, which count when no
 * list is saved. A save holds the lock while it reads the whole choice file, changes one key and
 * replaces the file, then builds the rows again from disk. Readers take no lock and depend on that
 * atomic replacement.
 */
#include "sandbox/skills/cloud_skill_choice.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/debug_quoted.h"
#include "base/front_matter_yaml.h"
#include "base/log.h"
#include "base/text.h"
#include "projects/workspaces/workspace_lookups.h"
#include "sandbox/land/workspace_path.h"
#include "sandbox/skills/skill_files.h"
#include "sandbox/store/sandbox_files.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// Applies to each guidance file separately. A longer file is cut here, so a skill named only
// beyond the first 1,048,576 bytes does not count as named.
constexpr std::size_t kGuidanceFileLimit = 1'048'576;
constexpr std::string_view kGuidanceFiles[] = {"AGENTS.md", "CLAUDE.md", ".claude/CLAUDE.md"};

// The local static is constructed on first use, which C++ makes thread-safe. Code that rewrites
// the choice file must hold this mutex from its read to its write.
std::mutex& cloud_skills_lock() {
  static std::mutex lock;
  return lock;
}

// When a source function is set, its answer is final: an empty result is not replaced by the home
// folder, and callers report it as having no home directory.
std::optional<fs::path> skills_dir_of(const SkillSources& sources) {
  if (sources.user_skills_dir) return sources.user_skills_dir();
  const auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

std::string project_guidance(const fs::path& project_dir) {
  std::string guidance;
  for (auto name : kGuidanceFiles) {
    std::ifstream in(project_dir / std::string(name), std::ios::binary);
    if (!in) continue;
    std::string bytes(kGuidanceFileLimit, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Reading a file shorter than the buffer sets the end and fail flags but not the bad flag, so
    // a short read passes here and gcount gives the real length.
    if (in.bad()) continue;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    guidance += text::to_valid_utf8(bytes);
    // Keeps the last word of one file apart from the first of the next; "pdf" followed by "notes"
    // would otherwise read as "pdfnotes" and hide both names.
    guidance += '\n';
  }
  return guidance;
}

// Hyphen and underscore count as parts of a word, so a mention of "pdf-tools" does not also name a
// skill called "pdf". Bytes outside ASCII count as boundaries.
bool word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// A hit counts only with a boundary on both sides; otherwise the search goes on behind it. For
// "pdf" in "pdf-tools, pdf" the hit at 0 fails on the hyphen, the search resumes at 3, and the hit
// at 11 ends the text and succeeds.
bool names_whole_word(std::string_view text, std::string_view word) {
  // An empty word is found at the very position where the search starts, so the loop below could
  // repeat without moving forward.
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + word.size())) {
    const bool before = at == 0 || !word_character(text[at - 1]);
    const std::size_t after = at + word.size();
    if (before && (after == text.size() || !word_character(text[after]))) return true;
  }
  return false;
}

// Whether `path` is `dir` or lies below it, component by component.
bool path_within(const fs::path& path, const fs::path& dir) {
  // Comparing components keeps "/s/pdf-tools" from counting as below "/s/pdf", which a plain
  // string prefix would accept. The test is purely lexical: links and ".." are not resolved here.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty() && std::next(d) == dir.end()) break;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// The lexical test comes first and works even for paths that do not exist. The second test
// resolves links, so a skill directory linked into the skills folder still matches a corpus path
// given by its real location.
bool holds_corpus_skill(const fs::path& skill_dir, const fs::path& corpus_skill) {
  if (path_within(corpus_skill, skill_dir)) return true;
  // Two error codes are needed because a successful second call would clear the error left by the
  // first.
  std::error_code a;
  std::error_code b;
  const auto canonical_skill = fs::canonical(corpus_skill, a);
  const auto canonical_dir = fs::canonical(skill_dir, b);
  return !a && !b && path_within(canonical_skill, canonical_dir);
}

// Rules 4 to 9: whether a skill that nothing names still goes by default.
bool generally_eligible(const fs::path& skills_dir, const std::string& name) {
  if (name.starts_with(kMacOnlySkillPrefix)) return false;
  const auto text = read_skill_file(skills_dir / name / kSkillFileName);
  if (!text || !text::is_valid_utf8(*text)) return false;
  const auto split = split_skill_frontmatter(*text);
  // Without parts there are two cases: a file with no opening "---" is plain text and eligible,
  // while one that opens front matter and never closes it is refused.
  if (!split.parts) return !split.normalised.starts_with("---");
  const auto document = front_matter::read(split.parts->first);
  switch (document.shape) {
    case front_matter::Shape::kEmpty:
      return true;
    case front_matter::Shape::kMapping: {
      const auto* client = document.find("client");
      // A missing client member or a plain false lets the skill go; true, or a value of another
      // kind, keeps it back.
      return client == nullptr ||
             (client->kind == front_matter::Kind::kBoolean && !client->boolean);
    }
    case front_matter::Shape::kOther:
    case front_matter::Shape::kInvalid:
      return false;
  }
  return false;
}

// Each lookup may come up empty, for a project without a workspace or a workspace without a corpus
// skill. The result is then none, and the workspace reason applies to no skill.
std::optional<fs::path> corpus_skill_path(std::string_view project_path,
                                          const SkillSources& sources) {
  const auto env =
      projects::resolved_workspace_env(sources.workspaces.value_or(projects::WorkspaceEnv{}));
  auto id = projects::workspace_id_of_project(env, project_path);
  if (!id) return std::nullopt;
  auto workspace = projects::find_workspace(env, *id);
  if (!workspace || !workspace->corpus || !workspace->corpus->skill_path) return std::nullopt;
  return fs::path(*workspace->corpus->skill_path);
}

// Both the defaults and the rows ask this before anything else, so a saved list that omits such a
// skill cannot remove it.
bool always_goes(const fs::path& skills_dir, std::string_view name) {
  return name == kWorkspaceIndexSkillDir || is_generated_skill_dir(skills_dir, name);
}

std::string choices_text(const CloudSkillChoices& choices) {
  // The ordered object keeps insertion order and the map iterates by key, so equal choices produce
  // equal text.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, names] : choices) object[key] = names;
  return object.dump(2);
}

}  // namespace

std::string_view cloud_skill_reason_word(CloudSkillReason reason) {
  switch (reason) {
    case CloudSkillReason::kAlways:
      return "always";
    case CloudSkillReason::kNamed:
      return "named";
    case CloudSkillReason::kWorkspace:
      return "workspace";
    case CloudSkillReason::kChosen:
      return "chosen";
    case CloudSkillReason::kGeneral:
      return "general";
  }
  return "general";
}

Result<fs::path> cloud_skills_file_path(const SkillSources& sources) {
  auto dir = QV_TRY(sources.app_data_dir ? sources.app_data_dir() : app_data_dir());
  return dir / kCloudSkillsFileName;
}

Result<CloudSkillChoices> read_cloud_skill_choices(const SkillSources& sources) {
  const auto path = QV_TRY(cloud_skills_file_path(sources));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // An absent file is the normal state before the first save. If the existence check itself
    // fails, absence is not proven, and the result is an error instead of empty choices.
    std::error_code error;
    if (!fs::exists(path, error) && !error) return CloudSkillChoices{};
    return fail(Error::with_cause(fmt::format("could not read {}", path.string()),
                                  Error::from_errno(errno ? errno : EIO)));
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Has to come before parsing, since the JSON parser throws on empty input and a blank file would
  // then log a warning.
  if (bytes.find_first_not_of(" \t\n\r\f") == std::string::npos) return CloudSkillChoices{};
  CloudSkillChoices choices;
  try {
    const auto value = nlohmann::json::parse(bytes);
    // Thrown inside the try block so that wrong structure and broken syntax end in the same
    // handler. One malformed member sets aside the choices of every project, not just its own.
    if (!value.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    for (const auto& [key, names] : value.items()) {
      if (!names.is_array())
        throw std::runtime_error(fmt::format("the member {} is not an array", key));
      std::vector<std::string> list;
      for (const auto& name : names) {
        if (!name.is_string())
          throw std::runtime_error(fmt::format("the member {} holds a non-string", key));
        list.push_back(name.get<std::string>());
      }
      choices[key] = std::move(list);
    }
  } catch (const std::exception& e) {
    log::warn(kSkillsLogTarget,
              "{} is not readable, so every project's cloud tasks get the default skills: {}",
              path.string(), e.what());
    return CloudSkillChoices{};
  }
  return choices;
}

// Reading and saving must both take their key from here. Resolving links lets a project opened
// through a link share the choice saved under its real folder.
std::string cloud_skill_project_key(std::string_view project_path) {
  std::error_code error;
  const auto canonical = fs::canonical(fs::path(project_path), error);
  if (error) return std::string(project_path);
  return text::to_valid_utf8(canonical.native());
}

// The first matching test gives the reason, and a skill without an entry stays behind by default.
// Being named comes before general eligibility, so a "tovask-" skill mentioned in AGENTS.md goes
// as kNamed although its prefix would fail the last test.
std::map<std::string, CloudSkillReason> default_cloud_skill_reasons(
    const fs::path& skills_dir, const fs::path& project_dir,
    const std::optional<fs::path>& corpus_skill) {
  const auto guidance = project_guidance(project_dir);
  std::map<std::string, CloudSkillReason> reasons;
  for (const auto& name : list_skill_dirs(skills_dir)) {
    if (always_goes(skills_dir, name)) {
      reasons[name] = CloudSkillReason::kAlways;
    } else if (corpus_skill && holds_corpus_skill(skills_dir / name, *corpus_skill)) {
      reasons[name] = CloudSkillReason::kWorkspace;
    } else if (names_whole_word(guidance, name)) {
      reasons[name] = CloudSkillReason::kNamed;
    } else if (generally_eligible(skills_dir, name)) {
      reasons[name] = CloudSkillReason::kGeneral;
    }
  }
  return reasons;
}

Result<CloudSkillRows> build_cloud_skill_bundle(std::string_view project_path,
                                                const fs::path& skills_dir,
                                                const SkillSources& sources) {
  auto choices = QV_TRY(read_cloud_skill_choices(sources));
  // Keeps "nothing saved" apart from "saved an empty list": the first uses the defaults, the
  // second leaves just the skills that go regardless.
  std::optional<std::vector<std::string>> saved;
  if (auto member = choices.find(cloud_skill_project_key(project_path)); member != choices.end())
    saved = std::move(member->second);
  const auto defaults = default_cloud_skill_reasons(skills_dir, fs::path(project_path),
                                                    corpus_skill_path(project_path, sources));
  std::map<std::string, std::string> descriptions;
  if (sources.read_skill_summary) {
    for (const auto& summary : sources.read_skill_summary(skills_dir))
      descriptions.emplace(fs::path(summary.path).parent_path().filename().string(),
                           summary.description);
  }
  CloudSkillRows rows{.skills = {}, .custom = saved.has_value()};
  for (const auto& name : list_skill_dirs(skills_dir)) {
    CloudSkillRow row{.name = name, .description = {}, .reason = std::nullopt};
    if (always_goes(skills_dir, name)) {
      row.reason = CloudSkillReason::kAlways;
    } else if (saved) {
      // Rows come from the directories on disk, so a saved name whose directory is gone produces
      // no row, yet stays in the choice file.
      if (std::ranges::find(*saved, name) != saved->end()) row.reason = CloudSkillReason::kChosen;
    } else if (auto reason = defaults.find(name); reason != defaults.end()) {
      row.reason = reason->second;
    }
    if (auto description = descriptions.find(name); description != descriptions.end())
      row.description = description->second;
    rows.skills.push_back(std::move(row));
  }
  return rows;
}

Result<CloudSkillRows> cloud_skill_rows(std::string_view project_path,
                                        const SkillSources& sources) {
  const auto skills_dir = skills_dir_of(sources);
  if (!skills_dir) return fail(std::string(settings::kNoHomeDirectory));
  return build_cloud_skill_bundle(project_path, *skills_dir, sources);
}

Result<CloudSkillRows> set_cloud_skills(std::string_view project_path,
                                        const std::optional<std::vector<std::string>>& names,
                                        const SkillSources& sources) {
  if (names) {
    for (const auto& name : *names) {
      QV_TRY(check_workspace_path(name));
      // A skill is a direct child of the skills folder, so a name with a slash cannot match one.
      if (name.find('/') != std::string::npos)
        return fail(fmt::format("{} is not a skill name", text::debug_quoted(name)));
    }
  }
  {
    // Spans the read and the write; otherwise two saves for different projects could both start
    // from the old file, and the later write would drop the earlier change. The block ends before
    // the rows are built, which needs no lock.
    std::lock_guard lock(cloud_skills_lock());
    auto choices = QV_TRY(read_cloud_skill_choices(sources));
    const auto key = cloud_skill_project_key(project_path);
    if (names) {
      std::vector<std::string> sorted = *names;
      // unique removes only adjacent repeats, so the sort must come first: {"b", "a", "b"} becomes
      // {"a", "b"}.
      std::ranges::sort(sorted);
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      choices[key] = std::move(sorted);
    } else {
      // Erasing the key, unlike storing an empty list, brings the default rules back for this
      // project.
      choices.erase(key);
    }
    QV_TRY_VOID(write_file_atomic(QV_TRY(cloud_skills_file_path(sources)), choices_text(choices)));
  }
  return cloud_skill_rows(project_path, sources);
}

Result<std::vector<std::string>> cloud_task_missing_skills(std::string_view session_id,
                                                           const SkillSources& sources) {
  const auto carried = load_carried_skills(session_id);
  // Tested before the folder is looked up, so a session without a record succeeds even where there
  // is no home directory.
  if (!carried) return std::vector<std::string>{};
  const auto skills_dir = skills_dir_of(sources);
  if (!skills_dir) return fail(std::string(settings::kNoHomeDirectory));
  std::vector<std::string> missing;
  // Compares declared names, not directory names, so the carried record has to hold declared names
  // too.
  for (const auto& [name, dir] : skill_dirs_by_name(*skills_dir)) {
    if (!carried->contains(name)) missing.push_back(name);
  }
  return missing;
}

shell::Json serialize_cloud_skill_rows(const CloudSkillRows& rows) {
  shell::Json skills = shell::Json::array();
  for (const auto& row : rows.skills) {
    shell::Json item = {
        {"name", row.name}, {"description", row.description}, {"chosen", row.chosen()}};
    // The member is left out for a skill that does not go, so a consumer must accept its absence.
    if (row.reason) item["reason"] = std::string(cloud_skill_reason_word(*row.reason));
    skills.push_back(std::move(item));
  }
  return shell::Json{{"skills", std::move(skills)}, {"custom", rows.custom}};
}

}  // namespace quorvel::sandbox
