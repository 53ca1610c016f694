// A data directory with one workspace connected to the fake team service
// (its memory routes), and a hosted memory client over it whose clock the
// test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "../projects/workspaces/workspace_fixture.h"
#include "fake_memory_service.h"
#include "memory/hosted_memory.h"
#include "platform/runtime/runtime.h"
#include "projects/workspaces/workspace_lookups.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::memory {

// The registry entry, the owner of /repo/app and the folder store_key writes to all use this id,
// so they have to change together.
inline constexpr std::string_view kWorkspace = "0190a4b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";

class HostedMemoryTest : public projects::WorkspaceTest {
 protected:
  // These values repeat what write_workspace puts in the registry, so an access built from
  // connection_ stands for the same connection a client finds on disk.
  HostedMemoryTest() {
    connection_.base_url = service_.base();
    connection_.organization_id = "org1";
    connection_.corpus_id = "c1";
    // Every test starts from the fake's own memory state.
    control({{"answers", nlohmann::json::array()}, {"delayMs", 0}});
  }
  // Replaces the whole registry. With false the team entry has no "nimbra" block, which is what
  // makes a workspace count as not connected; the owner of /repo/app is written either way.
  void write_workspace(bool connected) {
    nlohmann::ordered_json team{{"id", kWorkspace}, {"name", "Team"}};
    if (connected)
      team["nimbra"] = {{"baseUrl", service_.base()}, {"organizationId", "org1"},
                        {"corpusId", "c1"},           {"workspaceName", "Acme"},
                        {"corpusName", "Main"},       {"managementUrl", "https://m.example/w"}};
    nlohmann::ordered_json registry{
        {"workspaces", {{{"id", "personal"}, {"name", "Personal"}}, team}},
        {"owners", {{"/repo/app", kWorkspace}}}};
    write_registry(registry.dump());
  }
  // The entry's name is made of the service's base URL and the corpus id, so it must agree with
  // the block written by write_workspace or the key is not found. A failed ASSERT_TRUE ends this
  // helper but not the test that called it.
  void store_key(const std::string& key) {
    const std::filesystem::path file =
        dir() / "workspaces" / std::string(kWorkspace) / "credentials.json";
    std::filesystem::create_directories(file.parent_path());
    ASSERT_TRUE(
        projects::write_workspace_credentials(file, {{"nimbra@" + service_.base() + "/c1", key}}));
  }
  // Clients made by one test share its runtime and clock, so moving the clock reaches those that
  // already exist. The spawn function holds a pointer to the fixture, so a client must not run
  // tasks after the fixture is gone.
  std::shared_ptr<HostedMemoryClient> client(MemoryTimeLimits limits = {}) {
    HostedMemoryClient::Options options;
    options.limits = limits;
    options.env = env_;
    options.spawn = [this](std::function<void()> task) { return runtime_.spawn(std::move(task)); };
    options.clock = clock_;
    return std::make_shared<HostedMemoryClient>(std::move(options));
  }
  void control(const nlohmann::json& change) { script_memory(service_, change); }
  nlohmann::json requests() { return memory_requests(service_); }
  // Counts the recorded requests whose first element, the method, is GET; writes and other calls
  // are left out.
  std::size_t snapshot_requests() {
    std::size_t count = 0;
    for (const auto& r : requests()) count += r[0] == "GET" ? 1 : 0;
    return count;
  }
  MemoryAccess access(const std::string& key) {
    return MemoryAccess{connection_, key, memory_key_fingerprint(connection_, key)};
  }
  // Flattens an outcome to a string for easy comparison: a text stands for itself, a JSON value
  // becomes "answer" and anything else "none".
  static std::string kind(const harness::HostedMemory::Outcome& outcome) {
    if (const auto* text = std::get_if<std::string>(&outcome)) return *text;
    if (std::holds_alternative<nlohmann::json>(outcome)) return "answer";
    return "none";
  }

  projects::FakeTeamService service_;
  projects::NimbraConnection connection_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared last and so destroyed first, while the service and the clock that its tasks may use
  // still exist.
  runtime::Runtime runtime_;
};

}  // namespace quorvel::memory
