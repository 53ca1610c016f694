// The updater's plugin commands as a page calls them: check, download with
// channel messages, install, and their refusals.
#include "updater/plugin_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/null/null_app.h"
#include "release_fixture.h"
#include "updater/commands.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using Json = shell::Json;
using namespace std::chrono_literals;

// One step above the 1.0.20 that the base fixture installs, so a check has something newer to
// offer.
constexpr std::string_view kNewVersion = "1.0.21";

// Runs the updater commands in a NullApp against the base fixture's feed, signer and installed
// release. Base members are built before SetUp and outlive `app`, which matters because the
// install hook reads `executable` through `this`.
class PluginCommandsTest : public testing::InstalledReleaseTest {
 protected:
  PluginCommandsTest() : InstalledReleaseTest(kNewVersion) {}

  void SetUp() override {
    shell::ShellSettings settings;
    // Every call is let through, so the refusals these tests see come from the commands
    // themselves.
    settings.check_plugin_invocation = [](std::string_view, std::string_view, bool) {
      return true;
    };
    // Calls for another module answer false without reaching the updater.
    settings.program_plugin = [](shell::App& app, std::string_view module, std::string_view command,
                                 const Json& args, shell::CommandCall& call) {
      return module == "updater" && answer_updater_plugin(app, command, args, call);
    };
    app = std::make_unique<shell::NullApp>(std::move(settings));
    // The doubled braces are plain text here and reach the updater as placeholders. On this
    // platform they become `/releases/linux/x86_64.json`, which is the first route below.
    Json section = {
        {"pubkey", signer.pubkey()},
        {"requireSignedVersion", true},
        {"endpoints", Json::array({feed.base() + "/releases/{{target}}/{{arch}}.json"})}};
    ASSERT_TRUE(install_updater(*app, section));
    // The feed's certificate comes from its own authority, so HTTPS requests need this file to
    // accept it. The pointer is used at once, so install_updater has to run first.
    app->state<UpdaterState>()->trust_file = feed.ca_file();
    // The first hook answers the fixture's executable in place of the test program's own path, so
    // the install lands in the temporary `root`. The second does nothing, so `restartAfterInstall`
    // starts no program.
    app->manage(new_pending_update(InstallHooks{[this]() -> Result<fs::path> { return executable; },
                                                [](shell::App&, const fs::path&) {}}));
    // The manifest lists `linux-x86_64` alone, so a check for another target can fetch it and
    // still find no release. The signature's comment names the version because the section above
    // requires a signed one.
    nlohmann::json manifest = {
        {"version", kNewVersion},
        {"pub_date", "2026-12-01T10:00:00.250+00:00"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", feed.base() + "/a.tar.gz"},
            {"signature", signer.sign(archive, "version:" + std::string(kNewVersion))}}}}}};
    // {{target}} names the path: an override asks the feed for its own.
    feed.set_routes({{"/releases/linux/x86_64.json", {{"json", manifest}}},
                     {"/releases/darwin-universal/x86_64.json", {{"json", manifest}}},
                     {"/a.tar.gz", {{"file", archive.string()}, {"chunk", 700}}}});
  }

  // Waits up to 30 seconds for the reply, since a command may make real requests to the feed.
  shell::ReplyValue call(std::string_view name, const Json& args) {
    return app->invoke_sync("plugin:updater|" + std::string(name), args, 30s);
  }

  std::unique_ptr<shell::NullApp> app;
};

TEST_F(PluginCommandsTest, ChecksDownloadsWithChannelMessagesAndInstalls) {
  auto checked = call("check", Json::object());
  ASSERT_TRUE(checked.ok) << checked.text;
  auto update = Json::parse(checked.text);
  EXPECT_EQ(update["version"], kNewVersion);
  EXPECT_EQ(update["currentVersion"], "1.0.20");
  // The manifest wrote this as `10:00:00.250+00:00`; the answer drops the trailing zero and writes
  // the zero offset as `Z`.
  EXPECT_EQ(update["date"], "2026-12-01T10:00:00.25Z");
  EXPECT_EQ(update["rawJson"]["version"], kNewVersion);
  // The id under which the app keeps the found update; download and install name the update by it.
  auto rid = update["rid"].get<std::uint32_t>();

  auto downloaded = call("download", {{"rid", rid}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.text;
  auto bytes_rid = Json::parse(downloaded.text).get<std::uint32_t>();
  std::vector<Json> messages;
  // The app records messages of other kinds and channels as well, so only those for channel 7,
  // named in the download call, are kept.
  for (const auto& message : app->received())
    if (message.kind == shell::PageMessage::Kind::Channel && message.channel == 7)
      messages.push_back(message.payload);
  // Started, at least one chunk and Finished. The number of chunks is not fixed, so only their sum
  // is compared below.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front()["event"], "Started");
  EXPECT_EQ(messages.front()["data"]["contentLength"], fs::file_size(archive));
  EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));
  std::uint64_t total = 0;
  // Skips the first and last message: with five messages, `i` runs from 1 to 3. Writing `i + 1 <
  // size` avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i)
    total += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(total, fs::file_size(archive));

  // `rid` exists but names an update, not downloaded bytes, so it is refused like an unknown id.
  // The refusal must not use up the update, because the next call installs with the same `rid`.
  auto wrong_type = call("install", {{"updateRid", rid}, {"bytesRid", rid}});
  EXPECT_EQ(wrong_type.text, fmt::format("The resource id {} is invalid.", rid));
  auto installed =
      call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}, {"restartAfterInstall", true}});
  ASSERT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / std::string(kNewVersion));
  // A finished install uses up the downloaded bytes, so a repeat fails on `bytes_rid`.
  auto again = call("install", {{"updateRid", rid}, {"bytesRid", bytes_rid}});
  EXPECT_EQ(again.text, fmt::format("The resource id {} is invalid.", bytes_rid));
}

TEST_F(PluginCommandsTest, RefusalsHaveTheirSentences) {
  // Each entry spoils one argument and leaves the rest out, so the reply can only concern that
  // one. For `darwin-universal` the feed does serve a manifest, and the refusal comes from the
  // platform missing in it.
  const std::pair<Json, std::string> checks[] = {
      {Json{{"headers", Json::array({Json::array({"Bad Name", "x"})})}},
       "invalid HTTP header name"},
      {Json{{"headers", Json::array({Json::array({"X-Channel", "a\nb"})})}},
       "failed to parse header value"},
      {Json{{"headers", Json::array({Json::array({"a", "b", "c"})})}},
       "invalid args `headers` for command `check`: invalid type: sequence, expected a tuple of "
       "size 2"},
      {Json{{"timeout", 1.5}},
       "invalid args `timeout` for command `check`: invalid type: floating point `1.5`, expected "
       "u64"},
      {Json{{"target", "darwin-universal"}}, platform_missing_error("darwin-universal").text()},
  };
  for (const auto& [args, expected] : checks) {
    auto reply = call("check", args);
    EXPECT_FALSE(reply.ok) << args.dump();
    EXPECT_EQ(reply.text, expected) << args.dump();
  }
  EXPECT_EQ(call("download", {{"rid", 4242u}, {"onEvent", "__CHANNEL__:1"}}).text,
            "The resource id 4242 is invalid.");
  // A real update id is used here, which leaves the channel text as the only thing wrong.
  auto checked = Json::parse(call("check", Json::object()).text);
  auto bad_channel = call("download", {{"rid", checked["rid"]}, {"onEvent", "channel"}});
  EXPECT_EQ(bad_channel.text,
            "invalid channel value `channel`, expected a string in the `__CHANNEL__:ID` format");
  // The keys in their order, each before anything is looked up: the first
  // bad one is the answer.
  const std::pair<Json, std::string> in_order[] = {
      {Json{{"rid", 4242u}, {"onEvent", "channel"}}, bad_channel.text},
      {Json{{"rid", 4242u}}, "command download_and_install missing required key onEvent"},
      {Json{{"rid", 4242u}, {"onEvent", "__CHANNEL__:1"}, {"timeout", -1}},
       "invalid args `timeout` for command `download_and_install`: invalid value: integer `-1`, "
       "expected u64"},
      {Json{{"rid", 4242u}, {"onEvent", "__CHANNEL__:1"}, {"restartAfterInstall", "yes"}},
       "invalid args `restartAfterInstall` for command `download_and_install`: invalid type: "
       "string, expected a boolean"},
      {Json{{"rid", checked["rid"]},
            {"onEvent", "channel"},
            {"headers", Json::array({Json::array({"Bad Name", "x"})})}},
       bad_channel.text},
  };
  // The first case has both an unknown id and a bad channel, and the channel is reported:
  // arguments are read before the id is looked up. In the last case the bad channel likewise wins
  // over the bad header name.
  for (const auto& [args, expected] : in_order)
    EXPECT_EQ(call("download_and_install", args).text, expected) << args.dump();
  EXPECT_EQ(call("download", {{"rid", 4242u}, {"onEvent", "channel"}}).text, bad_channel.text);

  // The built-in section names no feed.
  shell::ShellSettings settings;
  settings.check_plugin_invocation = [](std::string_view, std::string_view, bool) { return true; };
  settings.program_plugin = [](shell::App& a, std::string_view module, std::string_view command,
                               const Json& args, shell::CommandCall& c) {
    return module == "updater" && answer_updater_plugin(a, command, args, c);
  };
  // A second app whose section has only a key. It needs neither the feed's certificate nor install
  // hooks, since the check ends at the missing endpoints.
  shell::NullApp bare(std::move(settings));
  ASSERT_TRUE(install_updater(bare, Json{{"pubkey", signer.pubkey()}}));
  EXPECT_EQ(bare.invoke_sync("plugin:updater|check", Json::object()).text, kNoEndpointsText);
}

}  // namespace
}  // namespace quorvel::updater
