// The files that the processes of one process group hold open for writing,
// read from /proc: how a caller that stopped a child finds out which lock
// files that child had taken, so it removes only those. Also whether any
// process holds a given file open, so that a lock file no live process
// holds can be told from one in use.
//
// Threads: any; the scan reads /proc and does not block on the processes.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <vector>

namespace quorvel::process {

// A file as it was seen open: its path and what identifies that very file,
// so a later look can tell it from another file created at the same path.
struct OpenFile {
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};

  // Whether `path` still names this file, unchanged since it was seen.
  bool still_there() const;
};

// Every file opened for writing by a process whose group is `group`;
// processes that end during the scan and files already unlinked are left out.
std::vector<OpenFile> files_written_by_group(pid_t group);

// Whether any process this one can look into holds `file` (that very file)
// open; false when it is not there.
bool held_open(const std::filesystem::path& file);

}  // namespace quorvel::process
