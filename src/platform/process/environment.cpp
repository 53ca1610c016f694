/*
 * Keeps a private set of environment variables, filled from this process's environment or built by
 * hand, and turns it back into "NAME=value" strings. Changes here do not touch the process's own
 * environment.
 */
#include "platform/process/environment.h"

#include <unistd.h>

extern char** environ;

namespace quorvel::process {

Environment Environment::inherit() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The first "=" splits the entry, so "A=b=c" gives A the value "b=c". Entries without a name
    // are skipped.
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // The first of duplicated names wins, as with getenv.
    environment.variables_.emplace(std::string(text.substr(0, equals)),
                                   std::string(text.substr(equals + 1)));
  }
  return environment;
}

Environment& Environment::set(std::string name, std::string value) {
  // Replaces an existing value, unlike the emplace in inherit, which keeps the first.
  variables_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

Environment& Environment::remove(std::string_view name) {
  if (auto found = variables_.find(name); found != variables_.end()) variables_.erase(found);
  return *this;
}

Environment& Environment::remove_if_prefix(std::string_view prefix) {
  std::erase_if(variables_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  return *this;
}

// Nothing means unset; a variable set to an empty value returns an empty string.
std::optional<std::string> Environment::get(std::string_view name) const {
  auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> result;
  result.reserve(variables_.size());
  for (const auto& [name, value] : variables_) result.push_back(name + "=" + value);
  return result;
}

}  // namespace quorvel::process
