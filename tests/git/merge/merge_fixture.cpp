/*
 * Gives merge tests a real repository in a temporary folder and a way to run the merge commands on
 * it. History is prepared by running git directly, while call sends a named command through the
 * command table and waits for its reply; state and begin are built on call. Failed expectations
 * here are recorded without stopping the test, so state and call still return a value after one.
 */
#include "merge_fixture.h"

#include <gtest/gtest.h>

#include "../git_fixture.h"
#include "app/reply_box.h"
#include "git/merge/merge_commands.h"

namespace quorvel::git::testing {
namespace fs = std::filesystem;

MergeRepo::MergeRepo() : root_(fs::canonical(temp_.path()) / "repo") {
  init_repository(root_);
  git({"config", "user.name", "Test"});
  git({"config", "user.email", "test@example.invalid"});
  // Overrides a hooks folder set in the user's own git configuration, whose hooks would otherwise
  // run on these commits.
  git({"config", "core.hooksPath", ".git/hooks"});
  std::vector<command::Command> commands;
  add_git_merge_commands(commands, change_lock_);
  auto made = command::CommandTable::build(std::move(commands));
  EXPECT_TRUE(made) << made.error().text();
  if (made) table_.emplace(std::move(*made));
}

std::string MergeRepo::git(const std::vector<std::string>& args) const {
  // Qualified because a plain git would name this member again.
  return testing::git(root_, args);
}

void MergeRepo::write(const std::string& path, const std::string& bytes) const {
  fs::create_directories((root_ / path).parent_path());
  quorvel::testing::write_file(root_ / path, bytes);
}

std::string MergeRepo::read(const std::string& path) const {
  return quorvel::testing::read_file(root_ / path);
}

void MergeRepo::commit_all(const std::string& message) const {
  git({"add", "-A"});
  git({"commit", "-q", "-m", message});
}

std::string MergeRepo::oid(const std::string& name) const {
  return trimmed(git({"rev-parse", name}));
}

void MergeRepo::diverge(const std::string& path, const std::string& base,
                        const std::string& main_bytes, const std::string& topic_bytes) const {
  write(path, base);
  commit_all("base " + path);
  // -B moves an existing topic to the new base commit, so diverge can be called again for another
  // path. Both versions must differ from base, or git has nothing to commit and fails.
  git({"checkout", "-q", "-B", "topic"});
  write(path, topic_bytes);
  commit_all("topic " + path);
  git({"checkout", "-q", "main"});
  write(path, main_bytes);
  commit_all("main " + path);
}

MergeRepo::Reply MergeRepo::call(const std::string& name, nlohmann::ordered_json args) {
  if (!args.contains("cwd")) args["cwd"] = root_.string();
  quorvel::testing::ReplyBox box;
  EXPECT_TRUE(table_->dispatch(quorvel::testing::make_call(name, args, &app_, box.reply())));
  if (!box.wait_for(1, std::chrono::seconds(60))) return {false, "no reply"};
  const auto value = box.replies().at(0).value;
  return {value.ok, value.text};
}

nlohmann::ordered_json MergeRepo::state() {
  auto reply = call("git_merge_state", {});
  EXPECT_TRUE(reply.ok) << reply.text;
  // An error text need not be JSON, so a failure gives an empty object instead of a parse.
  return reply.ok ? reply.json() : nlohmann::ordered_json::object();
}

MergeRepo::Reply MergeRepo::begin(const std::string& target) {
  return call("git_merge_begin",
              {{"revision", revision()}, {"target", target}, {"targetOid", oid(target)}});
}

std::vector<fs::path> MergeRepo::backups() const {
  std::vector<fs::path> found;
  const auto folder = git_dir() / "quorvel-merge-backups";
  // Iterating a missing folder would throw; no folder simply means no backups.
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

std::vector<fs::path> MergeRepo::retired_indexes() const {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(git_dir())) {
    if (entry.path().filename().string().starts_with("quorvel-retired-index-"))
      found.push_back(entry.path());
  }
  return found;
}

}  // namespace quorvel::git::testing
