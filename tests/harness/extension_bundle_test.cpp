#include "harness/extension_bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "login/login_run.h"
#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<EmbeddedFile> bundle(std::string_view entry = "export default function () {}\n",
                                 std::string_view licence = "MIT") {
  return {{"bash-runtime.mjs", "export const bash = 1;\n"},
          {"context-LICENSE", licence},
          {"context.mjs", "export const context = 2;\n"},
          {"extension.mjs", entry}};
}

TEST(ExtensionBundle, DigestNamesTheFolderAndIgnoresTheLicence) {
  auto files = bundle();
  auto entry = extension_entry_name(files);
  EXPECT_EQ(entry.size(), 24u);
  EXPECT_TRUE(entry.starts_with("quorvel-") && entry.ends_with(".mjs"));
  EXPECT_EQ(bundle_folder_name(files) + ".mjs", entry);
  // The entry first, then the known modules in their order: context.mjs before bash-runtime.mjs.
  auto order = bundle_digest_order(files);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].name, "extension.mjs");
  EXPECT_EQ(order[1].name, "context.mjs");
  EXPECT_EQ(order[2].name, "bash-runtime.mjs");

  EXPECT_EQ(bundle_digest(bundle("export default function () {}\n", "other holder")),
            bundle_digest(files));
  EXPECT_NE(bundle_digest(bundle("export default function () { }\n")), bundle_digest(files));
  // Lengths are hashed, so moving bytes between files changes the digest.
  std::vector<EmbeddedFile> shifted = {{"extension.mjs", "ab"}, {"context.mjs", "c"}};
  std::vector<EmbeddedFile> unshifted = {{"extension.mjs", "a"}, {"context.mjs", "bc"}};
  EXPECT_NE(bundle_digest(shifted), bundle_digest(unshifted));
}

TEST(ExtensionBundle, InstallsOnceRestoresSiblingsAndRewritesAChangedEntry) {
  TempDir home;
  auto files = bundle();
  ExtensionInstaller installer(files);
  auto entry = installer.install(home.path());
  ASSERT_TRUE(entry) << entry.error().chain();
  auto folder = home.path() / "pi" / bundle_folder_name(files);
  EXPECT_EQ(*entry, folder / extension_entry_name(files));
  EXPECT_EQ(read_file(*entry), "export default function () {}\n");
  EXPECT_EQ(read_file(folder / "context.mjs"), "export const context = 2;\n");
  EXPECT_EQ(read_file(folder / "context-LICENSE"), "MIT");
  EXPECT_FALSE(std::filesystem::exists(folder / "extension.mjs"));

  // A second call trusts the installed entry while it exists.
  write_file(folder / "context.mjs", "edited");
  EXPECT_EQ(*installer.install(home.path()), *entry);
  EXPECT_EQ(read_file(folder / "context.mjs"), "edited");

  // The next run (a new installer) restores the edited sibling and the edited entry.
  write_file(*entry, "tampered");
  ExtensionInstaller next_run(files);
  ASSERT_TRUE(next_run.install(home.path()));
  EXPECT_EQ(read_file(folder / "context.mjs"), "export const context = 2;\n");
  EXPECT_EQ(read_file(*entry), "export default function () {}\n");

  // An entry removed behind the installer's back is installed again.
  std::filesystem::remove_all(home.path() / "pi");
  ASSERT_TRUE(next_run.install(home.path()));
  EXPECT_EQ(read_file(*entry), "export default function () {}\n");
}

TEST(ExtensionBundle, InstallFailures) {
  TempDir home;
  write_file(home / "pi", "a file named like the folder");
  auto files = bundle();
  ExtensionInstaller installer(files);
  auto blocked = installer.install(home.path());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(
      blocked.error().text().starts_with("couldn't create " + (home.path() / "pi").string()));

  // A folder where the entry belongs: the staged file cannot be placed, and
  // the error names that step and the entry's path.
  TempDir other;
  const auto folder = other.path() / "pi" / bundle_folder_name(files);
  std::filesystem::create_directories(folder / extension_entry_name(files) / "inside");
  auto unplaced = ExtensionInstaller(files).install(other.path());
  ASSERT_FALSE(unplaced);
  EXPECT_EQ(unplaced.error().text(),
            "couldn't place " + (folder / extension_entry_name(files)).string());

  std::vector<EmbeddedFile> no_entry = {{"context.mjs", "x"}};
  ExtensionInstaller empty(no_entry);
  EXPECT_EQ(empty.install(home.path()).error().text(), "the extension bundle has no entry file");
}

}  // namespace
}  // namespace quorvel::harness

namespace quorvel::harness {
namespace {

TEST(EmbeddedBundle, CarriesEveryScriptAsJavaScriptAndNoPackageFiles) {
  auto folder = testing::source_dir() / "resources" / "extension";
  std::map<std::string, std::string> embedded;
  for (const auto& file : embedded_extension_files())
    embedded.emplace(std::string(file.name), std::string(file.content));
  // The sign-in script is its own extension, carried by the sign-in area.
  EXPECT_EQ(testing::read_file(folder / std::string(login::kLoginScriptFile)),
            login::login_script());
  std::size_t scripts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name == login::kLoginScriptFile) continue;
    bool package_file = name == "package.json" || name == "package-lock.json" ||
                        name.starts_with("tsconfig") || name.starts_with(".") ||
                        !entry.is_regular_file();
    if (package_file) {
      EXPECT_FALSE(embedded.contains(name)) << name;
      continue;
    }
    ++scripts;
    if (!name.ends_with(".ts")) {
      // Plain scripts and the licence go in byte for byte.
      ASSERT_TRUE(embedded.contains(name)) << name;
      EXPECT_EQ(testing::read_file(entry.path()), embedded[name]) << name;
      continue;
    }
    // A TypeScript module goes in as JavaScript under ".mjs", its sibling
    // imports renamed and pi's package reached through the host module.
    EXPECT_FALSE(embedded.contains(name)) << name;
    auto script = name.substr(0, name.size() - 3) + ".mjs";
    ASSERT_TRUE(embedded.contains(script)) << script;
    const auto& code = embedded[script];
    for (std::string_view typescript_only : {".ts\"", ".ts'", "import type", "@earendil-works/"})
      EXPECT_EQ(code.find(typescript_only), std::string::npos) << script << ": " << typescript_only;
  }
  // Node holds a module's source as long as the agent lives, at two bytes a
  // character once one character is past Latin-1: such text is written as
  // its escape. In UTF-8, a lead byte from 0xC4 up starts such a character.
  for (const auto& [name, content] : embedded) {
    auto wide =
        std::ranges::find_if(content, [](char c) { return static_cast<unsigned char>(c) >= 0xC4; });
    EXPECT_EQ(wide, content.end())
        << name << " holds a character past Latin-1 at byte " << (wide - content.begin());
  }
  // The scripts, plus the written host module.
  EXPECT_EQ(embedded.size(), scripts + 1);
  ASSERT_TRUE(embedded.contains("pi-host.mjs"));
  EXPECT_NE(embedded["pi-host.mjs"].find("export const { "), std::string::npos);
  EXPECT_NE(embedded["extension.mjs"].find("from \"./pi-host.mjs\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::harness
