// Update archives on disk. The download streams an archive into an
// `ArchiveFile`, and the signature test and the installer read it through a
// `MappedFile`, so an archive is never copied into the process's own memory
// whatever its size.
//
// An `ArchiveFile` owns its file: dropping it removes the file, unless
// `keep_as` has moved it into place first. It holds a lock on the file while
// it lives, so that a spool file no live download holds (one left by a crash
// or a kill) can be told apart and removed. Both types are move-only and used
// by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace quorvel::updater {

class ArchiveFile {
 public:
  // A new empty file, 0600, with a unique name in `folder` (created when missing).
  static Result<ArchiveFile> create_in(const std::filesystem::path& folder);

  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&& other) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  const std::filesystem::path& path() const { return path_; }
  // Renames the file to `target`, replacing what is there.
  Result<void> keep_as(const std::filesystem::path& target);

 private:
  ArchiveFile(std::filesystem::path path, UniqueFd held)
      : path_(std::move(path)), held_(std::move(held)) {}
  void remove_file();
  std::filesystem::path path_;
  UniqueFd held_;  // the lock that says a download owns the file
};

// Removes the spool files in `folder` ("download-" and six characters) that
// no `ArchiveFile` holds and that nothing has written for a minute before
// `now`; the number removed. A missing folder is none.
std::size_t remove_stale_spool_files(const std::filesystem::path& folder,
                                     std::chrono::system_clock::time_point now);

// A whole file mapped read-only; an empty file gives an empty view.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& file);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvel::updater
