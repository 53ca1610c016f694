/*
 * Checks the two questions asked of a path inside a workspace: whether it is a plain relative
 * path, and whether it names something that may hold credentials. The second builds on the first,
 * since a path that is refused as unsafe also counts as naming a credential.
 */
#include "sandbox/land/credential_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sandbox/land/workspace_path.h"

namespace quorvel::sandbox {
namespace {

TEST(CheckWorkspacePath, AcceptsPlainRelativePathsAndQuotesWhatItRefuses) {
  // Dots alone are no reason to refuse. A component is compared as a whole, so "...", "x.git" and
  // ".git-keep" pass, while ".git" is refused in any case and position.
  for (std::string_view accepted : {"a.txt", "src/index.html", ".github/workflows/ci.yml",
                                    ".gitignore", "a/.git-keep", "...", "x.git"}) {
    auto checked = check_workspace_path(accepted);
    ASSERT_TRUE(checked) << accepted;
    EXPECT_EQ(*checked, accepted);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", R"("")"},
      {"/etc/passwd", R"("/etc/passwd")"},
      {"../x", R"("../x")"},
      {"a/./b", R"("a/./b")"},
      {"./a", R"("./a")"},
      {"a/..", R"("a/..")"},
      {"a//b", R"("a//b")"},
      {"a/", R"("a/")"},
      {".git/config", R"(".git/config")"},
      {"src/.GIT/HEAD", R"("src/.GIT/HEAD")"},
      {"c:x", R"("c:x")"},
      {"a\\b", R"("a\\b")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"/say\"hi\"\x1b\n", R"("/say\"hi\"\u{1b}\n")"},
  };
  for (const auto& [path, shown] : refused) {
    auto checked = check_workspace_path(path);
    ASSERT_FALSE(checked) << shown;
    EXPECT_EQ(checked.error().text(), "unsafe workspace path: " + shown);
  }
}

// Position decides as much as the name: "deploy/credentials" counts but "credentials/readme.md"
// does not, while ".aws" counts as a folder anywhere.
TEST(NamesACredential, JudgesEachComponentByTheTableWithoutRegardToCase) {
  // Near misses mark the edges of each rule. ".env" needs an end or a dot after it, so ".envrc" is
  // free. A key name has to begin the last component, so "my_id_rsa" is free. A suffix needs its
  // dot, so "monkey" is free but ".pem" alone is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      // Environment files, in any position.
      {".env", true},
      {".ENV.production", true},
      {"config/.env.local", true},
      {".env.d/app.conf", true},
      {".envrc", false},
      {"app.env", false},
      {"env/settings", false},
      {"dot.env.txt", false},
      // Credential folders count in any position.
      {".aws/config", true},
      {"home/.ssh/known_hosts", true},
      {"a/.Azure/x", true},
      {".gnupg", true},
      {"docs/ssh-notes.md", false},
      {"src/aws/notes.txt", false},
      // Login files count only as the last component.
      {"home/.netrc", true},
      {"deploy/credentials", true},
      {"Credentials.JSON", true},
      {".sbxenv.yaml", true},
      {"x/.git-credentials", true},
      {"credentials/readme.md", false},
      {".netrc.d/x", false},
      {"auth.json.bak", false},
      // Private key names.
      {"id_rsa", true},
      {"keys/ID_RSA.pub", true},
      {"id_ecdsa_sk", true},
      {"id_ed25519", true},
      {"id_ed2551", false},
      {"my_id_rsa", false},
      {"id_rs", false},
      {"id_rsa/readme.md", false},
      // Certificate and key suffixes.
      {"certs/server.pem", true},
      {"tls.KEY", true},
      {".pem", true},
      {"notes.pem.txt", false},
      {"key", false},
      {"monkey", false},
      {"keys.md", false},
      {"server.key/notes", false},
      // Unsafe paths never cross, whatever their names.
      {"a/../.ssh", true},
      {"/etc/passwd", true},
      {"a//b", true},
      {"a/", true},
      {"src/.GIT/config", true},
      {"c:x", true},
      {"", true},
      {"src/index.html", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(names_a_credential(path), expected) << path;
}

}  // namespace
}  // namespace quorvel::sandbox
