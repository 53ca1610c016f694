// Test releases: a minisign key pair made with Debian's `minisign` for the
// test (never the release key), gzip tar archives of an installable release,
// and the fake update feed of tests/fakes/update_feed on loopback HTTPS with
// its own certificate authority.
//
// Threads: one test thread; the feed answers on its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/child.h"
#include "testing/temp_dir.h"

namespace quorvel::testing {

// Runs `argv` and answers whether it ended with status 0.
bool run_tool(const std::vector<std::string>& argv, const std::string& input = "");

class ReleaseSigner {
 public:
  ReleaseSigner();
  // Base64 of the public key file, as the updater's `pubkey` holds it.
  const std::string& pubkey() const { return pubkey_; }
  // Base64 of the .sig file for `file`; `legacy` signs the bytes ("Ed")
  // instead of their BLAKE2b digest ("ED").
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const;

 private:
  TempDir dir_;
  std::string pubkey_;
};

// A release archive "quorvel/bin/quorvel" (a script printing `version`),
// "quorvel/share/notes.txt" and a relative link inside; answers its path.
std::filesystem::path make_release_archive(const std::filesystem::path& dir,
                                           std::string_view version);
// An archive whose second entry climbs out of the release folder.
std::filesystem::path make_traversal_archive(const std::filesystem::path& dir);

// An installed release as the updater expects it: <root>/versions/<version>
// with bin/quorvel, and <root>/current linked to it. Answers the executable.
std::filesystem::path make_installed_release(const std::filesystem::path& root,
                                             std::string_view version);

class UpdateFeed {
 public:
  UpdateFeed();
  ~UpdateFeed();
  UpdateFeed(const UpdateFeed&) = delete;
  UpdateFeed& operator=(const UpdateFeed&) = delete;

  // "https://127.0.0.1:{port}"
  const std::string& base() const { return base_; }
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // Replaces the route table (see server.py for its form).
  void set_routes(const nlohmann::json& routes);
  // Every request so far: {"path", "headers"}.
  nlohmann::json requests() const;

 private:
  TempDir dir_;
  std::optional<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::string base_;
};

// A test with a signer, a feed, an archive of release `version` and an
// installed release 1.0.20 at `root`.
class InstalledReleaseTest : public ::testing::Test {
 protected:
  explicit InstalledReleaseTest(std::string_view version)
      : archive(make_release_archive(dir.path(), version)) {}

  TempDir dir;
  ReleaseSigner signer;
  UpdateFeed feed;
  std::filesystem::path archive;
  std::filesystem::path root = dir / "install";
  std::filesystem::path executable = make_installed_release(root, "1.0.20");
};

}  // namespace quorvel::testing
