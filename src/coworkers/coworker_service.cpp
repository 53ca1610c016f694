/*
 * Decides whether a project may use coworkers and hands out its cloud client, along with the id,
 * path and error helpers for the commands. coworker_client goes through check_coworker_service,
 * which answers from a cache shared by the whole process or sends one health request and stores
 * the outcome. The lock is released between looking up and storing, so two threads that miss
 * together may each send a request.
 */
#include "coworkers/coworker_service.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "sandbox/cloudflare/baseline_push.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::coworkers {
namespace {

struct Availability {
  bool available = false;
  Clock::MonotonicTime stored_at;
};

// One entry per project path text; a handful of projects, so unbounded.
struct AvailabilityCache {
  std::mutex mutex;
  // The transparent std::less<> lets find take a string_view without building a string.
  std::map<std::string, Availability, std::less<>> entries;
};

AvailabilityCache& availability_cache() {
  static AvailabilityCache cache;
  return cache;
}

std::optional<bool> remembered(std::string_view project, const Clock& clock) {
  auto& cache = availability_cache();
  std::lock_guard lock(cache.mutex);
  const auto found = cache.entries.find(project);
  if (found == cache.entries.end()) return std::nullopt;
  // At 299 s the answer still counts, at exactly 300 s it does not. The old entry stays until
  // remember overwrites it.
  if (clock.monotonic_now() - found->second.stored_at >= kAvailabilityLifetime) return std::nullopt;
  return found->second.available;
}

void remember(std::string_view project, bool available, const Clock& clock) {
  auto& cache = availability_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries[std::string(project)] = {available, clock.monotonic_now()};
}

// A non-negative whole number other than 0, written without fraction.
bool offers_coworkers(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto found = reply.find("coworkers");
  if (found == reply.end()) return false;
  // The parser stores non-negative whole numbers as unsigned; the signed case below serves values
  // built in code. 1.0 is neither and gives false.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() > 0;
  if (found->is_number_integer()) return found->get<std::int64_t>() > 0;
  return false;
}

bool is_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

Result<bool> check_coworker_service(std::string_view project, const CoworkerEnv& env) {
  if (auto known = remembered(project, *env.clock)) return *known;
  // A failure here or in the request returns before remember, so the next call asks again.
  const auto client = QV_TRY(sandbox::cloud_sandbox_client_for_project(project, env.cloud));
  const auto reply = QV_TRY(sandbox::send_cloud_request(client, "GET", "/v1/health"));
  const bool available = offers_coworkers(reply);
  remember(project, available, *env.clock);
  return available;
}

void forget_coworker_availability() {
  auto& cache = availability_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.clear();
}

Result<sandbox::CloudSandboxClient> coworker_client(std::string_view project,
                                                    const CoworkerEnv& env) {
  // A "no" is remembered as well, so a workspace that gains coworkers may be refused for up to 300
  // s more.
  if (!QV_TRY(check_coworker_service(project, env))) return fail(std::string(kNotOffered));
  return sandbox::cloud_sandbox_client_for_project(project, env.cloud);
}

bool is_coworker_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (const char c : text)
    if (!is_id_character(c)) return false;
  return true;
}

Result<void> check_coworker_id(std::string_view text) {
  if (!is_coworker_id(text)) return fail(std::string(kNotACoworkerId));
  return ok();
}

std::string canonical_project_path(std::string_view path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(path)), error);
  // A path that does not exist ends here, without an exception.
  if (error) return std::string(path);
  return resolved.string();
}

std::string project_key_for(const sandbox::CloudSandboxClient& client, std::string_view project) {
  const std::string workspace = client.vault.value_or("dev");
  // A folder reached through a symbolic link gets the same key as its real path, while the
  // availability cache goes by the text as given.
  return sandbox::cloud_project_key(workspace, canonical_project_path(project));
}

Error unreadable_reply(std::string_view what, const Error& reason) {
  return Error::with_cause(fmt::format("zuf sent a {} quorvel could not read", what), reason);
}

}  // namespace quorvel::coworkers
