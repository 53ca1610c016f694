/*
 * Opens a repository through libgit2 with the configuration that git itself would read for it, and
 * gives back nothing where the two could differ. Opening goes in a fixed order: refuse environment
 * variables that cannot be followed, open the repository, check the search ceilings, then build
 * the configuration from files and environment and attach it. The files go in by level, and
 * entries from the environment are parsed, given canonical names and offered to the library as a
 * read-only source of their own. Environment entries that fail to parse end in a null repository,
 * so a caller needs another way to its answer.
 */
#include "git/configuration.h"

#include <fmt/format.h>
#include <git2/sys/config.h>
#include <git2/sys/repository.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iterator>

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

// Variables under which git reads the checkout otherwise than anything
// here can tell the library.
constexpr std::string_view kUnfollowedVariables[] = {
    "GIT_CONFIG",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_REF_PARANOIA",
};

// Keeps unset apart from empty: an unset GIT_CONFIG_SYSTEM falls back to the default file, an
// empty one names no file at all.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_key_char(unsigned char c) { return std::isalnum(c) != 0 || c == '-'; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One single-quoted word as git's shell quoting writes it ('it'\''s'), from
// the start of `rest`; `rest` is left after it.
std::optional<std::string> unquoted_word(std::string_view& rest) {
  if (!rest.starts_with('\'')) return std::nullopt;
  std::string word;
  std::size_t i = 1;
  // For `'it'\''s'` the second quote leaves the quotes; the three characters after it are the
  // backslash, a quote and the reopening quote, so a quote is added and "s" follows. A quote not
  // followed so ends the word. Without a closing quote the result is none and `rest` is unchanged.
  while (true) {
    if (i >= rest.size()) return std::nullopt;
    const char c = rest[i++];
    if (c != '\'') {
      word += c;
      continue;
    }
    // Out of the quotes: a backslashed quote or "!" between two resumes them.
    if (i + 2 < rest.size() && rest[i] == '\\' && (rest[i + 1] == '\'' || rest[i + 1] == '!') &&
        rest[i + 2] == '\'') {
      word += rest[i + 1];
      i += 3;
      continue;
    }
    rest.remove_prefix(i);
    return word;
  }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The older form: "key=value", or "key" alone.
std::optional<ConfigParameter> split_parameter(std::string_view text) {
  const std::size_t equals = text.find('=');
  std::string_view key = text.substr(0, equals);
  while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
  while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
  auto name = canonical_config_key(key);
  if (!name) return std::nullopt;
  if (equals == std::string_view::npos) return ConfigParameter{*name, std::nullopt};
  return ConfigParameter{*name, std::string(text.substr(equals + 1))};
}

// git's boolean words and numbers; none for anything else, which git
// refuses.
std::optional<bool> parse_bool(std::string_view text) {
  // An empty text is false. Numbers must fill the whole word: "0" is false, "-1" true, "1x" none.
  const std::string word = lower(text);
  if (word.empty() || word == "false" || word == "no" || word == "off") return false;
  if (word == "true" || word == "yes" || word == "on") return true;
  long long number = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return number != 0;
}

// The entries of the environment as a configuration source of the
// library's, read only.
class ParameterBackend {
 public:
  // The entries point into the strings of `parameters_`, so neither vector may change after this.
  // The names must already be canonical, as `get` compares them exactly.
  explicit ParameterBackend(std::vector<ConfigParameter> parameters)
      : parameters_(std::move(parameters)) {
    git_config_init_backend(&parent_, GIT_CONFIG_BACKEND_VERSION);
    parent_.readonly = 1;
    parent_.open = [](git_config_backend* self, git_config_level_t level, const git_repository*) {
      of(self)->set_level(level);
      return 0;
    };
    parent_.get = [](git_config_backend* self, const char* key, git_config_entry** out) {
      return of(self)->get(key, out);
    };
    parent_.set = [](git_config_backend*, const char*, const char*) { return refuse(); };
    parent_.set_multivar = [](git_config_backend*, const char*, const char*, const char*) {
      return refuse();
    };
    parent_.del = [](git_config_backend*, const char*) { return refuse(); };
    parent_.del_multivar = [](git_config_backend*, const char*, const char*) { return refuse(); };
    // The iterator borrows this backend and its entries, so it must be freed before the backend
    // is.
    parent_.iterator = [](git_config_iterator** out, git_config_backend* self) {
      *out = &(new Iterator(*of(self)))->parent;
      return 0;
    };
    // A snapshot has its own copy of the parameters and entries pointing into that copy, so it can
    // outlive the backend it came from.
    parent_.snapshot = [](git_config_backend** out, git_config_backend* self) {
      *out = &(new ParameterBackend(of(self)->parameters_))->parent_;
      return 0;
    };
    parent_.lock = [](git_config_backend*) { return refuse(); };
    parent_.unlock = [](git_config_backend*, int) { return refuse(); };
    // Deletes the whole object, so it must have come from `new` and no one else may delete it.
    parent_.free = [](git_config_backend* self) { delete of(self); };
    entries_.reserve(parameters_.size());
    for (const ConfigParameter& parameter : parameters_) {
      git_config_entry entry{};
      entry.name = parameter.name.c_str();
      // A key given without a value becomes a null value, which libgit2 reads as true when asked
      // for a boolean.
      entry.value = parameter.value ? parameter.value->c_str() : nullptr;
      entry.level = GIT_CONFIG_LEVEL_APP;
      entries_.push_back(entry);
    }
  }
  ParameterBackend(const ParameterBackend&) = delete;
  ParameterBackend& operator=(const ParameterBackend&) = delete;

  git_config_backend* release() { return &parent_; }

 private:
  struct Iterator {
    // First, so that the library's iterator pointer can be cast back to the Iterator.
    git_config_iterator parent{};
    const ParameterBackend& backend;
    std::size_t next = 0;
    explicit Iterator(const ParameterBackend& owner) : backend(owner) {
      parent.backend = const_cast<git_config_backend*>(&owner.parent_);
      parent.next = [](git_config_entry** out, git_config_iterator* self) {
        auto* iterator = reinterpret_cast<Iterator*>(self);
        if (iterator->next >= iterator->backend.entries_.size()) return int(GIT_ITEROVER);
        *out = const_cast<git_config_entry*>(&iterator->backend.entries_[iterator->next++]);
        return 0;
      };
      parent.free = [](git_config_iterator* self) { delete reinterpret_cast<Iterator*>(self); };
    }
  };
  // An entry handed to the caller, who frees it, maybe after the backend.
  struct OwnedEntry {
    // First for the same cast: the pointer given to the caller is also the OwnedEntry's, which its
    // `free` deletes.
    git_config_entry entry{};
    std::string name;
    std::optional<std::string> value;
  };

  static ParameterBackend* of(git_config_backend* self) {
    return reinterpret_cast<ParameterBackend*>(self);
  }
  static int refuse() {
    git_error_set_str(GIT_ERROR_CONFIG, "the environment's configuration is read only");
    return -1;
  }
  void set_level(git_config_level_t level) {
    for (git_config_entry& entry : entries_) entry.level = level;
  }
  int get(const char* key, git_config_entry** out) const {
    // The last entry of a name counts.
    for (std::size_t i = parameters_.size(); i-- > 0;) {
      if (parameters_[i].name != key) continue;
      // The entry is copied with its level, then its pointers are moved to the strings kept beside
      // it, as those of the backend may be gone first.
      auto* owned = new OwnedEntry{entries_[i], parameters_[i].name, parameters_[i].value};
      owned->entry.name = owned->name.c_str();
      owned->entry.value = owned->value ? owned->value->c_str() : nullptr;
      owned->entry.free = [](git_config_entry* entry) {
        delete reinterpret_cast<OwnedEntry*>(entry);
      };
      *out = &owned->entry;
      return 0;
    }
    return GIT_ENOTFOUND;
  }

  git_config_backend parent_{};  // first, so that the library's pointer is ours
  std::vector<ConfigParameter> parameters_;
  std::vector<git_config_entry> entries_;
};

using Config = library::LibraryHandle<git_config, git_config_free>;
using ConfigIterator = library::LibraryHandle<git_config_iterator, git_config_iterator_free>;

bool readable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Adds `path` when it exists; false where git's reading may differ.
bool add_file(git_config* config, const fs::path& path, git_config_level_t level,
              git_repository* repository) {
  if (path.empty() || !readable_file(path)) return true;
  return git_config_add_file_ondisk(config, path.c_str(), level, repository, 0) == 0;
}

// A file the environment names: relative ones git reads from wherever it
// stands then, which is not followed here.
std::optional<fs::path> named_file(const std::string& value) {
  // An empty value passes and becomes an empty path, which `add_file` skips.
  if (!value.empty() && value.front() != '/') return std::nullopt;
  return fs::path(value);
}

// The files and entries git reads for `repository`, lowest level first.
Config configuration_as_git_reads(git_repository* repository, bool sandboxed) {
  git_config* raw = nullptr;
  if (git_config_new(&raw) != 0) return nullptr;
  Config config(raw);
  // Sandboxed reading leaves out the system, user and environment settings, and only the
  // repository's own file is added.
  if (!sandboxed) {
    const auto no_system = variable("GIT_CONFIG_NOSYSTEM");
    const auto skip_system = no_system ? parse_bool(*no_system) : std::optional<bool>(false);
    if (!skip_system) return nullptr;
    if (!*skip_system) {
      const auto system = named_file(variable("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
      if (!system || !add_file(config.get(), *system, GIT_CONFIG_LEVEL_SYSTEM, repository))
        return nullptr;
    }
    // The variable takes the place of both user files, so neither is looked for when it is set,
    // even to nothing.
    if (const auto global = variable("GIT_CONFIG_GLOBAL")) {
      const auto file = named_file(*global);
      if (!file || !add_file(config.get(), *file, GIT_CONFIG_LEVEL_GLOBAL, repository))
        return nullptr;
    } else {
      const auto home = variable("HOME");
      const auto xdg = variable("XDG_CONFIG_HOME");
      // Joined as git joins them, also to an empty HOME.
      std::string xdg_file;
      // XDG_CONFIG_HOME of "/x" gives "/x/git/config"; without it a HOME of "/u" gives
      // "/u/.config/git/config". With neither the path stays empty and is skipped.
      if (xdg && !xdg->empty()) {
        xdg_file = *xdg + "/git/config";
      } else if (home) {
        xdg_file = *home + "/.config/git/config";
      }
      if (!add_file(config.get(), xdg_file, GIT_CONFIG_LEVEL_XDG, repository)) return nullptr;
      if (home &&
          !add_file(config.get(), *home + "/.gitconfig", GIT_CONFIG_LEVEL_GLOBAL, repository))
        return nullptr;
    }
  }
  // The common folder is the one linked worktrees share, so a worktree reads the configuration of
  // its main repository.
  if (!add_file(config.get(), fs::path(git_repository_commondir(repository)) / "config",
                GIT_CONFIG_LEVEL_LOCAL, repository))
    return nullptr;
  if (!sandboxed) {
    auto parameters = environment_config_parameters();
    if (!parameters) return nullptr;
    for (const ConfigParameter& parameter : *parameters) {
      // git follows includes given so; the library would not.
      if (parameter.name.starts_with("include.") || parameter.name.starts_with("includeif."))
        return nullptr;
    }
    if (!parameters->empty()) {
      auto* backend = new ParameterBackend(std::move(*parameters));
      git_config_backend* added = backend->release();
      // Once added the backend belongs to the configuration, which frees it; after a failure it is
      // still ours, and is freed through its own callback.
      if (git_config_add_backend(config.get(), added, GIT_CONFIG_LEVEL_APP, repository, 0) != 0) {
        added->free(added);
        return nullptr;
      }
    }
  }
  // What the library reads otherwise than git, or not at all.
  git_config_iterator* raw_iterator = nullptr;
  if (git_config_iterator_new(&raw_iterator, config.get()) != 0) return nullptr;
  ConfigIterator iterator(raw_iterator);
  git_config_entry* entry = nullptr;
  // Goes over the sources together, so a setting found in a file counts as much as one from the
  // environment. The entry belongs to the iterator and is not freed here.
  while (git_config_next(&entry, iterator.get()) == 0) {
    const std::string_view name = entry->name;
    if (name == "extensions.worktreeconfig" || name.starts_with("includeif.hasconfig:"))
      return nullptr;
  }
  return config;
}

// Where the search for the repository of a non-bare checkout ended: the
// folder whose ".git" git finds, the top of its working tree.
std::optional<fs::path> found_folder(git_repository* repository) {
  const char* workdir = git_repository_workdir(repository);
  if (workdir == nullptr) return std::nullopt;
  std::error_code error;
  fs::path top = fs::canonical(workdir, error);
  if (error) return std::nullopt;
  // A working tree set by configuration elsewhere than the ".git" found.
  struct stat info {};
  // `lstat` accepts a ".git" of any kind: a folder, the file of a linked worktree, or a link.
  if (::lstat((top / ".git").c_str(), &info) != 0) return std::nullopt;
  return top;
}

}  // namespace

std::optional<std::string> canonical_config_key(std::string_view key) {
  const std::size_t last_dot = key.rfind('.');
  const std::size_t first_dot = key.find('.');
  // There must be a dot with something on both sides; this also makes `name.front()` below valid.
  if (last_dot == std::string_view::npos || first_dot == 0 || last_dot + 1 == key.size())
    return std::nullopt;
  const std::string_view section = key.substr(0, first_dot);
  // "Branch.Main.Merge" gives the subsection "Main" and the result "branch.Main.merge": section
  // and name ignore case, a subsection keeps it. With one dot, as in "core.bare", there is none.
  const std::string_view subsection = first_dot == last_dot
                                          ? std::string_view()
                                          : key.substr(first_dot + 1, last_dot - first_dot - 1);
  const std::string_view name = key.substr(last_dot + 1);
  if (!std::ranges::all_of(section, is_key_char) || !std::ranges::all_of(name, is_key_char) ||
      std::isalpha(static_cast<unsigned char>(name.front())) == 0 ||
      subsection.find('\n') != std::string_view::npos)
    return std::nullopt;
  std::string canonical = lower(section);
  if (first_dot != last_dot) {
    canonical += '.';
    canonical += subsection;
  }
  canonical += '.';
  canonical += lower(name);
  return canonical;
}

std::optional<std::vector<ConfigParameter>> parse_config_parameters(std::string_view text) {
  std::vector<ConfigParameter> parameters;
  std::string_view rest = text;
  while (!rest.empty()) {
    // From `'a.b=c' 'd.e'='f'` the first word is followed by a space and is split at its "=", the
    // second is followed by "=" and a quoted value. One malformed word makes the whole text none,
    // so no partial list gets out.
    auto key = unquoted_word(rest);
    if (!key) return std::nullopt;
    if (rest.empty() || is_space(rest.front())) {
      auto parameter = split_parameter(*key);
      if (!parameter) return std::nullopt;
      parameters.push_back(std::move(*parameter));
    } else if (rest.front() == '=') {
      rest.remove_prefix(1);
      std::optional<std::string> value;
      if (rest.starts_with('\'')) {
        value = unquoted_word(rest);
        if (!value || (!rest.empty() && !is_space(rest.front()))) return std::nullopt;
      } else if (!rest.empty() && !is_space(rest.front())) {
        return std::nullopt;
      }
      auto name = key->empty() ? std::nullopt : canonical_config_key(*key);
      if (!name) return std::nullopt;
      parameters.push_back({std::move(*name), std::move(value)});
    } else {
      return std::nullopt;
    }
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  }
  return parameters;
}

// The numbered entries come first and those of GIT_CONFIG_PARAMETERS after them, so that the
// latter win where the last entry of a name counts.
std::optional<std::vector<ConfigParameter>> environment_config_parameters() {
  std::vector<ConfigParameter> parameters;
  if (const auto count_text = variable("GIT_CONFIG_COUNT")) {
    // git reads the count with strtoul: spaces and a sign before digits.
    std::string_view digits = *count_text;
    while (!digits.empty() && is_space(digits.front())) digits.remove_prefix(1);
    // " +2" reads as 2. An empty variable means no entries, while spaces or a sign alone are
    // refused.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::size_t count = 0;
    if (!digits.empty()) {
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), count);
      if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    } else if (!count_text->empty()) {
      return std::nullopt;
    }
    // git refuses more than fits an int; far fewer are ever set.
    if (count > 100000) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      const auto key = variable(fmt::format("GIT_CONFIG_KEY_{}", i).c_str());
      const auto value = variable(fmt::format("GIT_CONFIG_VALUE_{}", i).c_str());
      if (!key || !value || key->empty()) return std::nullopt;
      auto name = canonical_config_key(*key);
      if (!name) return std::nullopt;
      parameters.push_back({std::move(*name), *value});
    }
  }
  if (const auto text = variable("GIT_CONFIG_PARAMETERS")) {
    auto given = parse_config_parameters(*text);
    if (!given) return std::nullopt;
    std::ranges::move(*given, std::back_inserter(parameters));
  }
  return parameters;
}

// Tells whether a ceiling would have kept git from reaching `found` from `start`, both canonical
// paths. For a start of "/a/b/c" found at "/a/b", a ceiling "/a" gives false (4 characters against
// 2) and "/a/b" gives true (4 against 4). The longest ceiling decides, being the nearest above the
// start.
bool ceiling_stops_search(std::string_view ceilings, const fs::path& start, const fs::path& found) {
  const std::string& from = start.native();
  std::optional<std::size_t> longest;
  bool after_empty = false;
  while (true) {
    const std::size_t colon = ceilings.find(':');
    const std::string entry(ceilings.substr(0, colon));
    if (entry.empty()) {
      // git takes the entries after an empty one as written.
      after_empty = true;
    } else if (entry.front() == '/') {
      std::error_code error;
      fs::path ceiling =
          after_empty ? fs::path(entry).lexically_normal() : fs::canonical(entry, error);
      // An entry that does not resolve sets `error` and is left out below; after an empty entry
      // nothing is resolved and `error` stays clear. The match needs a "/" after the ceiling, so
      // "/a/b" is not above "/a/bc".
      std::string text = ceiling.native();
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      // The root becomes empty text, so that the first "/" of the start matches after it with
      // length 0.
      if (text == "/") text.clear();
      // Only a ceiling above the start counts.
      if (!error && from.starts_with(text) && from.size() > text.size() &&
          from[text.size()] == '/' && (!longest || text.size() > *longest))
        longest = text.size();
    }
    if (colon == std::string_view::npos) break;
    ceilings.remove_prefix(colon + 1);
  }
  if (!longest) return false;
  // git looks in the start and in the folders above it below the ceiling.
  if (found == start) return false;
  // Both paths lie on the way up from the start, so comparing lengths tells which is higher. The
  // root is named apart, its length of 1 being more than the 0 of a root ceiling.
  return found.native().size() <= *longest || found == "/";
}

library::Repository open_as_git_reads(const fs::path& dir, bool sandboxed) {
  if (!sandboxed) {
    for (std::string_view name : kUnfollowedVariables) {
      // Being set is enough, even to an empty value.
      if (std::getenv(std::string(name).c_str()) != nullptr) return nullptr;
    }
  }
  library::init_library();
  git_repository* raw = nullptr;
  // Searches the parent folders too. No ceilings are passed, so they are checked on the result
  // below.
  if (git_repository_open_ext(&raw, dir.c_str(), 0, nullptr) != 0) return nullptr;
  library::Repository repository(raw);
  if (const auto ceilings = variable("GIT_CEILING_DIRECTORIES");
      !sandboxed && ceilings && !ceilings->empty()) {
    std::error_code error;
    const fs::path start = fs::canonical(dir, error);
    const auto found = found_folder(repository.get());
    if (error || !found || ceiling_stops_search(*ceilings, start, *found)) return nullptr;
  }
  Config config = configuration_as_git_reads(repository.get(), sandboxed);
  // The repository takes its own reference to the configuration, so `config` may release its own
  // on return.
  if (!config || git_repository_set_config(repository.get(), config.get()) != 0) return nullptr;
  return repository;
}

}  // namespace quorvel::git
