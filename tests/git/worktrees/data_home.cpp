// The application data directory is remembered for the life of a process:
// every test of this binary shares one temporary folder as QUORVEL_HOME.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "testing/temp_dir.h"

namespace {

class DataHome : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<quorvel::testing::TempDir>();
    ::setenv("QUORVEL_HOME", (home_->path() / "data").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<quorvel::testing::TempDir> home_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new DataHome);

}  // namespace
