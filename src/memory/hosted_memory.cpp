#include "memory/hosted_memory.h"

#include <fmt/format.h>

#include "base/app_data_dir.h"
#include "base/hash.h"
#include "base/log.h"
#include "memory/legacy_import.h"
#include "projects/team/team_service_http.h"
#include "projects/team/team_service_urls.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string_view refusal_message(long status) {
  switch (status) {
    case 400:
    case 422:
      return "zuf refused this memory input. Check the path, revision and content; memory must "
             "not contain secrets.";
    case 401:
      return kReconnectForMemory;
    case 403:
      return "This member cannot perform that memory operation in this workspace.";
    case 404:
      return "The requested memory file does not exist.";
    case 413:
      return "Memory hit a size limit: MEMORY.md is at most 8 KiB and any other file 64 KiB, a "
             "file links at most 256 pages, and the repository holds at most 256 files and 2 "
             "MiB. Keep MEMORY.md to short context and links, and extend an existing topic "
             "before adding one. Local legacy notes remain intact.";
    default:
      return "Workspace memory is temporarily unavailable. Local notes remain intact.";
  }
}

std::optional<std::string> error_code(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

bool writes(const Json& body) {
  if (!body.is_object()) return false;
  auto operation = body.find("operation");
  return operation != body.end() && (*operation == "write" || *operation == "append");
}

std::shared_future<harness::HostedMemory::Outcome> published(harness::HostedMemory::Outcome value) {
  std::promise<harness::HostedMemory::Outcome> promise;
  promise.set_value(std::move(value));
  return promise.get_future().share();
}

std::mutex installed_mutex;
std::shared_ptr<HostedMemoryClient> installed_client;

}  // namespace

Json memory_refusal(long status, const Json& answer) {
  if (status == 409) {
    const bool mutation = error_code(answer) == "mutation_conflict";
    Json revision = nullptr;
    if (answer.is_object()) {
      if (auto found = answer.find("revision"); found != answer.end()) revision = *found;
    }
    return Json{
        {"error",
         {{"code", mutation ? "mutation_conflict" : "memory_conflict"},
          {"message",
           mutation ? "That mutationId already identifies a different edit. Retry the original "
                      "request unchanged, or read current memory before making a new edit with "
                      "a new mutationId."
                    : "Memory changed concurrently. Read the latest revision, merge your change "
                      "and retry with a new mutationId."}}},
        {"revision", std::move(revision)}};
  }
  return Json{{"error",
               {{"code", fmt::format("memory_{}", status)},
                {"message", std::string(refusal_message(status))}}}};
}

Result<Json> send_memory_query(const projects::NimbraConnection& connection, std::string_view key,
                               const std::optional<Json>& body, const MemoryTimeLimits& limits) {
  auto url = QV_TRY(projects::nimbra_vault_url(connection.base_url, connection.corpus_id,
                                               body ? "memory/query" : "memory"));
  http::Request request;
  request.method = body ? "POST" : "GET";
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", key));
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump();
  }
  request.time_limit = body && writes(*body) ? limits.write : limits.query;
  request.body_limit = kMemoryAnswerLimit;
  // Only an answer without a head is unreachable; a body that is too long or
  // breaks off is an unreadable answer, which the reader below reports.
  auto response = projects::send_team_request(request);
  if (!response) return fail(std::string(kMemoryServiceUnreachable));
  auto parsed = projects::read_body_limited(*response, kMemoryAnswerLimit);
  if (!parsed) return fail(std::string(kMemoryUnreadable));
  Json answer(std::move(*parsed));
  if (response->status >= 200 && response->status <= 299) return answer;
  return memory_refusal(response->status, answer);
}

std::string memory_key_fingerprint(const projects::NimbraConnection& connection,
                                   std::string_view key) {
  return hash::sha256_hex(
      fmt::format("{}\n{}\n{}", connection.base_url, connection.corpus_id, key));
}

HostedMemoryClient::HostedMemoryClient(Options options)
    : env_(projects::resolved_workspace_env(std::move(options.env))),
      spawn_(std::move(options.spawn)),
      clock_(std::move(options.clock)),
      limits_(options.limits) {}

Result<Json> HostedMemoryClient::hosted_memory_request(std::string_view workspace_id,
                                                       const Json& body) {
  return hosted_memory_request(workspace_id, body, limits_);
}

Result<Json> HostedMemoryClient::hosted_memory_request(std::string_view workspace_id,
                                                       const Json& body,
                                                       const MemoryTimeLimits& limits) {
  const auto workspace = QV_TRY(projects::find_workspace(env_, workspace_id));
  if (!workspace.nimbra) return fail(std::string(kNoMemoryConnection));
  auto key = QV_TRY(projects::workspace_credentials(
      env_, workspace_id, projects::connection_key_name(*workspace.nimbra)));
  if (!key) return fail(std::string(kReconnectForMemory));
  const bool write = writes(body);
  if (write) invalidate_memory_snapshot(workspace_id);
  auto answer = send_memory_query(*workspace.nimbra, *key, body, limits);
  if (write) invalidate_memory_snapshot(workspace_id);
  return answer;
}

std::optional<MemoryAccessState> HostedMemoryClient::resolve_memory_access(
    const projects::Workspace& workspace) {
  if (!workspace.nimbra) return std::nullopt;
  auto key = projects::workspace_credentials(env_, workspace.id,
                                             projects::connection_key_name(*workspace.nimbra));
  if (!key || !*key) return MemoryAccessState{MemoryNoToken{}};
  std::string fingerprint = memory_key_fingerprint(*workspace.nimbra, **key);
  return MemoryAccessState{
      MemoryAccess{*workspace.nimbra, std::move(**key), std::move(fingerprint)}};
}

std::optional<Json> HostedMemoryClient::cached_memory_snapshot(std::string_view workspace_id,
                                                               std::string_view fingerprint) {
  std::optional<Snapshot> copy;
  {
    std::lock_guard lock(mutex_);
    copy = entries_[std::string(workspace_id)].snapshot;
  }
  if (!copy || copy->fingerprint != fingerprint ||
      clock_->monotonic_now() - copy->taken >= kSnapshotFreshFor)
    return std::nullopt;
  return std::move(copy->answer);
}

std::shared_future<harness::HostedMemory::Outcome> HostedMemoryClient::start_memory_snapshot_load(
    std::string_view workspace_id, const MemoryAccess& access) {
  auto channel = std::make_shared<std::promise<Outcome>>();
  std::uint64_t load = 0;
  std::uint64_t generation = 0;
  std::shared_future<Outcome> result;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[std::string(workspace_id)];
    if (entry.in_flight && entry.in_flight->fingerprint == access.fingerprint)
      return entry.in_flight->result;
    result = channel->get_future().share();
    load = ++next_load_;
    entry.in_flight = InFlight{access.fingerprint, result, load};
    generation = entry.generation;
  }
  auto task = [self = shared_from_this(), id = std::string(workspace_id), access, channel, load,
               generation] { self->load_snapshot(id, access, channel, load, generation); };
  if (!spawn_ || !spawn_(task)) {
    {
      std::lock_guard lock(mutex_);
      Entry& entry = entries_[std::string(workspace_id)];
      if (entry.in_flight && entry.in_flight->id == load) entry.in_flight.reset();
    }
    channel->set_value(std::string(kSnapshotUnreachable));
  }
  return result;
}

void HostedMemoryClient::load_snapshot(std::string workspace_id, MemoryAccess access,
                                       std::shared_ptr<std::promise<Outcome>> channel,
                                       std::uint64_t load, std::uint64_t generation) {
  auto answer = send_memory_query(access.connection, access.key, std::nullopt, limits_);
  Outcome value;
  if (!answer) {
    value = std::string(kSnapshotUnreachable);
  } else if (auto repositories = answer->is_object() ? answer->find("repositories") : answer->end();
             answer->is_object() && repositories != answer->end() && repositories->is_array()) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[workspace_id];
    if (entry.generation == generation)
      entry.snapshot = Snapshot{access.fingerprint, clock_->monotonic_now(), *answer};
    value = *answer;
  } else if (auto code = error_code(*answer)) {
    value = std::string(*code == "memory_410" ? kSnapshotSignedOut : kSnapshotRefused);
  } else {
    value = std::string(kSnapshotBadReply);
  }
  {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[workspace_id];
    if (entry.in_flight && entry.in_flight->id == load) entry.in_flight.reset();
  }
  channel->set_value(std::move(value));
}

void HostedMemoryClient::invalidate_memory_snapshot(std::string_view workspace_id) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[std::string(workspace_id)];
  ++entry.generation;
  entry.snapshot.reset();
  entry.in_flight.reset();
}

void HostedMemoryClient::prefetch_workspace_memory(std::string_view project_path) {
  auto workspace_id = projects::workspace_id_of_project(env_, project_path);
  if (!workspace_id) return;
  auto workspace = projects::find_workspace(env_, *workspace_id);
  if (!workspace) return;
  auto access = resolve_memory_access(*workspace);
  if (!access || !std::holds_alternative<MemoryAccess>(*access)) return;
  const auto& held = std::get<MemoryAccess>(*access);
  if (cached_memory_snapshot(workspace->id, held.fingerprint)) return;
  (void)start_memory_snapshot_load(workspace->id, held);
}

harness::HostedMemory::ImportState HostedMemoryClient::import_state(
    const projects::Workspace& workspace) {
  auto access = resolve_memory_access(workspace);
  if (!access) return NoHostedMemory{};
  if (std::holds_alternative<MemoryNoToken>(*access)) return NoToken{};
  return Fetch{std::get<MemoryAccess>(*access).fingerprint};
}

std::optional<Json> HostedMemoryClient::recent_state(std::string_view workspace_id,
                                                     std::string_view key) {
  return cached_memory_snapshot(workspace_id, key);
}

std::shared_future<harness::HostedMemory::Outcome> HostedMemoryClient::start_fetch(
    std::string_view workspace_id, std::string_view key) {
  // The launch holds only the fingerprint: the access is resolved again and
  // must still be the one it names.
  auto workspace = projects::find_workspace(env_, workspace_id);
  if (!workspace) return published(std::string(kSnapshotUnreachable));
  auto access = resolve_memory_access(*workspace);
  if (!access || !std::holds_alternative<MemoryAccess>(*access))
    return published(std::string(harness::kMemoryNoToken));
  const auto& held = std::get<MemoryAccess>(*access);
  if (held.fingerprint != key) return published(std::string(kSnapshotUnreachable));
  return start_memory_snapshot_load(workspace_id, held);
}

void HostedMemoryClient::start_legacy_import(
    std::string_view workspace_id, std::string_view project_path,
    const std::optional<std::string>& personal_repository) {
  auto home = app_data_dir();
  if (!home || !spawn_) return;
  (void)spawn_([self = shared_from_this(), home = std::move(*home), id = std::string(workspace_id),
                project = std::string(project_path), repository = personal_repository] {
    run_legacy_import(*self, home, id, project, repository);
  });
}

Json HostedMemoryClient::import_status(const fs::path& app_dir,
                                       std::string_view personal_repository,
                                       std::string_view project_path) {
  return memory_import_status_json(app_dir, personal_repository, project_path);
}

void install_memory_client(std::shared_ptr<HostedMemoryClient> client) {
  harness::install_hosted_memory(client);
  std::lock_guard lock(installed_mutex);
  installed_client = std::move(client);
}

std::shared_ptr<HostedMemoryClient> installed_memory_client() {
  std::lock_guard lock(installed_mutex);
  return installed_client;
}

}  // namespace quorvel::memory
