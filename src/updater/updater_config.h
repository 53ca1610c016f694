// The updater's configuration: the "updater" section of the built-in
// configuration's plugin settings, read once at start and kept in
// `UpdaterState`, which every check, download and install reads.
//
// Threads: the reader is pure; `UpdaterState` never changes after start and
// may be read from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/shell/shell.h"

namespace quorvel::updater {

struct WindowsConfig {
  std::vector<std::string> installer_args;
  std::string install_mode = "passive";  // "basicUi", "quiet" or "passive"
};

struct Config {
  bool dangerous_insecure_transport_protocol = false;
  // Kept but without effect: the client always verifies chain and host name.
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  std::optional<WindowsConfig> windows;
};

// Both spellings of each key ("allowDowngrades", "allow-downgrades");
// unknown keys are ignored; a key given twice, a missing `pubkey`, a value of
// the wrong type and an endpoint that is not https (unless insecure transport
// is on) fail with their sentences.
Result<Config> read_updater_config(const nlohmann::ordered_json& section);

// The https rule for feed addresses, shared with the application's check.
Result<void> check_endpoint_scheme(const Config& config, std::string_view url);

// The updater's managed state.
struct UpdaterState {
  Config config;
  // PEM certificates trusted for the feed and its downloads in place of the
  // system's store; unset in the application. Tests point it at the loopback
  // feed's own authority.
  std::optional<std::filesystem::path> trust_file;
  // How long a download may go without a byte before it is given up.
  std::chrono::milliseconds download_silence_limit{std::chrono::seconds(60)};
};

}  // namespace quorvel::updater

namespace quorvel::shell {
template <>
struct StateName<updater::UpdaterState> {
  static constexpr std::string_view value = "qib_lib::updater::UpdaterState";
};
}  // namespace quorvel::shell
