/*
 * Checks when a key of the team service is revoked, forgotten or kept, against a fake service on
 * loopback. The tests write credential files for the personal workspace and for others, run one
 * revocation or a sweep, and then compare the requests the service recorded, the entries left in
 * the files and the log. The start of a key shows the answer it gets: "ok-" is confirmed, "down-"
 * fails with a 500, "gone-" is refused with a 401. Entry names hold the service address, and a
 * mark such as "#replaced-" or "#unclaimed-" decides which sweep takes them.
 */
#include "projects/team/key_bookkeeping.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../app/lifecycle/log_capture.h"
#include "../workspaces/workspace_fixture.h"
#include "base/ids.h"
#include "fake_team_service.h"
#include "platform/http/http_client.h"
#include "projects/team/team_service_http.h"
#include "projects/workspaces/workspace_storage.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class KeyBookkeepingTest : public WorkspaceTest {
 protected:
  // The DELETE requests the service has seen: (path, key).
  Pairs revocations() const {
    http::Request request;
    request.url = service_.url("/revocations");
    auto response = nimbra_http_client().send(request);
    EXPECT_TRUE(response);
    Pairs out;
    for (const auto& pair : nlohmann::json::parse(response->body)) {
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
  }
  // The keys in the order the service was asked about them, refused ones included, so a key listed
  // here may still be live.
  std::vector<std::string> revoked_keys() const {
    std::vector<std::string> out;
    for (const auto& [path, key] : revocations()) out.push_back(key);
    return out;
  }
  std::string name(const std::string& rest) const { return "nimbra@" + service_.base() + rest; }
  static WorkspaceCredentials read(const fs::path& path) {
    return read_workspace_credentials(path).value();
  }
  // Writes the list of known workspaces. A workspace folder whose id is left out of it counts as
  // orphaned in the launch sweep.
  void register_workspaces(const std::vector<std::string>& ids) const {
    nlohmann::json registry{{"workspaces", nlohmann::json::array()},
                            {"owners", nlohmann::json::object()}};
    for (const auto& id : ids) registry["workspaces"].push_back({{"id", id}, {"name", id}});
    write_registry(registry.dump());
  }
  // The folder of a workspace other than the personal one, whose credentials lie directly in
  // dir().
  fs::path storage(const std::string& id) const { return dir() / "workspaces" / id; }
  fs::path write_keys(const fs::path& folder, const WorkspaceCredentials& keys) const {
    fs::create_directories(folder);
    const fs::path file = folder / "credentials.json";
    EXPECT_TRUE(write_workspace_credentials(file, keys));
    return file;
  }

  // Each test gets a new fixture and with it a new service, so the record of requests starts
  // empty.
  FakeTeamService service_;
  quorvel::testing::LogCapture log_;
};

TEST_F(KeyBookkeepingTest, RevocationAnswersDecideWhetherTheKeyIsGone) {
  const struct {
    std::string base;
    std::string key;
    bool gone;
    std::string logged;
  } cases[] = {
      {service_.base(), "  ok-1\n", true, ""},
      // A refused key is not revoked; a key whose vault is gone no longer
      // works, but a 404 of the route (or one whose body cannot be read)
      // tells nothing of the key.
      {service_.base() + "/", "gone-1", false,
       "a zuf key was not revoked (401 Unauthorized); it stays on this computer"},
      {service_.base(), "vault-1", true, ""},
      {service_.base(), "route-1", false, "this zuf does not revoke keys from quorvel"},
      {service_.base(), "big-1", false, "this zuf does not revoke keys from quorvel"},
      {service_.base(), "down-1", false,
       "a zuf key was not revoked (500 Internal Server Error); it stays on this computer"},
      {"ftp://127.0.0.1/", "ok-2", false,
       "a zuf key was not revoked: Use an HTTPS zuf API URL without credentials or a query."},
      {"http://example.com", "ok-3", false, "Use an HTTPS zuf API URL"},
      {"http://127.0.0.1:1", "ok-4", false, "zuf was not reached to revoke a key ("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(revoke_device_key(c.base, c.key), c.gone) << c.key;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.contains(c.logged)) << c.key << "\n" << log_.text();
    }
  }
  // The key goes trimmed as a bearer token to the connect address of the
  // base's path; nothing is sent for an address that cannot be used.
  EXPECT_EQ(revocations().front(),
            (std::pair<std::string, std::string>("/v1/connect/device", "ok-1")));
  // Six of the nine keys arrive here. The addresses of ok-2 and ok-3 are turned down before
  // anything is sent, and ok-4 goes to port 1, where this service does not listen.
  EXPECT_EQ(revoked_keys(),
            (std::vector<std::string>{"ok-1", "gone-1", "vault-1", "route-1", "big-1", "down-1"}));
  // A path in the base is kept and its trailing slash does not double: "/team/" leads to
  // "/team/v1/connect/device".
  EXPECT_TRUE(revoke_device_key(service_.base() + "/team/", "ok-5"));
  EXPECT_EQ(revocations().back().first, "/team/v1/connect/device");
  // The three unusable addresses were logged while handling keys that start with "ok-", so the log
  // does hold lines in which a key could have shown up.
  EXPECT_EQ(log_.text().find("ok-"), std::string::npos) << "a key reached the log";
}

TEST(KeyNames, TheServiceAddressIsCutFromTheName) {
  const struct {
    std::string name;
    std::optional<std::string> address;
  } cases[] = {
      {"nimbra@https://z.example/api/c1", "https://z.example/api"},
      {"nimbra@https://z/c1#replaced-0a/b", "https://z"},
      {"nimbra@https://z/c1#unclaimed-9", "https://z"},
      {"nimbra@noslash", std::nullopt},
      {"nimbra@/c1", std::nullopt},
      {"nimbra@https://z/", std::nullopt},
      {"github@github.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_name_service_address(c.name), c.address) << c.name;
}

TEST_F(KeyBookkeepingTest, ReplacedKeysAreRevokedAndOnlyConfirmedOnesForgotten) {
  const fs::path file = write_keys(
      dir(), {
                 {name("/c1"), " ok-keep "},
                 {name("/c1#replaced-a"), "ok-keep"},  // holds the kept key: never revoked
                 {name("/c1#replaced-b"), "ok-old"},
                 {name("/c1#replaced-c"), "down-1"},    // refused: stays for a later try
                 {name("/c0#unclaimed-d"), "gone-1"},   // refused, not revoked: stays
                 {name("/c0#unclaimed-v"), "vault-1"},  // its vault is gone: forgotten
                 {name("/c2"), "  "},                   // blank: no key
                 {"nimbra@noslash", "ok-noslash"},
                 {"github@github.com", "ghp_token"},
             });
  // The result counts the keys that should be gone but are still live, here gone-1 and down-1. The
  // kept name protects its value too: " ok-keep " trimmed equals the key under "#replaced-a", and
  // revoking that one would end the key in use.
  EXPECT_EQ(revoke_replaced_keys(file, name("/c1")), 2u);
  // Requests follow the order of the entry names, so both "/c0" keys come before those of "/c1".
  EXPECT_EQ(revoked_keys(), (std::vector<std::string>{"gone-1", "vault-1", "ok-old", "down-1"}));
  const WorkspaceCredentials expected{{name("/c1"), " ok-keep "},
                                      {name("/c1#replaced-a"), "ok-keep"},
                                      {name("/c1#replaced-c"), "down-1"},
                                      {name("/c0#unclaimed-d"), "gone-1"},
                                      {name("/c2"), "  "},
                                      {"nimbra@noslash", "ok-noslash"},
                                      {"github@github.com", "ghp_token"}};
  EXPECT_EQ(read(file), expected);

  // Without a kept name every team-service key goes; only unclaimed ones
  // when asked for those.
  const fs::path other = write_keys(
      storage("x"),
      {{name("/c1"), "ok-live"}, {name("/c1#unclaimed-e"), "ok-spare"}, {"github@h", "t"}});
  // Zero means that nothing was left live, not that nothing was done: ok-spare was revoked and its
  // entry removed.
  EXPECT_EQ(revoke_unclaimed_keys(other), 0u);
  EXPECT_EQ(read(other), (WorkspaceCredentials{{name("/c1"), "ok-live"}, {"github@h", "t"}}));
  // With no name to keep, ok-live is revoked although it carries no mark. The github entry belongs
  // to another service and stays.
  EXPECT_EQ(revoke_replaced_keys(other, std::nullopt), 0u);
  EXPECT_EQ(read(other), (WorkspaceCredentials{{"github@h", "t"}}));

  quorvel::testing::write_file(other, "{not json");
  // A file that cannot be parsed counts as zero keys and is not rewritten, so whatever it holds is
  // not lost.
  EXPECT_EQ(revoke_replaced_keys(other, std::nullopt), 0u);
  EXPECT_TRUE(log_.contains("[nimbra] the replaced keys were not read: "));
  EXPECT_EQ(quorvel::testing::read_file(other), "{not json");
}

TEST_F(KeyBookkeepingTest, AMintedKeyThatCannotBeRevokedIsKeptWhereASweepFindsIt) {
  const std::string live = uuid_v7();
  register_workspaces({"personal", live});
  discard_minted_key(env_, service_.base() + "//", "corp", "ok-1", live);
  // The key was revoked at once, so there was nothing to store and no file was made.
  EXPECT_FALSE(fs::exists(dir() / "credentials.json"));

  discard_minted_key(env_, service_.base() + "//", "corp", " down-1 ", uuid_v7());  // gone
  // This workspace is still registered, so its key goes to its own folder. The key before it named
  // an unregistered workspace and went to the personal file instead.
  discard_minted_key(env_, service_.base(), "corp", "down-2", live);
  const auto personal = read(dir() / "credentials.json");
  // One entry only: ok-1 was revoked and down-2 is stored elsewhere.
  ASSERT_EQ(personal.size(), 1u);
  // The base was passed with two trailing slashes, yet the stored name has a single one before
  // "corp", so the address can be cut from it again.
  const std::string prefix = name("/corp#unclaimed-");
  const auto& [stored_name, key] = *personal.begin();
  EXPECT_TRUE(stored_name.starts_with(prefix)) << stored_name;
  const std::string id = stored_name.substr(prefix.size());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Stored without the spaces it was passed with.
  EXPECT_EQ(key, "down-1");
  EXPECT_EQ(read(storage(live) / "credentials.json").size(), 1u);

  // The sweep of the next launch tries them again.
  sweep_keys_at_launch(env_);
  EXPECT_TRUE(log_.contains("[nimbra] 2 zuf key(s) this computer no longer uses are still live"));
}

TEST_F(KeyBookkeepingTest, TheLaunchSweepRevokesUnclaimedKeysAndEveryKeyOfOrphanedFolders) {
  const std::string live = uuid_v7();
  const std::string orphan = uuid_v7();
  register_workspaces({"personal", live});
  // The workspace is registered, so the launch sweep takes only its unclaimed key. The live key
  // stays, and so does the replaced one.
  const fs::path live_file = write_keys(storage(live), {{name("/c1"), "ok-live"},
                                                        {name("/c1#replaced-a"), "ok-replaced"},
                                                        {name("/c1#unclaimed-b"), "ok-unclaimed"}});
  // The id is not registered, so every team-service key in the folder is tried, marked or not. The
  // one that fails keeps its entry for the next launch.
  const fs::path orphan_file = write_keys(
      storage(orphan),
      {{name("/c2"), "ok-orphan"}, {name("/c2#unclaimed-c"), "down-orphan"}, {"github@h", "t"}});
  // This folder is not registered either, but its name is not a generated id, and its key must
  // survive the sweep.
  const fs::path named_file = write_keys(storage("notes"), {{name("/c3"), "ok-notes"}});
  const fs::path personal_file = write_keys(
      dir(), {{name("/c4"), "ok-personal"}, {name("/c4#unclaimed-d"), "ok-personal-spare"}});
  // A file and a symbolic link in the folder are passed over.
  quorvel::testing::write_file(storage(uuid_v7()), "{}");
  // The link leads to the orphaned folder. If it were followed, down-orphan would be sent twice
  // and the list of keys below would have five entries.
  fs::create_directory_symlink(storage(orphan), storage(uuid_v7()));

  sweep_keys_at_launch(env_);
  auto keys = revoked_keys();
  // Sorted because a directory listing has no fixed order, so the folders may be visited in any
  // sequence.
  std::ranges::sort(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"down-orphan", "ok-orphan", "ok-personal-spare",
                                            "ok-unclaimed"}));
  EXPECT_EQ(read(live_file), (WorkspaceCredentials{{name("/c1"), "ok-live"},
                                                   {name("/c1#replaced-a"), "ok-replaced"}}));
  EXPECT_EQ(read(orphan_file),
            (WorkspaceCredentials{{name("/c2#unclaimed-c"), "down-orphan"}, {"github@h", "t"}}));
  EXPECT_EQ(read(named_file).size(), 1u);
  EXPECT_EQ(read(personal_file), (WorkspaceCredentials{{name("/c4"), "ok-personal"}}));
  EXPECT_TRUE(
      log_.contains("[nimbra] 1 zuf key(s) this computer no longer uses are still live; "
                    "revoke this computer from Members, or the next launch tries again"));

  // Without "workspaces.json" no folder counts as orphaned.
  fs::remove(registry_path());
  write_keys(storage(orphan), {{name("/c2"), "ok-kept"}, {name("/c2#unclaimed-f"), "ok-f"}});
  sweep_keys_at_launch(env_);
  EXPECT_EQ(read(orphan_file), (WorkspaceCredentials{{name("/c2"), "ok-kept"}}));
}

TEST_F(KeyBookkeepingTest, ARemovedWorkspaceLosesEveryKeyAndTheLiveOnesAreCounted) {
  const std::string gone = uuid_v7();
  // The removed workspace is already absent from the list when its keys are revoked; its folder
  // and credentials are still there.
  register_workspaces({"personal"});
  const fs::path file =
      write_keys(storage(gone),
                 {{name("/c1"), "ok-1"}, {name("/c1#replaced-a"), "down-1"}, {"github@h", "t"}});
  revoke_removed_workspace_keys(env_, gone);
  // The confirmed key is forgotten, while the failed one keeps its entry and is the one counted in
  // the log.
  EXPECT_EQ(read(file),
            (WorkspaceCredentials{{name("/c1#replaced-a"), "down-1"}, {"github@h", "t"}}));
  EXPECT_TRUE(
      log_.contains("[nimbra] 1 zuf key(s) of a removed workspace are still live; "
                    "revoke this computer from Members"));
  revoke_removed_workspace_keys(env_, "../escape");  // no path can be formed: nothing happens
  // Only ok-1 and down-1 were ever sent, so the id with the path in it caused no request.
  EXPECT_EQ(revoked_keys().size(), 2u);
}

}  // namespace
}  // namespace quorvel::projects
