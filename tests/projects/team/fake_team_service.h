// The fake team service of tests/fakes/team_service as a child on loopback
// that ends when its input closes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/process/child.h"
#include "testing/temp_dir.h"

namespace quorvel::projects {

class FakeTeamService {
 public:
  FakeTeamService() {
    using namespace std::chrono_literals;
    process::Command command("python3");
    command.args({(quorvel::testing::source_dir() / "tests/fakes/team_service/server.py").string()})
        .standard_input(process::Stdio::pipe)
        .standard_error(process::Stdio::null);
    child_.emplace(std::move(process::spawn(command).value()));
    // Held open for as long as the fake lives, because the child ends when this pipe closes.
    input_ = child_->take_stdin();
    auto line = child_->take_stdout()->read_line().value();
    EXPECT_TRUE(line && line->starts_with("PORT ")) << line.value_or("");
    base_ = "http://127.0.0.1:" + line->substr(5);
  }
  ~FakeTeamService() {
    using namespace std::chrono_literals;
    // Closing the input asks the child to end by itself. If it is still running after five
    // seconds, or the wait fails, its whole process group is killed, so no server outlives the
    // test.
    input_->close();
    if (!child_->wait_for(5s).value_or(std::nullopt)) (void)child_->kill_group();
  }
  FakeTeamService(const FakeTeamService&) = delete;
  FakeTeamService& operator=(const FakeTeamService&) = delete;

  const std::string& base() const { return base_; }
  std::string url(const std::string& path) const { return base_ + path; }

 private:
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::string base_;
};

}  // namespace quorvel::projects
