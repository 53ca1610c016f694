// The asset protocol's scope: which local files pages may load through
// "asset://localhost/<path>" (and the bridge's "/asset/<path>"), and the
// same rule for the `asset_allowed` command.
//
// A scope holds allowed and forbidden entries, each set behind its own lock.
// An entry is a glob pattern matched against the whole path ("*" and "?"
// never match "/", "**" matches any number of folders, "[...]" a class, "\"
// escapes; case-sensitive; a leading "." needs no literal match), or a folder,
// stored as a path and compared by whole components, so characters such as
// "*", "?" or "[" in a folder's name mean only themselves. A requested path is
// judged in its canonical form (every link resolved relative to its own
// folder), and `resolve` hands out exactly the path it judged, so the file
// served is the file checked. Forbidden entries win over allowed ones.
//
// Threads: every method may be called from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable.h"
#include "base/result.h"

namespace quorvel::shell {

// Glob matching of a whole text, with the scope's options above.
bool glob_match(std::string_view pattern, std::string_view text);

class AssetScope {
 public:
  Result<void> allow(std::string pattern);
  Result<void> forbid(std::string pattern);
  // A folder and, when recursive, everything below it at any depth; else the
  // folder and its direct entries.
  void allow_directory(const std::filesystem::path& folder, bool recursive);
  void forbid_directory(const std::filesystem::path& folder, bool recursive);

  bool is_allowed(const std::filesystem::path& requested) const;
  // The canonical path of an allowed request; empty when it is refused.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

 private:
  struct Entry {
    bool folder = false;
    bool recursive = false;
    std::string text;  // the pattern, or the folder's path
  };
  class Set {
   public:
    void add(Entry entry);
    bool matches(const std::string& path) const;

   private:
    // Changed only by appending (strong guarantee): a poisoned list is used
    // as it stands.
    mutable Poisonable<std::vector<Entry>> entries_;
  };
  Set allowed_;
  Set forbidden_;
};

// The path a request names, canonical (links followed) when it exists; a
// missing file keeps its cleaned form (repeated "/" and "." dropped, a
// relative path relative) unless it holds "..".
std::optional<std::filesystem::path> canonical_request_path(const std::filesystem::path& requested);

}  // namespace quorvel::shell
