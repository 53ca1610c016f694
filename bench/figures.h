// What the side-by-side benchmarks print their figures with: medians, the
// machine's load, and a private folder under TMPDIR for their files.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::bench {

// The middle value (the upper of the two middle ones); 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The three load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// A new folder "{prefix}-XXXXXX" under TMPDIR (else /tmp); none, said on
// standard output, when it cannot be made.
inline std::optional<std::filesystem::path> temporary_folder(const std::string& prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern =
      (std::filesystem::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print("no temporary folder under {}\n", pattern);
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

}  // namespace quorvel::bench
