#include "harness/child_environment.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "harness/locate_executables.h"
#include "harness/log_targets.h"
#include "harness/private_folder.h"

namespace quorvel::harness {
namespace {

std::mutex& agent_files_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> components(std::string_view folder) {
  std::vector<std::string> parts;
  if (!folder.empty() && folder.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= folder.size()) {
    auto slash = folder.find('/', start);
    auto part = folder.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> parent_of_absolute(std::string_view program) {
  std::filesystem::path path{std::string(program)};
  if (!path.is_absolute() || !path.has_parent_path()) return std::nullopt;
  return path.parent_path().string();
}

}  // namespace

ExecutableLocations ExecutableLocations::of_process() {
  ExecutableLocations found;
  ExecutableLocator& locator = process_locator();
  found.pi = locator.resolve_pi_binary();
  found.cached_pi = locator.cached_pi();
  found.cached_gh = locator.cached_gh();
  found.node_dir = locator.node_bin_dir();
  found.candidate_dirs = locator.candidate_bin_dirs();
  if (auto shipped = locator.shipped_pi()) {
    found.shipped_pi = shipped->pi;
    found.shipped_package_dir = shipped->package_dir;
    found.shipped_node = shipped->node;
  }
  return found;
}

bool same_folder(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::string agent_child_path(std::string_view program, const std::optional<std::string>& inherited,
                             const ExecutableLocations& found) {
  std::vector<std::string> entries;
  if (inherited) {
    std::size_t start = 0;
    while (true) {
      auto colon = inherited->find(':', start);
      entries.push_back(
          inherited->substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::vector<std::string> additions;
  if (auto folder = parent_of_absolute(program)) additions.push_back(*folder);
  if (found.cached_pi) {
    if (auto folder = parent_of_absolute(*found.cached_pi)) additions.push_back(*folder);
  }
  if (found.cached_gh) {
    if (auto folder = parent_of_absolute(found.cached_gh->string())) additions.push_back(*folder);
  }
  if (found.node_dir) additions.push_back(found.node_dir->string());
  for (const auto& folder : found.candidate_dirs) additions.push_back(folder.string());
  for (auto& addition : additions) {
    bool present = false;
    for (const auto& entry : entries) present = present || same_folder(entry, addition);
    if (!present) entries.push_back(std::move(addition));
  }
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].find(':') != std::string::npos)
      return text::to_valid_utf8(inherited.value_or(""));
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return text::to_valid_utf8(joined);
}

Result<std::filesystem::path> pi_agent_dir(const std::filesystem::path& app_dir) {
  auto dir = app_dir / kAgentDirName;
  QV_TRY_VOID(create_private_folder(dir));
  return dir;
}

Result<void> apply_retry_policy(const std::filesystem::path& agent_dir) {
  auto path = agent_dir / kPiSettingsFileName;
  auto stored = QV_TRY(read_state_file_bytes(path));
  std::string text = stored ? std::move(*stored) : std::string("{}");
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  if (!text::trim(text).empty()) {
    try {
      document = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& error) {
      return fail(
          Error::with_cause("pi's settings.json is not JSON", Error::message(error.what())));
    }
  }
  if (!document.is_object()) return fail("pi's settings.json is not an object");
  // A "retry" or "provider" of another kind, null included, is the user's own
  // and left alone.
  if (!document.contains("retry")) document["retry"] = nlohmann::ordered_json::object();
  auto& retry = document["retry"];
  if (!retry.is_object()) return ok();
  if (!retry.contains("provider")) retry["provider"] = nlohmann::ordered_json::object();
  auto& provider = retry["provider"];
  if (!provider.is_object()) return ok();
  bool inserted = false;
  if (!provider.contains("maxRetries")) {
    provider["maxRetries"] = 0;
    inserted = true;
  }
  if (!provider.contains("maxRetryDelayMs")) {
    provider["maxRetryDelayMs"] = 15000;
    inserted = true;
  }
  if (!inserted) return ok();
  return write_file_atomic(path, document.dump(2));
}

Result<process::Command> prepare_pi_child_env(const std::filesystem::path& app_dir,
                                              const ExecutableLocations& found,
                                              process::Environment base,
                                              const std::optional<WindowCapInputs>& window) {
  auto agent_dir = QV_TRY(pi_agent_dir(app_dir));
  if (window) {
    std::lock_guard lock(agent_files_lock());
    if (auto capped = apply_window_cap_if_changed(agent_dir, *window); !capped) {
      log::warn(kChildLogTarget, "[pi window cap] {}", capped.error().chain());
    }
  }
  {
    std::lock_guard lock(agent_files_lock());
    if (auto applied = apply_retry_policy(agent_dir); !applied) {
      log::warn(kChildLogTarget, "[pi retry policy] {}", applied.error().chain());
    }
  }
  bool shipped = found.shipped_pi && same_folder(found.pi, found.shipped_pi->string());
  process::Command command(shipped && found.shipped_node ? found.shipped_node->string() : found.pi);
  if (shipped && found.shipped_node) command.arg(found.pi);
  auto inherited_path = base.get("PATH");
  base.set("PATH", agent_child_path(found.pi, inherited_path, found));
  base.set("PI_CODING_AGENT_DIR", agent_dir.string());
  base.set("QUORVEL_PI_AUTH", (agent_dir / kAuthFileName).string());
  base.set("PI_SKIP_VERSION_CHECK", "1");
  base.remove("NODE_PATH");
  base.remove("NODE_OPTIONS");
  // pi compiles TypeScript extensions through a loader that keeps compiled
  // modules in a folder of the shared temporary folder, which another local
  // user may own: pi compiles them afresh instead of reading from there.
  base.set("JITI_FS_CACHE", "false");
  // pi's entry script turns on node's compile cache, which node keeps in the
  // shared temporary folder unless told where: each child keeps it in a
  // private folder of the application's data, or goes without.
  const auto compile_cache = app_dir / kNodeCompileCacheFolder;
  if (auto made = create_private_folder(compile_cache)) {
    base.set("NODE_COMPILE_CACHE", compile_cache.string());
  } else {
    log::warn(kChildLogTarget, "[pi] node's compile cache is off: {}", made.error().chain());
    base.remove("NODE_COMPILE_CACHE");
    base.set("NODE_DISABLE_COMPILE_CACHE", "1");
  }
  if (found.shipped_pi && found.shipped_package_dir && found.cached_pi &&
      same_folder(*found.cached_pi, found.shipped_pi->string())) {
    base.set("PI_PACKAGE_DIR", found.shipped_package_dir->string());
  }
  command.environment(std::move(base));
  return command;
}

}  // namespace quorvel::harness
