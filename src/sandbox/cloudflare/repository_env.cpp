/*
 * Reads the variables a repository's sandbox file declares and sorts them into accepted ones and
 * refused ones with a reason. read_repository_sandbox_env decodes and parses the file, then puts
 * each name and value through refusal, which checks the name first, then the value, then the
 * count. A file of the wrong shape sets a problem and yields no variables, while one bad entry
 * costs only itself. The log function reports refused entries by name and reason, never by value.
 */
#include "sandbox/cloudflare/repository_env.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "sandbox/store/sandbox_locks.h"

namespace quorvel::sandbox {
namespace {

// Accepts ASCII letters, digits and underscores with no digit first: A9 passes, 9A and the empty
// name do not. The spelled-out ranges keep the result independent of the locale.
bool is_shell_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

std::string upper(std::string_view name) {
  std::string out(name);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects a name already in upper case, since the comparisons are exact; refusal passes its folded
// copy, so Path is caught as PATH.
bool sandbox_sets(const std::string& name) {
  static constexpr std::string_view kNames[] = {
      "HOME",       "PATH",        "USER",        "PWD",          "IFS",
      "ENV",        "SHELL",       "TMPDIR",      "OLDPWD",       "BASH_ENV",
      "CARGO_HOME", "RUSTUP_HOME", "BUN_INSTALL", "NODE_OPTIONS", "PROMPT_COMMAND"};
  for (const auto known : kNames)
    if (name == known) return true;
  return name.starts_with("LD_") || name.starts_with("DYLD_") || name.starts_with("XDG_");
}

bool names_a_credential(const std::string& name) {
  for (const std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"})
    if (name.find(word) != std::string::npos) return true;
  // AUTH counts only as a whole part between underscores, so NPM_AUTH matches and GIT_AUTHOR_NAME
  // does not. The words above match anywhere, so MONKEY is refused for its KEY.
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find('_', start);
    if (std::string_view(name).substr(start, end - start) == "AUTH") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return name.find("COOKIE") != std::string::npos;
}

// Gives the first reason that applies, or none when the variable may be sent. The views point at
// string literals, so they stay valid after the return.
std::optional<std::string_view> refusal(std::string_view name, const nlohmann::json& value,
                                        std::size_t accepted) {
  if (!is_shell_name(name)) return "not a shell variable name";
  if (name.starts_with("PI_")) return "a name pi's session sets for each command";
  const auto loud = upper(name);
  if (sandbox_sets(loud)) return "a name the sandbox sets itself";
  if (loud.starts_with("QUORVEL_") || loud.starts_with("ANTHROPIC") || loud.starts_with("OPENAI"))
    return "a name quorvel keeps for itself";
  if (loud == "GIT_CONFIG_COUNT" || loud.starts_with("GIT_CONFIG_KEY_") ||
      loud.starts_with("GIT_CONFIG_VALUE_"))
    return "one of git's numbered config names, which go only as a set";
  if (names_a_credential(loud)) return "a credential's name";
  if (!value.is_string()) return "not given a string";
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() > kLongestDeclaredValue) return "longer than 4,096 bytes";
  if (text.find('\0') != std::string::npos) return "given a NUL character";
  // Tested last, so an entry bad in itself gets its own reason, and refused entries use up none of
  // the 64 places.
  if (accepted >= kMostDeclaredNames) return "past the 64 names a repository may declare";
  return std::nullopt;
}

}  // namespace

DeclaredEnv read_repository_sandbox_env(const FileTree& tree) {
  DeclaredEnv env;
  const auto file = tree.find(std::string(kRepositorySandboxFile));
  if (file == tree.end()) return env;
  const auto bytes = hash::base64_decode(file->second.data);
  // Bytes that do not decode become empty text, which fails to parse like other malformed JSON;
  // the false argument makes the parser return a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(bytes ? *bytes : std::string(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    env.problem = "is not a JSON object";
    return env;
  }
  const auto declared = parsed.find("env");
  if (declared == parsed.end()) return env;
  if (!declared->is_object()) {
    env.problem = "has an `env` that is not an object of names to strings";
    return env;
  }
  // nlohmann's object keeps its names in byte order, the last of duplicates.
  for (const auto& [name, value] : declared->items()) {
    if (auto reason = refusal(name, value, env.accepted.size())) {
      env.refused.emplace_back(name, std::string(*reason));
      continue;
    }
    env.accepted.emplace(name, value.get<std::string>());
  }
  return env;
}

void log_repository_sandbox_env(std::string_view session_id, const DeclaredEnv& env) {
  if (env.problem)
    log::warn(kSandboxLogTarget,
              "sandbox {}: .quorvel/sandbox.json {}, so no variable it declares is sent",
              session_id, *env.problem);
  if (env.refused.empty()) return;
  std::vector<std::string> items;
  // With 11 refused names the line holds eight items and then "and 3 more".
  for (std::size_t i = 0; i < env.refused.size() && i < 8; ++i)
    items.push_back(
        fmt::format("{} ({})", text::take_chars(env.refused[i].first, 64), env.refused[i].second));
  if (env.refused.size() > 8) items.push_back(fmt::format("and {} more", env.refused.size() - 8));
  log::warn(kSandboxLogTarget,
            "sandbox {}: .quorvel/sandbox.json declares variables its commands will not get: {}",
            session_id, fmt::join(items, ", "));
}

}  // namespace quorvel::sandbox
