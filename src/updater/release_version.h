// Release versions: semantic versions read after any leading "v" characters,
// their canonical text, and the ordering the updater decides updates by
// (major, minor, patch; a pre-release below its release; identifiers one by
// one, numeric below alphanumeric; then the build metadata the same way,
// where numbers that differ only in leading zeros order by their length).
//
// Threads: pure functions; any thread.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace quorvel::updater {

using Version = config::SemanticVersion;

// Leading "v" characters removed, then a strict semantic version.
std::optional<Version> read_release_version(std::string_view text);
std::string version_text(const Version& version);
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace quorvel::updater
