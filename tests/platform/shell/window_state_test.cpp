// The main window's saved state: the file form, what a damaged file means,
// and saving through the shell.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/shell/null/null_app.h"
#include "platform/shell/window_state.h"
#include "testing/temp_dir.h"

namespace quorvel::shell {
namespace {

TEST(WindowState, OnlyTheMainWindowIsKept) {
  EXPECT_TRUE(window_state_tracked("main"));
  for (const char* other : {"Main", "main ", "mai", "settings", ""}) {
    EXPECT_FALSE(window_state_tracked(other)) << other;
  }
  testing::TempDir dir;
  testing::write_file(dir / std::string(kWindowStateFileName),
                      R"({"other":{"x":1,"y":2,"width":3,"height":4,"maximized":false}})");
  EXPECT_FALSE(load_window_state(dir.path(), "other"));
}

TEST(WindowState, ReadsTheFileFormAndIgnoresDamagedEntries) {
  const std::string good = window_state_text("", "main", {10, -20, 1300, 900, true});
  auto parsed = parse_window_state(good, "main");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->x, 10);
  EXPECT_EQ(parsed->y, -20);
  EXPECT_EQ(parsed->width, 1300);
  EXPECT_EQ(parsed->height, 900);
  EXPECT_TRUE(parsed->maximized);
  for (const char* damaged : {"", "not json", "[]", R"({"main":[]})",
                              R"({"main":{"x":1,"y":2,"width":0,"height":4,"maximized":false}})",
                              R"({"main":{"x":1,"y":2,"width":3,"height":4}})",
                              R"({"main":{"x":"1","y":2,"width":3,"height":4,"maximized":false}})",
                              R"({"main":{"x":1,"y":2,"width":3e99,"height":4,"maximized":false}})"}) {
    EXPECT_FALSE(parse_window_state(damaged, "main")) << damaged;
  }
  // Other entries of the file survive a save; a damaged file is replaced whole.
  auto kept = window_state_text(R"({"other":{"a":1}})", "main", {1, 2, 3, 4, false});
  EXPECT_NE(kept.find("\"other\""), std::string::npos);
  EXPECT_TRUE(parse_window_state(window_state_text("garbage", "main", {1, 2, 3, 4, false}), "main"));
}

TEST(WindowState, SavingWritesTheMainWindowsGeometryIntoTheConfigFolder) {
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
  auto dir = app.paths().config_dir();
  ASSERT_TRUE(dir);
  auto saved = load_window_state(*dir, "main");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->x, 40);
  EXPECT_EQ(saved->width, 1000);
  EXPECT_TRUE(saved->maximized);
  EXPECT_EQ(testing::read_file(*dir / std::string(kWindowStateFileName)).find("fullscreen"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::shell
