// Opening paths in other applications through the dispatch, over desktop
// entries of this test's own: each one's program records the arguments and
// the folder it was started with. Its own program: GIO reads the data
// folders once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fakes/logind/fake_logind.h"
#include "testing/dispatched_app.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::call_command;
using testing::DispatchedApp;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class OpenApps : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path apps = desktop_.path() / "share" / "applications";
    recorder_ = desktop_.path() / "record";
    // Each start appends "{name} {folder} {arguments...}" to its own log.
    write_text(recorder_,
               "#!/bin/sh\nname=$1; shift\nprintf '%s %s %s\\n' \"$name\" \"$PWD\" \"$*\" >> \"" +
                   (desktop_.path() / "opened.log").string() + "\"\n");
    fs::permissions(recorder_, fs::perms::owner_all);
    const auto entry = [&](const std::string& id, const std::string& name, const std::string& exec,
                           const std::string& icon = "", const std::string& more = "") {
      write_text(apps / id, "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" +
                                recorder_.string() + " " + exec + "\nMimeType=inode/directory;\n" +
                                (icon.empty() ? "" : "Icon=" + icon + "\n") + more);
    };
    // Icons: a file the entry names, and a name the hicolor theme holds.
    write_text(desktop_.path() / "code.png", "code picture");
    write_text(
        desktop_.path() / "share" / "icons" / "hicolor" / "48x48" / "apps" / "fake-terminal.png",
        "terminal picture");
    entry("code.desktop", "Visual Studio Code", "code %F", (desktop_.path() / "code.png").string());
    entry("org.gnome.Terminal.desktop", "Terminal", "terminal", "fake-terminal");
    entry("jetbrains-datagrip.desktop", "DataGrip", "datagrip %F");
    // A terminal the bus would start, in the bus's folder, if it were asked.
    entry("org.gnome.Console.desktop", "Console", "console", "", "DBusActivatable=true\n");
    entry("fake-files.desktop", "Files", "files %U");
    entry("unknown-editor.desktop", "Some Editor", "other %F");
    write_text(apps / "mimeapps.list",
               "[Default Applications]\ninode/directory=fake-files.desktop\n");
    ::setenv("XDG_DATA_DIRS", (desktop_.path() / "share").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (desktop_.path() / "home-share").c_str(), 1);
    project_ = desktop_.path() / "my project";
    write_text(project_ / "src" / "main.c", "int main(void) { return 0; }\n");
  }

  // The recorder's lines once `count` have arrived.
  std::string opened(std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      auto text = read_text(desktop_.path() / "opened.log");
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count)
        return text;
      usleep(25'000);
    }
    return read_text(desktop_.path() / "opened.log");
  }

  testing::RestoredVariable data_dirs_{"XDG_DATA_DIRS"};
  testing::RestoredVariable session_bus_{"DBUS_SESSION_BUS_ADDRESS"};
  testing::TempDir bus_dir_;
  testing::PrivateBus bus_{bus_dir_.path()};
  testing::RestoredVariable data_home_{"XDG_DATA_HOME"};
  testing::TempDir desktop_;
  fs::path recorder_;
  fs::path project_;
};

TEST_F(OpenApps, ListsTheKnownAppsOpensPathsInThemAndRefusesOthers) {
  DispatchedApp f(json::array());
  auto listed = call_command(f, "list_open_apps", json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  // The table's order, the file manager last; an editor the table does not
  // know is not offered.
  EXPECT_EQ(json::parse(listed.text), json::parse(R"([
    {"path":"code.desktop","name":"VS Code","kind":"editor","icon":"data:image/png;base64,Y29kZSBwaWN0dXJl"},
    {"path":"jetbrains-datagrip.desktop","name":"DataGrip","kind":"editor","icon":null},
    {"path":"org.gnome.Terminal.desktop","name":"Terminal","kind":"terminal",
     "icon":"data:image/png;base64,dGVybWluYWwgcGljdHVyZQ=="},
    {"path":"org.gnome.Console.desktop","name":"Console","kind":"terminal","icon":null},
    {"path":"fake-files.desktop","name":"Files","kind":"files","icon":null}])"));

  // A path with a space is one argument; the terminal starts in the folder
  // (a file's own folder); the file manager gets the folder's address.
  const std::string file = (project_ / "src" / "main.c").string();
  for (const auto& [app, path] : {std::pair{"code.desktop", project_.string()},
                                  {"code.desktop", file},
                                  {"org.gnome.Terminal.desktop", project_.string()},
                                  {"org.gnome.Terminal.desktop", file},
                                  {"org.gnome.Console.desktop", project_.string()},
                                  {"fake-files.desktop", project_.string()}}) {
    auto reply = call_command(f, "open_in_app", {{"appPath", app}, {"path", path}});
    EXPECT_TRUE(reply.ok) << app << ' ' << path << ": " << reply.text;
    EXPECT_EQ(reply.text, "null");
  }
  const std::string here = fs::current_path().string();
  const std::string dir = project_.string();
  EXPECT_EQ(opened(6), "code " + here + " " + dir + "\n" +                      //
                           "code " + here + " " + file + "\n" +                 //
                           "terminal " + dir + " \n" +                          //
                           "terminal " + (project_ / "src").string() + " \n" +  //
                           "console " + dir + " \n" +                           //
                           "files " + here + " " + dir + "\n");

  // Refused before anything starts.
  const std::string missing = (project_ / "gone.txt").string();
  const struct {
    const char* app;
    std::string path;
    std::string error;
  } cases[] = {
      {"unknown-editor.desktop", project_.string(),
       "unknown-editor.desktop is not an application to open paths in"},
      {"/bin/sh", project_.string(), "/bin/sh is not an application to open paths in"},
      {"code.desktop", missing, "The file " + missing + " does not exist."},
  };
  for (const auto& c : cases) {
    auto reply = call_command(f, "open_in_app", {{"appPath", c.app}, {"path", c.path}});
    EXPECT_FALSE(reply.ok) << c.app;
    EXPECT_EQ(reply.text, c.error);
  }
  EXPECT_EQ(opened(6), opened(7));
}

}  // namespace
}  // namespace quorvel
