/*
 * Answers questions about references and remotes by applying git's short-name rules to what
 * libgit2 finds in the checkout. Opening takes one configuration snapshot, and the entries kept
 * from it serve the remote and upstream questions, while references are looked up afresh at each
 * call. The name questions meet in `lookup`, which finds only names under "refs/" and may set
 * `uncertain_`. That flag is never cleared, so read it after the last question, not before.
 */
#include "git/local_refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "git/configuration.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// git's rules for a short name, in the order it tries them.
struct NameRule {
  std::string_view prefix;
  std::string_view suffix;
};
// The order is precedence: `expanded` takes the first hit, and `shortened` uses a rule's index to
// know which rules come before it. The first rule fits any name and so shortens nothing.
constexpr std::array<NameRule, 6> kNameRules = {{
    {"", ""},
    {"refs/", ""},
    {"refs/tags/", ""},
    {"refs/heads/", ""},
    {"refs/remotes/", ""},
    {"refs/remotes/", "/HEAD"},
}};

std::string with_rule(const NameRule& rule, std::string_view name) {
  std::string full(rule.prefix);
  full += name;
  full += rule.suffix;
  return full;
}

// The short name `rule` gives `refname`, when it fits.
std::optional<std::string_view> short_by_rule(const NameRule& rule, std::string_view refname) {
  // The prefix is cut before the suffix is tested, so the two cannot overlap: "refs/remotes/HEAD"
  // leaves "HEAD", which does not end in "/HEAD". The result is a view into the caller's
  // `refname`.
  if (!refname.starts_with(rule.prefix)) return std::nullopt;
  refname.remove_prefix(rule.prefix.size());
  if (!refname.ends_with(rule.suffix)) return std::nullopt;
  refname.remove_suffix(rule.suffix.size());
  return refname;
}

// A symbolic chain git follows this many references deep at most.
constexpr int kSymbolicDepth = 5;

bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

using Config = library::LibraryHandle<git_config, git_config_free>;
using ConfigIterator = library::LibraryHandle<git_config_iterator, git_config_iterator_free>;

}  // namespace

std::optional<LocalRefs> LocalRefs::open(const fs::path& dir) {
  auto repository = open_as_git_reads(dir, is_inside_folder(dir, sandboxes_folder()));
  if (!repository || git_repository_is_bare(repository.get()) != 0) return std::nullopt;
  LocalRefs refs{std::move(repository)};
  if (!refs.read_configuration()) return std::nullopt;
  return refs;
}

bool LocalRefs::read_configuration() {
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, repository_.get()) != 0) return false;
  Config config(raw);
  git_config_iterator* raw_iterator = nullptr;
  if (git_config_iterator_new(&raw_iterator, config.get()) != 0) return false;
  // Declared after `config`, so that it is freed first.
  ConfigIterator iterator(raw_iterator);
  // In the order git reads them, lowest level first: the library's own
  // iteration starts from the highest.
  std::vector<std::pair<git_config_level_t, std::pair<std::string, std::optional<std::string>>>>
      read;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iterator.get()) == 0) {
    // Name and value are copied because the entry belongs to the iterator and lasts only until the
    // next step.
    read.push_back(
        {entry->level,
         {entry->name, entry->value ? std::optional<std::string>(entry->value) : std::nullopt}});
  }
  // Stable, so entries of one level keep their order. A repository's "branch.main.remote" then
  // comes after the user-wide one, which lets "the last one counts" in `upstream_of` pick it.
  std::ranges::stable_sort(read, {}, [](const auto& item) { return item.first; });
  for (const auto& [level, item] : read) {
    if (!read_entry(item.first, item.second ? item.second->c_str() : nullptr)) return false;
  }
  return true;
}

bool LocalRefs::read_entry(std::string_view name, const char* value) {
  // A key without "=" is true.
  if (name == "core.warnambiguousrefs") {
    int on = 1;
    // A value that does not parse as a boolean leaves the setting from earlier entries in force.
    if (value == nullptr || git_config_parse_bool(&on, value) == 0) warn_ambiguous_ = on != 0;
  }
  // An entry without a value is kept as empty text; for a branch's "remote" key, `upstream_of`
  // then reports no upstream.
  if (name.starts_with("branch.") || name.starts_with("remote."))
    entries_.emplace_back(name, value != nullptr ? value : "");
  // "remote.<name>.<key>": any key makes the remote, as `git remote` lists them.
  if (name.starts_with("remote.")) {
    const std::string_view rest = name.substr(7);
    // The last dot ends the name, since a remote's name may hold dots: "my.fork.url" gives
    // "my.fork". "remote.pushdefault" has no second dot and makes no remote.
    const std::size_t dot = rest.rfind('.');
    if (dot != std::string_view::npos && dot > 0) {
      std::string remote(rest.substr(0, dot));
      if (std::ranges::find(remotes_, remote) == remotes_.end())
        remotes_.push_back(std::move(remote));
    }
  }
  return true;
}

bool LocalRefs::has_remote(std::string_view name) const {
  return std::ranges::find(remotes_, name) != remotes_.end();
}

library::Reference LocalRefs::lookup(const std::string& refname) {
  if (!refname.starts_with("refs/")) {
    // git reads such a name as a file of the git folder or the common one.
    const fs::path folder = git_repository_path(repository_.get());
    const fs::path common = git_repository_commondir(repository_.get());
    // The flag is only a warning to the caller; the null result lets the loops over the rules go
    // on to the next one.
    if (file_exists(folder / refname) || file_exists(common / refname)) uncertain_ = true;
    return nullptr;
  }
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repository_.get(), refname.c_str()) != 0) return nullptr;
  return library::Reference(raw);
}

bool LocalRefs::exists(std::string_view refname) { return resolved(refname).has_value(); }

std::optional<std::string> LocalRefs::resolved(std::string_view refname) {
  auto reference = lookup(std::string(refname));
  if (!reference) return std::nullopt;
  git_reference* raw = nullptr;
  // Fails when the chain ends at a missing reference, so a dangling "origin/HEAD" does not exist
  // here, though `symbolic_target` still names its end.
  if (git_reference_resolve(&raw, reference.get()) != 0) return std::nullopt;
  library::Reference end(raw);
  return std::string(git_reference_name(end.get()));
}

std::optional<std::string> LocalRefs::abbreviated_mark(std::string_view refname) {
  const std::string name = shortened(refname, false);
  std::optional<std::string> found;
  for (const auto& rule : kNameRules) {
    auto end = resolved(with_rule(rule, name));
    if (!end) continue;
    // A second hit counts even when both lead to the same reference.
    if (found) return std::nullopt;  // ambiguous
    found = std::move(end);
    if (!warn_ambiguous_) break;
  }
  if (!found) return std::nullopt;
  return shortened(*found, warn_ambiguous_);
}

std::optional<std::string> LocalRefs::symbolic_target(std::string_view refname) {
  auto reference = lookup(std::string(refname));
  if (!reference || git_reference_type(reference.get()) != GIT_REFERENCE_SYMBOLIC)
    return std::nullopt;
  std::string target = git_reference_symbolic_target(reference.get());
  // Starts at 2 because the lookup above was the first read. Four symbolic references in a row
  // still give an answer; a fifth gives nothing.
  for (int read = 2;; ++read) {
    auto next = lookup(target);
    if (!next || git_reference_type(next.get()) != GIT_REFERENCE_SYMBOLIC) return target;
    // git gives up with the chain still symbolic after its last read.
    if (read == kSymbolicDepth) return std::nullopt;
    target = git_reference_symbolic_target(next.get());
  }
}

std::optional<std::string> LocalRefs::expanded(std::string_view name) {
  for (const auto& rule : kNameRules) {
    std::string full = with_rule(rule, name);
    if (exists(full)) return full;
  }
  return std::nullopt;
}

std::string LocalRefs::shortened(std::string_view refname, bool strict) {
  // From the most specific rule down, the first short name that no other
  // rule (before it; with `strict`, any other) takes to an existing reference.
  for (std::size_t i = kNameRules.size() - 1; i > 0; --i) {
    const auto name = short_by_rule(kNameRules[i], refname);
    if (!name) continue;
    // For "refs/heads/main" (rule 3), the loose form checks "main", "refs/main" and
    // "refs/tags/main". If that tag exists, the walk goes on to the "refs/" rule and gives
    // "heads/main". Strict also checks "refs/remotes/main" and "refs/remotes/main/HEAD".
    const std::size_t rules_to_check = strict ? kNameRules.size() : i;
    bool ambiguous = false;
    for (std::size_t j = 0; j < rules_to_check && !ambiguous; ++j) {
      if (j != i) ambiguous = exists(with_rule(kNameRules[j], *name));
    }
    if (!ambiguous) return std::string(*name);
  }
  // Reached when no rule with a prefix fits, as for "HEAD", or when each short name was ambiguous.
  return std::string(refname);
}

std::optional<std::string> LocalRefs::head_branch() {
  git_reference* raw = nullptr;
  // Asked of the library directly, since `lookup` refuses names outside "refs/".
  if (git_reference_lookup(&raw, repository_.get(), "HEAD") != 0) return std::nullopt;
  library::Reference head(raw);
  if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
  return std::string(git_reference_symbolic_target(head.get()));
}

std::optional<std::string> LocalRefs::upstream_of(const std::string& branch) {
  if (!branch.starts_with("refs/heads/")) return std::nullopt;
  const std::string section = "branch." + branch.substr(11) + ".";
  std::optional<std::string> remote, merge;
  for (const auto& [name, value] : entries_) {
    if (name == section + "remote") remote = value;  // the last one counts
    // Unlike the remote, the first merge entry is the one kept.
    if (name == section + "merge" && !merge) merge = value;
  }
  if (!remote || !merge || remote->empty()) return std::nullopt;
  if (*remote == ".") {
    // git takes a local upstream not named in full by its own rules.
    if (merge->starts_with("refs/")) return merge;
    uncertain_ = true;
    return std::nullopt;
  }
  // The first of the remote's fetch refspecs that maps the merged branch.
  const std::string fetch = "remote." + *remote + ".fetch";
  for (const auto& [name, value] : entries_) {
    if (name != fetch) continue;
    std::string_view spec = value;
    if (spec.starts_with('^')) {
      uncertain_ = true;
      return std::nullopt;
    }
    // The "+" permits forced updates and has no part in the mapping.
    if (spec.starts_with('+')) spec.remove_prefix(1);
    const std::size_t colon = spec.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view source = spec.substr(0, colon);
    const std::string_view destination = spec.substr(colon + 1);
    // Without a destination, the fetched branch is stored under no tracking name, so a later
    // refspec may still map it.
    if (destination.empty()) continue;
    const std::size_t star = source.find('*');
    if (star == std::string_view::npos) {
      if (source == *merge) return std::string(destination);
      continue;
    }
    const std::string_view before = source.substr(0, star), after = source.substr(star + 1);
    const std::string_view wanted = *merge;
    // The length test keeps the two ends from sharing characters: "refs/heads/a*a" must not match
    // "refs/heads/a", where one "a" would serve as both.
    if (wanted.size() < before.size() + after.size() || !wanted.starts_with(before) ||
        !wanted.ends_with(after))
      continue;
    const std::string_view matched =
        wanted.substr(before.size(), wanted.size() - before.size() - after.size());
    const std::size_t target_star = destination.find('*');
    if (target_star == std::string_view::npos) return std::string(destination);
    std::string full(destination.substr(0, target_star));
    full += matched;
    full += destination.substr(target_star + 1);
    return full;
  }
  return std::nullopt;
}

std::optional<std::string> default_base_in(LocalRefs& refs) {
  // A target that does not exist still wins over the two fallback names.
  if (auto target = refs.symbolic_target("refs/remotes/origin/HEAD"))
    return refs.shortened(*target, false);
  for (const char* name : {"origin/main", "origin/master"}) {
    // Any rule may satisfy this, so a local branch called "origin/main" counts too.
    if (refs.expanded(name)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace quorvel::git
