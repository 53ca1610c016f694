// The environment a child process gets: exactly the variables held here,
// nothing else. Start from `inherit()` (a copy of this process's environment
// at the time of the call) and scrub it, or from `empty()`. A plain value:
// copy it freely; one instance is not shared between threads while changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::process {

class Environment {
 public:
  // Reads this process's environment; another thread calling setenv at the
  // same moment is a fault of that thread (POSIX gives no lock for it).
  static Environment inherit();
  static Environment empty() { return Environment(); }

  Environment& set(std::string name, std::string value);
  Environment& remove(std::string_view name);
  // Removes every variable whose name starts with `prefix`.
  Environment& remove_if_prefix(std::string_view prefix);

  std::optional<std::string> get(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& variables() const { return variables_; }

  // "NAME=value" entries, sorted by name.
  std::vector<std::string> entries() const;

  bool operator==(const Environment&) const = default;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace quorvel::process
