// Which changed files are tests, and the test code a unified diff adds to
// them (or to Rust sources inside their test attributes): at most four
// files, each entry bounded, kept only when it holds a test or assertion
// line. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/records/record_json.h"

namespace quorvel::workflow::stages {

bool looks_like_test_file(std::string_view path);

// (path, added text) per taken file, in the order their first line counted.
std::vector<TextPair> collect_added_tests(std::string_view diff,
                                          const std::vector<std::string>& paths);

}  // namespace quorvel::workflow::stages
