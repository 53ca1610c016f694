// The application's own folders under the XDG base directories:
//   log folder     $XDG_STATE_HOME/com.pelgra.quorvel/logs  (~/.local/state/...)
//   config folder  $XDG_CONFIG_HOME/com.pelgra.quorvel      (~/.config/...)
//   cache folder   $XDG_CACHE_HOME/com.pelgra.quorvel       (~/.cache/...)
// A relative XDG value is ignored, as the XDG rules say. The application's
// data folder is not here: it is `QUORVEL_HOME` or "~/.quorvel", owned by
// the store. A plain value; any thread may use it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_data_dir.h"
#include "base/result.h"

namespace quorvel::shell {

inline constexpr std::string_view kIdentifier = kAppIdentifier;

class Paths {
 public:
  // Reads one environment variable; empty when it is unset.
  using Environment = std::function<std::optional<std::string>(std::string_view)>;
  static std::optional<std::string> process_environment(std::string_view name);

  explicit Paths(std::string identifier = std::string(kIdentifier),
                 Environment environment = process_environment);

  Result<std::filesystem::path> log_dir() const;
  Result<std::filesystem::path> config_dir() const;
  Result<std::filesystem::path> cache_dir() const;
  std::filesystem::path temp_dir() const;

 private:
  Result<std::filesystem::path> base(std::string_view variable, std::string_view fallback,
                                     std::string_view what) const;
  std::string identifier_;
  Environment environment_;
};

}  // namespace quorvel::shell
