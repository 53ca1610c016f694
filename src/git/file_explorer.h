// A read-only look at the file system for the files panel and the
// terminal's path links: one folder's entries, folders first, marked where
// the surrounding repository's ignore rules leave them out; and what a path
// names.
//
// Threads: any; both block the calling thread on the file system (the
// commands run them as tasks).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "platform/command/command.h"

namespace quorvel::git {

struct ExplorerEntry {
  std::string name;
  bool dir = false;
  bool ignored = false;
  friend bool operator==(const ExplorerEntry&, const ExplorerEntry&) = default;
};
constexpr auto json_schema(json::For<ExplorerEntry>) {
  return json::record<ExplorerEntry>("ExplorerEntry", json::required("name", &ExplorerEntry::name),
                                     json::required("dir", &ExplorerEntry::dir),
                                     json::required("ignored", &ExplorerEntry::ignored));
}

// "file", "dir" or "missing", following links; every failure is "missing".
std::string_view path_kind(const std::filesystem::path& path);

// The folder's entries but ".git": folders (and links to folders) first,
// then by name ignoring case; "{} (os error {})" when it cannot be read.
Result<std::vector<ExplorerEntry>> list_dir_with_ignores(const std::filesystem::path& dir);

// list_dir, path_kind.
void add_file_explorer_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::git
