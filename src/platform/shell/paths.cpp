/*
 * Builds the folder paths of the application from environment variables, without creating or
 * checking anything on disk. The log, config and cache folders go through one lookup that tries
 * the XDG variable, then HOME, then fails. The variables are read anew on each call through the
 * stored reader, so a caller can supply its own.
 */
#include "platform/shell/paths.h"

#include <fmt/format.h>

#include <cstdlib>

namespace quorvel::shell {

std::optional<std::string> Paths::process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, so the name is copied
  // first.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

Paths::Paths(std::string identifier, Environment environment)
    : identifier_(std::move(identifier)), environment_(std::move(environment)) {}

Result<std::filesystem::path> Paths::base(std::string_view variable, std::string_view fallback,
                                          std::string_view what) const {
  auto value = environment_(variable);
  // The XDG rules ignore a relative value.
  if (value && !value->empty() && std::filesystem::path(*value).is_absolute()) {
    return std::filesystem::path(*value) / identifier_;
  }
  auto home = environment_("HOME");
  if (home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / fallback / identifier_;
  }
  return fail(fmt::format(
      "The home folder is unknown, so the application's {} folder cannot be found.", what));
}

Result<std::filesystem::path> Paths::log_dir() const {
  auto state = QV_TRY(base("XDG_STATE_HOME", ".local/state", "log"));
  return state / "logs";
}

Result<std::filesystem::path> Paths::config_dir() const {
  return base("XDG_CONFIG_HOME", ".config", "config");
}

Result<std::filesystem::path> Paths::cache_dir() const {
  return base("XDG_CACHE_HOME", ".cache", "cache");
}

std::filesystem::path Paths::temp_dir() const {
  auto value = environment_("TMPDIR");
  // An unset, empty or relative TMPDIR falls through to /tmp, so this lookup has no failure to
  // report.
  if (value && !value->empty() && std::filesystem::path(*value).is_absolute()) return *value;
  return "/tmp";
}

}  // namespace quorvel::shell
