// The application data directory is remembered for the life of a process:
// every test of this binary shares the process's test home.
#include <gtest/gtest.h>

#include "testing/test_home.h"

namespace {

class DataHome : public ::testing::Environment {
 public:
  void SetUp() override { (void)quorvel::testing::test_home(); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new DataHome);

}  // namespace
