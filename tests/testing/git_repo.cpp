#include "testing/git_repo.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quorvel::testing {

Result<process::Output> run_git_in(const std::filesystem::path& dir,
                                   const std::vector<std::string>& args,
                                   const GitOptions& options) {
  process::Command command("/usr/bin/git");
  command.current_dir(dir).args(args).env("GIT_CONFIG_NOSYSTEM", "1");
  if (options.identity) {
    command.env("GIT_AUTHOR_NAME", options.identity->name)
        .env("GIT_AUTHOR_EMAIL", options.identity->email)
        .env("GIT_COMMITTER_NAME", options.identity->name)
        .env("GIT_COMMITTER_EMAIL", options.identity->email);
  }
  for (const auto& [name, value] : options.env) command.env(name, value);
  process::RunOptions run;
  if (!options.input.empty()) run.input = options.input;
  return process::run(std::move(command), run);
}

std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const GitOptions& options) {
  auto output = run_git_in(dir, args, options);
  EXPECT_TRUE(output && output->success())
      << "git " << (args.empty() ? "" : args.front()) << " in " << dir.string() << ": "
      << (output ? output->standard_error : output.error().chain());
  return output ? output->standard_output : std::string();
}

std::string git_line(const std::filesystem::path& dir, const std::vector<std::string>& args,
                     const GitOptions& options) {
  std::string out = git(dir, args, options);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void init_git_repository(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  write_file(dir / "a.txt", "a\n");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "first"});
}

}  // namespace quorvel::testing
