// Sends the program's log to a file in a temporary folder for one test, so
// the test can read what was logged.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace quorvel::testing {

class LogCapture {
 public:
  LogCapture() { EXPECT_TRUE(log::init_logging(folder_.path()).has_value()); }
  ~LogCapture() { log::shutdown(); }

  std::string text() {
    log::flush();
    return read_file(log::log_file_path());
  }
  bool contains(const std::string& piece) { return text().find(piece) != std::string::npos; }

 private:
  TempDir folder_;
};

}  // namespace quorvel::testing
