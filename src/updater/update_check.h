// Asking the update feed: the builder that turns the configuration into an
// updater, the check that asks each endpoint in turn and reads its release
// manifest, and the `Update` record that the download, the signature test
// and the installation work from.
//
// A manifest is one JSON object: "version" (or "name"), optional "notes" and
// "pub_date", and either "platforms" (platform key -> {"url", "signature"})
// or a top-level "url" and "signature". This build's platform keys are
// "linux-x86_64-tar" and then "linux-x86_64".
//
// Threads: `check_for_update` blocks its caller on the network; it shares
// nothing, so checks may run side by side.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "updater/release_version.h"
#include "updater/updater_config.h"

namespace quorvel::updater {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The largest manifest body a check reads.
inline constexpr std::size_t kManifestLimit = 1 << 20;

struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // RFC 3339, as the feed wrote it
  std::optional<std::string> body;  // the release notes
  std::string download_url;
  std::string signature;
  nlohmann::json raw_json;  // keys in ascending byte order
  std::string target;
  Config config;
  Headers headers;
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<std::string> proxy;
  std::optional<std::filesystem::path> trust_file;
};

// Whether `release` is an update for `current`.
using VersionComparator = std::function<bool(const Version& current, const Version& release)>;

struct UpdaterBuilder {
  Version current_version;
  Config config;
  std::optional<std::vector<std::string>> endpoints;
  Headers headers;
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<std::string> target;
  std::optional<std::string> proxy;
  VersionComparator comparator;
  std::optional<std::filesystem::path> trust_file;
};

struct Updater {
  UpdaterBuilder settings;
  std::vector<std::string> endpoints;  // never empty
};

// Any difference in a part of the version (downgrades included).
bool versions_differ(const Version& current, const Version& release);

Result<Updater> build_updater(UpdaterBuilder builder);
// None when the feed offers nothing to install.
Result<std::optional<Update>> check_for_update(const Updater& updater);

// An RFC 3339 time as the interface is given it: the fraction without its
// trailing zeros, "Z" for a zero offset.
std::string rfc3339_text(std::string_view time);

// The user agent of every updater request.
std::string updater_user_agent();

}  // namespace quorvel::updater
