// A checkout's references and remotes read in-process (libgit2), answering
// as git's own commands print them: whether a reference exists, its short
// unambiguous name, where a symbolic reference leads, a branch's upstream
// and the configured remotes. It saves the small `git` runs beside a status.
//
// Where the library would read the checkout otherwise than git does (see
// `open` and `uncertain`), it answers nothing and the caller asks
// git itself.
//
// Threads: `open` from any thread; one value is used by one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/library/libgit2.h"

namespace quorvel::git {

class LocalRefs {
 public:
  // Nothing when `dir` is in no checkout the library can open as git
  // finds and configures it (`open_as_git_reads`).
  static std::optional<LocalRefs> open(const std::filesystem::path& dir);

  bool has_remote(std::string_view name) const;

  // As git reads a reference: it, or the end of its symbolic chain, exists.
  bool exists(std::string_view refname);
  // The name that chain ends at, when it exists.
  std::optional<std::string> resolved(std::string_view refname);
  // As `git symbolic-ref -q`: where the chain of a symbolic reference ends,
  // whether or not that reference exists.
  std::optional<std::string> symbolic_target(std::string_view refname);
  // As `git rev-parse --verify`: the first full name git's rules find for
  // `name` ("name", "refs/name", "refs/tags/name", "refs/heads/name",
  // "refs/remotes/name", "refs/remotes/name/HEAD").
  std::optional<std::string> expanded(std::string_view name);
  // git's shortest unambiguous name of `refname`: strict also rules out the
  // names of the rules after the matched one.
  std::string shortened(std::string_view refname, bool strict);
  // As `git rev-parse --abbrev-ref` prints a mark such as "@{u}" that
  // stands for `refname`: git names it by its loose short name, looks that
  // up by its rules again (nothing when it finds none, or, under
  // "core.warnAmbiguousRefs", more than one) and prints what it found
  // shortened, strictly under that setting.
  std::optional<std::string> abbreviated_mark(std::string_view refname);

  // The branch HEAD names, born or not ("refs/heads/main"); nothing when
  // HEAD is detached.
  std::optional<std::string> head_branch();
  // The full name of `branch`'s configured upstream; nothing without one.
  std::optional<std::string> upstream_of(const std::string& branch);

  // A question met what is read here otherwise than git reads it: a file
  // directly in the git folder named like a reference (".git/origin/main"),
  // which git takes for one, or an upstream this reading does not map
  // (negative fetch refspecs, a local upstream not named in full). The
  // answers so far may then differ from git's.
  bool uncertain() const { return uncertain_; }

 private:
  explicit LocalRefs(library::Repository repository) : repository_(std::move(repository)) {}
  bool read_configuration();
  // False where git's reading of the configuration may differ.
  bool read_entry(std::string_view name, const char* value);
  library::Reference lookup(const std::string& refname);

  library::Repository repository_;
  std::vector<std::string> remotes_;
  // "branch.*" and "remote.*" entries in the order git reads them.
  std::vector<std::pair<std::string, std::string>> entries_;
  bool warn_ambiguous_ = true;
  bool uncertain_ = false;
};

// The default base as `default_base_branch` answers it: where
// "origin/HEAD" leads (shortened as `git symbolic-ref --short` does), else
// "origin/main", else "origin/master" when git would resolve that name.
std::optional<std::string> default_base_in(LocalRefs& refs);

}  // namespace quorvel::git
