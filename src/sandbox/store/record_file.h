// Reading the files of the sandbox store whole, with the checks of the
// application's state-file reader (no FIFO or device, a size cap). The cap is
// wide enough for a snapshot of the largest tree a transfer allows (64 MiB of
// files, base64) and for an older record holding two such trees inline.
// Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json_reader.h"
#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::uint64_t kRecordFileSizeCap = 256ull << 20;

// The whole content. A missing file is the operating system's "not found"
// error (see `is_not_found`).
Result<std::string> read_record_file(const std::filesystem::path& path);

// Whether `error` is a file system's "not found".
bool is_not_found(const Error& error);

// Whether `path` itself (not what it points to) is a symbolic link; false
// when nothing is there or it cannot be looked at.
bool is_symbolic_link(const std::filesystem::path& path);

// Whether `root` is an object whose "schema" member (the last one, should it
// be repeated) is the integer 1: the older record form with trees inline.
bool is_schema_one(json::Value root);

}  // namespace quorvel::sandbox
