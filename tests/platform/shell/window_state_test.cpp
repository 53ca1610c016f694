// The main window's saved state: the file form, what a damaged file means,
// and saving through the shell.
#include "platform/shell/window_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/shell/null/null_app.h"
#include "testing/temp_dir.h"

namespace quorvel::shell {
namespace {

TEST(WindowState, OnlyTheMainWindowIsKept) {
  EXPECT_TRUE(window_state_tracked("main"));
  // The name must match exactly: another case, a trailing space or a mere prefix is not the main
  // window.
  for (const char* other : {"Main", "main ", "mai", "settings", ""}) {
    EXPECT_FALSE(window_state_tracked(other)) << other;
  }
  testing::TempDir dir;
  // The entry for "other" is complete and well formed, so the failed load below comes from the
  // window's name and not from damage.
  testing::write_file(dir / std::string(kWindowStateFileName),
                      R"({"other":{"x":1,"y":2,"width":3,"height":4,"maximized":false}})");
  EXPECT_FALSE(load_window_state(dir.path(), "other"));
}

TEST(WindowState, ReadsTheFileFormAndIgnoresDamagedEntries) {
  // The text comes from the writer itself, starting from an empty file, so this is a round trip
  // through both functions. The negative y must survive it, as a position may lie left of or above
  // the origin.
  const std::string good = window_state_text("", "main", {10, -20, 1300, 900, true});
  auto parsed = parse_window_state(good, "main");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->x, 10);
  EXPECT_EQ(parsed->y, -20);
  EXPECT_EQ(parsed->width, 1300);
  EXPECT_EQ(parsed->height, 900);
  EXPECT_TRUE(parsed->maximized);
  // One bad member costs the whole entry: a zero width, a missing "maximized", a number given as
  // text, or 3e99, which no integer type holds. Nothing is filled in with defaults.
  for (const char* damaged :
       {"", "not json", "[]", R"({"main":[]})",
        R"({"main":{"x":1,"y":2,"width":0,"height":4,"maximized":false}})",
        R"({"main":{"x":1,"y":2,"width":3,"height":4}})",
        R"({"main":{"x":"1","y":2,"width":3,"height":4,"maximized":false}})",
        R"({"main":{"x":1,"y":2,"width":3e99,"height":4,"maximized":false}})"}) {
    EXPECT_FALSE(parse_window_state(damaged, "main")) << damaged;
  }
  // Other entries of the file survive a save; a damaged file is replaced whole.
  auto kept = window_state_text(R"({"other":{"a":1}})", "main", {1, 2, 3, 4, false});
  EXPECT_NE(kept.find("\"other\""), std::string::npos);
  EXPECT_TRUE(
      parse_window_state(window_state_text("garbage", "main", {1, 2, 3, 4, false}), "main"));
}

// Where a window opens: cut to the work area and moved inside it, centred
// when nothing was kept, never below the content minimum.
TEST(WindowState, AWindowOpensInsideTheMonitorsWorkArea) {
  struct Case {
    const char* what;
    SavedWindowState window;
    bool has_position;
    WorkArea area;
    SavedWindowState want;
  };
  const WorkArea laptop{0, 27, 1280, 773};  // 1280x800 under a top panel
  // Sizes are cut first and positions follow. On the laptop 1200x800 becomes 1200x773, centred at
  // x = (1280 - 1200) / 2 = 40 and y = 27. On the large screen y = (1440 - 800) / 2 = 320. A
  // window 1000 wide kept at x = 600 moves back to 1280 - 1000 = 280. The 640x400 area still gives
  // 720x480, as the minimum wins over the area, and an empty area leaves the window as it was.
  const Case cases[] = {
      {"first start on a small screen",
       {0, 0, 1200, 800, false},
       false,
       laptop,
       {40, 27, 1200, 773, false}},
      {"first start on a large screen",
       {0, 0, 1200, 800, false},
       false,
       {0, 0, 2560, 1440},
       {680, 320, 1200, 800, false}},
      {"kept from a larger monitor",
       {900, 500, 1900, 1100, true},
       true,
       laptop,
       {0, 27, 1280, 773, true}},
      {"kept partly off the right edge",
       {600, 100, 1000, 600, false},
       true,
       laptop,
       {280, 100, 1000, 600, false}},
      {"kept above the panel", {10, -40, 800, 600, false}, true, laptop, {10, 27, 800, 600, false}},
      {"second monitor to the right",
       {1500, 100, 1000, 700, false},
       true,
       {1280, 0, 1920, 1080},
       {1500, 100, 1000, 700, false}},
      {"area smaller than the minimum",
       {0, 0, 1200, 800, false},
       false,
       {0, 0, 640, 400},
       {0, 0, 720, 480, false}},
      {"no area known", {5, 6, 1200, 800, false}, true, {}, {5, 6, 1200, 800, false}},
  };
  for (const Case& c : cases) {
    // The last two arguments are the smallest content width and height, which the "smaller than
    // the minimum" row relies on.
    const SavedWindowState got = fit_to_work_area(c.window, c.has_position, c.area, 720, 480);
    EXPECT_EQ(got.x, c.want.x) << c.what;
    EXPECT_EQ(got.y, c.want.y) << c.what;
    EXPECT_EQ(got.width, c.want.width) << c.what;
    EXPECT_EQ(got.height, c.want.height) << c.what;
    EXPECT_EQ(got.maximized, c.want.maximized) << c.what;
  }
}

TEST(WindowState, SavingWritesTheMainWindowsGeometryIntoTheConfigFolder) {
  // The variable is set before the app is built, so the app's config folder is this temporary one
  // and not the user's.
  testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  NullApp app{ShellSettings{}};
  app.main_window().state.x = 40;
  app.main_window().state.y = 50;
  app.main_window().state.width = 1000;
  app.main_window().state.height = 700;
  app.main_window().state.maximized = true;
  app.main_window().state.fullscreen = true;  // never kept
  ASSERT_TRUE(save_window_state(app));
  // Asking the app for the folder makes the check read from the place the save wrote to.
  auto dir = app.paths().config_dir();
  ASSERT_TRUE(dir);
  auto saved = load_window_state(*dir, "main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->x, 40);
  EXPECT_EQ(saved->width, 1000);
  EXPECT_TRUE(saved->maximized);
  // Loading could pass over an extra key without a sign, so the raw text is searched for it.
  EXPECT_EQ(testing::read_file(*dir / std::string(kWindowStateFileName)).find("fullscreen"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::shell
