// Releasing read-only file pages: they leave the resident set and read the
// same when touched again; the executable's code still runs, and written
// data (plain, relocated read-only, and a page written before its mapping
// was made read-only) keeps its values.
#include "platform/process/resident_code.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process/unique_fd.h"
#include "testing/temp_dir.h"

namespace quorvel::process {
namespace {

// Pointers in a position-independent executable: relocated at start, then
// made read-only.
const char* const kRelocatedNames[] = {"first", "second", "third"};
// Written while running; a discarded page would read its initial value.
int written_counter = 5;

// Sums a key ("Rss:", "Private_Dirty:") over the mappings of /proc/self/smaps
// that `take(range, perms, path)` picks.
template <typename Pick>
std::uint64_t smaps_kib(std::string_view wanted, Pick take) {
  std::ifstream smaps("/proc/self/smaps");
  std::uint64_t total = 0;
  std::string line;
  bool picked = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode >> path;
      picked = take(range, perms, path);
      continue;
    }
    std::string key;
    std::uint64_t kib = 0;
    fields >> key >> kib;
    if (picked && key == wanted) total += kib;
  }
  return total;
}

std::uint64_t mapping_rss_kib(const void* start) {
  const std::string prefix = fmt::format("{:x}-", reinterpret_cast<std::uintptr_t>(start));
  return smaps_kib("Rss:", [&](const std::string& range, const std::string&, const std::string&) {
    return range.starts_with(prefix);
  });
}

std::uint64_t own_file_kib(std::string_view key, bool writable) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  return smaps_kib(key, [&](const std::string&, const std::string& perms, const std::string& path) {
    return path == exe && (perms.find('w') != std::string::npos) == writable;
  });
}

// A file of `pages` pages, page i filled with 'a' + i % 26, mapped private.
struct MappedFile {
  MappedFile(std::size_t pages, int protection) : pages(pages) {
    const auto path = dir.path() / "pages";
    {
      std::ofstream out(path, std::ios::binary);
      for (std::size_t i = 0; i < pages; ++i) out << std::string(page, char('a' + i % 26));
    }
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(file.get(), 0);
    void* mapped = ::mmap(nullptr, pages * page, protection, MAP_PRIVATE, file.get(), 0);
    EXPECT_NE(mapped, MAP_FAILED);
    bytes = static_cast<char*>(mapped);
  }
  ~MappedFile() { ::munmap(bytes, pages * page); }
  bool reads_as_written(std::size_t from = 0) const {
    for (std::size_t i = from; i < pages; ++i)
      if (bytes[i * page] != char('a' + i % 26) || bytes[i * page + page - 1] != bytes[i * page])
        return false;
    return true;
  }

  testing::TempDir dir;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t pages;
  char* bytes = nullptr;
};

TEST(ResidentCode, ReleasedFilePagesLeaveTheResidentSetAndReadTheSameAgain) {
  MappedFile file(64, PROT_READ);
  ASSERT_TRUE(file.reads_as_written());
  ASSERT_EQ(mapping_rss_kib(file.bytes), 64 * file.page / 1024);

  EXPECT_GE(release_read_only_file_pages(), 64 * file.page);
  EXPECT_EQ(mapping_rss_kib(file.bytes), 0u);

  EXPECT_TRUE(file.reads_as_written());
  EXPECT_EQ(mapping_rss_kib(file.bytes), 64 * file.page / 1024);
}

TEST(ResidentCode, APageWrittenBeforeItsMappingWasMadeReadOnlyKeepsWhatWasWritten) {
  MappedFile file(8, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(file.reads_as_written());
  file.bytes[0] = 'z';  // the first page becomes this process's own copy
  ASSERT_EQ(::mprotect(file.bytes, file.pages * file.page, PROT_READ), 0);

  EXPECT_GT(release_read_only_file_pages(), 0u);

  EXPECT_EQ(mapping_rss_kib(file.bytes), file.page / 1024);
  EXPECT_EQ(file.bytes[0], 'z');
  EXPECT_EQ(file.bytes[1], 'a');
  EXPECT_TRUE(file.reads_as_written(1));
}

TEST(ResidentCode, TheExecutableRunsOnOverIntactDataAfterItsPagesAreReleased) {
  written_counter = 7;
  const std::uint64_t code_before = own_file_kib("Rss:", false);
  const std::uint64_t written_before = own_file_kib("Private_Dirty:", true);

  EXPECT_GT(release_read_only_file_pages(), 0u);

  EXPECT_LT(own_file_kib("Rss:", false), code_before);
  EXPECT_GE(own_file_kib("Private_Dirty:", true), written_before);
  EXPECT_EQ(written_counter, 7);
  EXPECT_EQ(std::string(kRelocatedNames[1]) + kRelocatedNames[2], "secondthird");
}

}  // namespace
}  // namespace quorvel::process
