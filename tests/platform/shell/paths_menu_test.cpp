// The XDG folders of the application and the menu's accelerator texts.
#include <gtest/gtest.h>

#include <map>

#include "platform/shell/menu.h"
#include "platform/shell/paths.h"

namespace quorvel::shell {
namespace {

// The lookup owns a copy of the map, so the Paths reads these variables and not the process
// environment, and stays valid after this call returns. A name missing from the map comes back as
// nullopt, which differs from one set to an empty text.
Paths paths_with(std::map<std::string, std::string> variables) {
  return Paths(std::string(kIdentifier),
               [variables](std::string_view name) -> std::optional<std::string> {
                 auto it = variables.find(std::string(name));
                 if (it == variables.end()) return std::nullopt;
                 return it->second;
               });
}

TEST(PathsTest, FollowsTheXdgVariablesAndFallsBackToHome) {
  auto from_home = paths_with({{"HOME", "/home/u"}});
  EXPECT_EQ(*from_home.log_dir(), "/home/u/.local/state/com.pelgra.quorvel/logs");
  EXPECT_EQ(*from_home.config_dir(), "/home/u/.config/com.pelgra.quorvel");
  EXPECT_EQ(*from_home.cache_dir(), "/home/u/.cache/com.pelgra.quorvel");

  auto from_xdg = paths_with({{"HOME", "/home/u"},
                              {"XDG_STATE_HOME", "/s"},
                              {"XDG_CONFIG_HOME", "/c"},
                              {"XDG_CACHE_HOME", "relative/ignored"}});
  EXPECT_EQ(*from_xdg.log_dir(), "/s/com.pelgra.quorvel/logs");
  EXPECT_EQ(*from_xdg.config_dir(), "/c/com.pelgra.quorvel");
  // A relative XDG_CACHE_HOME counts as unset, so this folder comes from HOME while the two
  // absolute values above are used.
  EXPECT_EQ(*from_xdg.cache_dir(), "/home/u/.cache/com.pelgra.quorvel");

  auto homeless = paths_with({});
  // Stops the test if a folder was found, since error() is only meaningful on a failed result.
  ASSERT_FALSE(homeless.log_dir());
  EXPECT_EQ(homeless.log_dir().error().text(),
            "The home folder is unknown, so the application's log folder cannot be found.");
}

TEST(AcceleratorTest, ParsesTheMenusShortcuts) {
  struct Case {
    std::string_view text;
    std::optional<Accelerator> parsed;
  };
  // The flags after the key are control, shift, alt and super, in that order. A single letter is
  // lowered, while "F5" and "Delete" keep their spelling. In "Ctrl++" the last plus is the key
  // itself, but "CmdOrCtrl+" ends without a key and is refused.
  const Case cases[] = {
      {"CmdOrCtrl+Q", Accelerator{"q", true, false, false, false}},
      {"CmdOrCtrl+Shift+Z", Accelerator{"z", true, true, false, false}},
      {"ctrl+alt+F5", Accelerator{"F5", true, false, true, false}},
      {"Super+Delete", Accelerator{"Delete", false, false, false, true}},
      {"Ctrl++", Accelerator{"plus", true, false, false, false}},
      {"Shift+,", Accelerator{"comma", false, true, false, false}},
      {"", std::nullopt},
      {"CmdOrCtrl+", std::nullopt},
      {"Hyper+Q", std::nullopt},
      {"Ctrl+F25", std::nullopt},
      {"Ctrl+QQ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_accelerator(c.text), c.parsed) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::shell
