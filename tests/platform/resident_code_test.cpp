// Releasing the executable's code pages: they leave the resident set, the
// code still runs, and written data (plain and relocated read-only) keeps
// its values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/resident_code.h"

namespace quorvel::process {
namespace {

// Pointers in a position-independent executable: relocated at start, then
// made read-only.
const char* const kRelocatedNames[] = {"first", "second", "third"};
// Written while running; a discarded page would read its initial value.
int written_counter = 5;

struct Resident {
  std::uint64_t read_only_kib = 0;
  std::uint64_t written_dirty_kib = 0;
};

// This binary's mappings of its own file, from /proc/self/smaps.
Resident own_file_resident() {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::ifstream smaps("/proc/self/smaps");
  Resident resident;
  std::string line;
  bool mine = false;
  bool writable = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      fields >> range >> perms >> offset >> device >> inode >> path;
      mine = path == exe;
      writable = perms.find('w') != std::string::npos;
      continue;
    }
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (!mine) continue;
    if (key == "Rss:" && !writable) resident.read_only_kib += kib;
    if (key == "Private_Dirty:" && writable) resident.written_dirty_kib += kib;
  }
  return resident;
}

TEST(ResidentCode, ReleasedCodeLeavesTheResidentSetAndStillRunsOverIntactData) {
  written_counter = 7;
  const Resident before = own_file_resident();
  ASSERT_GT(before.read_only_kib, 256u);

  EXPECT_GT(release_executable_pages(), 0u);
  const Resident after = own_file_resident();

  EXPECT_LT(after.read_only_kib, before.read_only_kib / 2);
  EXPECT_GE(after.written_dirty_kib, before.written_dirty_kib);
  EXPECT_EQ(written_counter, 7);
  EXPECT_EQ(std::string(kRelocatedNames[1]) + kRelocatedNames[2], "secondthird");
  // Again, over pages that came back.
  EXPECT_GT(release_executable_pages(), 0u);
  EXPECT_GE(own_file_resident().written_dirty_kib, before.written_dirty_kib);
}

}  // namespace
}  // namespace quorvel::process
