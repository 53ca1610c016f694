// A repository with a branch "topic" to merge into "main", and the Git
// view's commands in a table, for driving the merge tool as the interface
// does.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "git/change_lock.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::git::testing {

class MergeRepo {
 public:
  MergeRepo();
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path git_dir() const { return root_ / ".git"; }

  std::string git(const std::vector<std::string>& args) const;
  void write(const std::string& path, const std::string& bytes) const;
  std::string read(const std::string& path) const;
  void commit_all(const std::string& message) const;
  std::string oid(const std::string& name) const;

  // "main" and "topic" both change `path` from `base`: a text conflict when
  // `topic_bytes` and `main_bytes` differ in the same lines.
  void diverge(const std::string& path, const std::string& base, const std::string& main_bytes,
               const std::string& topic_bytes) const;

  // A command call; the reply text is JSON on success, the sentence otherwise.
  struct Reply {
    bool ok = false;
    std::string text;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(text); }
  };
  Reply call(const std::string& name, nlohmann::ordered_json args);
  // "git_merge_state" for the root; fails the test on error.
  nlohmann::ordered_json state();
  std::string revision() { return state()["revision"].get<std::string>(); }
  // "git_merge_begin" of "topic" with the current revision.
  Reply begin(const std::string& target = "topic");

  // Backup folders under the Git directory, and retired index files.
  std::vector<std::filesystem::path> backups() const;
  std::vector<std::filesystem::path> retired_indexes() const;

 private:
  quorvel::testing::TempDir temp_;
  std::filesystem::path root_;
  ChangeLock change_lock_;
  std::optional<command::CommandTable> table_;
  shell::NullApp app_{shell::ShellSettings{}};
};

}  // namespace quorvel::git::testing
