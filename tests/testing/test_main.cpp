// The main of every test binary. Under ctest the environment already points
// HOME and the XDG folders into the build; a binary started by hand gets a
// temporary home of its own first, so no test can write into the user's
// real ~/.quorvel or ~/.config. Pictures are read by the build's picture
// module, which does not sit beside the test binaries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string& private_home() {
  static std::string path;
  return path;
}

void remove_private_home() {
  std::error_code ignored;
  if (!private_home().empty()) std::filesystem::remove_all(private_home(), ignored);
}

void keep_out_of_the_real_home() {
  if (std::getenv("QUORVEL_TEST_ISOLATED")) return;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "quorvel-test-home-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "could not make a temporary home for the tests\n");
    std::exit(2);
  }
  private_home() = pattern;
  std::atexit(remove_private_home);
  const std::filesystem::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  ::setenv("QUORVEL_HOME", (home / "quorvel").c_str(), 1);
  ::setenv("QUORVEL_TEST_ISOLATED", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
  keep_out_of_the_real_home();
  ::setenv("QUORVEL_PICTURE_CODEC", QUORVEL_TEST_PICTURE_MODULE, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
