/*
 * Checks the step before a link runs: connect_agent_link turns a request into a command line and a
 * private settings file, and read_agent_link_config reads that file back. Secrets belong in the
 * file and not in the arguments. The tests also cover cleaning up old settings, which link endings
 * count as a drop, and the TLS roots.
 */
#include "sandbox/agent/agent_link_launch.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include "sandbox/agent/agent_link.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// A request that is valid as it stands; the tests change one field at a time from here.
AgentLinkConnect request_in(const fs::path& folder) {
  AgentLinkConnect request;
  request.base = "http://127.0.0.1:9";
  request.task_id = "task-1";
  // A tab is allowed inside a header value, so this token passes, while the line feed and the 0x7f
  // byte tried further down are refused.
  request.task_token = "tok\tabc";
  request.token_stamp = 7;
  request.after = 0;
  request.options.label = "session-1";
  request.options.control_key = "control-key-that-stays-here";
  request.folder = folder;
  request.program = "/bin/true";
  return request;
}

TEST(AgentLinkLaunch, WritesPrivateSettingsAndNeverPutsSecretsOnTheCommandLine) {
  testing::TempDir dir;
  auto launch = connect_agent_link(request_in(dir / "links"));
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->command.program(), "/bin/true");
  for (const auto& arg : launch->command.arguments()) {
    EXPECT_EQ(arg.find("control-key"), std::string::npos);
    // The token starts with "tok", so this search also catches a part of it.
    EXPECT_EQ(arg.find("tok"), std::string::npos);
  }
  struct stat info {};
  ASSERT_EQ(::stat(launch->config_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "links").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto config = read_agent_link_config(launch->config_file);
  ASSERT_TRUE(config);
  // The http scheme becomes ws, and the cursor 0 is still written out as after=0.
  EXPECT_EQ(config->address, "ws://127.0.0.1:9/v1/tasks/task-1/agent?after=0");
  EXPECT_EQ(config->token_stamp, 7u);
  EXPECT_EQ(config->control_key, "control-key-that-stays-here");
  EXPECT_FALSE(config->lend_at_start);
  auto lending = request_in(dir / "links");
  lending.options.lend_at_start = "openai";
  EXPECT_EQ(read_agent_link_config(connect_agent_link(lending)->config_file)->lend_at_start,
            "openai");
}

TEST(AgentLinkLaunch, RefusesWhatCannotMakeAHandshake) {
  testing::TempDir dir;
  struct Case {
    std::function<void(AgentLinkConnect&)> change;
    std::string error;
  };
  // Each case breaks one field of a valid request, so the expected message can come from that
  // field alone. The upper-case scheme shows that the comparison is exact.
  const std::vector<Case> cases = {
      {[](auto& r) { r.base = "HTTPS://x"; }, "The cloud sandbox URL is neither http nor https"},
      {[](auto& r) { r.task_token = "a\nb"; }, "the task's token is not a header value"},
      {[](auto& r) { r.task_token = "a\x7f"; }, "the task's token is not a header value"},
      {[](auto& r) { r.task_id = "a b"; }, "the cloud agent's address is not usable"},
      {[](auto& r) { r.options.label = "../x"; }, "the cloud agent's address is not usable"},
  };
  for (const auto& c : cases) {
    auto request = request_in(dir / "links");
    c.change(request);
    auto launch = connect_agent_link(request);
    ASSERT_FALSE(launch) << c.error;
    EXPECT_EQ(launch.error().text(), c.error);
  }
  // Validation comes before any writing: after all the refusals not even the folder exists.
  EXPECT_FALSE(fs::exists(dir / "links"));
  auto without_cursor = request_in(dir / "links");
  // An unset cursor leaves out the whole query, unlike the cursor 0.
  without_cursor.after.reset();
  EXPECT_EQ(read_agent_link_config(connect_agent_link(without_cursor)->config_file)->address,
            "ws://127.0.0.1:9/v1/tasks/task-1/agent");
}

TEST(AgentLinkLaunch, SettingsLeftBehindAreRemovedAtStart) {
  testing::TempDir dir;
  auto launch = connect_agent_link(request_in(dir / "links"));
  ASSERT_TRUE(launch);
  EXPECT_EQ(remove_agent_link_settings(dir / "links"), 1u);
  EXPECT_FALSE(fs::exists(launch->config_file));
  // A folder that is not there counts as nothing to remove.
  EXPECT_EQ(remove_agent_link_settings(dir / "absent"), 0u);
}

// A close from this machine and an agent that was not reached are not drops, although the link is
// over in both cases.
TEST(AgentLinkLaunch, OnlyTheAgentOrTheNetworkDropsALink) {
  EXPECT_TRUE(agent_link_dropped(static_cast<int>(LinkEnd::kAgentClosed)));
  EXPECT_TRUE(agent_link_dropped(static_cast<int>(LinkEnd::kStreamEnded)));
  EXPECT_TRUE(agent_link_dropped(static_cast<int>(LinkEnd::kSocketFailed)));
  EXPECT_FALSE(agent_link_dropped(static_cast<int>(LinkEnd::kMacClosed)));
  EXPECT_FALSE(agent_link_dropped(static_cast<int>(LinkEnd::kUnreachable)));
}

// The link trusts the public roots it carries even when the system's
// bundle holds nothing usable.
TEST(AgentLinkTls, CarriedRootsStandWhenTheSystemBundleIsBroken) {
  testing::TempDir dir;
  testing::write_file(dir / "bundle.pem",
                      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  const char* before = std::getenv("SSL_CERT_FILE");
  // The text is copied because the pointer from getenv may no longer hold the old value after
  // setenv.
  const std::string kept = before ? before : "";
  ::setenv("SSL_CERT_FILE", (dir / "bundle.pem").c_str(), 1);
  // The context has to be built while the variable still points at the broken bundle.
  auto context = agent_link_tls_config();
  // The variable belongs to the whole process, so it is put back before anything is checked.
  if (before)
    ::setenv("SSL_CERT_FILE", kept.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
  // The store keeps ownership of this list, so context must outlive it.
  const auto* roots = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle()));
  EXPECT_GE(sk_X509_OBJECT_num(roots), 100);
}

}  // namespace
}  // namespace quorvel::sandbox
