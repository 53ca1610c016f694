// The Git view's reference list: local branches, remote-tracking branches
// and tags with the commit each stands for, then HEAD. This is the parsing
// and assembly; the git runs belong to the Git view's own runner, which
// hands their results in.
//
// Threads: pure; callable from any thread.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::git {

struct GitRefEntry {
  std::string sha;
  std::string name;
  std::string kind;  // "branch", "remote", "tag" or "head"
  bool operator==(const GitRefEntry&) const = default;
};

nlohmann::ordered_json to_json(const GitRefEntry& entry);
nlohmann::ordered_json to_json(const std::vector<GitRefEntry>& entries);

// The listing run: object name, peeled object name and full name per line.
inline constexpr std::array<std::string_view, 5> kRefListingArgs = {
    "for-each-ref", "--format=%(objectname)%00%(*objectname)%00%(refname)", "refs/heads",
    "refs/remotes", "refs/tags"};

// The entries of a listing in its order; lines without exactly three fields
// and names outside the three folders are skipped.
std::vector<GitRefEntry> parse_ref_listing(std::string_view text);

// The listing's error, or its entries followed by HEAD's when it resolved.
Result<std::vector<GitRefEntry>> assemble_git_refs(const Result<std::string>& listing,
                                                   const std::optional<std::string>& head);

}  // namespace quorvel::git
