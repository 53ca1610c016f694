// The installed fonts through the dispatch, over a private fontconfig
// configuration whose one folder holds copies of the DejaVu fonts. Its own
// program: the font database is loaded once per process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hash.h"
#include "platform/desktop/installed_fonts.h"
#include "testing/dispatched_app.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call_command;
using testing::DispatchedApp;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(InstalledFonts, ListsFacesAndReadsOnlyTheDatabasesFiles) {
  for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                           "DejaVuSansMono.ttf", "DejaVuSansCondensed.ttf"}) {
    if (!fs::exists(kDejaVu / name)) GTEST_SKIP() << "the DejaVu fonts are not installed";
  }
  testing::TempDir fonts_home;
  const fs::path fonts = fonts_home.path() / "fonts";
  fs::create_directories(fonts / "more");
  // The oblique face first in the folder: the order of the answer is the rule's.
  fs::copy_file(kDejaVu / "DejaVuSans-Oblique.ttf", fonts / "a-oblique.ttf");
  fs::copy_file(kDejaVu / "DejaVuSans-Bold.ttf", fonts / "more" / "bold.ttf");
  fs::copy_file(kDejaVu / "DejaVuSans.ttf", fonts / "regular.ttf");
  // Its family is "DejaVu Sans"; fontconfig also names it "DejaVu Sans Condensed".
  fs::copy_file(kDejaVu / "DejaVuSansCondensed.ttf", fonts / "condensed.ttf");
  fs::copy_file(kDejaVu / "DejaVuSansMono.ttf", fonts / "mono.TTF");
  fs::copy_file(kDejaVu / "DejaVuSansMono.ttf", fonts / "suitcase.dfont");
  fs::copy_file(kDejaVu / "DejaVuSans.ttf", fonts_home.path() / "outside.ttf");
  {
    std::ofstream conf(fonts_home.path() / "fonts.conf");
    conf << "<?xml version=\"1.0\"?><fontconfig><dir>" << fonts.string() << "</dir><cachedir>"
         << (fonts_home.path() / "cache").string() << "</cachedir></fontconfig>";
  }
  testing::RestoredVariable restore{"FONTCONFIG_FILE"};
  ::setenv("FONTCONFIG_FILE", (fonts_home.path() / "fonts.conf").c_str(), 1);

  DispatchedApp f(json::array());
  auto families = call_command(f, "list_system_fonts", json::object());
  ASSERT_TRUE(families.ok) << families.text;
  EXPECT_EQ(json::parse(families.text), json::array({"DejaVu Sans", "DejaVu Sans Mono"}));

  // Trimmed, ASCII case ignored; upright before italic, then by weight.
  auto faces = call_command(f, "installed_font_faces", {{"family", "  dejavu SANS "}});
  ASSERT_TRUE(faces.ok) << faces.text;
  EXPECT_EQ(json::parse(faces.text),
            json::parse(fmt::format(
                R"([{{"path":"{0}/condensed.ttf","weight":400,"italic":false,"index":0}},
                    {{"path":"{0}/regular.ttf","weight":400,"italic":false,"index":0}},
                    {{"path":"{0}/more/bold.ttf","weight":700,"italic":false,"index":0}},
                    {{"path":"{0}/a-oblique.ttf","weight":400,"italic":true,"index":0}}])",
                fonts.string())));
  for (const char* blank : {"", "   ", "DejaVu Sans Condensed"}) {
    auto none = call_command(f, "installed_font_faces", {{"family", blank}});
    EXPECT_EQ(none.text, "[]") << '"' << blank << '"';
  }

  // A listed file, however its path is spelled, comes back whole.
  for (const std::string& spelling :
       {fonts.string() + "/regular.ttf", fonts.string() + "//./regular.ttf/"}) {
    auto read = call_command(f, "read_installed_font", {{"path", spelling}});
    ASSERT_TRUE(read.ok) << read.text;
    EXPECT_EQ(hash::base64_decode(json::parse(read.text).get<std::string>()),
              file_bytes(kDejaVu / "DejaVuSans.ttf"));
  }
  // Anything else is refused unread: a copy elsewhere, another extension,
  // a ".." spelling, a system file.
  for (const std::string& path :
       {(fonts_home.path() / "outside.ttf").string(), (fonts / "suitcase.dfont").string(),
        (fonts / "more" / ".." / "regular.ttf").string(), std::string("/etc/passwd")}) {
    auto refused = call_command(f, "read_installed_font", {{"path", path}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, path + " is not an installed font file");
  }

  // A font installed later waits for the next start.
  fs::copy_file(kDejaVu / "DejaVuSans.ttf", fonts / "late.ttf");
  auto later = call_command(f, "read_installed_font", {{"path", (fonts / "late.ttf").string()}});
  EXPECT_FALSE(later.ok);
}

// The picker's names: trimmed, hidden and CSS-breaking names left out,
// byte order, one of each.
TEST(InstalledFonts, FamilyNamesFollowThePickersRules) {
  std::vector<desktop::FontFace> faces = {
      {"/f/a.ttf", 0, {"Menlo", "  Avenir Next "}},
      {"/f/b.ttf", 0, {"Menlo", ".SF NS", "Evil\"Font", "Evil'Font", "Evil)Font", "Evil;Font"}},
      {"/f/c.ttf", 0, {"x URL(y", "zapf", "Zapfino", "   ", "ヒラギノ角ゴシック", "Code [Mono]"}},
  };
  EXPECT_EQ(desktop::font_family_names(faces),
            (std::vector<std::string>{"Avenir Next", "Code [Mono]", "Menlo", "Zapfino", "zapf",
                                      "ヒラギノ角ゴシック"}));
}

}  // namespace
}  // namespace quorvel
